#pragma once

// Requests that belong to one logical download (the "dl" query value): a newer request whose
// byte range overlaps an older one's marks the older as superseded, so a stale retry stops.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pwk {

struct LogicalDownloadRequest {
    std::string logicalDl;
    std::string requestId;
    std::uint64_t rangeStart = 0;
    std::optional<std::uint64_t> rangeEnd; // inclusive; absent: open
    double startedAt = 0;                  // wall-clock seconds
    bool superseded = false;
};

class LogicalDownloadRequestStore {
public:
    // Marks every overlapping request of `logicalDl` (superseded ones too), adds the new one,
    // and returns the ids it marked.
    std::vector<std::string> registerRequest(const std::string& logicalDl,
                                             const std::string& requestId, std::uint64_t rangeStart,
                                             std::optional<std::uint64_t> rangeEnd);
    bool isSuperseded(const std::string& logicalDl, const std::string& requestId) const;
    void unregister(const std::string& logicalDl, const std::string& requestId);
    std::optional<LogicalDownloadRequest> get(const std::string& logicalDl,
                                              const std::string& requestId) const;

    static bool overlaps(std::uint64_t s1, std::optional<std::uint64_t> e1, std::uint64_t s2,
                         std::optional<std::uint64_t> e2);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, LogicalDownloadRequest>, std::less<>> requests_;
};

} // namespace pwk
