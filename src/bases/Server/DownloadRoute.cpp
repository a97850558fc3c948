// The download route of DownloadHandler and the routes around it: HEAD of the content,
// the completion notice and the transfer checksum.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Auth/RecipientChecks.h"
#include "bases/Checksum/ChecksumWorker.h"
#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/Http/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Progress/Progress.h"
#include "bases/Progress/Throttler.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"
#include "bases/Server/Types.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Stub/MimeTypes.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Size.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.DownloadHandler");
    return l;
}

constexpr const char* GONE_TEXT =
    "This resource has already been downloaded and is no longer available (single-use only).";
constexpr const char* POST_DOWNLOAD_TEXT =
    "File sending is complete. Please wait for the recipient to finish downloading before you "
    "close the application.\n";
constexpr auto COMPLETION_WAIT = std::chrono::seconds(5);
constexpr auto STALL_POLL = std::chrono::milliseconds(250);

bool faultInjectionOn() {
    auto v = getEnvRaw("PWK_FAULT_INJECTION");
    return v && *v == "True";
}

std::optional<std::uint64_t> faultOption(const DownloadHandler::Query& query,
                                         const std::string& key) {
    auto raw = DownloadHandler::queryValue(query, key);
    if (!raw) return std::nullopt;
    auto v = parseDigits(*raw);
    if (!v || *v == 0) {
        log().warning("Ignoring {}={}: must be a positive integer", key, http::escapeForLog(*raw));
        return std::nullopt;
    }
    return v;
}

std::int64_t toInt64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

Value optionalSize(std::optional<std::uint64_t> size) {
    return size ? Value(static_cast<std::int64_t>(*size)) : Value();
}

bool cliMode() {
    try {
        return SettingsGetter::getInstance().isCLIMode();
    } catch (const std::exception&) {
        return false;  // no settings in this process (tests, embedding): text lines only
    }
}

// One JSON line per request, appended in a single write so concurrent requests never mix.
void appendRequestLog(const std::string& file, const Dict& entry) {
    std::string line = toJson(entry, JSON_SPACED_UTF8) + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw OSError(std::strerror(errno));
    ssize_t n = ::write(fd, line.data(), line.size());
    int err = errno;
    ::close(fd);
    if (n < 0 || static_cast<std::size_t>(n) != line.size())
        throw OSError(n < 0 ? std::strerror(err) : "short write");
}

// Removes the download's traces from the stores and the open checksum session on every exit.
struct DownloadCleanup {
    Server& server;
    const std::string& downloadId;
    std::optional<TransferChecksumSession>& checksum;
    std::optional<std::string> logicalDl;
    ~DownloadCleanup() {
        try {
            if (checksum && !checksum->isClosed()) checksum->abort();
            server.httpDownloadCompletionStore().unregister(downloadId);
            server.downloadProgressStore().unregister(downloadId);
            if (logicalDl) server.logicalDownloadRequestStore().unregister(*logicalDl, downloadId);
        } catch (const std::exception& e) {
            log().error("Download clean-up failed: {}", e.what());
        }
    }
};

}  // namespace

Dict DownloadHandler::clientInfo() const {
    return Dict{{"userAgent", requestHeader("User-Agent").value_or("Unknown")},
                {"domain", requestHeader("Host").value_or("Unknown")}};
}

namespace {

// The checks of this share over its own rate limiter and session store.
RecipientChecks shareChecks(Server& server) {
    return RecipientChecks(server.config().recipientAuth,
                           makeRecipientAuthStores(server.authRateLimiter(),
                                                   server.downloadSessionStore()));
}

AuthRequest authRequest(DownloadHandler& handler) {
    return AuthRequest::fromHeaders(handler.exchange().request().headers);
}

void sendCheckReply(DownloadHandler& handler, const CheckReply& reply) {
    if (reply.errorPage) handler.sendError(reply.status, reply.body);
    else handler.sendReply(reply.status, "", reply.headers, reply.body);
}

}  // namespace

bool DownloadHandler::_checkRecipient() {
    if (!server.config().recipientAuth) return true;
    if (auto refused = shareChecks(server).checkContentRequest(authRequest(*this))) {
        sendCheckReply(*this, *refused);
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> DownloadHandler::_encryptedChallenges() {
    const auto& auth = server.config().recipientAuth;
    if (!auth || !auth->requiresPubkey()) return std::nullopt;
    return auth->challengeCiphertextsBase64();
}

void DownloadHandler::authRoute(const Dict& body) {
    sendCheckReply(*this, shareChecks(server).handleAuthPost(body, authRequest(*this)));
}

void DownloadHandler::emailRequestRoute(const Dict& body) {
    sendCheckReply(*this, shareChecks(server).handleEmailRequest(body));
}

void DownloadHandler::_handleStartDownloadActions(std::optional<std::uint64_t> size) {
    server.print("[" + http::localTimeText() + "] Downloading by user");
    server.downloadProgressStore().registerDownload(_downloadId, size);
    server.httpDownloadCompletionStore().registerDownload(_downloadId);
    std::int64_t resumeOffset = range ? toInt64(range->start) : 0;
    PWKEvent::downloadStarted.trigger(Payload{
        {"timestamp", http::localIsoTimestamp()},
        {"downloadId", _downloadId},
        {"connectionType", "http"},
        {"clientInfo", Value(clientInfo())},
        {"resumeOffset", resumeOffset},
        {"fileSize", optionalSize(size)},
        {"fileName", server.reader() ? server.reader()->contentName() : std::string()},
    });
}

void DownloadHandler::_handlePostDownloadActions(std::optional<std::uint64_t> size) {
    server.print(POST_DOWNLOAD_TEXT);
    double duration = _downloadStartTime ? std::max(0.0, wallClockSeconds() - *_downloadStartTime) : 0.0;
    std::uint64_t bytes = size.value_or(0);
    std::int64_t average =
        (bytes > 0 && duration > 0) ? static_cast<std::int64_t>(bytes / duration) : 0;
    PWKEvent::downloadCompleted.trigger(Payload{
        {"downloadId", _downloadId},
        {"bytesTransferred", static_cast<std::int64_t>(bytes)},
        {"duration", duration},
        {"averageSpeed", average},
        {"connectionType", "http"},
        {"clientInfo", Value(clientInfo())},
    });
    server.doAfterDownload();
}

void DownloadHandler::_handleDownloadExceptionActions(std::exception_ptr error) {
    std::string reason, errorText;
    // Input or output failures other than a lost connection; the detail stays in the log.
    auto ioFailure = [&](const std::exception& e) {
        log().info("Download failed: {}", e.what());
        server.print("\nUser closes the connection, please try again.\n");
        reason = "connection-closed";
        errorText = "User closed connection";
    };
    try {
        std::rethrow_exception(error);
    } catch (const FolderChangedException& e) {
        server.print(std::string("\n⚠️  TRANSFER ABORTED: ") + e.what());
        server.print("The shared folder contents changed during the transfer.");
        server.print("Please ensure the folder contents remain stable and try sharing again.\n");
        reason = "folder-changed";
        errorText = e.what();
        server.setLastError(Dict{{"type", "folder_changed"},
                                 {"detail", errorText},
                                 {"filePath", e.filePath ? Value(*e.filePath) : Value()},
                                 {"exceptionClass", "FolderChangedException"}});
    } catch (const http::ConnectionError&) {
        server.print("\nConnection disconnected, wait retrying.\n");
        reason = "connection-lost";
        errorText = "Connection lost";
    } catch (const OSError& e) {
        ioFailure(e);
    } catch (const NotFoundError& e) {
        ioFailure(e);
    } catch (const TimeoutError& e) {
        ioFailure(e);
    } catch (const IsADirectoryError& e) {
        ioFailure(e);
    } catch (const std::exception& e) {
        log().debug("Download failed: {}", e.what());
        reason = "unknown";
        errorText = e.what();
    } catch (...) {
        log().debug("Download failed with an unknown error");
        reason = "unknown";
        errorText = "unknown error";
    }
    double duration = _downloadStartTime ? std::max(0.0, wallClockSeconds() - *_downloadStartTime) : 0.0;
    PWKEvent::downloadFailed.trigger(Payload{
        {"downloadId", _downloadId},
        {"reason", reason},
        {"error", errorText},
        {"bytesTransferred", 0},
        {"totalBytes", Value()},
        {"duration", duration},
    });
}

std::pair<std::string, std::string> DownloadHandler::_buildDownloadCompleteResponse(const Dict&) {
    return {"OK", "text/plain; charset=utf-8"};
}

void DownloadHandler::downloadRoute(const Query& args) {
    // Recipient checks answer failures themselves.
    if (!_checkRecipient()) return;
    auto& reader = server.reader();
    if (!reader) {
        _handle404("No content is shared");
        return;
    }

    // Fault injection options, for tests of retries and stalls.
    bool faults = faultInjectionOn();
    std::optional<std::uint64_t> stallAfter, disconnectAfter;
    if (faults) {
        stallAfter = faultOption(args, "stall-after");
        disconnectAfter = faultOption(args, "disconnect-after");
    }
    std::optional<std::string> logicalDl = queryValue(args, "dl");
    std::optional<std::uint64_t> size = reader->size();

    // The request log.
    if (auto logFile = getEnvRaw("PWK_DOWNLOAD_REQUEST_LOG"); logFile && !logFile->empty()) {
        try {
            auto optText = [](const std::optional<std::string>& v) {
                return v ? Value(*v) : Value();
            };
            appendRequestLog(*logFile,
                             Dict{{"timestamp", formatUtcIso8601(std::chrono::system_clock::now())},
                                  {"method", exchange().request().method},
                                  {"path", path},
                                  {"downloadId", _downloadId},
                                  {"logicalDl", optText(logicalDl)},
                                  {"range", optText(requestHeader("Range"))},
                                  {"host", optText(requestHeader("Host"))},
                                  {"userAgent", optText(requestHeader("User-Agent"))},
                                  {"fileName", reader->contentName()},
                                  {"fileSize", optionalSize(size)}});
        } catch (const std::exception& e) {
            log().warning("Failed to append PWK_DOWNLOAD_REQUEST_LOG entry: {}", e.what());
        }
    }

    // Single-use content that is gone.
    std::uint64_t start = range ? range->start : 0;
    bool canResume = reader->canResumeFrom(toInt64(start));
    if (reader->consumed() && !canResume) {
        std::string body = GONE_TEXT;
        sendReply(410, "",
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Content-Length", std::to_string(body.size())}},
                  body);
        return;
    }

    // Start actions; from here every exit cleans up.
    _downloadStartTime = wallClockSeconds();
    std::optional<TransferChecksumSession> checksum;
    DownloadCleanup cleanup{server, _downloadId, checksum, std::nullopt};
    try {
        _handleStartDownloadActions(size);
    } catch (const PermissionError& e) {
        log().info("Download refused: {}", e.what());
        sendReply(403, "", {{"Content-Length", "0"}}, "");
        return;
    }

    // A failed body must not end like a whole one (no last chunk, no more bytes).
    auto cutConnection = [&] {
        exchange().closeConnection();
        if (auto* info = connectionInfo(); info && info->control) info->control->abort();
    };
    // A read failure before any byte left still gets a status line; after that the body is
    // cut short.
    auto failTransfer = [&] {
        if (!exchange().headFlushed()) {
            exchange().discardHead();
            sendError(500);
        } else {
            cutConnection();
        }
        _handleDownloadExceptionActions(std::current_exception());
    };
    auto unsatisfiable = [&] {
        sendReply(416, "",
                  {{"Content-Range", "bytes */" + (size ? std::to_string(*size) : "*")},
                   {"Content-Length", "0"}},
                  "");
    };

    try {
        // The progress display.
        ProgressOptions progressOptions;
        progressOptions.totalSize = size ? toInt64(*size) : 0;
        progressOptions.sizeFormatter = [](double v) { return formatSize(v); };
        progressOptions.loggerCallback = [this](const std::string& line) { server.print(line); };
        progressOptions.logInterval = 1.0;
        progressOptions.useBar = cliMode();
        Progress progress(progressOptions);

        // A range the reader cannot serve at all.
        if (range && !reader->supportsRange() && !canResume) {
            unsatisfiable();
            return;
        }

        // The bytes to send: [start, end], end inclusive.
        std::optional<std::uint64_t> end = range ? range->end : std::nullopt;
        if (size && *size > 0 && (!end || *end >= *size)) end = *size - 1;

        // A newer request of the same logical download supersedes overlapping older ones.
        if (logicalDl) {
            auto superseded = server.logicalDownloadRequestStore().registerRequest(
                *logicalDl, _downloadId, start, end);
            cleanup.logicalDl = logicalDl;
            if (!superseded.empty()) {
                std::string ids;
                for (const auto& id : superseded) ids += (ids.empty() ? "" : ", ") + id.substr(0, 8);
                log().info("Superseding {} older request(s) for dl={}: {}", superseded.size(),
                           http::escapeForLog(*logicalDl), ids);
            }
        }

        // Status and headers.
        E2EEManager* e2ee = server.e2eeManager();
        std::size_t e2eeChunk = e2ee ? e2ee->chunkSize() : 0;
        int status = 200;
        http::Headers headers;
        if (rangeHeaderPresent) {
            bool invalid = !range || (size && start >= *size);
            if (!invalid && e2ee) {
                bool badStart = start % e2eeChunk != 0;
                bool badEnd = range->end && end && !(size && *end == *size - 1) &&
                              (*end + 1) % e2eeChunk != 0;
                invalid = badStart || badEnd;
            }
            if (invalid) {
                unsatisfiable();
                return;
            }
            status = 206;
            if (size) {
                std::uint64_t last = end.value_or(0);
                std::uint64_t length = *size == 0 ? 0 : last - start + 1;
                headers.push_back({"Content-Length", std::to_string(length)});
                headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(*size)});
            } else {
                headers.push_back({"Transfer-Encoding", "chunked"});
            }
            if (!reader->supportsRange() && canResume) {
                headers.push_back({"PWK-Resume-Mode", "handoff"});
                headers.push_back({"PWK-Resume-Start", std::to_string(start)});
                log().info("Resuming a hand-off download at byte {}", start);
            }
        } else if (size) {
            headers.push_back({"Content-Length", std::to_string(*size)});
        } else {
            headers.push_back({"Transfer-Encoding", "chunked"});
        }
        // A reply that runs to the content's end is followed by the wait for the completion
        // notice (up to 5 s) on this connection's thread. The client must not queue its next
        // request (the E2EE tags, the notice itself) behind that wait on this connection.
        bool runsToTheEnd = !end || !size || *end + 1 >= *size;
        if (runsToTheEnd) headers.push_back({"Connection", "close"});
        bool view = parseURLBooleanParam(queryValue(args, "view")).value_or(false);
        headers.push_back({"Content-Type", view ? MimeTypes::instance().guess(reader->contentName())
                                                : reader->contentType()});
        headers.push_back({"Content-Disposition", std::string(view ? "inline" : "attachment") +
                                                      "; filename=" + quote(reader->contentName())});
        sendReplyHead(status, "", headers);

        // Encryptor and checksum session.
        std::optional<StreamEncryptor> encryptor;
        if (e2ee) {
            std::optional<std::int64_t> fileSize;
            if (size) fileSize = toInt64(*size);
            encryptor.emplace(e2ee->createEncryptor(reader->contentName(), fileSize,
                                                    start / e2eeChunk, true, GLOBAL_STREAM_ID));
        }
        // Hashing runs beside reading and sending. A ranged request's checksum is never
        // published, so it has no session and its bytes are not hashed at all.
        std::optional<ChecksumWorker> hasher;
        if (!rangeHeaderPresent) {
            checksum.emplace(server.checksumStore().begin(TRANSPORT_HTTP, encryptor.has_value()));
            hasher.emplace(*checksum);
        }

        // The body.
        auto& ex = exchange();
        std::size_t readSize = e2ee ? e2eeChunk : static_cast<std::size_t>(transferChunkSize());
        ChunkIterator pass = reader->iterChunks(readSize, toInt64(start));
        Throttler eventThrottle(1.0);
        std::uint64_t position = start;
        bool stallDone = false, disconnectDone = false;
        bool reachedEnd = false;  // the stream ended, or the last byte asked for went out
        bool streamEnded = false;
        Bytes piece, chunk;
        if (encryptor) chunk.reserve(e2eeChunk);
        auto abortSocket = [&] {
            if (auto* info = connectionInfo(); info && info->control) info->control->abort();
            ex.closeConnection();
        };
        auto checkSuperseded = [&] {
            if (logicalDl &&
                server.logicalDownloadRequestStore().isSuperseded(*logicalDl, _downloadId)) {
                abortSocket();
                throw SupersededDownloadError(*logicalDl);
            }
        };

        // The next piece to send: a whole encryption chunk under E2EE (short pieces joined).
        auto nextPiece = [&]() -> bool {
            if (!encryptor) return pass->nextInto(piece);
            chunk.clear();
            while (chunk.size() < e2eeChunk) {
                if (!pass->nextInto(piece)) break;
                std::size_t room = e2eeChunk - chunk.size();
                if (piece.size() <= room) {
                    chunk.insert(chunk.end(), piece.begin(), piece.end());
                } else {
                    // A reader that returns more than asked: keep the chunk boundary anyway.
                    throw RuntimeError("reader returned a piece larger than the chunk size");
                }
            }
            if (chunk.empty()) return false;
            piece.swap(chunk);
            return true;
        };

        while (true) {
            checkSuperseded();  // before every piece
            if (!nextPiece()) {
                reachedEnd = streamEnded = true;
                break;
            }
            // Under E2EE first: the whole chunk is encrypted so its stored tag is right,
            // whatever part of it is written below.
            if (encryptor) encryptor->encryptChunkInto(piece, piece.data());
            std::size_t n = piece.size();
            // Nothing beyond the end.
            if (end) {
                std::uint64_t room = *end >= position ? *end - position + 1 : 0;
                if (n > room) n = static_cast<std::size_t>(room);
            }
            // The stall cut.
            if (stallAfter && !stallDone && position < *stallAfter) {
                std::uint64_t room = *stallAfter - position;
                if (n > room) n = static_cast<std::size_t>(room);
            }
            ex.write(piece.data(), n);
            // Once the bytes are on the wire: the hasher takes the piece and hands back
            // a spare buffer for the next read.
            if (hasher) hasher->submit(piece, n);
            position += n;
            server.downloadProgressStore().update(_downloadId, position);

            // Fault injection.
            if (stallAfter && !stallDone && position >= *stallAfter) {
                stallDone = true;
                server.print("[Test] Stall injection: blocking after " + std::to_string(position) +
                             " bytes (stall-after=" + std::to_string(*stallAfter) + ")");
                while (true) {
                    checkSuperseded();
                    if (server.stopping() || server.closing()) {
                        abortSocket();
                        throw http::ConnectionAbortedError("server is shutting down");
                    }
                    std::this_thread::sleep_for(STALL_POLL);
                }
            }
            if (disconnectAfter && !disconnectDone && position >= *disconnectAfter) {
                disconnectDone = true;
                server.print("[Test] Disconnect injection: closing connection after " +
                             std::to_string(position) + " bytes (disconnect-after=" +
                             std::to_string(*disconnectAfter) + ")");
                try {
                    abortSocket();
                } catch (const std::exception& e) {
                    log().debug("Disconnect injection: closing failed: {}", e.what());
                }
                throw http::ConnectionResetError("Disconnect injection triggered");
            }

            progress.update(toInt64(position));

            if (eventThrottle.shouldTrigger()) {
                double elapsed = std::max(0.0, wallClockSeconds() - *_downloadStartTime);
                std::int64_t speed =
                    elapsed > 0 ? static_cast<std::int64_t>(static_cast<double>(position) / elapsed)
                                : 0;
                double percentage = (size && *size > 0)
                                        ? static_cast<double>(position) * 100.0 /
                                              static_cast<double>(*size)
                                        : 0.0;
                Payload payload{{"downloadId", _downloadId},
                                {"bytesTransferred", toInt64(position)},
                                {"totalBytes", optionalSize(size)},
                                {"percentage", percentage},
                                {"speed", speed},
                                {"connectionType", "http"},
                                {"elapsedTime", elapsed}};
                if (speed > 0 && size) {
                    double remaining = static_cast<double>(*size > position ? *size - position : 0) /
                                       static_cast<double>(speed);
                    payload.set("estimatedRemaining", remaining);
                }
                PWKEvent::downloadProgress.trigger(payload);
            }

            if (end && position > *end) {
                reachedEnd = true;
                break;
            }
        }

        // The end of the body.
        ex.finish();
        progress.update(toInt64(position), true);
        if (!size) progress.finishBar();
        // A finished download is one that delivered the content's last byte. Without a size
        // only an open-ended request that ran to the stream's end is one: a bounded range of a
        // stream (a probe of its first bytes) never ends the share.
        bool openEnded = !range || !range->end;
        bool delivered = size ? (reachedEnd && position >= *size) : (streamEnded && openEnded);
        if (size && reachedEnd && position < end.value_or(0) + 1 && *size > 0)
            throw OSError("The content ended before its size (" + std::to_string(position) +
                          " of " + std::to_string(*size) + " bytes)");
        if (hasher && delivered) {
            hasher->drain();
            checksum->commit();
        }
        if (!delivered) return;

        // The completion notice, then the post actions.
        if (!server.httpDownloadCompletionStore().wait(_downloadId, COMPLETION_WAIT))
            log().debug("No completion notice for download {} within 5 s", _downloadId);
        if (server.closing()) return;  // the share ended meanwhile (Ctrl+C, a signal)
        _handlePostDownloadActions(size);
    } catch (const http::ConnectionError&) {  // the client went (superseding included)
        cutConnection();
        _handleDownloadExceptionActions(std::current_exception());
    } catch (const FolderChangedException&) {
        failTransfer();
    } catch (const OSError&) {
        failTransfer();
    } catch (const NotFoundError&) {  // the shared file was removed
        failTransfer();
    } catch (const TimeoutError&) {  // a cache that stopped growing
        failTransfer();
    } catch (const IsADirectoryError&) {
        failTransfer();
    }
}

void DownloadHandler::downloadHeadRoute() {
    auto& reader = server.reader();
    if (!reader) {
        _handle404("No content is shared");
        return;
    }
    auto size = reader->size();
    bool view = parseURLBooleanParam(queryValue(query, "view")).value_or(false);
    http::Headers headers;
    if (size) headers.push_back({"Content-Length", std::to_string(*size)});
    else headers.push_back({"Transfer-Encoding", "chunked"});
    headers.push_back({"Content-Type", view ? MimeTypes::instance().guess(reader->contentName())
                                            : reader->contentType()});
    headers.push_back({"Content-Disposition", std::string(view ? "inline" : "attachment") +
                                                  "; filename=" + quote(reader->contentName())});
    sendReplyHead(200, "", headers);
    exchange().finish();
}

void DownloadHandler::completeRoute(const Dict& body) {
    Dict info = clientInfo();
    std::optional<std::string> completeType;
    if (body.contains("peerId")) {
        std::string peerId = body.at("peerId").isString() ? body.at("peerId").asString()
                                                          : body.at("peerId").toString();
        // The receipt only for a peer the manager knew: anyone with the link can post here.
        server.webRTC()->notifyDownloadComplete(body, [peerId, info](bool accepted) {
            if (!accepted) {
                log().debug("Completion notice for unknown peer {} skipped",
                            http::escapeForLog(peerId));
                return;
            }
            PWKEvent::receiptCreated.trigger(Payload{{"downloadId", peerId},
                                                     {"connectionType", "webrtc"},
                                                     {"clientInfo", Value(info)}});
        });
        completeType = "webrtc";
    }
    std::optional<std::string> downloadId;
    if (const Value* v = body.find("downloadId"); v && v->isString() && !v->asString().empty()) {
        downloadId = v->asString();
        completeType = "relay";
    }
    auto [payload, contentType] = _buildDownloadCompleteResponse(body);
    http::Headers extra;
    if (completeType) extra.push_back({"PWK-CompleteType", *completeType});
    _sendBytes(payload, contentType, extra);

    if (downloadId) {
        std::string result = server.httpDownloadCompletionStore().acknowledge(*downloadId);
        log().debug("Completion notice for download {}: {}", http::escapeForLog(*downloadId),
                    result);
        if (result == "accepted") {
            PWKEvent::receiptCreated.trigger(Payload{{"downloadId", *downloadId},
                                                     {"connectionType", "http"},
                                                     {"clientInfo", Value(info)}});
        }
    }
}

void DownloadHandler::checksumRoute() {
    try {
        Dict data = server.checksumStore().getResponseData();
        if (auto challenges = _encryptedChallenges()) {
            List list;
            for (const auto& c : *challenges) list.push_back(Value(c));
            data.set("encrypted_challenges", Value(makeList(std::move(list))));
        }
        std::string text = toJson(data, JSON_SPACED_ASCII);
        sendReply(200, "",
                  {{"Content-Type", "application/json"},
                   {"Content-Length", std::to_string(text.size())},
                   {"Cache-Control", "no-cache"}},
                  text);
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected during /checksum: {}", e.what());
        exchange().closeConnection();
    } catch (const std::exception& e) {
        log().error("Checksum endpoint error: {}", e.what());
        if (!exchange().headSent()) sendError(500, "Checksum endpoint error");
        else exchange().closeConnection();
    }
}

}  // namespace pwk
