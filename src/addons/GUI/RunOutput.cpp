/*
 * Queues a run's output as whole lines between the threads that write it and the one that displays
 * it. write() collects text until a newline completes an item, flush() releases an unfinished
 * line, and take() waits for items. After end() further writes are dropped, but queued items can
 * still be taken.
 */
#include "addons/GUI/RunOutput.h"

namespace pwk {

void RunOutput::write(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (endQueued_) return;
    partial_.append(text);
    bool queued = false;
    std::size_t start = 0;
    // Writing "ab\ncd" queues "ab\n" and leaves "cd" in partial_ for the next write.
    for (std::size_t nl = partial_.find('\n'); nl != std::string::npos;
         nl = partial_.find('\n', start)) {
        items_.push_back(partial_.substr(start, nl + 1 - start));
        start = nl + 1;
        queued = true;
    }
    partial_.erase(0, start);
    if (queued) arrived_.notify_all();
}

// The caller must hold mutex_, which is not recursive.
void RunOutput::flushLocked() {
    if (partial_.empty()) return;
    items_.push_back(std::move(partial_));
    partial_.clear();
    arrived_.notify_all();
}

void RunOutput::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!endQueued_) flushLocked();
}

void RunOutput::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (endQueued_) return;
    flushLocked();
    endQueued_ = true;
    arrived_.notify_all();
}

std::vector<std::string> RunOutput::take(std::chrono::milliseconds timeout, std::size_t maxItems) {
    std::vector<std::string> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    if (endTaken_) return taken;
    // Wakes for an item or the end; after a timeout the result is simply empty.
    arrived_.wait_for(lock, timeout, [this] { return !items_.empty() || endQueued_; });
    while (!items_.empty() && taken.size() < maxItems) {
        taken.push_back(std::move(items_.front()));
        items_.pop_front();
    }
    // The end counts as taken only once the queue is drained, so ended() stays false while
    // maxItems leaves items behind.
    if (items_.empty() && endQueued_) endTaken_ = true;
    return taken;
}

bool RunOutput::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endTaken_;
}

} // namespace pwk
