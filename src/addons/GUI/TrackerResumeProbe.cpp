/*
 * Reads a path's saved upload state through a ResumeTracker and keeps that tracker, so that the
 * later integrity check asks the same one. load has to come before integrityHolds, and a
 * successful load serves one check, because the check takes the tracker out of the shared map. The
 * mutex guards that map alone; the trackers do their file work outside it.
 */
#include "addons/GUI/TrackerResumeProbe.h"

#include "addons/Upload/ResumeTracker.h"

namespace pwk {

TrackerResumeProbe::TrackerResumeProbe(std::optional<std::filesystem::path> folder)
    : folder_(std::move(folder)) {}

TrackerResumeProbe::~TrackerResumeProbe() = default;

std::optional<ResumeRecord> TrackerResumeProbe::load(const std::string& path, std::uint64_t size) {
    auto tracker = std::make_shared<ResumeTracker>(path, size, nullptr, folder_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Dropped before the new load, so that one that fails or throws leaves no older tracker
        // for integrityHolds.
        loaded_.erase(path);
    }
    if (!tracker->load()) return std::nullopt;
    ResumeRecord record;
    std::int64_t completed = tracker->getCompletedCount();
    std::int64_t total = tracker->getTotalChunks();
    record.completedChunks = completed > 0 ? static_cast<std::uint64_t>(completed) : 0;
    record.totalChunks = total > 0 ? static_cast<std::uint64_t>(total) : 0;
    // A state without its retention matches no run.
    if (const Value* t = tracker->data().find("t"); t && t->isString())
        record.retention = t->asString();
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_[path] = std::move(tracker);
    return record;
}

bool TrackerResumeProbe::integrityHolds(const std::string& path) {
    std::shared_ptr<ResumeTracker> tracker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = loaded_.find(path);
        if (it == loaded_.end()) return false;
        tracker = std::move(it->second);
        loaded_.erase(it);
    }
    return tracker->_validateFileIntegrity();
}

} // namespace pwk
