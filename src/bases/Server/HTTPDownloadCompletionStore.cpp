#include "bases/Server/HTTPDownloadCompletionStore.h"

namespace pwk {

void CompletionEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool CompletionEvent::isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void CompletionEvent::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    cv_.notify_all();
}

bool CompletionEvent::waitFor(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return set_ || released_; });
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

std::string HTTPDownloadCompletionStore::acknowledge(const std::string& downloadId) {
    std::shared_ptr<CompletionEvent> event;
    {
        std::lock_guard lock(mutex_);
        auto it = records_.find(downloadId);
        if (it == records_.end()) return "unknown";
        if (it->second.acknowledged) return "duplicate";
        it->second.acknowledged = true;
        event = it->second.event;
    }
    event->set();
    return "accepted";
}

} // namespace pwk
