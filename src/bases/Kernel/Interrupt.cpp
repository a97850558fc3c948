/*
 * Carries a stop request from a signal handler to ordinary threads. request() sets an atomic flag
 * and writes one byte to a pipe; a watcher thread wakes on that byte, notifies sleepers and runs
 * the registered callbacks. Waiting threads then test the flag and raise UserInterrupt themselves.
 * The watcher starts with the first sleepFor or onInterrupt call, and the flag stays set until
 * reset().
 */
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
    // Last, so it stops (woken through the pipe) before the rest goes.
    std::jthread watcher;

    InterruptState() {
        int fds[2];
        // Non-blocking on both ends: a write to a full pipe must not stall the signal handler, and
        // the watcher's draining loop must end once the pipe is empty.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            pipeRead = fds[0];
            pipeWrite = fds[1];
        }
    }
    ~InterruptState() {
        // The watcher polls the pipe, so it is joined before the descriptors are closed.
        if (watcher.joinable()) {
            watcher.request_stop();
            watcher.join();
        }
        if (pipeRead >= 0) ::close(pipeRead);
        if (pipeWrite >= 0) ::close(pipeWrite);
    }

    void poke() const {
        if (pipeWrite < 0) return;
        char byte = 1;
        // A failed write on a full pipe loses nothing, since the bytes already waiting wake the
        // watcher.
        [[maybe_unused]] auto n = ::write(pipeWrite, &byte, 1);
    }

    void runCallbacks() {
        // Callbacks run without the mutex, because dropping a registration handle takes it too.
        // The shared copies keep a function alive if its handle goes during the round.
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

    // The watcher turns the signal handler's byte into callbacks, until the state goes.
    void startWatcher() {
        std::call_once(watcherStarted, [this] {
            if (pipeRead < 0) return;
            watcher = std::jthread([this](std::stop_token token) {
                // poll waits without a timeout, so a stop request has to write a byte to be
                // noticed.
                std::stop_callback wake(token, [this] { poke(); });
                while (!token.stop_requested()) {
                    pollfd p{pipeRead, POLLIN, 0};
                    if (::poll(&p, 1, -1) <= 0) continue;
                    char buf[64];
                    while (::read(pipeRead, buf, sizeof buf) > 0) {
                    }
                    if (token.stop_requested()) break;
                    changed.notify_all();
                    // The flag is read again because reset() may have cleared it since the byte
                    // was written.
                    if (flag.load()) runCallbacks();
                }
            });
        });
    }
};

InterruptState& state() {
    static InterruptState s;
    return s;
}

} // namespace

bool Interrupt::requested() { return state().flag.load(); }

void Interrupt::request() {
    auto& s = state();
    s.flag.store(true);
    s.poke();
}

void Interrupt::throwIfRequested() {
    if (requested()) throw UserInterrupt();
}

void Interrupt::sleepFor(std::chrono::milliseconds duration) {
    auto& s = state();
    // Only the watcher notifies `changed`, so it must be running before the wait.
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
    // The callback is listed before the flag is tested, so a request arriving in between is not
    // missed. It may then run both here, on the caller's thread, and on the watcher, so it has to
    // tolerate repeated calls.
    if (requested()) (*cb)();
    // The handle holds a null pointer and serves only for its deleter, which unregisters the
    // callback. List iterators stay valid while other entries come and go.
    return std::shared_ptr<void>(nullptr, [it](void*) {
        auto& st = state();
        std::lock_guard<std::mutex> guard(st.mutex);
        st.callbacks.erase(it);
    });
}

void Interrupt::reset() { state().flag.store(false); }

} // namespace pwk
