#pragma once

// Completion notices of HTTP downloads: the download waits (bounded) for the client's
// "POST /complete" before it runs its post-download actions.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    // Calls `notify` once, when the flag is set or the event released; at once when either
    // happened already.
    void whenSettled(std::function<void()> notify);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
    bool released_ = false;
    std::vector<std::function<void()>> notices_;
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
    // Calls `notify` once when the download is acknowledged or the share ends, at once when
    // that happened already or the download has no record: a wait that holds no thread.
    void whenSettled(const std::string& downloadId, std::function<void()> notify);
    // The share is ending: every wait returns false at once, now and later.
    void releaseAll();

private:
    bool released_ = false; // guarded by the store's lock
};

} // namespace pwk
