/*
 * Runs one share from binding its port to tearing it down. The constructor ties encryption, the
 * WebRTC callbacks and the HTTP core to this object; start() then blocks in the core's loop while
 * connections are answered by handlers from handlerFactory_. Finished downloads reach
 * doAfterDownload() and a watcher thread checks the time limit; both end the share through
 * shutdown(), which must run off the serving thread. Running downloads hold places that count
 * against the limit beside finished ones. The destructor first frees waiting threads, then lets
 * shutdowns in progress finish before members go.
 */
#include "bases/Server/Server.h"

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <utility>

#include "bases/E2EE/E2EEManager.h"
#include "bases/Http/ServerSettings.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Settings/Settings.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.Server");
    return l;
}

// One flag for the whole process, not one per server: the serving loop that sees it first takes
// it.
std::atomic<bool> g_interrupt{false};

// Connections never fail silently: hand the core's per-connection failures to the server.
class ConnectionAdapter : public http::RequestHandler {
public:
    explicit ConnectionAdapter(std::unique_ptr<DownloadHandler> handler)
        : handler_(std::move(handler)) {}
    void handle(http::Exchange& exchange) override { handler_->handle(exchange); }
    void handleBadRequest(http::Exchange& exchange, int status, std::string_view message) override {
        handler_->handleBadRequest(exchange, status, message);
    }
    void connectionClosed() override { handler_->connectionClosed(); }

private:
    // Owned here, so the handler lives as long as the core keeps this adapter.
    std::unique_ptr<DownloadHandler> handler_;
};

} // namespace

std::string randomUuid() {
    std::uint8_t b[16];
    fillRandom(b, sizeof b);
    // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8; the
    // other bits stay random. For example 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in
    // byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

Server::Server(std::shared_ptr<SourceReader> reader, std::string uid, std::string domain,
               const std::string& host, std::uint16_t port, DownloadHandlerFactory handlerFactory,
               WebRTCManagerFactory webRTCManagerFactory, std::optional<ServerConfig> config)
    : reader_(std::move(reader)), uid_(std::move(uid)), domain_(std::move(domain)),
      config_(config.value_or(ServerConfig{})), handlerFactory_(std::move(handlerFactory)) {
    // Without a reader both names stay empty strings.
    if (reader_) {
        directory_ = reader_->directory();
        file_ = reader_->file();
    }
    if (!handlerFactory_)
        handlerFactory_ = [](Server& s) { return std::make_unique<DownloadHandler>(s); };
    output_ = [](const std::string& text) { flushPrint(text); };

    // Two clocks on purpose: the wall clock gives a time that can be shown, while uptime() and the
    // time limit use the steady one, which a change of the system time cannot move.
    startTime_ = wallClockSeconds();
    started_ = std::chrono::steady_clock::now();

    if (config_.e2eeEnabled) {
        auto chunkSize = static_cast<std::size_t>(transferChunkSize());
        e2eeManager_ = std::make_unique<E2EEManager>(chunkSize);
        log().info("E2EE enabled for this share (chunk size {})", chunkSize);
        PWKEvent::e2eeInitialized.trigger(Payload{
            {"e2eeEnabled", true},
            {"mode", "p2p"},
            {"algorithm", "AES-256-GCM"},
            {"chunkSize", static_cast<std::int64_t>(chunkSize)},
        });
    }

    WebRTCManagerCallbacks callbacks;
    // These callbacks keep `this` and a pointer to checksumStore_, so the manager must end before
    // this object does; the destructor resets it explicitly.
    callbacks.logger = [this](const std::string& text) { print(text); };
    callbacks.onDownload = [this] { doAfterDownload(); };
    callbacks.checksumStore = &checksumStore_;
    // A failed WebRTC transfer goes through the handler class's exception actions, so an
    // addon's override sees it too.
    callbacks.onException = [this](std::exception_ptr e) {
        // Reporting a failure can itself fail. Standard exceptions are logged here so that they do
        // not travel back into the WebRTC code that called.
        try {
            auto handler = makeHandler();
            handler->setDownloadStartTime(wallClockSeconds());
            handler->handleDownloadExceptionActions(e);
        } catch (const std::exception& ex) {
            log().error("WebRTC transfer failure could not be reported: {}", ex.what());
        }
    };
    webRTC_ = webRTCManagerFactory ? webRTCManagerFactory(callbacks)
                                   : std::make_unique<WebRTCManagerBase>();

    // Fired before the core exists, so the port in it is the one asked for, not one read back from
    // a bound socket.
    PWKEvent::serverStarting.trigger(Payload{
        {"port", static_cast<std::int64_t>(port)},
        {"domain", domain_},
        {"maxDownloads", config_.maxDownloads},
        {"timeout", config_.timeout},
        {"authEnabled", config_.authPassword.has_value()},
        {"e2eeEnabled", config_.e2eeEnabled},
        {"torEnabled", config_.torEnabled},
        {"webrtcEnabled", config_.defaultWebRTC},
    });

    http::ServerOptions options = shareServerOptions();
    options.pollInterval = POLL_INTERVAL;
    core_ = std::make_unique<http::HttpServer>(
        host, port,
        [this](const http::ConnectionInfo& info) -> std::unique_ptr<http::RequestHandler> {
            // Runs per connection. The connection's details are attached before the adapter is
            // handed to the core, so the handler has them by its first request.
            auto handler = handlerFactory_(*this);
            handler->attachConnection(info);
            return std::make_unique<ConnectionAdapter>(std::move(handler));
        },
        options,
        [this](std::exception_ptr e, const http::ConnectionInfo& info) { _handleError(e, info); });
}

Server::~Server() {
    // Connection threads may wait on the completion notice, on standard input or on a cache
    // that grows no more; release them all so the share ends now, not in minutes.
    {
        // Set under the lock shutdown() uses to register itself: a shutdown is either counted
        // already, and waited for below, or sees closing_ and returns without touching the rest.
        std::lock_guard lock(shutdownsMutex_);
        closing_ = true;
    }
    httpDownloadCompletionStore_.releaseAll();
    if (reader_) reader_->abortPasses();
    // The watcher may be inside shutdown(), using core_ and webRTC_, so it is joined while both
    // still exist. The stop request also cuts its sleep short.
    if (timeLimitThread_.joinable()) {
        timeLimitThread_.request_stop();
        timeLimitThread_.join();
    }
    if (core_) {
        // A shutdown() begun elsewhere waits for serving to stop, then reports through this
        // object: let it finish before the members it reads are destroyed.
        core_->stop();
        {
            std::unique_lock lock(shutdownsMutex_);
            shutdownsDone_.wait(lock, [this] { return shutdownsRunning_ == 0; });
        }
        core_->close();
    }
    // The manager's loop and send threads call back into this object: they end while it is
    // whole.
    webRTC_.reset();
}

std::uint16_t Server::port() const { return core_->port(); }

double Server::uptime() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void Server::setOutput(std::function<void(const std::string&)> output) {
    output_ = std::move(output);
}

void Server::print(const std::string& text) const {
    // An empty function set through setOutput() silences the share.
    if (output_) output_(text);
}

std::optional<Dict> Server::lastError() const {
    // Returns a copy made under the lock, so the caller can read it while another transfer
    // replaces the record.
    std::lock_guard lock(lastErrorMutex_);
    return lastError_;
}

void Server::setLastError(std::optional<Dict> record) {
    std::lock_guard lock(lastErrorMutex_);
    lastError_ = std::move(record);
}

std::unique_ptr<DownloadHandler> Server::makeHandler() { return handlerFactory_(*this); }

void Server::requestInterrupt() noexcept { g_interrupt.store(true); }
void Server::clearInterrupt() noexcept { g_interrupt.store(false); }

void Server::start() {
    // Lets shutdown() recognise a call from this thread. The guard below clears the id on every
    // way out, exceptions included, so the same thread may call shutdown() once the loop has
    // ended.
    servingThread_.store(std::this_thread::get_id());
    struct Reset {
        std::atomic<std::thread::id>& id;
        ~Reset() { id.store(std::thread::id()); }
    } reset{servingThread_};
    _serveForever(POLL_INTERVAL);
    // Reached only when the loop ends normally; a UserInterrupt passes straight through, even for
    // a share marked failed.
    if (error_.load()) throw ServerFailure();
}

void Server::_serveForever(std::chrono::milliseconds pollInterval) {
    // A timeout of zero or less means no time limit. The joinable() test keeps a second start()
    // from replacing the watcher thread.
    if (config_.timeout > 0 && !timeLimitThread_.joinable())
        timeLimitThread_ = std::jthread([this](std::stop_token token) { timeLimitLoop(token); });
    core_->serve([] {
        // Taking and clearing the flag is one step, so one interrupt ends one loop and does not
        // stop a later one.
        if (g_interrupt.exchange(false)) throw UserInterrupt();
    });
}

void Server::timeLimitLoop(std::stop_token token) {
    // Local to this thread and never notified: they only provide a sleep that a stop request can
    // break, which sleep_for() could not offer.
    std::mutex m;
    std::condition_variable_any cv;
    while (!token.stop_requested() && !stop_.load()) {
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, token, POLL_INTERVAL, [] { return false; });
        }
        if (token.stop_requested() || stop_.load()) break;
        // Counted from construction, not from start(), and looked at once per poll: with 500 ms
        // polls, a 10 second limit is noticed at about 10.5 seconds at the latest, barring
        // scheduling delays.
        if (config_.timeout > 0 && uptime() >= static_cast<double>(config_.timeout)) {
            try {
                print(
                    formatTranslation("Timeout ({timeout} seconds) reached. Shutting down server.",
                                      fmt::arg("timeout", config_.timeout)));
                PWKEvent::serverTimeout.trigger(
                    Payload{{"timeout", config_.timeout}, {"downloadCount", downloadCount()}});
                shutdown();
            } catch (const std::exception& e) {
                log().exception("Time limit shutdown failed: {}", e.what());
            }
            break;
        }
    }
}

Server::RunningTransfer::RunningTransfer(Server& server) : server_(server) {
    ++server_.runningTransfers_;
}

Server::RunningTransfer::~RunningTransfer() {
    // The decrement and the test use one atomic result, so of several transfers ending together
    // only the one that reaches zero trims the heap.
    if (--server_.runningTransfers_ == 0) ::malloc_trim(0);
}

// The source is left without a server, so its destructor gives nothing back and the place is
// released once.
Server::DownloadPlace::DownloadPlace(DownloadPlace&& other) noexcept
    : server_(std::exchange(other.server_, nullptr)), key_(std::move(other.key_)) {}

Server::DownloadPlace& Server::DownloadPlace::operator=(DownloadPlace&& other) noexcept {
    // Assigning to itself would otherwise release the place here and again in the destructor. A
    // different place held so far is given back before the new one is taken over.
    if (this != &other) {
        if (server_) server_->releaseDownloadPlace(key_);
        server_ = std::exchange(other.server_, nullptr);
        key_ = std::move(other.key_);
    }
    return *this;
}

// Given back only after its download was counted, so the two together never dip below the
// truth in between.
Server::DownloadPlace::~DownloadPlace() {
    if (server_) server_->releaseDownloadPlace(key_);
}

std::optional<Server::DownloadPlace>
Server::takeDownloadPlace(const std::optional<std::string>& key) {
    std::lock_guard lock(placesMutex_);
    const std::int64_t limit = config_.maxDownloads;
    // Checked before the shared places: once the counted downloads reach the limit, even a request
    // whose key already holds a place is refused.
    if (limit > 0 && downloadCount_.load() >= limit) return std::nullopt;
    if (key) {
        if (auto it = sharedPlaces_.find(*key); it != sharedPlaces_.end()) {
            // Joining a held place leaves heldPlaces_ alone, so ten ranges of one download use up
            // one place.
            ++it->second;
            return DownloadPlace(*this, key);
        }
    }
    // With a limit of 3, one download counted and one place held, a new download gets in (1 + 1 <
    // 3) and makes two held; the next is refused (1 + 2 = 3) until a place is given back.
    if (limit > 0 && downloadCount_.load() + heldPlaces_ >= limit) return std::nullopt;
    ++heldPlaces_;
    if (key) sharedPlaces_[*key] = 1;
    // The returned optional is built by moving from this temporary. The temporary must end up
    // empty, because it is destroyed while placesMutex_ is still locked and a release would lock
    // it again.
    return DownloadPlace(*this, key);
}

void Server::releaseDownloadPlace(const std::optional<std::string>& key) {
    std::lock_guard lock(placesMutex_);
    if (key) {
        auto it = sharedPlaces_.find(*key);
        if (it == sharedPlaces_.end()) return;
        // Other requests of the same download still run; only the last one frees the place.
        if (--it->second > 0) return;
        sharedPlaces_.erase(it);
    }
    --heldPlaces_;
}

bool Server::downloadLimitSpent() const {
    return config_.maxDownloads > 0 && downloadCount_.load() >= config_.maxDownloads;
}

void Server::doAfterDownload() {
    // Each caller keeps the count its own increment produced, so parallel finishes get different
    // numbers and the event reports the right one.
    std::int64_t count = ++downloadCount_;
    if (config_.maxDownloads > 0 && count >= config_.maxDownloads) {
        print(formatTranslation("Maximum downloads ({maxDownloads}) reached. Shutting down server.",
                                fmt::arg("maxDownloads", config_.maxDownloads)));
        PWKEvent::maxDownloadsReached.trigger(
            Payload{{"maxDownloads", config_.maxDownloads}, {"downloadCount", count}});
        shutdown();
    }
}

void Server::shutdown() {
    // The wait for the loop to stop, further down, would never end on the thread that runs that
    // loop.
    if (servingThread_.load() == std::this_thread::get_id())
        throw RuntimeError("shutdown() must not run on the thread that serves requests");
    {
        std::lock_guard lock(shutdownsMutex_);
        if (closing_) return; // the share is ending already, and its destructor stops it
        ++shutdownsRunning_;
    }
    // Signs off on every way out, exceptions included. It notifies while holding the mutex, so the
    // destructor cannot wake and destroy the condition variable before notify_all() has returned.
    struct Running {
        Server& server;
        ~Running() {
            std::lock_guard lock(server.shutdownsMutex_);
            if (--server.shutdownsRunning_ == 0) server.shutdownsDone_.notify_all();
        }
    } running{*this};
    // Set before anything is closed, so stopping() is already true for whoever notices the
    // closing, and the time limit loop ends at its next check.
    stop_ = true;
    if (webRTC_) webRTC_->closeWebRTC();
    core_->stop();
    core_->waitStopped();
    // Sent after serving has stopped but before this call signs off, so the destructor cannot
    // remove the counters it reads.
    PWKEvent::serverShutdown.trigger(
        Payload{{"reason", "normal"}, {"downloadCount", downloadCount()}, {"uptime", uptime()}});
}

void Server::_handleError(std::exception_ptr e, const http::ConnectionInfo& connection) {
    try {
        // Rethrowing is the way to get at the type inside an exception_ptr; the last handler
        // covers thrown objects that are not standard exceptions and so have no message.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log().exception("Exception occurred during processing of request from ('{}', {}): {}",
                        connection.clientHost, connection.clientPort, ex.what());
    } catch (...) {
        log().exception("Exception occurred during processing of request from ('{}', {})",
                        connection.clientHost, connection.clientPort);
    }
}

http::ServerOptions shareServerOptions() { return http::shareServerOptionsFromEnvironment(); }

std::unique_ptr<Server> createServer(std::shared_ptr<SourceReader> reader, std::uint16_t port,
                                     std::string uid, std::string domain,
                                     DownloadHandlerFactory handlerFactory,
                                     WebRTCManagerFactory webRTCManagerFactory,
                                     std::optional<ServerConfig> config) {
    // Bound to loopback: other machines reach the share only through something on this host that
    // forwards to it.
    return std::make_unique<Server>(std::move(reader), std::move(uid), std::move(domain),
                                    "127.0.0.1", port, std::move(handlerFactory),
                                    std::move(webRTCManagerFactory), std::move(config));
}

} // namespace pwk
