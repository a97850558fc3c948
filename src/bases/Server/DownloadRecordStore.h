#pragma once

// A lock and a map from download id to one record: the common part of the progress and the
// completion stores.

#include <map>
#include <mutex>
#include <string>

namespace pwk {

template <class Record> class DownloadRecordStore {
public:
    void unregister(const std::string& downloadId) {
        std::lock_guard lock(mutex_);
        records_.erase(downloadId);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

protected:
    mutable std::mutex mutex_;
    std::map<std::string, Record, std::less<>> records_;
};

} // namespace pwk
