/*
 * Keeps one tunnel client connected on its own thread and hands the first outcome to a waiting
 * caller through a queue. The thread works on a shared state block, so it can safely outlast the
 * object that started it. A failed first connect ends the thread with an error in the queue, while
 * later losses are retried with growing delays. Stopping takes two signals in order: the stop
 * request, which keeps the loop from reconnecting, then the client's own stop, which gets it out
 * of a running call.
 */
#include "bases/Tunnel/AsyncTunnelThread.h"

#include <list>

#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Tunnel/Types.h"

namespace pwk {

namespace {
Logger& logger() { return getLogger("bases.Tunnel.AsyncTunnelThread"); }

// Tunnel threads that did not end in time; process exit waits for them.
struct Lingering {
    std::mutex mutex;
    std::list<std::jthread> threads;
    ~Lingering() {
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};
// Held in a function-local static, whose destructor joins the threads at normal process exit.
Lingering& lingering() {
    static Lingering l;
    return l;
}
} // namespace

void TunnelResultQueue::put(TunnelResult result) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(result));
    }
    cv_.notify_all();
}

// The oldest result wins over an interrupt: if both are there, the result is returned. An absent
// value therefore means time-out or Ctrl+C, and the caller has to ask Interrupt which.
std::optional<TunnelResult> TunnelResultQueue::get(std::chrono::milliseconds timeout) {
    // The callback locks mutex_, so it is registered before this function takes the lock. Being
    // declared first, the handle is also released last, after the lock is gone.
    auto wake = Interrupt::onInterrupt([this] {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !items_.empty() || woken_; });
    // Cleared so that one Ctrl+C does not cut short the next call as well.
    woken_ = false;
    if (items_.empty()) return std::nullopt;
    TunnelResult r = std::move(items_.front());
    items_.pop_front();
    return r;
}

AsyncTunnelThread::AsyncTunnelThread(std::shared_ptr<TunnelClient> client,
                                     std::shared_ptr<TunnelResultQueue> resultQueue)
    : state_(std::make_shared<State>()) {
    state_->client = std::move(client);
    state_->queue = std::move(resultQueue);
}

AsyncTunnelThread::~AsyncTunnelThread() {
    if (!thread_.joinable()) return;
    kill();
    if (join(std::chrono::seconds(5))) {
        if (thread_.joinable()) thread_.join();
    } else {
        std::lock_guard lock(lingering().mutex);
        // Moving the thread out keeps this destructor from blocking, because a std::jthread that
        // is still joinable joins when destroyed.
        lingering().threads.push_back(std::move(thread_));
    }
}

void AsyncTunnelThread::start() {
    // Held while the thread is created and its stop source stored, so a concurrent kill() comes
    // either wholly before, leaving `killed` set for the replay below, or after, when it finds the
    // real stop source.
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
    thread_ = std::jthread([s = state_](std::stop_token stop) { run(s, std::move(stop)); });
    state_->stop = thread_.get_stop_source();
    if (state_->killed) state_->stop.request_stop();
}

void AsyncTunnelThread::kill() {
    {
        std::lock_guard lock(state_->mutex);
        state_->killed = true;
        state_->stop.request_stop();
    }
    // Called outside the lock, so that run() can still mark the thread finished meanwhile. The
    // stop request has to come first: when listen() returns, main() must already see it, or it
    // would reconnect.
    if (state_->client) state_->client->stop();
}

// A thread that was never started counts as ended. Once `finished` is set the thread has only its
// final notify left, so the real join that follows is short.
bool AsyncTunnelThread::join(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    bool done =
        state_->cv.wait_for(lock, timeout, [&] { return state_->finished || !state_->started; });
    lock.unlock();
    if (done && thread_.joinable()) thread_.join();
    return done;
}

bool AsyncTunnelThread::isAlive() const {
    std::lock_guard lock(state_->mutex);
    return state_->started && !state_->finished;
}

// The outermost frame of the thread: an exception from main() becomes a queue entry here, since
// one that left the thread function would terminate the process. The client is shut down however
// main() ended, and `finished` is set after that, so join() also covers the shutdown.
void AsyncTunnelThread::run(const std::shared_ptr<State>& state, std::stop_token stop) {
    // start() holds the lock until a kill() that came before it has reached the token.
    { std::lock_guard lock(state->mutex); }
    try {
        main(*state, stop);
    } catch (...) {
        state->queue->put(TunnelResult{false, std::nullopt, std::current_exception()});
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            // Before the hand-over the share reports it; afterwards nobody reads the queue.
            logger().error("Tunnel thread ended: {}", e.what());
        } catch (...) {
        }
    }
    try {
        state->client->shutdown();
    } catch (const std::exception& e) {
        logger().debug("Tunnel client shutdown failed: {}", e.what());
    }
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
    }
    state->cv.notify_all();
}

bool AsyncTunnelThread::sleepUnlessStopped(State& state, std::stop_token stop,
                                           std::chrono::seconds delay) {
    std::unique_lock lock(state.mutex);
    // The predicate is constantly false, so notifications and spurious wake-ups do not shorten the
    // delay; the stop token or the time-out ends it.
    state.cv.wait_for(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

// Each round connects, checks the port, announces or logs the URL, then listens until the
// connection ends. Failed rounds wait 1, 2, 4, 8, 16 and then 30 s, as 32 is capped by
// MAX_BACKOFF; an accepted connection sets the delay back to 1 s.
void AsyncTunnelThread::main(State& state, std::stop_token stop) {
    auto stopped = [&] { return stop.stop_requested(); };
    auto nextDelay = [](std::chrono::seconds d) { return std::min(d * 2, MAX_BACKOFF); };
    bool announced = false;
    std::chrono::seconds delay{1};
    std::optional<int> expectedPort;
    TunnelClient& client = *state.client;

    while (!stopped()) {
        if (!client.connect()) {
            if (!announced) {
                logger().error("Failed to connect to the server. Exiting.");
                // Fatal only before the first announcement, while the caller is still waiting for
                // a result; afterwards the link is in use and connecting is retried.
                throw TunnelUnavailableError("Failed to connect to tunnel server");
            }
            logger().warning("Tunnel reconnection failed; retrying in {}s", delay.count());
            if (!sleepUnlessStopped(state, stop, delay)) break;
            delay = nextDelay(delay);
            continue;
        }
        if (stopped()) break; // shutdown() at the end of run() closes the fresh connection
        auto url = client.getTunnelURL();
        auto port = client.remotePort();
        // The announced link must stay valid across reconnects. If port 5000 was accepted first
        // and a reconnect yields 5001, that connection is dropped and 5000 is asked for again
        // after the delay.
        if (expectedPort && port && *port != *expectedPort) {
            logger().warning("Tunnel server assigned port {} instead of {}; reconnecting", *port,
                             *expectedPort);
            client.stop();
            client.shutdown();
            if (!sleepUnlessStopped(state, stop, delay)) break;
            delay = nextDelay(delay);
            continue;
        }
        if (port) {
            expectedPort = *port;
            client.setRequestedPort(*port);
        }
        if (!announced) {
            state.queue->put(TunnelResult{true, url, nullptr});
            announced = true;
        } else {
            logger().warning("Tunnel listener ended; reconnected to {}", url.value_or(""));
        }
        delay = std::chrono::seconds(1);
        client.listen();
        if (stopped()) break;
        logger().warning("Tunnel listen loop ended unexpectedly; attempting to reconnect");
    }
}

} // namespace pwk
