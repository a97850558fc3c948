#pragma once

// A worker's events to the window's hook receiver. A delivery that fails is logged and
// dropped: the window missing an event must never stop the share it reports on.
//
//   forwardWorkerEvents(getEnvRaw("PWK_HOOK_URL"));   // nothing without the variable

#include <optional>
#include <string>

#include "bases/Kernel/EventService.h"

namespace pwk {

// `inner` with every delivery failure caught and logged.
ObserverPtr tolerantHookForwarder(ObserverPtr inner);

// Subscribes the forwarder for `hookURL` through the command line's hook step. The URL carries
// the receiver's password: it is never logged, not even when it cannot be used.
void forwardWorkerEvents(const std::optional<std::string>& hookURL);

} // namespace pwk
