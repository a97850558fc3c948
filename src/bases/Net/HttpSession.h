#pragma once

// The program's one HTTP client: an RAII session over libcurl.
//
//   HttpSession session;                       // keeps connections alive between requests
//   HttpRequest req{.url = "https://host/api/tunnel/token"};
//   req.timeout = std::chrono::seconds(10);
//   HttpResult r = session.perform(req);
//   if (!r) log.error("{}", r.message);        // why it failed; never thrown
//   else if (r.response.status == 429) ...
//
// Streaming: set `onData`; the body then goes to the callback chunk by chunk and
// `response.body` stays empty. Returning false from the callback aborts the transfer.
//
// The proxy and the CA bundle are always passed to libcurl explicitly: the session never lets
// libcurl read the environment. Without an explicit proxy the process proxy of
// setupProxyEnvironment applies (loopback names excluded); `noProxy` forces a direct
// connection. Without an explicit CA bundle, caBundlePath() applies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Net/StallResilientAdapter.h"
#include "bases/Net/Types.h"

namespace pwk {

// One part of a multipart/form-data body: a field, or a file part when `filename` is given.
struct HttpFormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // A body sent in place of `body` without a copy; the caller keeps it alive until perform
    // returns (large uploads).
    std::optional<std::string_view> bodyView;
    // Headers libcurl would add on its own and must not send ("Expect" among them: without it
    // a body goes at once instead of after a wait for "100 Continue").
    std::vector<std::string> removedHeaders;
    // When not empty, the body is this multipart/form-data form and `body` is ignored.
    std::vector<HttpFormPart> form;
    // Bytes first..last (inclusive); an absent last means "to the end".
    std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range;
    std::chrono::milliseconds connectTimeout{0}; // 0: libcurl's default
    // A limit on the whole request; for short requests only, never for transfers.
    std::chrono::milliseconds timeout{0};
    // Fails the transfer when no byte arrived for this long (0: no limit).
    std::chrono::milliseconds readTimeout{0};
    bool followRedirects = false;
    // A connection of its own, closed after the request. libcurl sends a request again when a
    // reused connection turns out closed; a post that must go at most once (a form that mails
    // a code) asks for this.
    bool freshConnection = false;
    // The schemes the URL (and any redirect) may use, as libcurl's list ("http,https");
    // empty: libcurl's default. Set it whenever the URL holds text from outside.
    std::string protocols;
    // Lets libcurl decode a compressed reply body (gzip, deflate) even when the request's own
    // Accept-Encoding header asked for none.
    bool decodeContent = false;
    // Size of libcurl's receive buffer, so `onData` gets pieces up to this size (0: libcurl's).
    std::size_t receiveBufferSize = 0;
    // A reply body kept in `response.body` may hold at most this many bytes; a longer one
    // fails the request (error Other) as soon as it passes the limit (0: no limit). Without
    // it an endless reply takes all memory.
    std::size_t maxBodySize = 0;
    std::function<bool(const char* data, std::size_t size)> onData;
    // Called once with the final reply's status and headers before its first body byte (not
    // at all for a reply without a body); returning false aborts the transfer.
    std::function<bool(const HttpResponse& response)> onHeaders;
    // Called at least once a second while the request runs, also while it waits for bytes;
    // returning false aborts it (error Aborted). Lets Ctrl+C or a watcher end a blocked read.
    std::function<bool()> onProgress;
    // libcurl's CONNECT_TO entries ("host:port:connect-host:connect-port"), applied only to a
    // request that goes without a proxy (a proxy resolves the name itself).
    std::vector<std::string> connectTo;
};

// The CA bundle for HTTPS: PWK_CA_BUNDLE, else SSL_CERT_FILE, else empty (the system's).
std::string caBundlePath();

class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    HttpSession(HttpSession&&) noexcept;
    HttpSession& operator=(HttpSession&&) noexcept;

    // Every later connection gets the adapter's socket and TLS options and retry policy.
    void mount(const StallResilientAdapter& adapter);

    // An explicit proxy for every request of this session.
    void setProxy(std::optional<ProxyConfig> proxy);
    // Direct connections only, whatever the process proxy.
    void setNoProxy(bool noProxy);
    void setCaBundle(std::string path);
    void setVerifyTls(bool verify);
    void setUserAgent(std::string userAgent);
    // Keeps the cookies that replies set in memory and sends them with this session's later
    // requests (as a browser would for one site). Off by default; never written to disk.
    void enableCookies();

    // Sends the request (retrying as the mounted adapter allows) and returns the outcome.
    HttpResult perform(const HttpRequest& request);

    // The socket of the connection the last request used, while it is kept alive; -1 else.
    int lastSocket() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request on a fresh session.
HttpResult httpGet(const std::string& url, std::chrono::milliseconds timeout);

} // namespace pwk
