/*
 * Keeps the requests of each logical download in a two-level map, download id and then request id,
 * under one mutex. Registering a request marks the earlier ones that share bytes with it; nothing
 * is stopped here, a marked request learns of it by asking isSuperseded(). unregister() removes a
 * request and drops its group once that is empty.
 */
#include "bases/Server/LogicalDownloadRequestStore.h"

#include <limits>

#include "bases/Utils/Clock.h"

namespace pwk {

bool LogicalDownloadRequestStore::overlaps(std::uint64_t s1, std::optional<std::uint64_t> e1,
                                           std::uint64_t s2, std::optional<std::uint64_t> e2) {
    constexpr auto open = std::numeric_limits<std::uint64_t>::max();
    // Ends are inclusive, so 0-99 and 99-150 overlap while 0-99 and 100-150 do not. An open end
    // counts as the largest value.
    return s1 <= e2.value_or(open) && s2 <= e1.value_or(open);
}

std::vector<std::string>
LogicalDownloadRequestStore::registerRequest(const std::string& logicalDl,
                                             const std::string& requestId, std::uint64_t rangeStart,
                                             std::optional<std::uint64_t> rangeEnd) {
    double now = wallClockSeconds();
    std::lock_guard lock(mutex_);
    auto& group = requests_[logicalDl];
    std::vector<std::string> marked;
    for (auto& [id, request] : group) {
        if (!overlaps(request.rangeStart, request.rangeEnd, rangeStart, rangeEnd)) continue;
        request.superseded = true;
        marked.push_back(id);
    }
    // Stored after the loop, so the new request does not mark itself. Reusing an id replaces its
    // entry with a fresh, unmarked one, though the id is in the returned list if the old range
    // overlapped.
    group[requestId] =
        LogicalDownloadRequest{logicalDl, requestId, rangeStart, rangeEnd, now, false};
    return marked;
}

bool LogicalDownloadRequestStore::isSuperseded(const std::string& logicalDl,
                                               const std::string& requestId) const {
    std::lock_guard lock(mutex_);
    auto group = requests_.find(logicalDl);
    if (group == requests_.end()) return false;
    auto it = group->second.find(requestId);
    return it != group->second.end() && it->second.superseded;
}

void LogicalDownloadRequestStore::unregister(const std::string& logicalDl,
                                             const std::string& requestId) {
    std::lock_guard lock(mutex_);
    auto group = requests_.find(logicalDl);
    if (group == requests_.end()) return;
    group->second.erase(requestId);
    if (group->second.empty()) requests_.erase(group);
}

std::optional<LogicalDownloadRequest>
LogicalDownloadRequestStore::get(const std::string& logicalDl, const std::string& requestId) const {
    std::lock_guard lock(mutex_);
    auto group = requests_.find(logicalDl);
    if (group == requests_.end()) return std::nullopt;
    auto it = group->second.find(requestId);
    if (it == group->second.end()) return std::nullopt;
    // A copy, made before the lock is released: it stays valid after unregister() but does not
    // show later marks.
    return it->second;
}

} // namespace pwk
