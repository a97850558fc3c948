#pragma once

// One event key, bound to the process-wide event service (or to a given one, in tests).
// Two Events are equal when their keys are; the hash is the key's.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/EventService.h"

namespace pwk {

class Event {
public:
    explicit Event(std::string key, EventService* service = nullptr)
        : key_(std::move(key)), service_(service) {}

    const std::string& key() const { return key_; }
    EventService& service() const;

    void subscribe(const ObserverPtr& observer, TimingArg timing = EventTiming::AFTER,
                   int index = -1) const;
    void unsubscribe(const ObserverPtr& observer, TimingArg timing = {}) const;
    void trigger(Payload payload = {}, TimingArg timing = {}) const;

    bool operator==(const Event& other) const { return key_ == other.key_; }

private:
    std::string key_;
    EventService* service_;
};

// A catalogue of events: member names and their Events, in declaration order.
struct EventCatalogue {
    std::string name;
    std::vector<std::pair<std::string, Event>> members;
};

// Registers the key of every member, except those whose member names are excluded.
void registerEventClass(EventService& service, const EventCatalogue& catalogue,
                        const std::vector<std::string>& excludeNames = {});

} // namespace pwk

template <> struct std::hash<pwk::Event> {
    std::size_t operator()(const pwk::Event& e) const noexcept {
        return std::hash<std::string>()(e.key());
    }
};
