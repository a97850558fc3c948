#include "bases/Kernel/Interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

namespace {

struct InterruptState {
    std::atomic<bool> flag{false};
    int pipeRead = -1;
    int pipeWrite = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::list<std::shared_ptr<Interrupt::Callback>> callbacks;
    std::once_flag watcherStarted;

    InterruptState() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            pipeRead = fds[0];
            pipeWrite = fds[1];
        }
    }

    void runCallbacks() {
        std::vector<std::shared_ptr<Interrupt::Callback>> snapshot;
        {
            std::lock_guard<std::mutex> guard(mutex);
            snapshot.assign(callbacks.begin(), callbacks.end());
        }
        for (auto& cb : snapshot) {
            try {
                (*cb)();
            } catch (...) {
                // A callback that fails must not stop the others from being told.
            }
        }
    }

    // The watcher lives for the process: it turns the signal handler's byte into callbacks.
    void startWatcher() {
        std::call_once(watcherStarted, [this] {
            if (pipeRead < 0) return;
            std::thread([this] {
                for (;;) {
                    pollfd p{pipeRead, POLLIN, 0};
                    if (::poll(&p, 1, -1) <= 0) continue;
                    char buf[64];
                    while (::read(pipeRead, buf, sizeof buf) > 0) {
                    }
                    changed.notify_all();
                    if (flag.load()) runCallbacks();
                }
            }).detach();
        });
    }
};

InterruptState& state() {
    static auto* s = new InterruptState();
    return *s;
}

}  // namespace

bool Interrupt::requested() { return state().flag.load(); }

void Interrupt::request() {
    auto& s = state();
    s.flag.store(true);
    if (s.pipeWrite >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(s.pipeWrite, &byte, 1);
    }
}

void Interrupt::throwIfRequested() {
    if (requested()) throw UserInterrupt();
}

void Interrupt::sleepFor(std::chrono::milliseconds duration) {
    auto& s = state();
    s.startWatcher();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait_for(lock, duration, [] { return requested(); });
    lock.unlock();
    throwIfRequested();
}

std::shared_ptr<void> Interrupt::onInterrupt(Callback callback) {
    auto& s = state();
    s.startWatcher();
    auto cb = std::make_shared<Callback>(std::move(callback));
    std::list<std::shared_ptr<Callback>>::iterator it;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        it = s.callbacks.insert(s.callbacks.end(), cb);
    }
    if (requested()) (*cb)();
    return std::shared_ptr<void>(nullptr, [it](void*) {
        auto& st = state();
        std::lock_guard<std::mutex> guard(st.mutex);
        st.callbacks.erase(it);
    });
}

void Interrupt::reset() { state().flag.store(false); }

}  // namespace pwk
