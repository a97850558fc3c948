// Which content requests make one recipient's download, the one line they share, and which
// closed connections the recipient no longer needed.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bases/Progress/Progress.h"
#include "bases/Server/RecipientDownloadGroups.h"

namespace pwk {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t SIZE = 200000000; // the split a segmenting client makes of 200 MB
constexpr std::uint64_t SEG2 = 50331648, SEG3 = 100663296, SEG4 = 150994944;

using Member = RecipientDownloadGroups::Member;

const std::string ARIA = RecipientDownloadGroups::keyFor(std::nullopt, "127.0.0.1", "aria2/1.36");

// Groups whose lines go to `lines`, as text lines (no terminal).
struct Lines {
    RecipientDownloadGroups::ProgressFactory factory(std::uint64_t size) {
        return [this, size](std::uint64_t initial) {
            ProgressOptions o;
            o.totalSize = static_cast<std::int64_t>(size);
            o.initial = static_cast<std::int64_t>(initial);
            o.logInterval = 1e9;                                 // forced and 5 MiB lines only
            o.clocks = {[] { return 0.0; }, [] { return 0.0; }}; // no time passes: speed 0
            o.loggerCallback = [this](const std::string& line) { lines.push_back(line); };
            ++made;
            return std::make_unique<Progress>(o);
        };
    }
    std::vector<std::string> lines;
    int made = 0;
};

TEST(RecipientDownloadGroupsTest, KeysSeparateLogicalDownloadsFromClients) {
    using G = RecipientDownloadGroups;
    EXPECT_EQ(G::keyFor("abc", "10.0.0.1", "curl"), G::keyFor("abc", "10.0.0.2", "wget"));
    EXPECT_NE(G::keyFor("abc", "10.0.0.1", "curl"), G::keyFor("abd", "10.0.0.1", "curl"));
    EXPECT_NE(G::keyFor(std::nullopt, "10.0.0.1", "curl"),
              G::keyFor(std::nullopt, "10.0.0.2", "curl"));
    EXPECT_NE(G::keyFor(std::nullopt, "10.0.0.1", "curl"),
              G::keyFor(std::nullopt, "10.0.0.1", "wget"));
    // A "dl" value never meets a client key, whatever the client sends.
    EXPECT_NE(G::keyFor("x", std::nullopt, std::nullopt),
              G::keyFor(std::nullopt, "x", std::nullopt));
}

// Each case: requests that arrive while the first one runs, after it sent `sent` bytes.
TEST(RecipientDownloadGroupsTest, WhoJoinsTheRunningDownload) {
    struct Case {
        const char* what;
        std::string key;
        std::uint64_t start;
        bool joins;
    };
    const std::string DL = RecipientDownloadGroups::keyFor("d1", "127.0.0.1", "aria2/1.36");
    const std::vector<Case> cases{
        {"the next segment", ARIA, SEG2, true},
        {"the last segment", ARIA, SEG4, true},
        {"right where the first has got to", ARIA, 4 * MiB, true},
        {"bytes already sent: another recipient from the start", ARIA, 0, false},
        {"bytes already sent, midway", ARIA, 2 * MiB, false},
        {"another User-Agent",
         RecipientDownloadGroups::keyFor(std::nullopt, "127.0.0.1", "Wget/1.21"), SEG2, false},
        {"another address", RecipientDownloadGroups::keyFor(std::nullopt, "10.1.1.1", "aria2/1.36"),
         SEG2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecipientDownloadGroups groups;
        Lines lines;
        Member first = groups.join(ARIA, 0, std::nullopt, SIZE, lines.factory(SIZE));
        EXPECT_TRUE(first.opened());
        first.report(4 * MiB);
        Member next = groups.join(c.key, c.start, std::nullopt, SIZE, lines.factory(SIZE));
        EXPECT_EQ(next.opened(), !c.joins);
        EXPECT_EQ(groups.groupCount(), c.joins ? 1u : 2u);
    }
    // One "dl" value is one download, a retry of bytes already sent included.
    RecipientDownloadGroups groups;
    Lines lines;
    Member first = groups.join(DL, 0, std::nullopt, SIZE, lines.factory(SIZE));
    first.report(4 * MiB);
    EXPECT_FALSE(groups.join(DL, 0, std::nullopt, SIZE, lines.factory(SIZE)).opened());
}

TEST(RecipientDownloadGroupsTest, AGroupEndsWithItsLastRequest) {
    RecipientDownloadGroups groups;
    Lines lines;
    {
        Member first = groups.join(ARIA, 0, std::nullopt, SIZE, lines.factory(SIZE));
        {
            Member second = groups.join(ARIA, SEG2, SEG3 - 1, SIZE, lines.factory(SIZE));
            EXPECT_FALSE(second.opened());
        }
        EXPECT_EQ(groups.groupCount(), 1u); // the first still runs
        EXPECT_FALSE(groups.join(ARIA, SEG3, SEG4 - 1, SIZE, lines.factory(SIZE)).opened());
    }
    EXPECT_EQ(groups.groupCount(), 0u);
    // A request after the whole group ended is a download of its own.
    EXPECT_TRUE(groups.join(ARIA, SEG2, std::nullopt, SIZE, lines.factory(SIZE)).opened());
}

// Four parallel ranges of 200 MB: one line, counting every byte once.
TEST(RecipientDownloadGroupsTest, TheRangesShareOneLineOfDistinctBytes) {
    RecipientDownloadGroups groups;
    Lines lines;
    Member whole = groups.join(ARIA, 0, std::nullopt, SIZE, lines.factory(SIZE));
    Member r4 = groups.join(ARIA, SEG4, SIZE - 1, SIZE, lines.factory(SIZE));
    Member r2 = groups.join(ARIA, SEG2, SEG3 - 1, SIZE, lines.factory(SIZE));
    Member r3 = groups.join(ARIA, SEG3, SEG4 - 1, SIZE, lines.factory(SIZE));
    // The whole-file request runs 1 MiB into the second segment before the client drops it:
    // that MiB was sent twice and counts once.
    whole.report(SEG2 + MiB, true);
    r2.report(SEG3, true);
    r3.report(SEG4, true);
    r4.report(SIZE, true);
    EXPECT_EQ(lines.made, 1);
    EXPECT_EQ(lines.lines, (std::vector<std::string>{
                               "Progress: 51M/200M (25.69%), 0 Bytes/sec",
                               "Progress: 101M/200M (50.33%), 0 Bytes/sec",
                               "Progress: 151M/200M (75.50%), 0 Bytes/sec",
                               "Progress: 200M/200M (100.00%), 0 Bytes/sec",
                           }));
}

TEST(RecipientDownloadGroupsTest, AResumedDownloadStartsAtWhatTheRecipientHas) {
    RecipientDownloadGroups groups;
    Lines lines;
    Member resumed = groups.join(ARIA, 150000000, std::nullopt, SIZE, lines.factory(SIZE));
    resumed.report(160000000, true);
    EXPECT_EQ(lines.lines, std::vector<std::string>{"Progress: 160M/200M (80.00%), 0 Bytes/sec"});
    // Bytes before the resumed start are the recipient's: another request for them is
    // someone else's download.
    EXPECT_TRUE(groups.join(ARIA, 0, std::nullopt, SIZE, lines.factory(SIZE)).opened());
}

// Each case: the segmenting client's four requests; the one named closes at `at`.
TEST(RecipientDownloadGroupsTest, WhichClosedConnectionsTheClientNoLongerNeeded) {
    struct Case {
        const char* what;
        int closing; // 0 the whole-file request, 1-3 the segments from SEG2, SEG3, SEG4
        std::uint64_t at;
        bool notNeeded;
    };
    const std::vector<Case> cases{
        {"the whole-file request reached the second segment", 0, SEG2, true},
        {"the whole-file request ran past the second segment's start", 0, SEG2 + 3 * MiB, true},
        {"the whole-file request ran into the last segment", 0, SEG4 + MiB, true},
        {"the whole-file request cut before the second segment", 0, SEG2 - 1, false},
        {"a segment cut midway", 1, SEG2 + MiB, false},
        {"a segment cut one byte short", 1, SEG3 - 1, false},
        {"a segment sent to its last byte", 1, SEG3, true},
        {"the last segment sent whole", 3, SIZE, true},
        {"the last segment cut midway", 3, SEG4 + 10 * MiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecipientDownloadGroups groups;
        Lines lines;
        std::vector<Member> members;
        members.push_back(groups.join(ARIA, 0, std::nullopt, SIZE, lines.factory(SIZE)));
        members.push_back(groups.join(ARIA, SEG2, SEG3 - 1, SIZE, lines.factory(SIZE)));
        members.push_back(groups.join(ARIA, SEG3, SEG4 - 1, SIZE, lines.factory(SIZE)));
        members.push_back(groups.join(ARIA, SEG4, SIZE - 1, SIZE, lines.factory(SIZE)));
        members[c.closing].report(c.at);
        EXPECT_EQ(members[c.closing].noLongerNeeded(), c.notNeeded);
    }
}

TEST(RecipientDownloadGroupsTest, ASingleDownloadCutShortIsStillNeeded) {
    RecipientDownloadGroups groups;
    Lines lines;
    Member only = groups.join(ARIA, 0, std::nullopt, SIZE, lines.factory(SIZE));
    only.report(SEG2 + 5);
    EXPECT_FALSE(only.noLongerNeeded());
    only.report(SIZE);
    EXPECT_TRUE(only.noLongerNeeded()); // everything went out: the client had it all
}

// Once everything went out, a connection the client still drops is not a failure.
TEST(RecipientDownloadGroupsTest, AllBytesSentMakesEveryCloseHarmless) {
    RecipientDownloadGroups groups;
    Lines lines;
    Member early = groups.join(ARIA, 0, SEG2 - 1, SIZE, lines.factory(SIZE));
    Member rest = groups.join(ARIA, SEG2, std::nullopt, SIZE, lines.factory(SIZE));
    Member again = groups.join(ARIA, SEG2 - MiB, SEG2 - 1, SIZE, lines.factory(SIZE));
    EXPECT_FALSE(again.opened()); // those bytes were not sent yet
    rest.report(SIZE);
    early.report(SEG2 - MiB);
    EXPECT_FALSE(again.noLongerNeeded());
    early.report(SEG2);
    EXPECT_TRUE(again.noLongerNeeded());
}

// A client asking for scattered single bytes opens groups of its own past the bound.
TEST(RecipientDownloadGroupsTest, ScatteredRequestsStopJoiningAtTheBound) {
    RecipientDownloadGroups groups;
    Lines lines;
    Member anchor = groups.join(ARIA, 0, 0, SIZE, lines.factory(SIZE));
    anchor.report(1);
    for (std::uint64_t i = 1; i < RecipientDownloadGroups::MAX_PIECES; ++i) {
        Member probe = groups.join(ARIA, 2 * i, 2 * i, SIZE, lines.factory(SIZE));
        ASSERT_FALSE(probe.opened()) << i;
        probe.report(2 * i + 1);
    }
    EXPECT_TRUE(groups.join(ARIA, SEG2, std::nullopt, SIZE, lines.factory(SIZE)).opened());
}

} // namespace
} // namespace pwk
