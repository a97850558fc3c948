#pragma once

// Progress of the running HTTP downloads, for stall detection: a download that has written
// nothing new for the threshold is reported once; any later progress clears the mark.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bases/Server/DownloadRecordStore.h"
#include "bases/Server/Types.h"

namespace pwk {

struct DownloadProgressRecord {
    std::string downloadId;
    std::uint64_t written = 0; // absolute position in the content
    std::optional<std::uint64_t> total;
    std::chrono::steady_clock::time_point lastUpdateTime;
    double startTime = 0; // wall-clock seconds, for reports
    bool stallReported = false;
};

class DownloadProgressStore : public DownloadRecordStore<DownloadProgressRecord> {
public:
    // STALL_DETECTION_SECONDS as read when the program loaded (a whole number, default 60).
    static std::int64_t STALL_THRESHOLD_SECONDS();
    // Reads the setting now; a value that is not a whole number gives the default.
    static std::int64_t readStallThreshold();

    explicit DownloadProgressStore(MonotonicClock clock = steadyNow,
                                   std::optional<std::int64_t> thresholdSeconds = std::nullopt);

    // A fresh record, replacing any of that id.
    void registerDownload(const std::string& downloadId, std::optional<std::uint64_t> total);
    // Only for a registered id: new position, now as last update, the stall mark cleared.
    void update(const std::string& downloadId, std::uint64_t written);
    // Copies of the unreported records idle for the threshold or longer.
    std::vector<DownloadProgressRecord> getStalledDownloads() const;
    void markStallReported(const std::string& downloadId);
    // Selects and marks in one step, so two pollers cannot both report one stall.
    std::vector<DownloadProgressRecord> takeStalledDownloads();
    std::optional<DownloadProgressRecord> get(const std::string& downloadId) const;

private:
    bool stalled(const DownloadProgressRecord& r, std::chrono::steady_clock::time_point now) const;

    MonotonicClock clock_;
    std::chrono::seconds threshold_;
};

} // namespace pwk
