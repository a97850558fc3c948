#pragma once

// The thread that drives one tunnel client: connects, announces the first URL through the
// result queue, and reconnects with back-off (1, 2, 4 ... 30 s) until it is killed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bases/Net/TunnelClient.h"

namespace pwk {

struct TunnelResult {
    bool success = false;
    std::optional<std::string> url;
    std::exception_ptr error; // what ended the thread, when it failed
};

// An unbounded queue of results; the only data handed from the tunnel thread to the share.
class TunnelResultQueue {
public:
    void put(TunnelResult result);
    // The next result, or absent after `timeout` or when the user presses Ctrl+C.
    std::optional<TunnelResult> get(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TunnelResult> items_;
    bool woken_ = false;
};

class AsyncTunnelThread {
public:
    static constexpr std::chrono::seconds MAX_BACKOFF{30};

    AsyncTunnelThread(std::shared_ptr<TunnelClient> client,
                      std::shared_ptr<TunnelResultQueue> resultQueue);
    // Joins the thread; a thread that will not end is left for process exit to wait for.
    ~AsyncTunnelThread();
    AsyncTunnelThread(const AsyncTunnelThread&) = delete;
    AsyncTunnelThread& operator=(const AsyncTunnelThread&) = delete;

    void start();
    // Asks the thread to end: requests its stop and stops the client. Any thread; before
    // start() it makes the thread end before its first connect.
    void kill();
    // Waits at most `timeout`; true when the thread has ended.
    bool join(std::chrono::milliseconds timeout);
    bool isAlive() const;

    const std::shared_ptr<TunnelClient>& client() const { return state_->client; }

private:
    struct State {
        std::shared_ptr<TunnelClient> client;
        std::shared_ptr<TunnelResultQueue> queue;
        std::mutex mutex;
        std::condition_variable_any cv;
        // The thread's stop source, kept here so that kill() never touches thread_ while the
        // owner joins it.
        std::stop_source stop{std::nostopstate};
        bool killed = false;
        bool finished = false;
        bool started = false;
    };
    static void run(const std::shared_ptr<State>& state, std::stop_token stop);
    static void main(State& state, std::stop_token stop);
    // Sleeps the back-off delay unless a stop comes first; false when stopped.
    static bool sleepUnlessStopped(State& state, std::stop_token stop, std::chrono::seconds delay);

    std::shared_ptr<State> state_;
    // The thread may outlive this object (see the destructor), so it shares state_ only.
    std::jthread thread_;
};

} // namespace pwk
