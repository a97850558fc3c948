/*
 * Fetches one share or plain URL over HTTP into the planned output and returns the saved path.
 * run() drives the steps in a fixed order: metadata() gives the size, planFromOutput() derives
 * position_ from it and the bytes already held, and prepareRequest(), receiveBody() and finish()
 * work from that offset. position_ stays put while bytes arrive; written_ counts what was written
 * after decryption and bodyBytes_ what was received. Exceptions inside the transfer callbacks are
 * parked in failure_ and rethrown by receiveBody() once the request has ended. commit() comes
 * last, after the size and checksum checks that apply.
 */
#include "bases/Downloader/HttpTransfer.h"

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "bases/Checksum/Types.h"
#include "bases/Downloader/DownloadDisplay.h"
#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/OutputPlanner.h"
#include "bases/Downloader/TransferSettings.h"
#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/StallResilientAdapter.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Size.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCDownloader"); }

constexpr auto COMPLETE_TIMEOUT = 10s;

std::string tr(std::string_view text) { return translateText(text); }

// Absent and unparsable text both give the fallback, so a caller cannot tell them apart.
std::int64_t parseInt(const std::optional<std::string>& text, std::int64_t fallback) {
    auto v = text ? parseDecimal(*text) : std::nullopt;
    return v.value_or(fallback);
}

// The first byte of "bytes A-B/T"; absent when the header says nothing usable.
std::optional<std::int64_t> contentRangeStart(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view v = *header;
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    if (!asciiLower(std::string(v.substr(0, 6))).starts_with("bytes")) return std::nullopt;
    v.remove_prefix(5);
    while (!v.empty() && (v.front() == ' ' || v.front() == '='))
        v.remove_prefix(1);
    std::int64_t start = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-')
        return std::nullopt;
    return start;
}

// A failure of the reply itself whose text reaches the user as it is, never wrapped.
class TransferRefused : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

} // namespace

void notifyHTTPDownloadComplete(ShortRequests& requests, const std::string& baseURL,
                                const std::string& downloadId,
                                const std::optional<BasicCredentials>& credentials,
                                std::int64_t receivedBytes) {
    // The receipt is a courtesy after the file has its final name, so a failed request is only
    // logged and the download still counts as done. Ctrl+C is rethrown first, so the general
    // handler cannot swallow it.
    try {
        json body = {{"downloadId", downloadId}, {"receivedBytes", receivedBytes}};
        requests.send(buildDownloadURL(baseURL, "/complete"), "POST", body.dump(),
                      ShortRequests::makeHeaders(credentials), COMPLETE_TIMEOUT);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger().info("Completion notice failed: {}", e.what());
    }
}

// The request is kept by reference and urlInfo by pointer, so both must outlive this object. The
// fragment is cut from url_ here; without a '#', find() gives npos and substr() keeps the whole
// text.
HttpTransfer::HttpTransfer(HttpTransferParts parts, const HttpTransferRequest& request)
    : parts_(std::move(parts)), asked_(request), url_(request.url.substr(0, request.url.find('#'))),
      urlInfo_(request.urlInfo) {}

// Defined here, where DownloadOutput and HTTPStreamDecryptor are complete types; the header only
// declares them, and unique_ptr needs the full type to delete its object.
HttpTransfer::~HttpTransfer() = default;

RemoteMetadata HttpTransfer::metadata() {
    // The handlers go from specific to general: a refused access and Ctrl+C pass through with
    // their own type for the caller to tell apart, while other failures become a RuntimeError with
    // readable text.
    try {
        return parts_.requests.metadata(generic() ? url_ : urlInfo_->baseURL,
                                        ShortRequests::makeHeaders(asked_.credentials, recipient_),
                                        generic());
    } catch (const AccessRefused&) {
        throw;
    } catch (const HTTPStatusError& e) {
        if (e.status == 404) throw RuntimeError("File not found or expired");
        throw RuntimeError("Failed to get file metadata: HTTP " + std::to_string(e.status));
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to get file metadata: ") + e.what());
    }
}

std::string HttpTransfer::run() {
    DownloadDisplay& display = parts_.display;
    // False only when the caller asked to share the progress and a display is really up. It then
    // decides throughout whether this transfer may create, log to or finish the display, or only
    // move it.
    ownsDisplay_ = !(asked_.sharedProgress && display.shown());
    contentURL_ = generic() ? url_
                            : buildDownloadURL(urlInfo_->baseURL, "/download", false,
                                               {{"dl", parts_.logicalDownloadId}});
    // The recipient headers must be filled before metadata(), which already sends them;
    // prepareRequest() reuses them for the content request.
    if (asked_.pickupCode) recipient_.emplace_back("X-PWK-Pickup", *asked_.pickupCode);
    if (asked_.proof) recipient_.emplace_back("X-PWK-Proof", *asked_.proof);
    if (!ownsDisplay_) display.describe(tr(DownloadDisplay::STATUS_METADATA));

    meta_ = metadata();
    size_ = meta_.size;
    // Nothing is left to fetch in this case, so the content request is skipped altogether.
    if (planFromOutput()) return finishComplete();
    if (position_ > 0 && size_ > 0 && ownsDisplay_)
        display.log(fillText(tr("Resuming download from {resumePos} / {totalSize}"),
                             {{"resumePos", formatSize(static_cast<double>(position_))},
                              {"totalSize", formatSize(static_cast<double>(size_))}}));

    if (ownsDisplay_) {
        display.ensure(size_, tr(DownloadDisplay::STATUS_HTTP_DOWNLOAD), position_);
    } else {
        display.describe(tr(DownloadDisplay::STATUS_HTTP_DOWNLOAD));
        display.advanceTo(position_);
    }
    prepareRequest();
    receiveBody();
    return finish();
}

bool HttpTransfer::planFromOutput() {
    OutputPlanner& output = parts_.output;
    // The pointer itself must be set even for an unencrypted download; it is the optional behind
    // it that may be empty.
    const std::optional<E2EEContext>& e2eeContext = *asked_.e2eeContext;
    // Only the part file this run planned is continued: a fallback without a plan (the
    // attempt ended before it chose its output) starts as the user asked.
    bool continuing = asked_.forceResume && output.planned();
    bool allowResume = asked_.resume || continuing;
    // plan() must come after `continuing` is computed: once it has run, a forced resume could no
    // longer tell this run's own part file from one it merely found.
    if (!output.planned()) output.plan(asked_.outputPath, meta_.name, asked_.resume, size_);
    path_ = output.current().writePath;
    std::optional<std::size_t> chunk;
    if (e2eeContext) chunk = e2eeContext->chunkSize;
    position_ = OutputPlanner::resumePosition(path_, size_, allowResume, chunk);
    // Standard output cannot be rewound: what an attempt already wrote there is skipped.
    if (path_ == "-" && asked_.forceResume && asked_.streamedBytes > 0)
        position_ = asked_.streamedBytes;
    if (!generic()) {
        // Verification::None leaves checksum_ empty, and every later checksum step tests for that.
        // For WholeFile the bytes before position_ are hashed now, because receiveBody() feeds in
        // only what arrives from there on.
        Verification v = parts_.verifier.plan(path_, position_, e2eeContext.has_value(),
                                              asked_.checksumAlgorithm);
        if (v != Verification::None) checksum_.emplace(asked_.checksumAlgorithm);
        if (v == Verification::WholeFile) hashFilePrefix(*checksum_, path_, position_);
    }
    // An unknown or zero size never counts as complete, so an empty file still goes through a
    // request. With size 1000 and position 1000 this is true, which avoids asking for the range
    // "bytes=1000-" that lies past the end.
    return size_ > 0 && position_ >= size_;
}

std::string HttpTransfer::finishComplete() {
    parts_.display.showAlreadyComplete(size_);
    if (checksum_)
        parts_.verifier.verify(urlInfo_->baseURL, ShortRequests::makeHeaders(asked_.credentials),
                               *checksum_, TRANSPORT_HTTP);
    return parts_.output.commit();
}

void HttpTransfer::prepareRequest() {
    const DownloadTransferSettings& settings = downloadTransferSettings();
    const std::optional<E2EEContext>& e2eeContext = *asked_.e2eeContext;
    request_.url = contentURL_;
    request_.headers = ShortRequests::makeHeaders(asked_.credentials, recipient_);
    // With 400 bytes held, the header is "bytes=400-": offsets count from zero, so byte 400 is the
    // first one missing. At position 0 no range is sent, and a plain 200 is then acceptable.
    if (position_ > 0)
        request_.headers.emplace_back("Range", "bytes=" + std::to_string(position_) + "-");
    request_.connectTimeout = settings.connectTimeout;
    request_.receiveBufferSize = static_cast<std::size_t>(settings.chunkSize);
    // The decryptor must start at the same offset as the range, so both are taken from position_.
    if (e2eeContext)
        decryptor_ = parts_.e2eeClient->createHTTPDecryptor(*e2eeContext,
                                                            static_cast<std::uint64_t>(position_));
}

// Runs from the header callback, or from receiveBody() after the request when started_ is still
// false. A failure reported by the sender is checked first, so it wins over whatever status the
// HTTP reply carries.
void HttpTransfer::startOutput(const HttpResponse& reply) {
    if (watch_->failed()) std::rethrow_exception(watch_->error());
    throwIfAccessRefused(reply.status, contentURL_, reply.headers);
    if (reply.status != 200 && reply.status != 206)
        throw TransferRefused("HTTP download failed: " + std::to_string(reply.status));
    // A 200 carries the content from its first byte; appending that to the 400 bytes already held
    // would duplicate them.
    if (position_ > 0 && reply.status != 206)
        throw TransferRefused("Server does not support resume");
    // A range that starts elsewhere would be written at the wrong place. A 206 without
    // Content-Range (content without a size) is taken as asked.
    if (reply.status == 206) {
        // Having asked from 400, "bytes 400-999/1000" passes while "bytes 0-999/1000" is refused.
        // A header that is present but unreadable is refused as well.
        auto first = contentRangeStart(reply.header("Content-Range"));
        if (reply.header("Content-Range") && (!first || *first != position_))
            throw TransferRefused("Server does not support resume");
    }
    downloadId_ = reply.header("PWK-DownloadId").value_or("");
    if (size_ < 0) {
        std::int64_t length = parseInt(reply.header("Content-Length"), 0);
        if (length > 0) {
            size_ = length;
            if (ownsDisplay_)
                parts_.display.ensure(size_, tr(DownloadDisplay::STATUS_HTTP_DOWNLOAD), position_);
        }
    }
    // Opened only after the checks above have passed, since opening without append creates the
    // file afresh. A refused reply thus leaves the existing output untouched.
    output_ = std::make_unique<DownloadOutput>(path_, position_ > 0);
    started_ = true;
}

void HttpTransfer::receiveBody() {
    const DownloadTransferSettings& settings = downloadTransferSettings();
    // Built before the request's read time-out is set, which depends on its stall time-out. That
    // value is raised to at least 1000 ms and then capped by the setting: a stall time-out of 300
    // ms and a read setting of 60000 ms give 1000 ms.
    StallResilientAdapter adapter(std::nullopt, settings.chunkSize, std::set<std::string>{"GET"});
    // A connection that delivers nothing for the stall time-out is cut; the read time-out
    // bounds it from above.
    request_.readTimeout = std::min<std::chrono::milliseconds>(
        settings.readTimeout,
        std::chrono::milliseconds(std::max<std::int64_t>(1000, adapter.stallTimeoutMs())));
    HttpSession transfer;
    transfer.setUserAgent(ShortRequests::USER_AGENT);
    transfer.mount(adapter);

    // The sender's status watch: a reported failure ends a blocked read at once.
    std::jthread poller;
    if (!generic())
        poller = startStatusPolling(urlInfo_->baseURL, request_.headers, watch_,
                                    parts_.statusPollInterval);

    // Counts bytes only after write() returns, so a failed write is not included in written_.
    // Empty output, as when the decryptor is still collecting a chunk, is skipped.
    auto emit = [&](ByteView plain) {
        if (plain.empty()) return;
        output_->write(plain.data(), plain.size());
        written_ += static_cast<std::int64_t>(plain.size());
    };
    request_.onHeaders = [&](const HttpResponse& reply) {
        try {
            startOutput(reply);
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    };
    request_.onData = [&](const char* data, std::size_t n) {
        try {
            if (watch_->failed()) std::rethrow_exception(watch_->error());
            if (Interrupt::requested()) return false; // not one more piece after Ctrl+C
            // Nothing past the announced size reaches the file (HTTP-mode ciphertext has the
            // plaintext's length).
            bodyBytes_ += static_cast<std::int64_t>(n);
            // Checked before hashing and writing, so the piece that crosses the limit is dropped
            // whole. With size 1000 and position 400, 600 body bytes pass and the 601st fails.
            if (size_ > 0 && position_ + bodyBytes_ > size_)
                throw TransferRefused("The server sent more than the announced " +
                                      byteCountText(size_));
            ByteView piece(reinterpret_cast<const std::uint8_t*>(data), n);
            // Hashed as received: under E2EE the checksum covers the ciphertext, not the plaintext
            // that goes to the file.
            if (checksum_) checksum_->update(data, n);
            if (decryptor_) {
                Bytes plain = decryptor_->processChunk(piece);
                emit(plain);
            } else {
                emit(piece);
            }
            // Under E2EE bytes reach the file a whole chunk at a time: report only moves, or
            // every network read would repeat the same progress line.
            if (written_ != reported_) {
                // reported_ starts at -1, so the first piece is reported even while written_ is
                // still 0.
                reported_ = written_;
                parts_.display.update(position_ + written_, false,
                                      tr(DownloadDisplay::STATUS_HTTP_FALLBACK));
                parts_.display.report(position_ + written_, size_);
            }
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    };
    // onData cannot run while nothing arrives, so this is the way out of a silent connection. It
    // records no cause; the checks after perform() find it.
    request_.onProgress = [&] { return !watch_->failed() && !Interrupt::requested(); };

    auto incomplete = [&] {
        if (ownsDisplay_) parts_.display.finish(false);
    };
    try {
        HttpResult result = transfer.perform(request_);
        // Stopped before the checks below, so the watch can no longer change its verdict between
        // them.
        poller = {}; // stops and joins the watch
        Interrupt::throwIfRequested();
        // An aborting callback also makes the result a failure, but with only a general message.
        // The stored cause is therefore rethrown before the result is looked at.
        if (failure_) std::rethrow_exception(failure_);
        if (watch_->failed()) std::rethrow_exception(watch_->error());
        if (!result) throw HTTPRequestError(result.message);
        if (!started_) startOutput(result.response); // a reply without a body
        // Releases what the decryptor still holds at the end of the body. These bytes come after
        // the last progress report, which finish() makes up for.
        if (decryptor_) emit(decryptor_->flush());
    } catch (const UserInterrupt&) {
        incomplete();
        throw;
    } catch (const FolderChangedException&) {
        incomplete();
        throw;
    } catch (const TransferRefused&) {
        incomplete();
        throw;
    } catch (const OutputWriteError&) {
        incomplete();
        throw;
    } catch (const AccessRefused&) {
        incomplete();
        throw;
    } catch (const HTTPRequestError& e) {
        // A broken connection may be just the effect of a failure the sender reported, so that
        // report replaces the network error when there is one.
        incomplete();
        if (watch_->failed()) std::rethrow_exception(watch_->error());
        throw RuntimeError(std::string("Network error during HTTP download: ") + e.what());
    } catch (const std::exception& e) {
        incomplete();
        if (watch_->failed()) std::rethrow_exception(watch_->error());
        throw RuntimeError(std::string("HTTP download failed: ") + e.what());
    }
    // Closes the file before finish() reads its length and commit() gives it the final name.
    output_.reset();
}

std::string HttpTransfer::finish() {
    DownloadDisplay& display = parts_.display;
    // Standard output, a device or a pipe: the bytes counted; a file: its length.
    std::int64_t finalSize = position_ + written_;
    if (path_ != "-" && !isSpecialFile(path_)) {
        std::error_code ec;
        // If the length cannot be read, file_size() returns the largest unsigned value, which
        // becomes -1 here and cannot match a positive size_.
        finalSize = static_cast<std::int64_t>(fs::file_size(path_, ec));
    }
    if (!generic() && size_ > 0 && finalSize != size_) {
        if (ownsDisplay_) display.finish(false);
        throw RuntimeError("Download incomplete: " + std::to_string(finalSize) +
                           " != " + std::to_string(size_) + " bytes");
    }
    display.update(finalSize, true, tr(DownloadDisplay::STATUS_HTTP_FALLBACK));
    // Skips a repeat of the last report. After 400 resumed and 600 reported bytes, a final size of
    // 1000 is not reported again; bytes added by flush() are.
    if (finalSize != position_ + reported_) display.report(finalSize, size_);
    if (ownsDisplay_) display.finish(true);

    // Comes before commit(), so an exception from verify() leaves the content under its part name.
    if (checksum_)
        parts_.verifier.verify(urlInfo_->baseURL,
                               ShortRequests::makeHeaders(asked_.credentials, recipient_),
                               *checksum_, TRANSPORT_HTTP);
    std::string path = parts_.output.commit();
    // The receipt goes out only once the file has its final name, and only if the reply carried a
    // download id.
    if (!generic() && !downloadId_.empty())
        notifyHTTPDownloadComplete(parts_.requests, urlInfo_->baseURL, downloadId_,
                                   asked_.credentials, finalSize);
    return path;
}

} // namespace pwk
