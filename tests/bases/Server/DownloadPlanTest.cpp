// The download plan without a server: status, headers, the byte span and E2EE alignment for
// a table of requests against readers of several kinds.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bases/Server/DownloadPlan.h"

namespace pwk {
namespace {

using Outcome = DownloadPlan::Outcome;
using Range = DownloadHandler::Range;

// 256 KiB, used both as the E2EE chunk size of the encrypted requests and as the configured piece
// in the FilePieces cases.
constexpr std::size_t CHUNK = 262144;

// Looks the name up by exact, case-sensitive match and takes the first hit. An absent header gives
// nullopt, not an empty string, so comparing with std::nullopt asserts that the header was not
// planned at all.
std::optional<std::string> header(const DownloadPlan& plan, const std::string& name) {
    for (const auto& [k, v] : plan.headers)
        if (k == name) return v;
    return std::nullopt;
}

// A parsed range implies its header, so headerPresent matters just when range is empty: together
// they describe a Range header that was sent but could not be parsed, which the plan must refuse
// instead of sending the whole file.
DownloadRequestFacts file(std::uint64_t size, std::optional<Range> range = std::nullopt,
                          bool headerPresent = false) {
    DownloadRequestFacts f;
    f.range = range;
    f.rangeHeaderPresent = headerPresent || range.has_value();
    f.size = size;
    f.supportsRange = true;
    f.canResume = true;
    f.contentName = "report 1.pdf";
    f.contentType = "application/octet-stream";
    return f;
}

// Works on its own copy and sets nothing but the chunk size, so an encrypted row differs from its
// plain counterpart in alignment rules alone.
DownloadRequestFacts encrypted(DownloadRequestFacts f) {
    f.e2eeChunkSize = CHUNK;
    return f;
}

// Standard input: no size, no ranges; resumable only inside the hand-off window.
DownloadRequestFacts stream(std::optional<Range> range, bool canResume, bool consumed) {
    DownloadRequestFacts f;
    f.range = range;
    f.rangeHeaderPresent = range.has_value();
    f.canResume = canResume;
    // The flags combine: consumed without a range is gone (410), consumed with a range and
    // canResume is the hand-off (206), and a range without canResume on an unconsumed stream is
    // refused (416).
    f.consumed = consumed;
    f.contentName = "stdin.bin";
    f.contentType = "application/octet-stream";
    return f;
}

// One request and the plan expected for it. A nullopt in contentLength or contentRange demands
// that the header be missing, whereas end is compared for SEND rows alone.
struct Case {
    const char* name;
    DownloadRequestFacts facts;
    Outcome outcome;
    int status;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::optional<std::string> contentLength;
    std::optional<std::string> contentRange;
    bool chunked;
    bool commitChecksum;
    bool connectionClose;
};

TEST(DownloadPlan, TableOfRequests) {
    // 786532 bytes: three full chunks and a 100-byte tail. The last byte, 786531, does not end a
    // full chunk, which lets a row show that a range may still stop there.
    const std::uint64_t big = 3 * CHUNK + 100;
    // Lengths follow from inclusive ends: 1000 to 4999 is 4000 bytes, and an end of 1000000 on 100
    // bytes is clipped to 99. With E2EE, 0 to 262143 is exactly one chunk, but 0 to 262144 takes
    // one byte of the next and is refused. Connection: close is expected where the body runs to
    // the content's end, not for spans that stop short.
    const std::vector<Case> cases = {
        {"whole file", file(5000), Outcome::SEND, 200, 0, 4999, "5000", std::nullopt, false, true,
         true},
        {"range from 1000", file(5000, Range{1000, std::nullopt}), Outcome::SEND, 206, 1000, 4999,
         "4000", "bytes 1000-4999/5000", false, false, true},
        {"first byte only", file(5000, Range{0, 0}), Outcome::SEND, 206, 0, 0, "1",
         "bytes 0-0/5000", false, false, false},
        {"end far beyond the size", file(100, Range{0, 1'000'000}), Outcome::SEND, 206, 0, 99,
         "100", "bytes 0-99/100", false, false, true},
        {"start at the size", file(5000, Range{5000, std::nullopt}), Outcome::RANGE_INVALID, 416,
         5000, std::nullopt, "0", "bytes */5000", false, false, false},
        {"unparsable Range header", file(5000, std::nullopt, true), Outcome::RANGE_INVALID, 416, 0,
         std::nullopt, "0", "bytes */5000", false, false, false},
        {"empty file", file(0), Outcome::SEND, 200, 0, std::nullopt, "0", std::nullopt, false, true,
         true},
        {"E2EE range on a chunk", encrypted(file(big, Range{CHUNK, std::nullopt})), Outcome::SEND,
         206, CHUNK, big - 1, std::to_string(big - CHUNK),
         "bytes 262144-" + std::to_string(big - 1) + "/" + std::to_string(big), false, false, true},
        {"E2EE range off a chunk", encrypted(file(big, Range{100, std::nullopt})),
         Outcome::RANGE_INVALID, 416, 100, std::nullopt, "0", "bytes */" + std::to_string(big),
         false, false, false},
        {"E2EE range ending on a chunk's last byte", encrypted(file(big, Range{0, CHUNK - 1})),
         Outcome::SEND, 206, 0, CHUNK - 1, std::to_string(CHUNK),
         "bytes 0-262143/" + std::to_string(big), false, false, false},
        {"E2EE range ending inside a chunk", encrypted(file(big, Range{0, CHUNK})),
         Outcome::RANGE_INVALID, 416, 0, std::nullopt, "0", "bytes */" + std::to_string(big), false,
         false, false},
        {"E2EE range ending on the content's last byte",
         encrypted(file(big, Range{2 * CHUNK, big - 1})), Outcome::SEND, 206, 2 * CHUNK, big - 1,
         std::to_string(big - 2 * CHUNK),
         "bytes 524288-" + std::to_string(big - 1) + "/" + std::to_string(big), false, false, true},
        {"stream, whole", stream(std::nullopt, true, false), Outcome::SEND, 200, 0, std::nullopt,
         std::nullopt, std::nullopt, true, true, true},
        {"stream consumed", stream(std::nullopt, false, true), Outcome::GONE, 410, 0, std::nullopt,
         std::nullopt, std::nullopt, false, false, false},
        {"stream resumed in the hand-off window", stream(Range{4096, std::nullopt}, true, true),
         Outcome::SEND, 206, 4096, std::nullopt, std::nullopt, std::nullopt, true, false, true},
        {"stream range it cannot serve", stream(Range{4096, std::nullopt}, false, false),
         Outcome::RANGE_UNSERVABLE, 416, 4096, std::nullopt, "0", "bytes */*", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadPlan plan = planDownload(c.facts);
        EXPECT_EQ(plan.outcome, c.outcome);
        EXPECT_EQ(plan.status, c.status);
        EXPECT_EQ(plan.start, c.start);
        // A refusal sends no span, so its end is left unchecked; start is still compared, as
        // refused rows keep the requested offset.
        if (c.outcome == Outcome::SEND) {
            EXPECT_EQ(plan.end, c.end);
        }
        EXPECT_EQ(header(plan, "Content-Length"), c.contentLength);
        EXPECT_EQ(header(plan, "Content-Range"), c.contentRange);
        EXPECT_EQ(plan.chunked, c.chunked);
        // An empty optional never equals a string, so this single comparison covers both
        // directions: the header must be there when chunked and must not be when not.
        EXPECT_EQ(header(plan, "Transfer-Encoding") == "chunked", c.chunked);
        EXPECT_EQ(plan.commitChecksum, c.commitChecksum);
        EXPECT_EQ(header(plan, "Connection") == "close", c.connectionClose);
    }
}

TEST(DownloadPlan, HandOffHeadersOnlyForAResumedStream) {
    DownloadPlan resumed = planDownload(stream(Range{4096, std::nullopt}, true, true));
    EXPECT_TRUE(resumed.handoff);
    EXPECT_EQ(header(resumed, "PWK-Resume-Mode"), "handoff");
    EXPECT_EQ(header(resumed, "PWK-Resume-Start"), "4096");

    // A plain file's 206 is the telling one: it resumes at 1000 too, yet by an ordinary range, so
    // it must not be marked as a hand-off.
    for (const auto& facts :
         {file(5000, Range{1000, std::nullopt}), file(5000), stream(std::nullopt, true, false)}) {
        DownloadPlan plan = planDownload(facts);
        EXPECT_FALSE(plan.handoff);
        EXPECT_FALSE(header(plan, "PWK-Resume-Mode"));
    }
}

TEST(DownloadPlan, DispositionAndTypeFollowView) {
    DownloadRequestFacts saved = file(10);
    saved.contentName = "photo été.png";
    DownloadPlan attachment = planDownload(saved);
    EXPECT_EQ(header(attachment, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(attachment, "Content-Disposition"),
              "attachment; filename=photo%20%C3%A9t%C3%A9.png");

    // Just the view flag changes. The facts still say application/octet-stream, so image/png has
    // to come from the name's .png ending.
    saved.view = true;
    DownloadPlan inlined = planDownload(saved);
    EXPECT_EQ(header(inlined, "Content-Type"), "image/png");
    EXPECT_EQ(header(inlined, "Content-Disposition"), "inline; filename=photo%20%C3%A9t%C3%A9.png");

    // Refusals carry no content headers.
    DownloadPlan refused = planDownload(file(10, Range{10, std::nullopt}));
    // Offset 10 in a 10-byte file is one past the last byte, 9, so this plan is a 416.
    EXPECT_FALSE(header(refused, "Content-Type"));
    EXPECT_FALSE(header(refused, "Content-Disposition"));
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

TEST(FilePieces, FollowTheMeasuredRateWithinTheirBounds) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t MiB = 1024 * 1024;
    // An elapsed time of zero stands for a piece that was not timed.
    struct PieceCase {
        const char* name;
        std::uint64_t sent;
        std::chrono::steady_clock::duration elapsed;
        std::uint64_t expected;
    };
    // 4 MiB in 100 ms stays 4 MiB, so the target is what fits in 100 ms. At that rate 256 KiB in 2
    // s would give about 13 KiB and is raised to the configured piece, while 64 MiB in 1 ms would
    // give 6400 MiB and is cut to the cap. Without a time the size doubles: 48 MiB would become 96
    // MiB, which the cap stops.
    const std::vector<PieceCase> cases = {
        // 1 MiB in 10 ms: ten times as much fits in the piece time.
        {"fast client grows", 1 * MiB, 10ms, 10 * MiB},
        {"the rate of the piece time", 4 * MiB, 100ms, 4 * MiB},
        // A slow client: never below the configured piece.
        {"slow client keeps the smallest", CHUNK, 2s, CHUNK},
        {"stalled piece keeps the smallest", CHUNK, 60s, CHUNK},
        // Loopback speeds: the cap holds however fast the last piece went.
        {"cap", 64 * MiB, 1ms, FILE_PIECE_MOST},
        {"untimed piece doubles", CHUNK, 0ns, 2 * CHUNK},
        {"untimed piece stops at the cap", 48 * MiB, 0ns, FILE_PIECE_MOST},
        // A short final piece (the file's end) says little but still stays in bounds.
        {"tiny piece", 10, 1ms, CHUNK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nextFilePiece(CHUNK, c.sent, c.elapsed), c.expected);
    }
    // A configured piece above the cap is kept.
    EXPECT_EQ(nextFilePiece(128 * MiB, 1 * MiB, 1s), 128 * MiB);
}

} // namespace
} // namespace pwk
