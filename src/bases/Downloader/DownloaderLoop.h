#pragma once

// The download client's own task loop: one thread, started with the downloader, that runs the
// work posted to it in order (the peer-to-peer attempt runs here, away from the driver's
// thread, so that Ctrl+C on the driver's thread can cancel it).
//
//   DownloaderLoop loop;
//   std::future<std::string> done = loop.post([] { return attempt(); });
//   std::string path = DownloaderLoop::waitInterruptibly(done);   // UserInterrupt on Ctrl+C
//   loop.close();                                                 // at most ~1 s
//
// Work still queued when the loop closes is dropped; its futures report a broken promise.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "bases/Kernel/Interrupt.h"

namespace pwk {

class DownloaderLoop {
public:
    // How long close() waits for the running task before it gives up waiting.
    static constexpr std::chrono::milliseconds CLOSE_WAIT{1000};
    // The slice in which waitInterruptibly looks for Ctrl+C.
    static constexpr std::chrono::milliseconds WAIT_SLICE{500};

    DownloaderLoop();
    ~DownloaderLoop();
    DownloaderLoop(const DownloaderLoop&) = delete;
    DownloaderLoop& operator=(const DownloaderLoop&) = delete;

    template <typename F> auto post(F work) -> std::future<decltype(work())> {
        using R = decltype(work());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        std::future<R> result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    // Waits in slices of WAIT_SLICE and raises UserInterrupt between them on Ctrl+C.
    template <typename R> static R waitInterruptibly(std::future<R>& future) {
        while (future.wait_for(WAIT_SLICE) != std::future_status::ready)
            Interrupt::throwIfRequested();
        return future.get();
    }

    // Stops the loop from any thread but its own and waits for it at most CLOSE_WAIT. A task
    // that overruns keeps the thread, which the destructor then joins. Safe to call twice.
    void close();
    bool running() const;

private:
    // Shared with the thread, so a close that stops waiting leaves it nothing dangling.
    struct State {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::deque<std::function<void()>> tasks;
        std::promise<void> exited;
    };

    void enqueue(std::function<void()> task);
    static void run(std::stop_token stop, std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::future<void> exited_;
    std::jthread thread_;
};

} // namespace pwk
