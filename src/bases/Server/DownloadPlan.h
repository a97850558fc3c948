#pragma once

// What a GET of the content will answer, worked out from the request and the reader's facts
// alone: the status, the headers, the bytes to send and whether the transfer's checksum may be
// published. No sockets and no stores, so a table of requests can drive it, and every sending
// path (HTTP now, a peer connection later) can share it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bases/Http/Types.h"
#include "bases/Server/DownloadHandler.h"

namespace pwk {

struct DownloadRequestFacts {
    std::optional<DownloadHandler::Range> range; // the parsed Range header, if valid
    bool rangeHeaderPresent = false;             // also when it did not parse
    bool view = false;
    // The reader's side.
    std::optional<std::uint64_t> size;
    bool supportsRange = false;
    bool canResume = false; // the reader can resume at the requested start
    bool consumed = false;
    std::string contentName;
    std::string contentType;
    std::size_t e2eeChunkSize = 0; // 0: no end-to-end encryption
};

struct DownloadPlan {
    enum class Outcome {
        SEND,
        GONE,             // 410: single-use content already taken, no resume here
        RANGE_UNSERVABLE, // 416 before the logical request is registered
        RANGE_INVALID,    // 416 after it: bad header, start past the size, E2EE misalignment
    };
    Outcome outcome = Outcome::SEND;
    int status = 200;
    http::Headers headers; // without the share's finishing headers
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end; // inclusive; absent: to the end of the stream
    bool chunked = false;
    bool handoff = false;        // resumed through the standard-input hand-off
    bool commitChecksum = false; // a whole transfer: its digest may become the record
    // The reply runs to the content's end, so the completion wait follows it on this connection.
    bool runsToTheEnd = false;
};

DownloadPlan planDownload(const DownloadRequestFacts& facts);

// The size of the next piece of a file body sent by the kernel, after `sent` bytes went out in
// `elapsed`: what the measured rate sends in FILE_PIECE_TIME, within [`smallest`,
// FILE_PIECE_MOST]. Pieces are the places where progress is told and superseding is checked,
// so they stay short in time; large ones cost fewer calls per byte.
inline constexpr std::chrono::milliseconds FILE_PIECE_TIME{100};
inline constexpr std::uint64_t FILE_PIECE_MOST = 64ull * 1024 * 1024;
std::uint64_t nextFilePiece(std::uint64_t smallest, std::uint64_t sent,
                            std::chrono::steady_clock::duration elapsed);

// The headers of a 416 reply for content of this size.
http::Headers unsatisfiableRangeHeaders(std::optional<std::uint64_t> size);

} // namespace pwk
