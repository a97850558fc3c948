/*
 * Chooses the tunnel host that answers well enough and remembers it between runs.
 * getLowLatencyTunnel() fetches the list and hands it to selectLowLatencyTunnel(), which filters
 * it, probes the hosts on a small thread pool and returns one entry with its latency. Without a
 * custom probe each measurement goes through getLatency() to connectDirect(). One absolute
 * deadline is passed down the whole chain, so time used by one step is missing from the next. The
 * domain cache stands apart: selection neither reads nor writes it, that is left to the caller.
 */
#include "addons/Features/TunnelSelection.h"

#include <atomic>
#include <boost/asio.hpp>
#include <fstream>
#include <thread>
#include <vector>

#include "addons/API/DefaultAPIHandler.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/TestConnectMap.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

Logger& logger() { return getLogger("addons.Features.TunnelSelection"); }

// An entry without a string domain yields an empty name, which isTunnelHostName() refuses, so it
// stays in the list but is not probed and cannot be chosen.
std::string domainOf(const Value& entry) {
    if (!entry.isDict()) return {};
    Value domain = entry.asDict().get("domain");
    return domain.isString() ? domain.asString() : std::string();
}

// Splits the variable at commas, trims each item and drops blank ones: "a.test, ,b.test" gives two
// names. They are compared with the listed domains exactly, case included.
std::vector<std::string> skippedTunnels() {
    std::vector<std::string> out;
    auto text = getEnvRaw("PWK_SKIP_TUNNELS");
    if (!text) return out;
    std::string_view rest = *text;
    while (true) {
        auto comma = rest.find(',');
        std::string_view item = trimView(rest.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        // Needed before remove_prefix(): npos + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

} // namespace

bore::OwnedSocket connectDirect(const std::string& host, int port,
                                std::chrono::milliseconds timeout, std::stop_token stop) {
    std::string dialHost = host;
    int dialPort = port;
    if (auto mapped = TestConnectMap::fromEnvironment().lookup(host, port)) {
        dialHost = mapped->host;
        dialPort = mapped->port;
    }
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    tcp::socket socket(ioc);
    asio::steady_timer deadline(ioc);
    boost::system::error_code outcome = asio::error::would_block;
    bool done = false;
    bool timedOut = false;
    // Makes the pending resolve or connect finish with an error. `done` is still set by their own
    // handlers, so the loop below keeps running until one of them has reported.
    auto abort = [&] {
        boost::system::error_code ignored;
        resolver.cancel();
        socket.close(ignored);
    };
    resolver.async_resolve(dialHost, std::to_string(dialPort),
                           [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                               if (ec || done) {
                                   outcome = ec ? ec : asio::error::operation_aborted;
                                   done = true;
                                   return;
                               }
                               asio::async_connect(
                                   socket, r,
                                   [&](const boost::system::error_code& e, const tcp::endpoint&) {
                                       outcome = e;
                                       done = true;
                                   });
                           });
    deadline.expires_after(timeout);
    deadline.async_wait([&](const boost::system::error_code& ec) {
        if (ec || done) return;
        timedOut = true;
        abort();
    });
    bool stopped = false;
    while (!done) {
        // The stop token cannot wake the io_context, so it runs in slices of 50 ms and the token
        // is looked at after each.
        ioc.run_for(50ms);
        if (!done && !stopped && stop.stop_requested()) {
            stopped = true;
            abort();
        }
    }
    // The handlers refer to local variables, so the cancelled timer's handler is run here while
    // they still exist. It returns at once on an error or when `done` is set, so a timer expiring
    // just after the connect does not close the socket.
    deadline.cancel();
    ioc.run();
    // An abort leaves an "aborted" error in `outcome`, so its two causes are tested first: a stop
    // gives an empty socket, a time-out its own exception.
    if (stopped) return {};
    if (timedOut) throw TimeoutError("timed out");
    if (outcome) throw bore::ConnectionError(outcome.message());
    // release() gives up the descriptor without closing it; otherwise the local socket's
    // destructor would close the connection being returned.
    return bore::OwnedSocket(socket.release());
}

std::optional<double> getLatency(const std::string& host, int port,
                                 std::chrono::milliseconds timeout) {
    auto start = std::chrono::steady_clock::now();
    try {
        bore::OwnedSocket socket = connectDirect(host, port, timeout);
        ::shutdown(socket.fd(), SHUT_RD);
        std::chrono::duration<double, std::milli> elapsed =
            std::chrono::steady_clock::now() - start;
        return elapsed.count();
    } catch (const std::exception& e) {
        logger().debug("Failed to connect to {}:{} for latency check: {}", host, port, e.what());
        return std::nullopt;
    }
}

std::chrono::milliseconds tunnelSelectionTime() {
    double seconds = getEnv("PWK_TUNNEL_SELECT_TIMEOUT",
                            static_cast<double>(DEFAULT_TUNNEL_SELECTION_TIME.count()));
    // Written as !(seconds > 0) so that NaN is caught too. 2.5 gives 2500 ms, while 0, -1, NaN and
    // 601 all give the default.
    if (!(seconds > 0) || seconds > 600) return DEFAULT_TUNNEL_SELECTION_TIME;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

Value selectLowLatencyTunnel(const Value& reply, double latencyThreshold, const LatencyProbe& probe,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A dictionary with "message" is the service's refusal, so its own text is reported instead of
    // the general one below.
    if (reply.isDict() && reply.asDict().contains("message"))
        throw bore::ConnectionError(reply.asDict().get("message").toString());
    if (!reply.isList() || reply.asList().empty())
        throw bore::ConnectionError("Unable to get avaliable tunnels, due to server configuration "
                                    "or no tunnels available at this time.");
    std::vector<std::string> skip = skippedTunnels();
    List entries;
    for (const Value& entry : reply.asList()) {
        std::string domain = domainOf(entry);
        if (std::find(skip.begin(), skip.end(), domain) != skip.end()) continue;
        // Each entry is copied, so the latencies written below never reach the cached reply.
        entries.push_back(entry.isDict() ? Value(Dict(entry.asDict())) : entry);
    }
    if (entries.size() != reply.asList().size())
        logger().debug("Skipped {} tunnel(s) by PWK_SKIP_TUNNELS",
                       reply.asList().size() - entries.size());
    if (entries.empty())
        throw bore::ConnectionError("All available tunnels were excluded by PWK_SKIP_TUNNELS.");

    const std::size_t n = entries.size();
    const auto until = deadline.value_or(std::chrono::steady_clock::now() + tunnelSelectionTime());
    const std::size_t threads = std::min(MAX_PROBE_THREADS, n);
    // The number of probes one thread may have to run in turn, rounded up: 20 hosts on 8 threads
    // give (20 + 7) / 8 = 3. The list is not empty here, so `threads` is at least 1.
    const std::size_t rounds = (n + threads - 1) / threads;
    // Silent hosts take their whole time-out: one round's share of the time left keeps every
    // host in the list within the deadline.
    auto builtinProbe = [&](const std::string& host, int port) -> std::optional<double> {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // With 3 rounds and 6000 ms left, a probe gets 2000 ms. With 1500 ms left the share of 500
        // is raised to 1000, as a shorter wait would fail slow but usable hosts; with 400 ms left,
        // `left` caps it at 400. A single round with 6000 ms left is held to LATENCY_TIMEOUT, 5000
        // ms.
        auto share = std::max<std::chrono::milliseconds>(left / static_cast<long>(rounds),
                                                         std::chrono::milliseconds(1000));
        auto timeout = std::min({share, left, std::chrono::milliseconds(LATENCY_TIMEOUT)});
        if (timeout <= std::chrono::milliseconds(0)) return std::nullopt;
        return getLatency(host, port, timeout);
    };
    LatencyProbe measure = probe ? probe : LatencyProbe(builtinProbe);
    std::vector<std::optional<double>> latencies(n);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> found{false};
    std::atomic<long> winner{-1};
    auto work = [&] {
        // The atomic counter gives each index to one thread, so the threads write different
        // elements of `latencies` and need no lock. Once a winner is found or the time is up, the
        // remaining indexes are only counted off and their latency stays absent.
        for (std::size_t i = next++; i < n; i = next++) {
            // Not started before a winner, or past the deadline: skipped.
            if (found.load() || std::chrono::steady_clock::now() >= until) continue;
            std::string domain = domainOf(entries[i]);
            std::optional<double> ms;
            if (isTunnelHostName(domain)) ms = measure("0." + domain, bore::HTTPS_PORT);
            latencies[i] = ms;
            if (ms && *ms <= latencyThreshold) {
                // The exchange succeeds only while `winner` is -1, so the first probe to finish
                // within the threshold is kept: at a threshold of 60, a 55 that finishes first
                // beats a 20 that finishes later. `none` is declared anew each time because a
                // failed exchange overwrites it.
                long none = -1;
                if (winner.compare_exchange_strong(none, static_cast<long>(i))) found = true;
            }
        }
    };
    {
        // The jthread destructors join at the end of this block, so the code after it reads
        // `latencies` without a lock. Probes already running when a winner is found are waited
        // for. A custom probe is called from several threads at once and must not throw, since an
        // exception leaving a thread terminates the process.
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (entries[i].isDict())
            entries[i].asDict().set("latency", latencies[i] ? Value(*latencies[i]) : Value());
    }
    if (winner.load() >= 0) return entries[static_cast<std::size_t>(winner.load())];
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        // The strict comparison keeps the earlier entry on a tie: 80, 70, 70 picks the second.
        if (latencies[i] && (!best || *latencies[i] < *latencies[*best])) best = i;
    }
    if (!best) throw bore::ConnectionError("Cannot connect to any Parcelwick server.");
    return entries[*best];
}

Value getLowLatencyTunnel(std::int64_t size, double latencyThreshold, const LatencyProbe& probe,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto until = deadline.value_or(std::chrono::steady_clock::now() + tunnelSelectionTime());
    std::chrono::duration<double> left = until - std::chrono::steady_clock::now();
    if (left.count() <= 0) throw bore::ConnectionError("No time left to choose a tunnel host");
    DefaultAPIHandler api;
    Value reply = api.get(
        "tunnels?size=" + std::to_string(size), Value(),
        Dict{{"cacheTTL", Value(300)},
             {"timeout",
              Value(std::min(left.count(), static_cast<double>(TUNNEL_LIST_TIMEOUT.count())))}});
    logger().debug("Tunnel list returned {} entries",
                   reply.isList() ? reply.asList().size() : std::size_t{0});
    return selectLowLatencyTunnel(reply, latencyThreshold, probe, until);
}

bool tunnelDomainHonoured(const std::string& value, const std::string& serviceDomain) {
    if (value.empty() || serviceDomain.empty()) return false;
    if (value == serviceDomain) return true;
    std::string suffix = "." + serviceDomain;
    // The leading dot makes the match end at a label border: for "service.test", "a.service.test"
    // passes and "myservice.test" does not. The size test refuses the bare suffix ".service.test".
    return value.size() > suffix.size() &&
           value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isTunnelHostName(const std::string& domain) {
    if (domain.empty() || domain.size() > 253) return false;
    // unsigned char matters: as negative values, bytes from 0x80 up would be below ' ' and be
    // refused. The listed punctuation would end or split the host part if the name were placed in
    // a URL.
    for (unsigned char c : domain) {
        if (c <= ' ' || c == 0x7f || c == '/' || c == ':' || c == '@' || c == '\\' || c == '?' ||
            c == '#' || c == '%')
            return false;
    }
    return true;
}

namespace {

std::filesystem::path tunnelCachePath() {
    return StorageLocator::getInstance().findConfig(TUNNEL_CACHE_FILE, std::nullopt, "cache") /
           TUNNEL_CACHE_FILE;
}

} // namespace

std::optional<std::string> loadFreshTunnelDomain() {
    try {
        std::filesystem::path path = tunnelCachePath();
        if (!std::filesystem::exists(path)) return std::nullopt;
        Value data = parseJson(readStoredFile(path, StoredFile::CACHE));
        if (!data.isDict()) return std::nullopt;
        Value domain = data.asDict().get("domain");
        Value at = data.asDict().get("domainSelectedAt");
        // A missing or non-numeric time counts as 0, which makes the entry far too old instead of
        // fresh.
        double selectedAt = at.isNumber() ? at.asDouble() : 0.0;
        if (!domain.isString() || !isTunnelHostName(domain.asString())) return std::nullopt;
        // Wall-clock time is used because the entry outlives the process, and steady_clock values
        // mean nothing in another run. An entry saved at 1000 is still good at 4599 and stale at
        // 4600.
        if (wallClockSeconds() - selectedAt >= DOMAIN_TTL_SECONDS) return std::nullopt;
        return domain.asString();
    } catch (const std::exception& e) {
        logger().debug("Tunnel cache read failed: {}", e.what());
        return std::nullopt;
    }
}

void saveTunnelDomain(const std::string& domain) {
    try {
        Dict entry{{"domain", Value(domain)}, {"domainSelectedAt", Value(wallClockSeconds())}};
        // Mode 0600 leaves the file to its owner. A failed write only costs the next run its
        // shortcut, so it does not reach the caller.
        writeFileAtomic(tunnelCachePath(), toJson(entry, JSON_SPACED_ASCII), 0600);
    } catch (const std::exception& e) {
        logger().debug("Tunnel cache write failed: {}", e.what());
    }
}

} // namespace pwk
