#pragma once

// Forwarding of every application event to the hook sender, and the reply handlers through
// which an addon gets the receiver's answer to one of its events.
//
//   auto sender = std::make_shared<HookClient>(url);
//   EventService::getInstance().subscribe(EventService::WILDCARD, makeHookForwarder(sender));
//
// Delivery failures are not caught here: they reach the code that fired the event.

#include <functional>
#include <memory>
#include <string>

#include "bases/Hook/Types.h"
#include "bases/Kernel/EventService.h"

namespace pwk {

// Called with the sender, the payload as fired (live: writes into its maps reach the firing
// code) and the reply, or an empty map when there was none.
using HookResponseHandler =
    std::function<void(HookSender& sender, const Payload& eventData, const Dict& reply)>;

// A later registration for the same key replaces the earlier one.
void registerHookResponseHandler(const std::string& eventName, HookResponseHandler handler,
                                 double timeout = 10.0);

void forwardEventToHook(HookSender& sender, const std::string& eventName, const Payload& payload);

// The "*" observer for `sender`: takes the fired key out of the payload and forwards.
ObserverPtr makeHookForwarder(std::shared_ptr<HookSender> sender);

} // namespace pwk
