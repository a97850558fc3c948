/*
 * Lets a download wait for the client's acknowledgement, by blocking or through a callback, and
 * lets the end of the share cut both short. The store's lock guards the records, while each event
 * has its own lock for its flags and callbacks. wait(), whenSettled() and acknowledge() copy the
 * shared event out under the store's lock and use it after unlocking, so a blocked waiter does not
 * hold up other downloads.
 */
#include "bases/Server/HTTPDownloadCompletionStore.h"

namespace pwk {

void CompletionEvent::set() {
    std::vector<std::function<void()>> notices;
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        // Taken out under the lock and called after it is dropped, so a callback may use this
        // event again without deadlock. A later set() or release() finds the list empty, which
        // keeps each callback to one call.
        notices.swap(notices_);
    }
    cv_.notify_all();
    for (auto& notify : notices)
        notify();
}

bool CompletionEvent::isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void CompletionEvent::release() {
    std::vector<std::function<void()>> notices;
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        notices.swap(notices_);
    }
    cv_.notify_all();
    for (auto& notify : notices)
        notify();
}

void CompletionEvent::whenSettled(std::function<void()> notify) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that set() and release() hold for their swap: a callback is
        // either in the list they take or runs below, in the caller's thread.
        if (!set_ && !released_) {
            notices_.push_back(std::move(notify));
            return;
        }
    }
    notify();
}

bool CompletionEvent::waitFor(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return set_ || released_; });
    // Returns the flag and not the result of the wait, since a wake by release() alone must report
    // false.
    return set_;
}

void HTTPDownloadCompletionStore::registerDownload(const std::string& downloadId) {
    std::lock_guard lock(mutex_);
    DownloadCompletionRecord record;
    if (released_) record.event->release();
    records_[downloadId] = std::move(record);
}

void HTTPDownloadCompletionStore::releaseAll() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (auto& [id, record] : records_)
        record.event->release();
}

bool HTTPDownloadCompletionStore::wait(const std::string& downloadId,
                                       std::chrono::steady_clock::duration timeout) {
    std::shared_ptr<CompletionEvent> event;
    {
        std::lock_guard lock(mutex_);
        auto it = records_.find(downloadId);
        if (it == records_.end()) return false;
        event = it->second.event;
    }
    return event->waitFor(timeout);
}

void HTTPDownloadCompletionStore::whenSettled(const std::string& downloadId,
                                              std::function<void()> notify) {
    std::shared_ptr<CompletionEvent> event;
    {
        std::lock_guard lock(mutex_);
        auto it = records_.find(downloadId);
        if (it != records_.end()) event = it->second.event;
    }
    if (event)
        event->whenSettled(std::move(notify));
    else
        notify();
}

std::string HTTPDownloadCompletionStore::acknowledge(const std::string& downloadId) {
    std::shared_ptr<CompletionEvent> event;
    {
        std::lock_guard lock(mutex_);
        auto it = records_.find(downloadId);
        if (it == records_.end()) return "unknown";
        // Test and mark happen under one lock, so of two simultaneous calls one gets "accepted"
        // and the other "duplicate".
        if (it->second.acknowledged) return "duplicate";
        it->second.acknowledged = true;
        event = it->second.event;
    }
    event->set();
    return "accepted";
}

} // namespace pwk
