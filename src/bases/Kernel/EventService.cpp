/*
 * Keeps the observer lists of each event key and runs them when the key fires. Timings arrive in
 * loose forms and are normalised by TimingArg::resolve before the lists are touched. trigger
 * delivers first to the observers of the key and then to those of the wildcard, through deliver,
 * which copies the lists under the mutex and calls observers after releasing it. The mutex guards
 * the map alone and is not recursive, so locked code must not call other locking methods.
 */
#include "bases/Kernel/EventService.h"

#include <algorithm>
#include <cctype>

namespace pwk {

const char* toString(EventTiming timing) {
    return timing == EventTiming::BEFORE ? "BEFORE" : "AFTER";
}

TimingArg TimingArg::fromValue(const Value& v) {
    if (v.isNull()) return {};
    if (v.isString()) return TimingArg(v.asString());
    if (const auto* t = v.objectAs<EventTiming>()) return TimingArg(*t);
    // A value of the wrong kind is recorded, not thrown here, so it raises ValueError only if
    // resolve() is called on it. trigger relies on this when an explicit timing overrides the
    // payload's.
    TimingArg bad;
    bad.given_ = true;
    bad.badKind_ = v.isOpaque() ? v.asOpaque().typeName : v.toString();
    return bad;
}

// Absent and invalid are different results: nothing given yields nullopt, which callers read as
// both timings or as a default, while unusable input throws. Text is compared in upper case, so
// "before" gives BEFORE.
std::optional<EventTiming> TimingArg::resolve() const {
    if (!given_) return std::nullopt;
    if (timing_) return timing_;
    if (isText_) {
        std::string upper = text_;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (upper == "BEFORE") return EventTiming::BEFORE;
        if (upper == "AFTER") return EventTiming::AFTER;
        throw ValueError("Invalid timing value: '" + text_ + "'. Must be 'BEFORE' or 'AFTER'.");
    }
    throw ValueError("Timing must be an EventTiming, a text or nothing, not " + badKind_ + ".");
}

EventService::EventService() { events_[WILDCARD]; }

bool EventService::registerEvent(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.try_emplace(key).second;
}

bool EventService::unregister(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.erase(key) > 0;
}

bool EventService::isRegistered(const std::string& key) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.count(key) > 0;
}

void EventService::subscribe(const std::string& key, const ObserverPtr& observer, TimingArg timing,
                             int index) {
    // Resolved before the lock and the key lookup, so a bad timing is reported even for an unknown
    // key. An absent one is refused because an observer has to go into one definite list.
    auto resolved = timing.resolve();
    if (!resolved) throw ValueError("Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = events_.find(key);
    if (it == events_.end()) throw KeyError("You must register event '" + key + "' first.");
    auto& list = *resolved == EventTiming::BEFORE ? it->second.before : it->second.after;
    // The check covers this timing's list only: one handle may sit in both BEFORE and AFTER.
    // Repeating a subscription does not move it to the new index.
    if (std::find(list.begin(), list.end(), observer) != list.end()) return;
    // With two observers, index 1 inserts between them, while 2 or -1 appends.
    if (index < 0 || index >= static_cast<int>(list.size()))
        list.push_back(observer);
    else
        list.insert(list.begin() + index, observer);
}

// Unknown keys and unknown observers are ignored. Without a timing the handle is dropped from both
// lists.
void EventService::unsubscribe(const std::string& key, const ObserverPtr& observer,
                               TimingArg timing) {
    auto resolved = timing.resolve();
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = events_.find(key);
    if (it == events_.end()) return;
    auto drop = [&](std::vector<ObserverPtr>& list) {
        list.erase(std::remove(list.begin(), list.end(), observer), list.end());
    };
    if (!resolved || *resolved == EventTiming::BEFORE) drop(it->second.before);
    if (!resolved || *resolved == EventTiming::AFTER) drop(it->second.after);
}

int EventService::find(const std::string& key, const ObserverPtr& observer,
                       TimingArg timing) const {
    // An absent timing means AFTER here, unlike unsubscribe and trigger, where it means both.
    auto resolved = timing.resolve().value_or(EventTiming::AFTER);
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = events_.find(key);
    if (it == events_.end()) return -1;
    const auto& list = resolved == EventTiming::BEFORE ? it->second.before : it->second.after;
    auto pos = std::find(list.begin(), list.end(), observer);
    return pos == list.end() ? -1 : static_cast<int>(pos - list.begin());
}

// Firing the wildcard itself does nothing. An unregistered key reaches no observers of its own,
// but the wildcard observers still hear of it.
void EventService::trigger(const std::string& key, Payload payload, TimingArg timing) {
    if (key == WILDCARD) return;
    // Taken out even when an explicit timing wins, so observers do not see it. For example, a
    // payload timing of "before" with no argument runs the BEFORE lists alone.
    if (auto inPayload = payload.take("timing")) {
        TimingArg fromPayload = TimingArg::fromValue(*inPayload);
        if (!timing.resolve()) timing = fromPayload;
    }
    auto resolved = timing.resolve();
    deliver(key, payload, resolved);
    // Added after the key's own observers have run, so only wildcard observers see it; an
    // `eventName` supplied by the caller is kept.
    if (!payload.contains("eventName")) payload.set("eventName", key);
    deliver(WILDCARD, payload, resolved);
}

void EventService::deliver(const std::string& key, const Payload& payload,
                           std::optional<EventTiming> timing) {
    // The copied handles keep observers alive during the calls, so one that is unsubscribed
    // meanwhile still receives this firing.
    std::vector<ObserverPtr> before;
    std::vector<ObserverPtr> after;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = events_.find(key);
        if (it == events_.end()) return;
        if (!timing || *timing == EventTiming::BEFORE) before = it->second.before;
        if (!timing || *timing == EventTiming::AFTER) after = it->second.after;
    }
    for (const auto& observer : before)
        (*observer)(payload);
    for (const auto& observer : after)
        (*observer)(payload);
}

void EventService::checkAttachable(const std::string& key) const {
    // Tested first because the wildcard counts as registered, yet trigger ignores it, so an
    // operation attached to it would fire nothing.
    if (key == WILDCARD) throw KeyError("* attach is not supported.");
    if (!isRegistered(key)) throw KeyError("Event '" + key + "' is not registered yet!");
}

} // namespace pwk
