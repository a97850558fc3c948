/*
 * Serves reads of a remote file from one cached window of bytes. read copies out of the window and
 * calls fetchWindow whenever pos_ lies outside it; fetchWindow requests the range at pos_ and
 * keeps the answer only if it starts there. seek sends nothing: it moves pos_ and drops the
 * window, so the next read fetches.
 */
#include "bases/FileSystems/VfsHttpFile.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "bases/Utils/Strings.h"

namespace pwk::vfs {

namespace {

// The first byte of "bytes {first}-{last}/{size}", or absent when it does not read so.
std::optional<std::uint64_t> rangeStart(const std::optional<std::string>& contentRange) {
    if (!contentRange) return std::nullopt;
    std::string_view v = trimView(*contentRange);
    if (v.substr(0, 6) != "bytes ") return std::nullopt;
    v.remove_prefix(6);
    std::uint64_t first = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
    if (ec != std::errc() || p == v.data() + v.size() || *p != '-') return std::nullopt;
    return first;
}

} // namespace

// path_ is built from id_ because id has been moved from; this needs id_ declared before path_ in
// the class.
HttpFile::HttpFile(HttpSessionPool::Lease session, std::string id, std::uint64_t size)
    : session_(std::move(session)), id_(std::move(id)),
      path_("/file?id=" + percentEncode(id_, "", true)), size_(size) {}

std::uint64_t HttpFile::seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_SET)
        base = 0;
    else if (whence == SEEK_CUR)
        base = static_cast<std::int64_t>(pos_);
    else if (whence == SEEK_END)
        base = static_cast<std::int64_t>(size_);
    else
        throw ValueError("Invalid whence");
    std::int64_t target = base + offset;
    std::uint64_t clamped =
        target < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(target), size_);
    if (clamped != pos_) {
        pos_ = clamped;
        window_.clear();
    }
    return pos_;
}

void HttpFile::fetchWindow() {
    // Needs pos_ < size_, which read checks: with size_ 0 the subtraction would wrap. Both ends
    // are inclusive, so size_ 1500000 and pos_ 1048576 give last 1499999, a window of 451424
    // bytes.
    std::uint64_t last = std::min(size_ - 1, pos_ + HTTP_READ_CHUNK - 1);
    bool partial = false;
    std::optional<std::string> contentRange;
    std::string body = session_->fetchRange(path_, pos_, last, partial, contentRange);
    if (!partial) {
        // A server that ignores ranges sends the file from its start: usable only there.
        if (pos_ > 0) throw RuntimeError("server ignored Range for " + path_);
        body.resize(std::min<std::size_t>(body.size(), static_cast<std::size_t>(last - pos_ + 1)));
    } else if (rangeStart(contentRange) != pos_) {
        throw RuntimeError("HTTP openStream failed: answer for another range (" +
                           contentRange.value_or("no Content-Range") + ") for " + path_);
    }
    // The server stops short only when the file ended early: the transfer would be cut.
    if (body.empty())
        throw RuntimeError("HTTP openStream failed: no bytes at offset " + std::to_string(pos_) +
                           " of " + std::to_string(size_) + " for " + path_);
    window_ = std::move(body);
    windowStart_ = pos_;
}

std::size_t HttpFile::read(std::uint8_t* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n && pos_ < size_) {
        // A window shorter than requested does not end the read: the loop returns here and fetches
        // again from the new pos_.
        if (window_.empty() || pos_ < windowStart_ || pos_ >= windowStart_ + window_.size())
            fetchWindow();
        std::size_t offset = static_cast<std::size_t>(pos_ - windowStart_);
        std::size_t take = std::min(n - got, window_.size() - offset);
        std::memcpy(buffer + got, window_.data() + offset, take);
        got += take;
        pos_ += take;
        if (pos_ >= windowStart_ + window_.size()) window_.clear();
    }
    return got;
}

} // namespace pwk::vfs
