#pragma once

// The in-process event bus.
//
// Each registered key has two ordered observer lists, BEFORE and AFTER. The key "*" is always
// registered and receives every firing, with the fired key added to the payload as
// `eventName`. Delivery is synchronous on the firing thread, on a snapshot of the lists: no
// lock is held while an observer runs, so observers may fire and subscribe in turn. The bus
// catches nothing; an observer's exception reaches the code that fired.
//
//   auto seen = makeObserver([](const Payload& p) { ... p.get("link") ... });
//   EventService::getInstance().subscribe("/share/link/create", seen);
//   EventService::getInstance().trigger("/share/link/create", {{"link", url}});
//
// Observers are identified by their handle: subscribe the same handle again and nothing
// changes; unsubscribe with the handle you subscribed.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/ReplaceableOp.h"
#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"

namespace pwk {

enum class EventTiming { BEFORE, AFTER };

// "BEFORE" or "AFTER".
const char* toString(EventTiming timing);

using Observer = std::function<void(const Payload&)>;
using ObserverPtr = std::shared_ptr<const Observer>;

inline ObserverPtr makeObserver(Observer fn) {
    return std::make_shared<const Observer>(std::move(fn));
}

// A timing as callers may give it: the enumeration, a text in any letter case, absent, or a
// payload value (which must then be one of those).
class TimingArg {
public:
    TimingArg() = default;
    TimingArg(std::nullopt_t) {}
    TimingArg(EventTiming t) : timing_(t), given_(true) {}
    TimingArg(const char* text) : text_(text), given_(true), isText_(true) {}
    TimingArg(std::string text) : text_(std::move(text)), given_(true), isText_(true) {}
    static TimingArg fromValue(const Value& v);

    // The normalised timing, absent when none was given; throws ValueError for a bad one.
    std::optional<EventTiming> resolve() const;

private:
    std::optional<EventTiming> timing_;
    std::string text_;
    std::string badKind_;
    bool given_ = false;
    bool isText_ = false;
};

class EventService : public Singleton<EventService> {
public:
    static constexpr const char* WILDCARD = "*";

    // Usable on its own in tests; the process-wide one comes from getInstance().
    EventService();

    // False when the key is known already (its observers stay).
    bool registerEvent(const std::string& key);
    bool unregister(const std::string& key);
    bool isRegistered(const std::string& key) const;

    void subscribe(const std::string& key, const ObserverPtr& observer,
                   TimingArg timing = EventTiming::AFTER, int index = -1);
    void unsubscribe(const std::string& key, const ObserverPtr& observer, TimingArg timing = {});
    int find(const std::string& key, const ObserverPtr& observer,
             TimingArg timing = EventTiming::AFTER) const;

    // Delivers the payload; a `timing` value inside the payload is taken out and used as the
    // timing when none is given here.
    void trigger(const std::string& key, Payload payload = {}, TimingArg timing = {});

    // Intercepts a replaceable operation: every later call through `op` fires `key` BEFORE and
    // AFTER the call with the payload `sender` and `context`. A BEFORE observer that sets
    // context["return"] skips the call; an AFTER observer may replace it.
    template <class R, class... Args>
    void attach(const std::string& key, ReplaceableOp<R(Args...)>& op);

    // Rebuilds the operation's chain without the layers of `key`.
    template <class R, class... Args>
    void detach(const std::string& key, ReplaceableOp<R(Args...)>& op);

    template <class R, class... Args>
    std::function<R(Args...)> original(const ReplaceableOp<R(Args...)>& op) const {
        return op.original();
    }

private:
    struct Lists {
        std::vector<ObserverPtr> before;
        std::vector<ObserverPtr> after;
    };

    void checkAttachable(const std::string& key) const;
    void deliver(const std::string& key, const Payload& payload, std::optional<EventTiming> timing);

    mutable std::mutex mutex_;
    std::map<std::string, Lists, std::less<>> events_;
};

namespace detail {

template <class T> Value toValue(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, Value>)
        return std::forward<T>(v);
    else if constexpr (std::is_constructible_v<Value, T>)
        return Value(std::forward<T>(v));
    else
        return Value::object(D(std::forward<T>(v)));
}

template <class R> R fromValue(const Value& v) {
    if constexpr (std::is_same_v<R, Value>)
        return v;
    else if constexpr (std::is_same_v<R, bool>)
        return v.asBool();
    else if constexpr (std::is_integral_v<R>)
        return static_cast<R>(v.asInt());
    else if constexpr (std::is_floating_point_v<R>)
        return static_cast<R>(v.asDouble());
    else if constexpr (std::is_same_v<R, std::string>)
        return v.asString();
    else {
        if (const R* obj = v.objectAs<R>()) return *obj;
        throw TypeError("intercepted call returned a value of the wrong kind: " + v.toString());
    }
}

} // namespace detail

template <class R, class... Args>
void EventService::attach(const std::string& key, ReplaceableOp<R(Args...)>& op) {
    checkAttachable(key);
    auto inner = op.current();
    auto names = op.parameterNames();
    bool isMethod = op.isMethod();
    auto wrapper = [this, key, inner, names, isMethod](Args... args) -> R {
        auto context = makeDict();
        List argList{detail::toValue(args)...};
        context->set("args", Value(argList));
        context->set("namedArgs", Value(Dict{}));
        context->set("event", key);
        for (std::size_t i = 0; i < names.size() && i < argList.size(); ++i)
            context->set(names[i], argList[i]);
        Value sender = (isMethod && !argList.empty()) ? argList.front() : Value();
        trigger(key, Payload{{"sender", sender}, {"context", Value(context)}}, EventTiming::BEFORE);
        if (!context->contains("return")) {
            if constexpr (std::is_void_v<R>) {
                inner(args...);
                context->set("return", Value());
            } else {
                context->set("return", detail::toValue(inner(args...)));
            }
        }
        trigger(key, Payload{{"sender", sender}, {"context", Value(context)}}, EventTiming::AFTER);
        if constexpr (!std::is_void_v<R>) return detail::fromValue<R>(context->at("return"));
    };
    op.pushLayer(key, std::move(wrapper));
}

template <class R, class... Args>
void EventService::detach(const std::string& key, ReplaceableOp<R(Args...)>& op) {
    auto keys = op.chainKeys();
    if (keys.empty()) throw TypeError("'" + op.name() + "' is not an attached function.");
    bool found = false;
    for (const auto& k : keys)
        found = found || k == key;
    if (!found) throw RuntimeError("Event '" + key + "' is not attached to '" + op.name() + "'.");
    op.reset();
    for (const auto& k : keys)
        if (k != key) attach(k, op);
}

} // namespace pwk
