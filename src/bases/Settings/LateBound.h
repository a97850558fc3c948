#pragma once

// A callable whose target is supplied later: handed out where a function must exist before the
// real one is built.
//
//   LateBound<void(const std::string&)> onLine;        // no target yet: false, calls throw
//   onLine.replace([&](const std::string& s) { ... }, "console writer");
//   if (onLine) onLine("text");                        // reaches the current target
//   onLine.repr();                                     // "<Proxy for console writer>"
//
// The target may be replaced from any thread while others call it: a call works on the target
// it found when it started, and every call that starts after replace() returns reaches the new
// one.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bases/Kernel/Errors.h"

namespace pwk {

inline constexpr const char* LATE_BOUND_UNSET_TEXT = "Proxy has no proxied object yet";

template <class Sig> class LateBound;

template <class R, class... Args> class LateBound<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;

    LateBound() = default;
    // `repr` is the target's debugging form, shown by repr().
    explicit LateBound(Function target, std::string repr = "function") {
        replace(std::move(target), std::move(repr));
    }
    LateBound(const LateBound&) = delete;
    LateBound& operator=(const LateBound&) = delete;

    // An empty function clears the target.
    void replace(Function target, std::string repr = "function") {
        if (!target) {
            target_.store(nullptr);
            return;
        }
        target_.store(std::make_shared<const Target>(Target{std::move(target), std::move(repr)}));
    }
    void reset() { target_.store(nullptr); }

    // Throws TypeError without a target.
    R operator()(Args... args) const {
        std::shared_ptr<const Target> t = target_.load();
        if (!t) throw TypeError(LATE_BOUND_UNSET_TEXT);
        return t->function(std::forward<Args>(args)...);
    }

    explicit operator bool() const { return target_.load() != nullptr; }

    // "<Proxy for " + the target's debugging form + ">"; "None" stands for no target.
    std::string repr() const {
        std::shared_ptr<const Target> t = target_.load();
        return "<Proxy for " + (t ? t->repr : std::string("None")) + ">";
    }

private:
    struct Target {
        Function function;
        std::string repr;
    };
    std::atomic<std::shared_ptr<const Target>> target_;
};

} // namespace pwk
