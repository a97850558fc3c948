/*
 * One worker thread takes callables from a mutex-guarded queue and runs them in order, outside the
 * lock. The queue, its condition variable and the exit promise sit in a State that both sides hold
 * by shared pointer. Since a jthread has no timed join, close() requests a stop and then waits a
 * bounded time on the exit future instead.
 */
#include "bases/Downloader/DownloaderLoop.h"

#include <pthread.h>

#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {
Logger& logger() { return getLogger("bases.Downloader.DownloaderLoop"); }
} // namespace

DownloaderLoop::DownloaderLoop() : state_(std::make_shared<State>()) {
    exited_ = state_->exited.get_future();
    thread_ = std::jthread(run, state_);
}

DownloaderLoop::~DownloaderLoop() {
    close();
    // jthread joins here; only a task that overran close() can make this wait.
}

void DownloaderLoop::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_all();
}

void DownloaderLoop::run(std::stop_token stop, std::shared_ptr<State> state) {
    ::pthread_setname_np(::pthread_self(), "DownloaderLoop");
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            if (!state->wake.wait(lock, stop, [&] { return !state->tasks.empty(); })) break;
            // Moved out and popped under the lock, then run after the lock is released, so a
            // running task may itself call post() without a deadlock.
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        try {
            task(); // a packaged task keeps its own exception
        } catch (const std::exception& e) {
            logger().debug("Loop task failed: {}", e.what());
        }
    }
    {
        std::lock_guard lock(state->mutex);
        state->tasks.clear();
    }
    // Set as the thread's last step: once close() sees it ready, join() returns almost at once,
    // and running() turns false.
    state->exited.set_value();
}

void DownloaderLoop::close() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.request_stop(); // its own thread cannot wait for itself
        return;
    }
    thread_.request_stop();
    if (exited_.wait_for(CLOSE_WAIT) == std::future_status::ready) {
        thread_.join();
        return;
    }
    logger().debug("Downloader loop still busy after {} ms", CLOSE_WAIT.count());
}

bool DownloaderLoop::running() const {
    return thread_.joinable() &&
           exited_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

} // namespace pwk
