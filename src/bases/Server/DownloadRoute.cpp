// The download route of DownloadHandler and the routes around it: HEAD of the content,
// the completion notice and the transfer checksum.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Auth/RecipientChecks.h"
#include "bases/Checksum/ChecksumWorker.h"
#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/Http/Types.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Progress/Progress.h"
#include "bases/Progress/Throttler.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/WholeChunks.h"
#include "bases/Server/DownloadFaults.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/DownloadPlan.h"
#include "bases/Server/LocalContentFile.h"
#include "bases/Server/RereadableContent.h"
#include "bases/Server/Server.h"
#include "bases/Server/Types.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Stub/MimeTypes.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Console.h"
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
    N_("File sending is complete. Please wait for the recipient to finish downloading before you "
       "close the application.\n");
constexpr auto COMPLETION_WAIT = std::chrono::seconds(5);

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
        return false; // no settings in this process (tests, embedding): text lines only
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
    bool armed = true; // false once a detached body has taken the download over
    ~DownloadCleanup() {
        if (!armed) return;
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

} // namespace

Dict DownloadHandler::clientInfo() const {
    return Dict{{"userAgent", requestHeader("User-Agent").value_or("Unknown")},
                {"domain", requestHeader("Host").value_or("Unknown")}};
}

namespace {

// The checks of this share over its own rate limiter and session store.
RecipientChecks shareChecks(Server& server) {
    return RecipientChecks(
        server.config().recipientAuth,
        makeRecipientAuthStores(server.authRateLimiter(), server.downloadSessionStore()));
}

AuthRequest authRequest(DownloadHandler& handler) {
    return AuthRequest::fromHeaders(handler.exchange().request().headers);
}

void sendCheckReply(DownloadHandler& handler, const CheckReply& reply) {
    if (reply.errorPage)
        handler.sendError(reply.status, reply.body);
    else
        handler.sendReply(reply.status, "", reply.headers, reply.body);
}

} // namespace

namespace {

void sendGone(DownloadHandler& handler) {
    std::string body = GONE_TEXT;
    handler.sendReply(410, "",
                      {{"Content-Type", "text/plain; charset=utf-8"},
                       {"Content-Length", std::to_string(body.size())}},
                      body);
}

} // namespace

std::optional<Server::DownloadPlace>
DownloadHandler::_takeDownloadPlace(const std::optional<std::string>& key) {
    auto place = server.takeDownloadPlace(key);
    if (!place) {
        log().info("Download limit ({}) reached; content request refused",
                   server.config().maxDownloads);
        sendGone(*this);
    }
    return place;
}

bool DownloadHandler::_checkRecipient() {
    if (!server.config().recipientAuth) return true;
    if (auto refused = shareChecks(server).checkContentRequest(authRequest(*this))) {
        sendCheckReply(*this, *refused);
        return false;
    }
    contentShown_ = underIdentifier_;
    return true;
}

bool DownloadHandler::_requireShareAccess() {
    if (!underIdentifier_) {
        forbidden();
        return false;
    }
    return _checkRecipient();
}

bool DownloadHandler::_carriesRecipientCredential() const {
    AuthRequest r = AuthRequest::fromHeaders(exchange_->request().headers);
    auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    return given(r.pickup) || given(r.proof) || given(r.emailOtp) ||
           sessionCookieValue(r.cookie).has_value();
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
    if (!_joinsRunningDownload)
        server.print("[" + http::localTimeText() + "] " + _("Downloading by user"));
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
    server.print(_(POST_DOWNLOAD_TEXT));
    double duration =
        _downloadStartTime ? std::max(0.0, wallClockSeconds() - *_downloadStartTime) : 0.0;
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
        server.print(_("\nUser closes the connection, please try again.\n"));
        reason = "connection-closed";
        errorText = "User closed connection";
    };
    try {
        std::rethrow_exception(error);
    } catch (const FolderChangedException& e) {
        server.print(_("\n⚠️  TRANSFER ABORTED: ") + e.what());
        server.print(_("The shared folder contents changed during the transfer."));
        server.print(_("Please ensure the folder contents remain stable and try sharing again.\n"));
        reason = "folder-changed";
        errorText = e.what();
        server.setLastError(Dict{{"type", "folder_changed"},
                                 {"detail", errorText},
                                 {"filePath", e.filePath ? Value(*e.filePath) : Value()},
                                 {"exceptionClass", "FolderChangedException"}});
    } catch (const http::ConnectionError&) {
        server.print(_("\nConnection disconnected, wait retrying.\n"));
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
    double duration =
        _downloadStartTime ? std::max(0.0, wallClockSeconds() - *_downloadStartTime) : 0.0;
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

namespace {

std::optional<DownloadFaults> faultsOf(const DownloadHandler::Query& query) {
    if (!faultInjectionOn()) return std::nullopt;
    auto stall = faultOption(query, "stall-after");
    auto disconnect = faultOption(query, "disconnect-after");
    if (!stall && !disconnect) return std::nullopt;
    return DownloadFaults(stall, disconnect);
}

void writeRequestLog(DownloadHandler& handler, const std::optional<std::string>& logicalDl) {
    auto logFile = getEnvRaw("PWK_DOWNLOAD_REQUEST_LOG");
    if (!logFile || logFile->empty()) return;
    const SourceReader& reader = *handler.server.reader();
    auto optText = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    try {
        appendRequestLog(*logFile,
                         Dict{{"timestamp", formatUtcIso8601(std::chrono::system_clock::now())},
                              {"method", handler.exchange().request().method},
                              {"path", handler.path},
                              {"downloadId", handler.downloadId()},
                              {"logicalDl", optText(logicalDl)},
                              {"range", optText(handler.requestHeader("Range"))},
                              {"host", optText(handler.requestHeader("Host"))},
                              {"userAgent", optText(handler.requestHeader("User-Agent"))},
                              {"fileName", reader.contentName()},
                              {"fileSize", optionalSize(reader.size())}});
    } catch (const std::exception& e) {
        log().warning("Failed to append PWK_DOWNLOAD_REQUEST_LOG entry: {}", e.what());
    }
}

DownloadRequestFacts requestFacts(const DownloadHandler& handler,
                                  const DownloadHandler::Query& args, bool canResume) {
    const SourceReader& reader = *handler.server.reader();
    DownloadRequestFacts facts;
    facts.range = handler.range;
    facts.rangeHeaderPresent = handler.rangeHeaderPresent;
    facts.view = DownloadHandler::parseURLBooleanParam(DownloadHandler::queryValue(args, "view"))
                     .value_or(false);
    facts.size = reader.size();
    facts.supportsRange = reader.supportsRange();
    facts.canResume = canResume;
    facts.consumed = reader.consumed();
    facts.contentName = reader.contentName();
    facts.contentType = reader.contentType();
    if (E2EEManager* e2ee = handler.server.e2eeManager()) facts.e2eeChunkSize = e2ee->chunkSize();
    return facts;
}

ProgressOptions progressOptions(Server& server, std::optional<std::uint64_t> size,
                                std::uint64_t initial) {
    ProgressOptions options;
    options.totalSize = size ? toInt64(*size) : 0;
    options.initial = toInt64(initial);
    options.sizeFormatter = [](double v) { return formatSize(v); };
    options.loggerCallback = [&server](const std::string& line) { server.print(line); };
    options.logInterval = 1.0;
    options.useBar = cliMode();
    return options;
}

// The body of one download: its pieces, the bookkeeping after each and the fault seam.
class BodySender {
public:
    BodySender(DownloadHandler& handler, const DownloadPlan& plan,
               const std::optional<std::string>& logicalDl, std::optional<DownloadFaults>& faults,
               RecipientDownloadGroups::Member& group)
        : handler_(handler), server_(handler.server), ex_(handler.exchange()), plan_(plan),
          size_(handler.server.reader()->size()), logicalDl_(logicalDl), faults_(faults),
          group_(group), position_(plan.start) {}

    std::uint64_t position() const { return position_; }
    // The send loop's road: it sent up to `position`, or to the end of what it was given.
    void advanceTo(std::uint64_t position) {
        if (position > position_) advance(static_cast<std::size_t>(position - position_));
    }
    void markEnded() { reachedEnd_ = streamEnded_ = true; }
    bool reachedEnd() const { return reachedEnd_; }
    bool streamEnded() const { return streamEnded_; }

    void abortSocket() {
        if (auto* info = handler_.connectionInfo(); info && info->control) info->control->abort();
        ex_.closeConnection();
    }
    void checkSuperseded() {
        if (logicalDl_ && server_.logicalDownloadRequestStore().isSuperseded(
                              *logicalDl_, handler_.downloadId())) {
            abortSocket();
            throw SupersededDownloadError(*logicalDl_);
        }
    }

    // The kernel sends the file's bytes; nothing passes through this process.
    void sendFromFile(const LocalContentFile& file) {
        const auto smallest = static_cast<std::uint64_t>(transferChunkSize());
        std::uint64_t piece = smallest;
        if (plan_.end) {
            while (position_ <= *plan_.end) {
                checkSuperseded(); // before every piece
                auto n = std::min<std::uint64_t>(piece, *plan_.end - position_ + 1);
                if (faults_) n = faults_->cut(position_, static_cast<std::size_t>(n));
                auto started = std::chrono::steady_clock::now();
                std::uint64_t sent = ex_.sendFile(file.fd, position_, n);
                if (sent == 0) break; // the file shrank: the size check reports it
                piece = nextFilePiece(smallest, sent, std::chrono::steady_clock::now() - started);
                advance(static_cast<std::size_t>(sent));
            }
        }
        reachedEnd_ = streamEnded_ = true;
    }

    // Pieces read by the reader, encrypted under E2EE, hashed in line when a worker is given.
    void sendPieces(SourceReader& reader, StreamEncryptor* encryptor, std::size_t e2eeChunk,
                    ChecksumWorker* hasher) {
        std::size_t readSize =
            encryptor ? e2eeChunk : static_cast<std::size_t>(transferChunkSize());
        ChunkIterator pass =
            reader.iterRange(readSize, toInt64(plan_.start),
                             plan_.end ? std::optional(toInt64(*plan_.end)) : std::nullopt);
        // Under E2EE every piece is a whole encryption chunk.
        std::optional<WholeChunks> chunks;
        if (encryptor) chunks.emplace(*pass, e2eeChunk);
        Bytes piece;
        while (true) {
            checkSuperseded(); // before every piece
            if (!(chunks ? chunks->nextInto(piece) : pass->nextInto(piece))) {
                reachedEnd_ = streamEnded_ = true;
                return;
            }
            // The whole chunk is encrypted so that its stored tag is right, whatever part of
            // it is written below.
            if (encryptor) encryptor->encryptChunkInto(piece, piece.data());
            std::size_t n = piece.size();
            if (plan_.end) {
                std::uint64_t room = *plan_.end >= position_ ? *plan_.end - position_ + 1 : 0;
                if (n > room) n = static_cast<std::size_t>(room);
            }
            if (faults_) n = faults_->cut(position_, n);
            ex_.write(piece.data(), n);
            // Once on the wire, the hasher takes the piece and hands back a spare buffer.
            if (hasher) hasher->submit(piece, n);
            advance(n);
            if (plan_.end && position_ > *plan_.end) {
                reachedEnd_ = true;
                return;
            }
        }
    }

private:
    void advance(std::size_t n) {
        position_ += n;
        server_.downloadProgressStore().update(handler_.downloadId(), position_);
        if (faults_) {
            faults_->afterWrite(
                position_,
                DownloadFaults::Hooks{[this](const std::string& line) { server_.print(line); },
                                      [this] { abortSocket(); }, [this] { checkSuperseded(); },
                                      [this] { return server_.stopping() || server_.closing(); }});
        }
        group_.report(position_);
        if (eventThrottle_.shouldTrigger()) fireProgress();
    }

    void fireProgress() {
        double elapsed = std::max(
            0.0, wallClockSeconds() - handler_.downloadStartTime().value_or(wallClockSeconds()));
        auto position = static_cast<double>(position_);
        // A range's speed is that of the bytes it sent, not of its offset.
        auto sent = static_cast<double>(position_ - plan_.start);
        std::int64_t speed = elapsed > 0 ? static_cast<std::int64_t>(sent / elapsed) : 0;
        double percentage =
            (size_ && *size_ > 0) ? position * 100.0 / static_cast<double>(*size_) : 0.0;
        Payload payload{{"downloadId", handler_.downloadId()},
                        {"bytesTransferred", toInt64(position_)},
                        {"totalBytes", optionalSize(size_)},
                        {"percentage", percentage},
                        {"speed", speed},
                        {"connectionType", "http"},
                        {"elapsedTime", elapsed}};
        if (speed > 0 && size_) {
            double remaining = static_cast<double>(*size_ > position_ ? *size_ - position_ : 0) /
                               static_cast<double>(speed);
            payload.set("estimatedRemaining", remaining);
        }
        PWKEvent::downloadProgress.trigger(payload);
    }

    DownloadHandler& handler_;
    Server& server_;
    http::Exchange& ex_;
    const DownloadPlan& plan_;
    std::optional<std::uint64_t> size_;
    const std::optional<std::string>& logicalDl_;
    std::optional<DownloadFaults>& faults_;
    RecipientDownloadGroups::Member& group_;
    Throttler eventThrottle_{1.0};
    std::uint64_t position_;
    bool reachedEnd_ = false; // the stream ended, or the last byte asked for went out
    bool streamEnded_ = false;
};

// A finished download is one that delivered the content's last byte. Without a size only an
// open-ended request that ran to the stream's end is one: a bounded range of a stream (a probe
// of its first bytes) never ends the share.
bool reachesContentEnd(const BodySender& body, const std::optional<DownloadHandler::Range>& range,
                       std::optional<std::uint64_t> size) {
    bool openEnded = !range || !range->end;
    return size ? (body.reachedEnd() && body.position() >= *size)
                : (body.streamEnded() && openEnded);
}

bool deliveredAll(const BodySender& body, const DownloadPlan& plan,
                  const std::optional<DownloadHandler::Range>& range,
                  std::optional<std::uint64_t> size) {
    if (size && body.reachedEnd() && body.position() < plan.end.value_or(0) + 1 && *size > 0)
        throw OSError("The content ended before its size (" + std::to_string(body.position()) +
                      " of " + std::to_string(*size) + " bytes)");
    return reachesContentEnd(body, range, size);
}

// A plain file's body sent by the server's send loop after the handler returned: each batch
// the kernel took is told like a piece sent here, and the checksum, the completion wait and
// the post actions follow as later steps on the loop, none of which holds a thread. Owns
// everything the download holds until its last step (the place in the download limit first
// taken, last given back).
class DetachedDownload : public http::DetachedBody,
                         public std::enable_shared_from_this<DetachedDownload> {
public:
    struct Owned {
        std::optional<Server::DownloadPlace> place;
        std::unique_ptr<Server::RunningTransfer> running;
        std::optional<std::string> logicalDl;
        RecipientDownloadGroups::Member group;
        std::unique_ptr<LocalContentFile> file;
        std::optional<RereadableContent> again;
        std::shared_ptr<ContentHashPass> hashPass;
    };

    DetachedDownload(DownloadHandler& handler, const DownloadPlan& plan, Owned owned)
        : handler_(handler), server_(handler.server), plan_(plan),
          size_(handler.server.reader()->size()), place_(std::move(owned.place)),
          running_(std::move(owned.running)),
          logicalDl_(std::move(owned.logicalDl)), cleanup_{server_, handler.downloadId(), checksum_,
                                                           logicalDl_},
          group_(std::move(owned.group)), file_(std::move(owned.file)),
          again_(std::move(owned.again)), hashPass_(std::move(owned.hashPass)),
          body_(handler, plan_, logicalDl_, faults_, group_) {}

    int fileFd() const { return file_->fd; }

    void progress(http::Exchange& ex, std::uint64_t sent) override {
        handler_.onExchange(ex, [&] {
            body_.checkSuperseded();
            body_.advanceTo(plan_.start + sent);
        });
    }

    void finished(http::Exchange& ex, std::uint64_t, std::exception_ptr error,
                  http::DetachedSteps& later) override {
        handler_.onExchange(ex, [&] {
            guarded([&] {
                if (error) std::rethrow_exception(error);
                body_.markEnded();
                group_.report(body_.position(), true);
                if (!deliveredAll(body_, plan_, handler_.range, size_)) return;
                awaitDigest(later);
            });
        });
    }

private:
    using Step = std::function<void(DetachedDownload&, http::DetachedSteps&)>;
    // A later step under the same failure rules as the rest of the download.
    http::DetachedSteps::Step step(Step what) {
        return [self = shared_from_this(), what = std::move(what)](http::Exchange& ex,
                                                                   http::DetachedSteps& later) {
            self->handler_.onExchange(ex, [&] { self->guarded([&] { what(*self, later); }); });
        };
    }

    // The content's own hashing pass ends soon after the body at the latest; it is looked at
    // again shortly rather than waited for.
    void awaitDigest(http::DetachedSteps& later) {
        if (hashPass_ && !hashPass_->finished() && !server_.closing()) {
            later.after(DIGEST_LOOK, step([](DetachedDownload& d, http::DetachedSteps& l) {
                            d.awaitDigest(l);
                        }));
            return;
        }
        if (hashPass_) {
            bool unchanged = again_->sentUnchanged();
            file_.reset();
            auto digest = hashPass_->wait();
            hashPass_.reset();
            server_.checksumStore().contentDigests().settle();
            if (unchanged && digest && digest->size == body_.position())
                server_.checksumStore().commitDigest(*digest, TRANSPORT_HTTP, false);
            else
                log().info("The shared content changed during the download; no checksum published");
        }
        // The completion notice, then the post actions: the wait holds no thread.
        auto wake =
            later.after(std::chrono::duration_cast<std::chrono::milliseconds>(COMPLETION_WAIT),
                        step([](DetachedDownload& d, http::DetachedSteps&) { d.afterNotice(); }));
        server_.httpDownloadCompletionStore().whenSettled(handler_.downloadId(),
                                                          [wake] { wake->fire(); });
    }

    void afterNotice() {
        bool noticed = server_.httpDownloadCompletionStore().wait(handler_.downloadId(),
                                                                  std::chrono::seconds(0));
        if (!noticed)
            log().debug("No completion notice for download {} within 5 s", handler_.downloadId());
        if (server_.closing()) return; // the share ended meanwhile (Ctrl+C, a signal)
        handler_.handlePostDownloadActions(size_);
    }

    // The failures the download answers itself, as when its body is sent by its handler.
    template <class F> void guarded(F&& f) {
        auto cut = [&] {
            handler_.exchange().closeConnection();
            if (auto* info = handler_.connectionInfo(); info && info->control)
                info->control->abort();
            handler_.handleDownloadExceptionActions(std::current_exception());
        };
        try {
            f();
        } catch (const http::ConnectionError& e) {
            // A segmenting client drops a connection once its bytes come over another one.
            if (!dynamic_cast<const SupersededDownloadError*>(&e) && group_.noLongerNeeded()) {
                handler_.exchange().closeConnection();
                log().info("Download {}: the client closed a range it no longer needs",
                           handler_.downloadId());
                return;
            }
            cut();
        } catch (const FolderChangedException&) {
            cut();
        } catch (const OSError&) {
            cut();
        } catch (const NotFoundError&) {
            cut();
        } catch (const TimeoutError&) {
            cut();
        } catch (const IsADirectoryError&) {
            cut();
        }
    }

    static constexpr std::chrono::milliseconds DIGEST_LOOK{20};

    DownloadHandler& handler_;
    Server& server_;
    const DownloadPlan plan_;
    std::optional<std::uint64_t> size_;
    std::optional<Server::DownloadPlace> place_;
    std::unique_ptr<Server::RunningTransfer> running_;
    std::optional<std::string> logicalDl_;
    std::optional<TransferChecksumSession> checksum_; // never opened: the pass hashes
    DownloadCleanup cleanup_;
    std::optional<DownloadFaults> faults_; // none: faults keep the handler's own road
    RecipientDownloadGroups::Member group_;
    std::unique_ptr<LocalContentFile> file_;
    std::optional<RereadableContent> again_;
    std::shared_ptr<ContentHashPass> hashPass_;
    BodySender body_;
};

// What downloadRoute holds for a download, which a detached body takes over.
struct DownloadOwners {
    std::optional<Server::DownloadPlace>& place;
    std::unique_ptr<Server::RunningTransfer>& running;
    DownloadCleanup& cleanup;
    std::optional<RecipientDownloadGroups::Member>& group;
};

enum class BodyOutcome { CUT, DELIVERED, DETACHED };

// Sends the body after the head and publishes the checksum of a whole transfer, or hands a
// plain file's body to the send loop with the download's owners. Returns whether the download
// delivered the whole content. Every thread and buffer of a transfer sent here is gone when
// it returns.
BodyOutcome sendDownloadBody(DownloadHandler& handler, const DownloadPlan& plan,
                             const std::optional<std::string>& logicalDl,
                             std::optional<DownloadFaults>& faults, DownloadOwners owners,
                             std::optional<TransferChecksumSession>& checksum) {
    RecipientDownloadGroups::Member& group = *owners.group;
    Server& server = handler.server;
    SourceReader& reader = *server.reader();
    auto size = reader.size();
    E2EEManager* e2ee = server.e2eeManager();
    BodySender body(handler, plan, logicalDl, faults, group);

    std::unique_ptr<LocalContentFile> file = openContentFile(reader);
    std::optional<StreamEncryptor> encryptor;
    std::size_t e2eeChunk = e2ee ? e2ee->chunkSize() : 0;
    std::optional<std::int64_t> fileSize;
    if (size) fileSize = toInt64(*size);
    if (e2ee) {
        encryptor.emplace(e2ee->createEncryptor(reader.contentName(), fileSize,
                                                plan.start / e2eeChunk, true, GLOBAL_STREAM_ID));
    }
    // A whole transfer of content that can be read again is hashed by a pass of its own, so
    // the send never waits for the hash; content read once is hashed in line from the bytes as
    // sent. A range that runs to the end is most often a resumed download, which can only be
    // checked against the whole content: the same pass hashes that, once per content, and its
    // digest is published when the range is delivered. Other ranges publish nothing.
    const bool rangeToTheEnd =
        !plan.commitChecksum && size && *size > 0 && (!plan.end || *plan.end + 1 >= *size);
    std::optional<RereadableContent> again;
    std::shared_ptr<ContentHashPass> hashPass;
    std::optional<ChecksumWorker> hasher;
    if (plan.commitChecksum || rangeToTheEnd)
        again = rereadableContent(server.reader(), file.get(), e2ee, fileSize);
    if (again) {
        hashPass = server.checksumStore().contentDigests().acquire(again->key, again->readAll,
                                                                   again->unchanged);
    } else if (plan.commitChecksum) {
        checksum.emplace(server.checksumStore().begin(TRANSPORT_HTTP, encryptor.has_value()));
        hasher.emplace(*checksum);
    }
    if (file && !encryptor && !hasher && !faults && plan.end && !plan.chunked &&
        !handler.exchange().headOnly()) {
        owners.cleanup.armed = false;
        auto detached = std::make_shared<DetachedDownload>(
            handler, plan,
            DetachedDownload::Owned{std::move(owners.place), std::move(owners.running), logicalDl,
                                    std::move(*owners.group), std::move(file), std::move(again),
                                    std::move(hashPass)});
        int fd = detached->fileFd();
        if (handler.exchange().detachFile(fd, plan.start, *plan.end - plan.start + 1, detached))
            return BodyOutcome::DETACHED;
        throw RuntimeError("a file body could not be handed to the send loop");
    }
    if (file && !encryptor)
        body.sendFromFile(*file);
    else
        body.sendPieces(reader, encryptor ? &*encryptor : nullptr, e2eeChunk,
                        hasher ? &*hasher : nullptr);

    handler.exchange().finish();
    group.report(body.position(), true);
    if (!size) group.finishLine();
    if (!deliveredAll(body, plan, handler.range, size)) return BodyOutcome::CUT;
    if (hasher) {
        hasher->drain();
        checksum->commit();
    } else if (hashPass) {
        bool unchanged = again->sentUnchanged();
        file.reset();
        auto digest = hashPass->wait();
        hashPass.reset();
        server.checksumStore().contentDigests().settle();
        if (unchanged && digest && digest->size == body.position())
            server.checksumStore().commitDigest(*digest, TRANSPORT_HTTP, encryptor.has_value());
        else
            log().info("The shared content changed during the download; no checksum published");
    }
    return BodyOutcome::DELIVERED;
}

} // namespace

namespace {

// The ranges of one recipient's download share its console line; a refused range has none.
std::optional<RecipientDownloadGroups::Member>
joinRecipientGroup(Server& server, const std::string& key, const DownloadPlan& plan,
                   std::optional<std::uint64_t> size) {
    if (plan.outcome == DownloadPlan::Outcome::RANGE_UNSERVABLE ||
        plan.outcome == DownloadPlan::Outcome::RANGE_INVALID)
        return std::nullopt;
    Server* shared = &server;
    return server.recipientDownloadGroups().join(
        key, plan.start, plan.end, size, [shared, size](std::uint64_t initial) {
            return std::make_unique<Progress>(progressOptions(*shared, size, initial));
        });
}

// A newer request of the same logical download supersedes overlapping older ones.
void registerLogicalRequest(Server& server, const std::string& logicalDl,
                            const std::string& downloadId, const DownloadPlan& plan) {
    auto superseded = server.logicalDownloadRequestStore().registerRequest(logicalDl, downloadId,
                                                                           plan.start, plan.end);
    if (superseded.empty()) return;
    std::string ids;
    for (const auto& id : superseded)
        ids += (ids.empty() ? "" : ", ") + id.substr(0, 8);
    log().info("Superseding {} older request(s) for dl={}: {}", superseded.size(),
               http::escapeForLog(logicalDl), ids);
}

} // namespace

void DownloadHandler::downloadRoute(const Query& args) {
    // Recipient checks answer failures themselves.
    if (!_checkRecipient()) return;
    auto& reader = server.reader();
    if (!reader) {
        _handle404("No content is shared");
        return;
    }
    std::optional<DownloadFaults> faults = faultsOf(args);
    std::optional<std::string> logicalDl = queryValue(args, "dl");
    std::optional<std::uint64_t> size = reader->size();
    writeRequestLog(*this, logicalDl);
    // Taken before any byte of the reply and held to the end: counted when the content went
    // out, given back when the transfer failed or was cut.
    std::optional<Server::DownloadPlace> place =
        _takeDownloadPlace(logicalDl ? std::optional("dl:" + *logicalDl) : std::nullopt);
    if (!place) return;

    bool canResume = reader->canResumeFrom(toInt64(range ? range->start : 0));
    const DownloadPlan plan = planDownload(requestFacts(*this, args, canResume));
    if (plan.outcome == DownloadPlan::Outcome::GONE) {
        sendGone(*this);
        return;
    }

    std::optional<RecipientDownloadGroups::Member> group = joinRecipientGroup(
        server,
        RecipientDownloadGroups::keyFor(logicalDl, _clientHost(), requestHeader("User-Agent")),
        plan, size);
    _joinsRunningDownload = group && !group->opened();

    // Start actions; from here every exit cleans up.
    _downloadStartTime = wallClockSeconds();
    auto running = std::make_unique<Server::RunningTransfer>(server); // last to go
    std::optional<TransferChecksumSession> checksum;
    DownloadCleanup cleanup{server, _downloadId, checksum, std::nullopt};
    try {
        handleStartDownloadActions(size);
        _joinsRunningDownload = false; // the next request on this connection is its own
    } catch (const PermissionError& e) {
        _joinsRunningDownload = false;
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
        handleDownloadExceptionActions(std::current_exception());
    };

    try {
        if (plan.outcome == DownloadPlan::Outcome::RANGE_UNSERVABLE) {
            sendReply(416, "", plan.headers, "");
            return;
        }
        if (logicalDl) {
            registerLogicalRequest(server, *logicalDl, _downloadId, plan);
            cleanup.logicalDl = logicalDl;
        }
        if (plan.outcome == DownloadPlan::Outcome::RANGE_INVALID) {
            sendReply(416, "", plan.headers, "");
            return;
        }
        if (plan.handoff) log().info("Resuming a hand-off download at byte {}", plan.start);
        sendReplyHead(plan.status, "", plan.headers);

        BodyOutcome outcome =
            sendDownloadBody(*this, plan, logicalDl, faults,
                             DownloadOwners{place, running, cleanup, group}, checksum);
        if (outcome != BodyOutcome::DELIVERED) return;

        // The completion notice, then the post actions. The wait holds no place among the
        // requests served at once: a crowd of plain clients never sends the notice.
        bool noticed;
        {
            http::UncountedWait uncounted(exchange());
            noticed = server.httpDownloadCompletionStore().wait(_downloadId, COMPLETION_WAIT);
        }
        if (!noticed) log().debug("No completion notice for download {} within 5 s", _downloadId);
        if (server.closing()) return; // the share ended meanwhile (Ctrl+C, a signal)
        handlePostDownloadActions(size);
    } catch (const http::ConnectionError& e) { // the client went (superseding included)
        cutConnection();
        // A segmenting client drops a connection once its bytes come over another one.
        if (group && !dynamic_cast<const SupersededDownloadError*>(&e) && group->noLongerNeeded()) {
            log().info("Download {}: the client closed a range it no longer needs", _downloadId);
            return;
        }
        handleDownloadExceptionActions(std::current_exception());
    } catch (const FolderChangedException&) {
        failTransfer();
    } catch (const OSError&) {
        failTransfer();
    } catch (const NotFoundError&) { // the shared file was removed
        failTransfer();
    } catch (const TimeoutError&) { // a cache that stopped growing
        failTransfer();
    } catch (const IsADirectoryError&) {
        failTransfer();
    }
}

void DownloadHandler::downloadHeadRoute() {
    // The name and the size are what the checks protect, as much as the bytes.
    if (!_checkRecipient()) return;
    auto& reader = server.reader();
    if (!reader) {
        _handle404("No content is shared");
        return;
    }
    auto size = reader->size();
    bool view = parseURLBooleanParam(queryValue(query, "view")).value_or(false);
    http::Headers headers;
    if (size)
        headers.push_back({"Content-Length", std::to_string(*size)});
    else
        headers.push_back({"Transfer-Encoding", "chunked"});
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
            PWKEvent::receiptCreated.trigger(Payload{
                {"downloadId", peerId}, {"connectionType", "webrtc"}, {"clientInfo", Value(info)}});
        });
        completeType = "webrtc";
    }
    std::optional<std::string> downloadId;
    if (const Value* v = body.find("downloadId"); v && v->isString() && !v->asString().empty()) {
        downloadId = v->asString();
        completeType = "relay";
    }
    auto [payload, contentType] = buildDownloadCompleteResponse(body);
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
    if (!underIdentifier_) {
        forbidden();
        return;
    }
    // The key challenges are for anyone with the link (a recipient needs them for its proof);
    // the record only for one that passed the checks. A request that brings no credential is
    // not a failed attempt: it gets the challenges alone.
    bool withRecord = true;
    if (server.config().recipientAuth && server.config().recipientAuth->isEnabled()) {
        if (!_carriesRecipientCredential())
            withRecord = false;
        else if (!_checkRecipient())
            return;
    }
    try {
        Dict data = withRecord ? server.checksumStore().getResponseData()
                               : Dict{{"ready", false}, {"algorithm", DEFAULT_CHECKSUM_ALGORITHM}};
        if (auto challenges = _encryptedChallenges()) {
            List list;
            for (const auto& c : *challenges)
                list.push_back(Value(c));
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
        if (!exchange().headSent())
            sendError(500, "Checksum endpoint error");
        else
            exchange().closeConnection();
    }
}

} // namespace pwk
