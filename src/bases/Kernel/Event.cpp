/*
 * Forwards the calls on an event to its bus under the event's key, and registers whole catalogues
 * of keys. An event without a bus of its own looks up the process-wide one at each call, not at
 * construction. Keys must be registered before subscribe is called.
 */
#include "bases/Kernel/Event.h"

#include <algorithm>

namespace pwk {

EventService& Event::service() const { return service_ ? *service_ : EventService::getInstance(); }

void Event::subscribe(const ObserverPtr& observer, TimingArg timing, int index) const {
    service().subscribe(key_, observer, std::move(timing), index);
}

void Event::unsubscribe(const ObserverPtr& observer, TimingArg timing) const {
    service().unsubscribe(key_, observer, std::move(timing));
}

void Event::trigger(Payload payload, TimingArg timing) const {
    service().trigger(key_, std::move(payload), std::move(timing));
}

void registerEventClass(EventService& service, const EventCatalogue& catalogue,
                        const std::vector<std::string>& excludeNames) {
    // Exclusion compares member names, not keys; a key that is already registered is left as it
    // is.
    for (const auto& [member, event] : catalogue.members) {
        if (std::find(excludeNames.begin(), excludeNames.end(), member) != excludeNames.end())
            continue;
        service.registerEvent(event.key());
    }
}

} // namespace pwk
