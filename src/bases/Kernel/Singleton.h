#pragma once

// Process-wide services.
//
// `Singleton<T>` gives each concrete class T exactly one instance. The first construction (or
// the first getInstance) creates it under one lock shared by all singleton classes, then runs
// T::initialize with that first caller's arguments, outside the lock: initialisations make other
// singletons, and the shared lock is not re-entrant. Later callers get the same instance and
// their arguments are ignored. Instances are never destroyed.
//
//   class Storage : public Singleton<Storage> {
//       friend class Singleton<Storage>;
//       Storage() = default;
//       void initialize(std::string root = {});
//   };
//   Storage::instance("/tmp/root");   // creates and initialises
//   Storage::getInstance();           // the same object
//
// Services stay constructible on their own (make the constructor accessible) for unit tests.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeindex>
#include <utility>

namespace pwk {

namespace detail {
// The one lock and map behind every singleton class.
std::mutex& singletonLock();
void* findSingleton(std::type_index type);
void storeSingleton(std::type_index type, void* instance);
} // namespace detail

template <class T> class Singleton {
public:
    // The instance, created with these arguments on first use.
    template <class... Args> static T& instance(Args&&... args) {
        T* inst = static_cast<T*>(detail::findSingleton(typeid(T)));
        if (!inst) {
            std::lock_guard<std::mutex> guard(detail::singletonLock());
            inst = static_cast<T*>(detail::findSingleton(typeid(T)));
            if (!inst) {
                inst = new T();
                detail::storeSingleton(typeid(T), inst);
            }
        }
        auto& base = static_cast<Singleton<T>&>(*inst);
        if (base.claimInitialization()) {
            try {
                if constexpr (sizeof...(Args) > 0 || requires(T & t) { t.initialize(); }) {
                    inst->initialize(std::forward<Args>(args)...);
                }
            } catch (...) {
                base.finishInitialization();
                throw;
            }
            base.finishInitialization();
        }
        return *inst;
    }

    // The instance, created without arguments when there is none yet.
    static T& getInstance() { return instance(); }

    // The instance if it exists, else nullptr; never creates.
    static T* peek() { return static_cast<T*>(detail::findSingleton(typeid(T))); }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    // True for the one caller that must run initialize. Other threads wait until it is done;
    // the initialising thread itself gets the instance at once when it asks again from inside
    // initialize (a service whose start-up reaches back to it).
    bool claimInitialization() {
        std::unique_lock<std::mutex> lock(stateMutex_);
        if (state_ == State::Ready) return false;
        if (state_ == State::Fresh) {
            state_ = State::Initializing;
            initializer_ = std::this_thread::get_id();
            return true;
        }
        if (initializer_ == std::this_thread::get_id()) return false;
        ready_.wait(lock, [this] { return state_ == State::Ready; });
        return false;
    }
    void finishInitialization() {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            state_ = State::Ready;
        }
        ready_.notify_all();
    }

    enum class State { Fresh, Initializing, Ready };
    std::mutex stateMutex_;
    std::condition_variable ready_;
    State state_ = State::Fresh;
    std::thread::id initializer_;
};

} // namespace pwk
