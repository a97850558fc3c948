#pragma once

// Small value types of the HTTP client: the proxy record, the reasons a request can fail and
// the reply. No libcurl types here; they stay inside HttpSession.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pwk {

// A proxy as the user gave it (see parseProxyString).
struct ProxyConfig {
    std::string type; // "socks5" or "http"
    std::string url;  // normalised; credentials percent-encoded when both are given
    std::string host; // without the brackets of an IPv6 address
    int port = 0;
    std::string protocol; // "socks5", "socks5h", "http" or "https", as written
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const ProxyConfig&) const = default;
};

// Why a request failed; None when a reply (of any status) arrived.
enum class HttpErrorKind {
    None,
    InvalidRequest, // bad URL or option
    Resolve,        // host name could not be resolved
    Connect,        // TCP or proxy connection refused or unreachable
    Tls,            // TLS handshake or certificate check failed
    Timeout,        // a time-out or a stalled transfer
    Send,           // the request could not be sent
    Read,           // the connection broke while the reply was read
    Aborted,        // the caller's callback asked to stop
    Other,
};

const char* toString(HttpErrorKind kind);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    HttpHeaders headers; // of the final reply, in arrival order
    std::string body;    // empty when the body went to a callback
    std::string effectiveUrl;

    // The first header of that name (any letter case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// The outcome of one request: a reply, or the reason there is none. Never thrown.
struct HttpResult {
    HttpErrorKind error = HttpErrorKind::None;
    std::string message;        // the client's description of the failure
    int code = 0;               // the client's own result code of the last attempt (0: none)
    int attempts = 0;           // how many times the request was sent
    bool bodyDelivered = false; // body bytes reached the caller's callback
    HttpResponse response;

    bool ok() const { return error == HttpErrorKind::None; }
    explicit operator bool() const { return ok(); }
    // A reply arrived and its status is below 400.
    bool success() const { return ok() && response.status > 0 && response.status < 400; }
};

} // namespace pwk
