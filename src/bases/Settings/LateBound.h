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

#include <functional>
#include <memory>
#include <mutex>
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
        std::shared_ptr<const Target> next;
        if (target)
            next = std::make_shared<const Target>(Target{std::move(target), std::move(repr)});
        std::lock_guard lock(mutex_);
        target_.swap(next);
    } // the old target is released here, outside the lock
    void reset() { replace({}); }

    // Throws TypeError without a target.
    R operator()(Args... args) const {
        std::shared_ptr<const Target> t = current();
        if (!t) throw TypeError(LATE_BOUND_UNSET_TEXT);
        return t->function(std::forward<Args>(args)...);
    }

    explicit operator bool() const { return current() != nullptr; }

    // "<Proxy for " + the target's debugging form + ">"; "None" stands for no target.
    std::string repr() const {
        std::shared_ptr<const Target> t = current();
        return "<Proxy for " + (t ? t->repr : std::string("None")) + ">";
    }

private:
    struct Target {
        Function function;
        std::string repr;
    };
    // A call copies the target under the lock and runs it outside, so a replacement never
    // waits for a running call and never frees a target that is still running.
    std::shared_ptr<const Target> current() const {
        std::lock_guard lock(mutex_);
        return target_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const Target> target_;
};

} // namespace pwk
