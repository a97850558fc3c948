#pragma once

// An operation that the event bus can intercept at its owner.
//
// The owner (a class, an object or a module) keeps one ReplaceableOp per operation that may be
// intercepted, and every caller goes through it, so a wrapper installed by EventService::attach
// is seen by all later calls. Wrapping a wrapped operation adds a layer; the outermost layer's
// BEFORE observers run first.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pwk {

template <class Sig> class ReplaceableOp;

template <class R, class... Args> class ReplaceableOp<R(Args...)> {
public:
    using Fn = std::function<R(Args...)>;

    // `name` is the qualified name ("FeatureManager.getServerHandlerClass"); a name with a dot
    // counts as a method whose first argument is the sender. `parameterNames` name the
    // positional parameters in the intercepted-call context.
    ReplaceableOp(std::string name, Fn fn, std::vector<std::string> parameterNames = {})
        : name_(std::move(name)), base_(std::move(fn)), current_(base_),
          parameterNames_(std::move(parameterNames)) {}

    R operator()(Args... args) const { return current()(std::forward<Args>(args)...); }

    const std::string& name() const { return name_; }
    bool isMethod() const { return name_.find('.') != std::string::npos; }
    const std::vector<std::string>& parameterNames() const { return parameterNames_; }

    Fn current() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return current_;
    }
    Fn original() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return base_;
    }
    // The keys of the installed layers, innermost first.
    std::vector<std::string> chainKeys() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return keys_;
    }

    // Used by EventService::attach and detach.
    void pushLayer(std::string key, Fn wrapper) {
        std::lock_guard<std::mutex> guard(mutex_);
        keys_.push_back(std::move(key));
        current_ = std::move(wrapper);
    }
    void reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        keys_.clear();
        current_ = base_;
    }

private:
    std::string name_;
    Fn base_;
    Fn current_;
    std::vector<std::string> parameterNames_;
    std::vector<std::string> keys_;
    mutable std::mutex mutex_;
};

} // namespace pwk
