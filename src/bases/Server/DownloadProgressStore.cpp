/*
 * Tracks when each running download last moved, so that a poller can find the ones standing still.
 * A download is registered first, then updated as its bytes go out; updates for an unknown id are
 * dropped. Idle time is measured on the injected monotonic clock, and one mutex guards the
 * records, which leave the store only as copies.
 */
#include "bases/Server/DownloadProgressStore.h"

#include "bases/Utils/Clock.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

// Read once, when the program loads.
const std::int64_t g_stallThreshold = DownloadProgressStore::readStallThreshold();

} // namespace

std::int64_t DownloadProgressStore::readStallThreshold() {
    return getEnv("STALL_DETECTION_SECONDS", std::int64_t{60});
}

std::int64_t DownloadProgressStore::STALL_THRESHOLD_SECONDS() { return g_stallThreshold; }

// An explicit threshold wins over the setting read at load, and the clock can be replaced, so idle
// time can be driven without waiting.
DownloadProgressStore::DownloadProgressStore(MonotonicClock clock,
                                             std::optional<std::int64_t> thresholdSeconds)
    : clock_(std::move(clock)),
      threshold_(std::chrono::seconds(thresholdSeconds.value_or(g_stallThreshold))) {}

void DownloadProgressStore::registerDownload(const std::string& downloadId,
                                             std::optional<std::uint64_t> total) {
    // Two clocks on purpose: the monotonic one measures idleness and is immune to changes of the
    // system time, the wall clock only dates the start.
    auto now = clock_();
    double wall = wallClockSeconds();
    std::lock_guard lock(mutex_);
    records_[downloadId] = DownloadProgressRecord{downloadId, 0, total, now, wall, false};
}

void DownloadProgressStore::update(const std::string& downloadId, std::uint64_t written) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = records_.find(downloadId);
    if (it == records_.end()) return;
    // Stored without comparing it to the old position, so the call itself counts as progress, even
    // with an unchanged value.
    it->second.written = written;
    it->second.lastUpdateTime = now;
    it->second.stallReported = false;
}

bool DownloadProgressStore::stalled(const DownloadProgressRecord& r,
                                    std::chrono::steady_clock::time_point now) const {
    // Idle for exactly the threshold already counts: with 60 s, an update at 100 s is stalled from
    // 160 s on. The mark keeps a reported stall quiet until the next update.
    return !r.stallReported && now - r.lastUpdateTime >= threshold_;
}

std::vector<DownloadProgressRecord> DownloadProgressStore::getStalledDownloads() const {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    std::vector<DownloadProgressRecord> out;
    // Leaves the marks alone, so a second call returns the same stalls until they are marked or
    // progress.
    for (const auto& [id, record] : records_)
        if (stalled(record, now)) out.push_back(record);
    return out;
}

void DownloadProgressStore::markStallReported(const std::string& downloadId) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(downloadId);
    if (it != records_.end()) it->second.stallReported = true;
}

std::vector<DownloadProgressRecord> DownloadProgressStore::takeStalledDownloads() {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    std::vector<DownloadProgressRecord> out;
    for (auto& [id, record] : records_) {
        if (!stalled(record, now)) continue;
        // Marked before the copy is made, so the returned record carries the mark too.
        record.stallReported = true;
        out.push_back(record);
    }
    return out;
}

std::optional<DownloadProgressRecord>
DownloadProgressStore::get(const std::string& downloadId) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(downloadId);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

} // namespace pwk
