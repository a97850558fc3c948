/*
 * Opens a public tunnel to a local port and reports its life through events. Starting builds a
 * client, gives it to a tunnel thread and blocks until that thread's first result arrives, which
 * becomes the domain and link returned. Failures stop the thread before the error reaches the
 * caller, so the runner can be started again. The thread pointer is guarded by a lock, and its
 * being set is what marks the tunnel as started.
 */
#include "bases/Tunnel/TunnelRunner.h"

#include "bases/Bore/BoreClient.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/TestConnectMap.h"
#include "bases/Tunnel/TunnelToken.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {
Logger& logger() { return getLogger("bases.Tunnel.TunnelRunner"); }

Value orNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
} // namespace

std::pair<std::string, std::string> linkAndDomain(const std::string& url) {
    std::string link = url;
    if (link.empty() || link.back() != '/') link += "/";
    std::string domain;
    auto scheme = link.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    auto end = link.find_first_of("/?#", start);
    domain = link.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return {domain, link};
}

TunnelRunner::TunnelRunner(std::optional<std::int64_t> fileSize,
                           std::optional<ProxyConfig> proxyConfig)
    : fileSize_(fileSize), proxyConfig_(std::move(proxyConfig)) {}

TunnelRunner::~TunnelRunner() {
    try {
        // stop() is not virtual and calls no overridable operation, so it still works here, after
        // the derived part is gone. Nothing may escape a destructor, hence the catch-all.
        stop();
    } catch (...) {
    }
}

std::string TunnelRunner::getTunnelType() { return "default"; }

// The text is for the events; the client gets proxyConfig_ itself. A host containing ':' is an
// IPv6 address and is put in brackets, so that the port stays distinguishable. A configured proxy
// of another type is passed over in favour of the environment setting.
std::optional<std::string> TunnelRunner::getProxyInfo() {
    if (proxyConfig_ && proxyConfig_->type == "socks5") {
        std::string host = proxyConfig_->host.find(':') != std::string::npos
                               ? "[" + proxyConfig_->host + "]"
                               : proxyConfig_->host;
        std::string hostPort = host + ":" + std::to_string(proxyConfig_->port);
        if (proxyConfig_->username && !proxyConfig_->username->empty())
            return proxyConfig_->protocol + "://" + *proxyConfig_->username + "@" + hostPort;
        return proxyConfig_->protocol + "://" + hostPort;
    }
    auto env = getEnvRaw("PWK_TUNNEL_SOCKS5");
    if (env && !env->empty()) return "socks5h://" + *env + " (from PWK_TUNNEL_SOCKS5)";
    return std::nullopt;
}

std::shared_ptr<TunnelClient> TunnelRunner::createClient(int port, const Dict& options) {
    const std::string& host = builtinTunnel();
    // When the token server is a token-server tunnel, fetchTunnelToken() asks `host` itself, which
    // already shows whether it can be reached. Otherwise the token comes from elsewhere, so `host`
    // is probed first.
    if (!isTokenServerTunnel(tunnelTokenServerUrl())) {
        HttpSession session;
        HttpRequest probe;
        probe.url = "https://" + host + "/";
        probe.timeout = std::chrono::seconds(5);
        probe.connectTo = TestConnectMap::fromEnvironment().curlConnectTo();
        HttpResult r = session.perform(probe);
        // Any HTTP answer will do, even an error status; just a failed transfer counts as
        // unreachable.
        if (!r) {
            logger().error("Failed to verify tunnel server reachability: {}", r.message);
            throw TunnelUnavailableError("Cannot connect to tunnel server");
        }
    }
    auto token = fetchTunnelToken(host);
    int remotePort = static_cast<int>(options.get("remotePort", Value(0)).asInt());
    auto bufferSize = static_cast<std::size_t>(options.get("bufferSize", Value(8192)).asInt());
    // The callback lets the client obtain another token later. It captures `host` by value and not
    // this runner, so it stays usable when the client outlives the runner.
    return std::make_shared<BoreClient>(
        "127.0.0.1", port, host, remotePort, token, [host]() { return fetchTunnelToken(host); },
        bufferSize, proxyConfig_);
}

std::pair<std::shared_ptr<AsyncTunnelThread>, std::shared_ptr<TunnelResultQueue>>
TunnelRunner::createTunnelThread(std::shared_ptr<TunnelClient> client) {
    // Owned jointly by the thread and the caller, so a thread that ends late still has a queue to
    // write to.
    auto queue = std::make_shared<TunnelResultQueue>();
    auto thread = std::make_shared<AsyncTunnelThread>(std::move(client), queue);
    return {thread, queue};
}

// Overridable operations run without lock_ held, because cleanup() takes the same non-recursive
// mutex on the failure paths. The result time-out starts after createClient(), so the probe and
// the token request are not part of it.
std::pair<std::string, std::string> TunnelRunner::start(int port) {
    {
        std::lock_guard guard(lock_);
        if (tunnelThread_) throw RuntimeError("Tunnel already started");
    }
    std::string tunnelType = getTunnelType();
    auto proxyInfo = getProxyInfo();
    PWKEvent::tunnelStarting.trigger(
        {{"tunnelType", tunnelType}, {"proxyInfo", orNull(proxyInfo)}});

    auto fail = [&](const std::string& text) {
        // Comes before the event, so listeners hear of the failure once the thread has been told
        // to stop and waited for.
        cleanup();
        PWKEvent::tunnelFailed.trigger(
            {{"tunnelType", tunnelType}, {"error", text}, {"willRetry", false}, {"retryCount", 0}});
    };
    std::optional<TunnelResult> result;
    try {
        auto client = createClient(port);
        auto [thread, queue] = createTunnelThread(std::move(client));
        {
            std::lock_guard guard(lock_);
            // Recorded before the thread runs, so that cleanup() can reach it from the first
            // moment.
            tunnelThread_ = thread;
        }
        thread->start();
        result = queue->get(resultTimeout_);
    } catch (const UserInterrupt&) {
        cleanup();
        throw;
    } catch (const std::exception& e) {
        fail(e.what());
        throw;
    }
    if (!result) {
        // An absent result means either Ctrl+C or a time-out, and the interrupt flag tells them
        // apart.
        if (Interrupt::requested()) {
            cleanup();
            Interrupt::throwIfRequested();
        }
        fail("Tunnel server timeout");
        throw TunnelUnavailableError("Tunnel server timeout");
    }
    // A success without a URL is a failure too, as there would be no link to return.
    if (!result->success || !result->url) {
        if (result->error) {
            std::string text;
            try {
                std::rethrow_exception(result->error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
                text = "Tunnel connection failed";
            }
            fail(text);
            // Thrown a second time, after its text was read for the event, so the caller gets the
            // original exception type.
            std::rethrow_exception(result->error);
        }
        fail("Tunnel connection failed");
        throw TunnelUnavailableError("Tunnel connection failed");
    }
    auto [domain, link] = linkAndDomain(*result->url);
    logger().info("Tunnel connected: {}", link);
    PWKEvent::tunnelCreated.trigger({{"tunnelType", tunnelType},
                                     {"domain", domain},
                                     {"tunnelLink", link},
                                     {"proxyInfo", orNull(proxyInfo)}});
    return {domain, link};
}

void TunnelRunner::stop() { cleanup(); }

void TunnelRunner::cleanup() {
    // Held through the join, so a concurrent stop() waits and then finds nothing left to do.
    std::lock_guard guard(lock_);
    if (!tunnelThread_) return;
    try {
        tunnelThread_->kill();
        if (!tunnelThread_->join(JOIN_TIMEOUT))
            logger().warning("Tunnel thread did not terminate cleanly");
    } catch (const std::exception& e) {
        logger().error("Error during tunnel cleanup: {}", e.what());
    }
    // Runs after an error too, so the runner never keeps a half-stopped thread. If the join timed
    // out and this was the last reference, the thread object's destructor waits again and then
    // leaves the thread for process exit.
    tunnelThread_.reset();
}

TunnelRunnerFactory defaultTunnelRunnerFactory() {
    return [](std::optional<std::int64_t> fileSize, std::optional<ProxyConfig> proxyConfig) {
        return std::make_unique<TunnelRunner>(fileSize, std::move(proxyConfig));
    };
}

} // namespace pwk
