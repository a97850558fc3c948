/*
 * Settles the whole answer to a GET before any byte goes out: status, headers, byte span and the
 * flags that steer the sender. The checks run in a fixed order and a refusal returns at once with
 * its own outcome, so length and content headers are added only to a plan that sends. A separate
 * helper sizes the next piece of a file body from how fast the last one went.
 */
#include "bases/Server/DownloadPlan.h"

#include <algorithm>

#include "bases/Stub/MimeTypes.h"

namespace pwk {

http::Headers unsatisfiableRangeHeaders(std::optional<std::uint64_t> size) {
    return {{"Content-Range", "bytes */" + (size ? std::to_string(*size) : "*")},
            {"Content-Length", "0"}};
}

namespace {

// Under encryption a range must start on a chunk and end on a chunk's last byte or the
// content's last byte, so that every chunk sent can be decrypted with its stored tag.
bool alignedForE2EE(const DownloadRequestFacts& f, std::uint64_t start,
                    std::optional<std::uint64_t> end) {
    if (f.e2eeChunkSize == 0) return true;
    if (start % f.e2eeChunkSize != 0) return false;
    if (!f.range || !f.range->end || !end) return true;
    // The content's last chunk may be short. With chunks of 100 and a size of 250, 200-249 passes
    // here and 100-199 passes below, while 100-149 is refused.
    if (f.size && *end == *f.size - 1) return true;
    return (*end + 1) % f.e2eeChunkSize == 0;
}

void addLengthHeaders(DownloadPlan& plan, const DownloadRequestFacts& f) {
    if (!f.size) {
        plan.chunked = true;
        plan.headers.push_back({"Transfer-Encoding", "chunked"});
        return;
    }
    if (!f.rangeHeaderPresent) {
        plan.headers.push_back({"Content-Length", std::to_string(*f.size)});
        return;
    }
    std::uint64_t last = plan.end.value_or(0);
    // Both ends are inclusive: 200-299 of 1000 gives length 100 and "bytes 200-299/1000".
    std::uint64_t length = *f.size == 0 ? 0 : last - plan.start + 1;
    plan.headers.push_back({"Content-Length", std::to_string(length)});
    plan.headers.push_back({"Content-Range", "bytes " + std::to_string(plan.start) + "-" +
                                                 std::to_string(last) + "/" +
                                                 std::to_string(*f.size)});
}

} // namespace

DownloadPlan planDownload(const DownloadRequestFacts& f) {
    DownloadPlan plan;
    plan.start = f.range ? f.range->start : 0;
    // Tested before the range, so content already taken answers 410 even when the range could not
    // be served either.
    if (f.consumed && !f.canResume) {
        plan.outcome = DownloadPlan::Outcome::GONE;
        plan.status = 410;
        return plan;
    }
    if (f.range && !f.supportsRange && !f.canResume) {
        plan.outcome = DownloadPlan::Outcome::RANGE_UNSERVABLE;
        plan.status = 416;
        plan.headers = unsatisfiableRangeHeaders(f.size);
        return plan;
    }
    plan.end = f.range ? f.range->end : std::nullopt;
    // An open or too large end becomes the last byte: 900-5000 of 1000 ends at 999. Empty content
    // keeps its end as it is, since 0 - 1 would wrap around. The alignment check below relies on
    // this clamped end.
    if (f.size && *f.size > 0 && (!plan.end || *plan.end >= *f.size)) plan.end = *f.size - 1;

    if (f.rangeHeaderPresent) {
        // A header that did not parse leaves the range absent and is refused here. Empty content
        // refuses every range, as even start 0 is not below size 0.
        bool invalid = !f.range || (f.size && plan.start >= *f.size) ||
                       !alignedForE2EE(f, plan.start, plan.end);
        if (invalid) {
            plan.outcome = DownloadPlan::Outcome::RANGE_INVALID;
            plan.status = 416;
            plan.headers = unsatisfiableRangeHeaders(f.size);
            return plan;
        }
        plan.status = 206;
    }
    addLengthHeaders(plan, f);
    if (f.rangeHeaderPresent && !f.supportsRange && f.canResume) {
        plan.handoff = true;
        plan.headers.push_back({"PWK-Resume-Mode", "handoff"});
        plan.headers.push_back({"PWK-Resume-Start", std::to_string(plan.start)});
    }
    // The completion wait (up to 5 s) follows a reply that runs to the end on this
    // connection's thread: the client must not queue its next request behind it.
    plan.runsToTheEnd = !plan.end || !f.size || *plan.end + 1 >= *f.size;
    if (plan.runsToTheEnd) plan.headers.push_back({"Connection", "close"});
    plan.headers.push_back(
        {"Content-Type", f.view ? MimeTypes::instance().guess(f.contentName) : f.contentType});
    plan.headers.push_back(
        {"Content-Disposition", std::string(f.view ? "inline" : "attachment") +
                                    "; filename=" + DownloadHandler::quote(f.contentName)});
    // Decided by the header's presence, so a range covering every byte still does not count as a
    // whole transfer.
    plan.commitChecksum = !f.rangeHeaderPresent;
    return plan;
}

std::uint64_t nextFilePiece(std::uint64_t smallest, std::uint64_t sent,
                            std::chrono::steady_clock::duration elapsed) {
    // Raised to `smallest` if that is larger, because std::clamp needs its lower bound not to
    // exceed the upper.
    const std::uint64_t most = std::max(smallest, FILE_PIECE_MOST);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(FILE_PIECE_TIME).count();
    // Too quick to time: twice the piece, so the next one can be measured.
    if (ns <= 0) return std::clamp(sent > most / 2 ? most : sent * 2, smallest, most);
    // Scales the piece to the time budget: 1 MiB sent in 50 ms gives 2 MiB for 100 ms. Floating
    // point keeps the product from overflowing, and the upper bound is tested before the cast,
    // which is undefined for values too large for the integer.
    long double fits = static_cast<long double>(sent) * static_cast<long double>(budget) /
                       static_cast<long double>(ns);
    if (fits >= static_cast<long double>(most)) return most;
    return std::clamp(static_cast<std::uint64_t>(fits), smallest, most);
}

} // namespace pwk
