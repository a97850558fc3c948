#pragma once

// The sharing server of one share: a threaded HTTP/1.1 server on the loopback address that
// owns everything the share's connections have in common (reader, identifier, configuration,
// stores, WebRTC manager, the download counter and the two limits).
//
//   auto server = createServer(reader, port, uid, domain, {}, {}, config);
//   server->start();   // blocks until a limit or a failure stops the share
//
// Each connection gets its own DownloadHandler (or an addon's subclass) on its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/Http/HttpServer.h"
#include "bases/Kernel/Value.h"
#include "bases/Server/AuthRateLimiter.h"
#include "bases/Server/DownloadProgressStore.h"
#include "bases/Server/DownloadSessionStore.h"
#include "bases/Server/HTTPDownloadCompletionStore.h"
#include "bases/Server/LogicalDownloadRequestStore.h"
#include "bases/Server/RecipientDownloadGroups.h"
#include "bases/Server/StatusRoutes.h"
#include "bases/Server/Types.h"

namespace pwk {

class SourceReader;
class DownloadHandler;
class E2EEManager;
class Server;

// Makes the handler of one connection; the server's "handler class".
using DownloadHandlerFactory = std::function<std::unique_ptr<DownloadHandler>(Server&)>;

class Server {
public:
    static constexpr std::chrono::milliseconds POLL_INTERVAL{500};

    // Builds the stores and the WebRTC manager, fires "/server/create", then binds and listens
    // on `host`:`port`; a bind failure throws OSError after the event.
    Server(std::shared_ptr<SourceReader> reader, std::string uid, std::string domain,
           const std::string& host, std::uint16_t port, DownloadHandlerFactory handlerFactory = {},
           WebRTCManagerFactory webRTCManagerFactory = {},
           std::optional<ServerConfig> config = std::nullopt);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves on the calling thread until shut down. Ctrl+C (see requestInterrupt) leaves with
    // UserInterrupt and no shutdown; a share marked failed throws ServerFailure after the loop.
    virtual void start();
    // One finished download: counts it and stops the share at the download limit.
    virtual void doAfterDownload();
    // Stops the share; from any thread but the one running start().
    virtual void shutdown();

    // Async-signal-safe: makes the running request loop leave with UserInterrupt.
    static void requestInterrupt() noexcept;
    static void clearInterrupt() noexcept;

    std::uint16_t port() const;
    double uptime() const; // seconds since construction

    // Where console messages go (the console output function by default).
    void setOutput(std::function<void(const std::string&)> output);
    void print(const std::string& text) const;

    // What the share serves and how, fixed at construction. `directory` and `file` are the
    // reader's; `reader` may be null (a server without content answers 404 to its routes).
    const std::shared_ptr<SourceReader>& reader() const { return reader_; }
    const std::string& directory() const { return directory_; }
    const std::string& file() const { return file_; }
    const std::string& uid() const { return uid_; }
    const std::string& domain() const { return domain_; }
    const ServerConfig& config() const { return config_; }

    // The folder the page's other static files are served from; empty (the default): none is
    // served. Set before start().
    const std::filesystem::path& staticRoot() const { return staticRoot_; }
    void setStaticRoot(std::filesystem::path root) { staticRoot_ = std::move(root); }

    // The per-share stores, each guarding itself.
    TransferChecksumStore& checksumStore() { return checksumStore_; }
    DownloadSessionStore& downloadSessionStore() { return downloadSessionStore_; }
    AuthRateLimiter& authRateLimiter() { return authRateLimiter_; }
    DownloadProgressStore& downloadProgressStore() { return downloadProgressStore_; }
    LogicalDownloadRequestStore& logicalDownloadRequestStore() {
        return logicalDownloadRequestStore_;
    }
    RecipientDownloadGroups& recipientDownloadGroups() { return recipientDownloadGroups_; }
    HTTPDownloadCompletionStore& httpDownloadCompletionStore() {
        return httpDownloadCompletionStore_;
    }
    // Seen debug-log sessions and the running stall reports of the status route.
    StatusRouteState& statusRouteState() { return statusRouteState_; }

    // The share's own key and tag store when the share is end-to-end encrypted, else null.
    E2EEManager* e2eeManager() const { return e2eeManager_.get(); }
    WebRTCManagerBase* webRTC() const { return webRTC_.get(); }

    // One transfer running for as long as it lives. When the last running one ends, the
    // heap's free pages go back to the system: a burst of concurrent downloads leaves its
    // freed buffers spread over many allocator arenas, which would otherwise keep them.
    class RunningTransfer {
    public:
        explicit RunningTransfer(Server& server);
        ~RunningTransfer();
        RunningTransfer(const RunningTransfer&) = delete;
        RunningTransfer& operator=(const RunningTransfer&) = delete;

    private:
        Server& server_;
    };

    // A download's place in the download limit, taken at once when its reply starts (the
    // check and the taking are one step, so parallel requests cannot all pass) and given
    // back when the download ends: after it was counted when it delivered the content, at
    // once when it failed or was cut, so a broken attempt leaves the recipient a retry.
    class DownloadPlace {
    public:
        DownloadPlace(DownloadPlace&& other) noexcept;
        DownloadPlace& operator=(DownloadPlace&& other) noexcept;
        DownloadPlace(const DownloadPlace&) = delete;
        DownloadPlace& operator=(const DownloadPlace&) = delete;
        ~DownloadPlace();

    private:
        friend class Server;
        DownloadPlace(Server& server, std::optional<std::string> key)
            : server_(&server), key_(std::move(key)) {}
        Server* server_;
        std::optional<std::string> key_;
    };
    // A place for a new download, or absent when the counted downloads and the places held
    // reach the limit. Requests that give the same `key` (one logical download: its ranges
    // and resumed parts) share one place while any of them runs.
    std::optional<DownloadPlace> takeDownloadPlace(const std::optional<std::string>& key);
    // True when the counted downloads alone reach the limit: no place will ever be free again.
    bool downloadLimitSpent() const;

    // Finished downloads so far; doAfterDownload() counts them.
    std::int64_t downloadCount() const { return downloadCount_.load(); }
    double startTime() const { return startTime_; } // wall-clock seconds at construction
    // Set once shutdown() has begun; never cleared.
    bool stopping() const { return stop_.load(); }
    // Marks the share as failed (a pull upload the service reported failing): start() then
    // throws ServerFailure once the loop has ended. Never cleared.
    void markFailed() { error_ = true; }
    bool failed() const { return error_.load(); }
    // Set when the server is being destroyed (after any way out of start(), Ctrl+C included):
    // waits on behalf of a connection end at once.
    bool closing() const { return closing_.load(); }

    // The record of the last failed transfer, if any (shared with the status route).
    std::optional<Dict> lastError() const;
    void setLastError(std::optional<Dict> record);

    // A bare handler holding only this server, as for failures reported without a connection.
    std::unique_ptr<DownloadHandler> makeHandler();

protected:
    // The request loop; ends within one poll interval after shutdown.
    virtual void _serveForever(std::chrono::milliseconds pollInterval);
    // An exception that escaped a connection's handler.
    virtual void _handleError(std::exception_ptr error, const http::ConnectionInfo& connection);

private:
    void timeLimitLoop(std::stop_token token);

    std::shared_ptr<SourceReader> reader_;
    std::string directory_;
    std::string file_;
    std::string uid_;
    std::string domain_;
    ServerConfig config_;
    std::filesystem::path staticRoot_;
    TransferChecksumStore checksumStore_;
    DownloadSessionStore downloadSessionStore_;
    AuthRateLimiter authRateLimiter_;
    DownloadProgressStore downloadProgressStore_;
    LogicalDownloadRequestStore logicalDownloadRequestStore_;
    RecipientDownloadGroups recipientDownloadGroups_;
    HTTPDownloadCompletionStore httpDownloadCompletionStore_;
    StatusRouteState statusRouteState_;
    std::atomic<std::int64_t> downloadCount_{0};
    void releaseDownloadPlace(const std::optional<std::string>& key);
    std::mutex placesMutex_;
    std::int64_t heldPlaces_ = 0;                  // DownloadPlace objects, shared ones once
    std::map<std::string, int> sharedPlaces_;      // key -> requests holding that place
    std::atomic<int> runningTransfers_{0};
    double startTime_ = 0;
    std::unique_ptr<E2EEManager> e2eeManager_;
    std::unique_ptr<WebRTCManagerBase> webRTC_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> error_{false};
    DownloadHandlerFactory handlerFactory_;
    std::chrono::steady_clock::time_point started_;
    std::function<void(const std::string&)> output_;
    mutable std::mutex lastErrorMutex_;
    std::optional<Dict> lastError_;
    std::atomic<std::thread::id> servingThread_{};
    std::atomic<bool> closing_{false};
    // shutdown() calls still running on other threads (the time limit, a WebRTC completion):
    // the destructor waits for them before any member goes.
    std::mutex shutdownsMutex_;
    std::condition_variable shutdownsDone_;
    int shutdownsRunning_ = 0;
    std::jthread timeLimitThread_;
    std::unique_ptr<http::HttpServer> core_; // last: its threads end before the rest goes
};

// The limits of the HTTP core for a share: PWK_MAX_CONNECTIONS (requests served at once,
// default 200), PWK_MAX_QUEUED_REQUESTS (requests waiting for a worker, default 4096),
// PWK_REQUEST_HEAD_TIMEOUT (seconds for a request head, default 30), PWK_KEEPALIVE_TIMEOUT
// (seconds an answered connection waits for its next request, default 15),
// PWK_MAX_IDLE_CONNECTIONS (answered connections kept waiting, default 512) and
// PWK_WRITE_TIMEOUT (seconds a reply write may make no progress, default 15). Unusable values
// log a warning and keep the default.
http::ServerOptions shareServerOptions();

// The server of a share on 127.0.0.1 and `port`.
std::unique_ptr<Server> createServer(std::shared_ptr<SourceReader> reader, std::uint16_t port,
                                     std::string uid, std::string domain,
                                     DownloadHandlerFactory handlerFactory = {},
                                     WebRTCManagerFactory webRTCManagerFactory = {},
                                     std::optional<ServerConfig> config = std::nullopt);

} // namespace pwk
