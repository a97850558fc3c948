#pragma once

// Completion notices of HTTP downloads: the download waits (bounded) for the client's
// "POST /complete" before it runs its post-download actions.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "bases/Server/DownloadRecordStore.h"

namespace pwk {

// A one-shot flag that waiters can block on.
class CompletionEvent {
public:
    void set();
    bool isSet() const;
    // Ends every wait, now and later, without setting the flag.
    void release();
    // True once set, false when the time ran out or the event was released first.
    bool waitFor(std::chrono::steady_clock::duration timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
    bool released_ = false;
};

struct DownloadCompletionRecord {
    // Shared, so a waiter keeps it alive after the record is unregistered.
    std::shared_ptr<CompletionEvent> event = std::make_shared<CompletionEvent>();
    bool acknowledged = false;
};

class HTTPDownloadCompletionStore : public DownloadRecordStore<DownloadCompletionRecord> {
public:
    void registerDownload(const std::string& downloadId);
    // False with no record or when the time ran out; true once acknowledged.
    bool wait(const std::string& downloadId, std::chrono::steady_clock::duration timeout);
    // "unknown" (no record), "duplicate" (acknowledged before) or "accepted".
    std::string acknowledge(const std::string& downloadId);
    // The share is ending: every wait returns false at once, now and later.
    void releaseAll();

private:
    bool released_ = false; // guarded by the store's lock
};

} // namespace pwk
