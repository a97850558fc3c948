/*
 * Works out which tunnel host and token server to use and fetches the token a tunnel client needs.
 * The host is fixed at first use, while a token server set in the environment is read anew on each
 * call. The request retries when the server says it is busy, and other errors reach the caller as
 * one exception type, with user interrupts passed through unchanged.
 */
#include "bases/Tunnel/TunnelToken.h"

#include <nlohmann/json.hpp>

#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/TestConnectMap.h"
#include "bases/Tunnel/Types.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {
Logger& logger() { return getLogger("bases.Tunnel.TunnelToken"); }

bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test comes first, since the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

const std::string& builtinTunnel() {
    // Initialised once, so the returned reference stays valid and later changes to the variable
    // have no effect. An empty variable counts as unset.
    static const std::string host = [] {
        auto v = getEnvRaw("BUILTIN_TUNNEL");
        return v && !v->empty() ? *v : std::string(DEFAULT_BUILTIN_TUNNEL);
    }();
    return host;
}

std::string tunnelTokenServerUrl() {
    auto v = getEnvRaw("TUNNEL_TOKEN_SERVER_URL");
    if (v && !v->empty()) return *v;
    static const std::string fallback = "https://" + builtinTunnel();
    return fallback;
}

// The leading dot limits the match to true subdomains; a name that merely ends in the same letters
// fails. So does a URL with a trailing slash or path.
bool isTokenServerTunnel(const std::string& url) {
    std::string domain = SERVICE_DOMAIN;
    return url != "https://" + domain && endsWith(url, "." + domain);
}

std::optional<std::string> fetchTunnelToken(const std::optional<std::string>& domain) {
    // Declared outside the try block so that the error log can name the server actually asked.
    std::string server = tunnelTokenServerUrl();
    if (domain && !domain->empty() && isTokenServerTunnel(server)) server = "https://" + *domain;
    try {
        HttpSession session;
        HttpRequest req;
        req.url = server + "/api/tunnel/token";
        req.timeout = std::chrono::seconds(10);
        req.connectTo = TestConnectMap::fromEnvironment().curlConnectTo();
        for (int attempt = 1;; ++attempt) {
            HttpResult r = session.perform(req);
            if (!r) throw RuntimeError(r.message);
            long status = r.response.status;
            // Status 429 is retried after 2 s and then 4 s; a third one falls through to the error
            // below, making three requests and 6 s of waiting at most.
            if (status == 429 && attempt < 3) {
                Interrupt::sleepFor(std::chrono::seconds(attempt == 1 ? 2 : 4));
                continue;
            }
            if (status >= 400)
                throw RuntimeError(fmt::format("{} Error for url: {}", status, req.url));
            nlohmann::json body;
            try {
                body = nlohmann::json::parse(r.response.body);
            } catch (const nlohmann::json::exception& e) {
                throw RuntimeError(std::string("Invalid JSON reply: ") + e.what());
            }
            if (!body.is_object()) throw RuntimeError("Invalid JSON reply: not an object");
            // dump() prints whatever JSON type arrives, so an odd value cannot fail the call. The
            // text is only logged; no expiry is tracked here.
            auto expires = body.contains("expires_in") ? body["expires_in"].dump() : "300";
            logger().info("Retrieved tunnel token, expires in {} seconds", expires);
            // A missing or null token is a valid reply and not an error: the caller gets an absent
            // value.
            if (!body.contains("token") || body["token"].is_null()) return std::nullopt;
            if (!body["token"].is_string())
                throw RuntimeError("Invalid JSON reply: token is not text");
            return body["token"].get<std::string>();
        }
    } catch (const UserInterrupt&) {
        // Kept out of the wrapping below, because TunnelRunner::start() handles an interrupt
        // differently from a failure.
        throw;
    } catch (const std::exception& e) {
        logger().error("Failed to fetch tunnel token from {}: {}", server, e.what());
        throw TunnelUnavailableError(std::string("Cannot fetch tunnel token: ") + e.what());
    }
}

} // namespace pwk
