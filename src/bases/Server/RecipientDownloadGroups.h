#pragma once

// The content requests that make up one recipient's download, so that the sender's console
// shows one line for it: every request of one "dl" value, or the ranges a segmenting client
// fetches over parallel connections (same client address and User-Agent, while one of them
// runs, each starting at bytes the group has not sent yet). The group's progress counts the
// distinct bytes sent, so its speed is the download's own. A connection that the client
// closes once it no longer needs it (its range went out, it ran into the range of another
// connection of the group, or the whole content went out) is not a failed download.
//
//   auto member = server.recipientDownloadGroups().join(key, start, end, size, makeProgress);
//   if (member.opened()) print("Downloading by user");
//   member.report(position);            // after each piece
//   member.report(position, true);      // the range ended: a text line now
//   if (member.noLongerNeeded()) ...    // the client closed the connection
//
// Thread-safe: members of one group run on different connections' threads. The group's
// progress is driven under the group's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pwk {

class Progress;

class RecipientDownloadGroups {
public:
    // Made at the group's first reported byte, so a refused request draws no bar.
    using ProgressFactory = std::function<std::unique_ptr<Progress>(std::uint64_t initial)>;

    // A group whose sent bytes fall apart in more pieces than this takes no new member: a
    // client asking for scattered single bytes cannot grow the bookkeeping without bound.
    static constexpr std::size_t MAX_PIECES = 1024;

    // "dl <value>" for a logical download, else "client <host> <User-Agent>".
    static std::string keyFor(const std::optional<std::string>& logicalDl,
                              const std::optional<std::string>& clientHost,
                              const std::optional<std::string>& userAgent);

    struct Group;

    // One request's place in its group, for as long as the request runs.
    class Member {
    public:
        Member(Member&& other) noexcept;
        Member& operator=(Member&&) = delete;
        Member(const Member&) = delete;
        ~Member();

        // Whether this request began the group (no other request of it was running).
        bool opened() const { return opened_; }
        // The absolute position of this request in the content: the bytes from its start up
        // to there went out. The group's line shows the distinct bytes its members sent.
        void report(std::uint64_t position, bool forceLine = false);
        // Closes the group's bar now (a stream without a size that reached its end).
        void finishLine();
        // Whether the client can do without the rest of this request's bytes.
        bool noLongerNeeded() const;

    private:
        friend class RecipientDownloadGroups;
        Member(RecipientDownloadGroups& owner, std::shared_ptr<Group> group, int id, bool opened)
            : owner_(&owner), group_(std::move(group)), id_(id), opened_(opened) {}
        RecipientDownloadGroups* owner_;
        std::shared_ptr<Group> group_;
        int id_;
        bool opened_;
    };

    // Joins the running group of `key` that this request continues, or opens a new one.
    // `end` is inclusive, absent for an open range; `size` is the content's, if known.
    Member join(const std::string& key, std::uint64_t start, std::optional<std::uint64_t> end,
                std::optional<std::uint64_t> size, ProgressFactory makeProgress);

    // Running groups, all keys together.
    std::size_t groupCount() const;

private:
    void leave(const std::shared_ptr<Group>& group);

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::shared_ptr<Group>>, std::less<>> groups_;
};

} // namespace pwk
