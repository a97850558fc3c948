/*
 * Gathers the requests of one recipient so that a single progress object counts the distinct bytes
 * they sent. join() places a request in a running group or opens one and returns a Member;
 * report() merges its new bytes into the group's pieces and drives the bar. The Member's
 * destructor calls leave(), which takes the group off the map when its last request ends. The
 * owner's mutex guards that map and each group has its own; where both are needed, the owner's is
 * taken first.
 */
#include "bases/Server/RecipientDownloadGroups.h"

#include <algorithm>
#include <iterator>

#include "bases/Progress/Progress.h"

namespace pwk {

namespace {

// Disjoint, non-touching pieces [start, end) of the content.
using Pieces = std::map<std::uint64_t, std::uint64_t>;

// Adds [a, b) and returns how many of its bytes were not in the pieces yet.
std::uint64_t addPiece(Pieces& pieces, std::uint64_t a, std::uint64_t b) {
    if (a >= b) return 0;
    auto it = pieces.upper_bound(a);
    // Steps back to the piece before when it reaches or touches a: with [0, 10) stored, adding
    // [10, 20) starts the merge there and leaves one piece, [0, 20).
    if (it != pieces.begin() && std::prev(it)->second >= a) --it;
    std::uint64_t lo = a, hi = b, known = 0;
    // Pieces that begin exactly at hi are merged too, which keeps the stored ones apart. With [0,
    // 10) and [20, 30) stored, adding [5, 25) gives lo 0, hi 30 and known 20, so 10 bytes are new.
    while (it != pieces.end() && it->first <= hi) {
        lo = std::min(lo, it->first);
        hi = std::max(hi, it->second);
        known += it->second - it->first;
        it = pieces.erase(it);
    }
    pieces.emplace(lo, hi);
    return (hi - lo) - known;
}

bool inPieces(const Pieces& pieces, std::uint64_t at) {
    // Finds the first piece that starts beyond the position, so only the one before it can contain
    // it.
    auto it = pieces.upper_bound(at);
    if (it == pieces.begin()) return false;
    return at < std::prev(it)->second;
}

} // namespace

struct RecipientDownloadGroups::Group {
    struct Range {
        std::uint64_t start = 0;
        std::optional<std::uint64_t> end; // inclusive
        // Absolute and exclusive: the next byte to send.
        std::uint64_t position = 0;
    };

    std::mutex mutex;
    // Set before the group is shared and not changed later, so leave() can read it without the
    // group's lock.
    std::string key;
    bool logical = false;
    std::optional<std::uint64_t> size;
    ProgressFactory makeProgress;
    std::unique_ptr<Progress> progress;
    bool lineFinished = false;
    std::uint64_t held = 0; // bytes before the first request's start: the recipient has them
    Pieces sent;            // the held bytes included
    std::uint64_t sentBytes = 0;
    std::map<int, Range> ranges; // ended requests too, while the group runs
    int nextId = 0;
    int running = 0;

    bool takes(std::uint64_t start) const {
        if (ranges.size() >= MAX_PIECES || sent.size() >= MAX_PIECES) return false;
        // A logical download may repeat bytes already sent. Without a "dl" value, a start inside
        // sent bytes may be a second download by the same client, so it gets a group of its own.
        return logical || !inPieces(sent, start);
    }
};

std::string RecipientDownloadGroups::keyFor(const std::optional<std::string>& logicalDl,
                                            const std::optional<std::string>& clientHost,
                                            const std::optional<std::string>& userAgent) {
    // The prefixes keep the two kinds of key apart, and join() recognizes a logical download by
    // "dl ", so both places must agree.
    if (logicalDl) return "dl " + *logicalDl;
    return "client " + clientHost.value_or("") + " " + userAgent.value_or("");
}

RecipientDownloadGroups::Member RecipientDownloadGroups::join(const std::string& key,
                                                              std::uint64_t start,
                                                              std::optional<std::uint64_t> end,
                                                              std::optional<std::uint64_t> size,
                                                              ProgressFactory makeProgress) {
    std::lock_guard lock(mutex_);
    auto& list = groups_[key];
    for (const auto& group : list) {
        std::lock_guard groupLock(group->mutex);
        if (group->running == 0 || !group->takes(start)) continue;
        int id = group->nextId++;
        // A joining request's size and makeProgress go unused; the group keeps those of the
        // request that opened it.
        group->ranges[id] = Group::Range{start, end, start};
        ++group->running;
        return Member(*this, group, id, false);
    }
    auto group = std::make_shared<Group>();
    group->key = key;
    group->logical = key.rfind("dl ", 0) == 0;
    group->size = size;
    group->makeProgress = std::move(makeProgress);
    group->held = start;
    // A download resumed at 1000 counts bytes 0 to 999 as sent from the outset, so sentBytes can
    // still reach the full size.
    if (start > 0) group->sentBytes = addPiece(group->sent, 0, start);
    group->ranges[0] = Group::Range{start, end, start};
    group->nextId = 1;
    group->running = 1;
    list.push_back(group);
    return Member(*this, group, 0, true);
}

std::size_t RecipientDownloadGroups::groupCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, list] : groups_)
        n += list.size();
    return n;
}

// The request's range stays with the group: a later member's close is judged against it.
void RecipientDownloadGroups::leave(const std::shared_ptr<Group>& group) {
    // Held from the count down to the removal, so join() cannot add a member to a group that is
    // about to go.
    std::lock_guard lock(mutex_);
    {
        std::lock_guard groupLock(group->mutex);
        if (--group->running > 0) return;
    }
    auto it = groups_.find(group->key);
    if (it == groups_.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), group), list.end());
    if (list.empty()) groups_.erase(it);
}

// Clearing the source's owner_ makes its destructor do nothing, so running is lowered once for
// each join.
RecipientDownloadGroups::Member::Member(Member&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), group_(std::move(other.group_)), id_(other.id_),
      opened_(other.opened_) {}

RecipientDownloadGroups::Member::~Member() {
    if (!owner_ || !group_) return;
    try {
        owner_->leave(group_);
    } catch (...) {
        // A failed lock at exit: the group goes with the server.
    }
    // The last member takes the group, and its line, along: the bar stays where it got to.
    group_.reset();
}

void RecipientDownloadGroups::Member::report(std::uint64_t position, bool forceLine) {
    std::lock_guard lock(group_->mutex);
    Group& g = *group_;
    Group::Range& range = g.ranges[id_];
    if (position > range.position) {
        g.sentBytes += addPiece(g.sent, range.position, position);
        range.position = position;
    }
    // Comes after the counting, because noLongerNeeded() still relies on positions and sentBytes
    // once the line is finished.
    if (g.lineFinished) return;
    if (!g.progress && g.makeProgress) g.progress = g.makeProgress(g.held);
    if (g.progress) g.progress->update(static_cast<std::int64_t>(g.sentBytes), forceLine);
}

void RecipientDownloadGroups::Member::finishLine() {
    std::lock_guard lock(group_->mutex);
    if (group_->progress) group_->progress->finishBar();
    group_->lineFinished = true;
}

bool RecipientDownloadGroups::Member::noLongerNeeded() const {
    std::lock_guard lock(group_->mutex);
    const Group& g = *group_;
    const Group::Range& self = g.ranges.at(id_);
    // The end is inclusive, so a range 0-99 is done at position 100, not at 99. An open range is
    // done at the content's size, and this test cannot succeed while that is unknown.
    if (self.end ? self.position > *self.end : (g.size && self.position >= *g.size)) return true;
    if (g.size && *g.size > 0 && g.sentBytes >= *g.size) return true;
    // It ran into a later range of the same download: those bytes come over that connection.
    return std::any_of(g.ranges.begin(), g.ranges.end(), [&](const auto& entry) {
        const Group::Range& other = entry.second;
        // If this request began at 0 and got to 500, and another has the range 400-999, the next
        // byte belongs to the other one and the result is true. Ended requests count as well,
        // since their ranges stay in the map.
        return entry.first != id_ && other.start > self.start && other.start <= self.position &&
               (!other.end || self.position <= *other.end);
    });
}

} // namespace pwk
