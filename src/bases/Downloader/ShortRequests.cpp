/*
 * Runs the short requests around a download over one session: header lookups, small JSON
 * exchanges, and the size and name of the content. Callers build a header set first and pass it to
 * each request; metadata goes through head for its values. Transport failures and error statuses
 * become exceptions, and an access refusal is tested before the general status check so that it
 * keeps its own type.
 */
#include "bases/Downloader/ShortRequests.h"

#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/Types.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"

namespace pwk {

using namespace std::chrono_literals;

namespace {

constexpr auto HEAD_TIMEOUT = 10s;

// Missing text and text that is not a number both give the fallback, so callers need no separate
// test for an absent header.
std::int64_t parseInt(const std::optional<std::string>& text, std::int64_t fallback) {
    auto v = text ? parseDecimal(*text) : std::nullopt;
    return v.value_or(fallback);
}

} // namespace

ShortRequests::ShortRequests() { session_.setUserAgent(USER_AGENT); }

HttpHeaders ShortRequests::makeHeaders(const std::optional<BasicCredentials>& credentials,
                                       const HttpHeaders& extra, bool userAgent) {
    HttpHeaders headers;
    if (credentials)
        headers.emplace_back("Authorization", "Basic " + base64Encode(credentials->first + ":" +
                                                                      credentials->second));
    if (userAgent) headers.emplace_back("User-Agent", USER_AGENT);
    // Each extra header replaces what is there under the same name in any letter case: an extra
    // "user-agent" drops the default "User-Agent". Of two extras with one name, the later stays.
    for (const auto& [k, v] : extra) {
        std::erase_if(headers, [&](const auto& h) { return asciiEqualsIgnoreCase(h.first, k); });
        headers.emplace_back(k, v);
    }
    return headers;
}

HttpHeaders ShortRequests::head(const std::string& url, const HttpHeaders& headers) {
    HttpRequest req;
    req.method = "HEAD";
    req.url = url;
    req.headers = headers;
    req.timeout = HEAD_TIMEOUT;
    HttpResult r = session_.perform(req);
    if (!r) throw HTTPRequestError(r.message);
    throwIfAccessRefused(r.response.status, url, r.response.headers);
    if (r.response.status >= 400) throw HTTPStatusError(r.response.status, url);
    const HttpResponse& reply = r.response;
    // A reverse proxy that answers HEAD with an empty reply: its GET has the real headers.
    if (reply.header("Server").value_or("").find("Caddy") != std::string::npos &&
        reply.header("Content-Length").value_or("") == "0") {
        HttpRequest get;
        get.url = url;
        get.headers = headers;
        get.timeout = HEAD_TIMEOUT;
        get.onHeaders = [](const HttpResponse&) { return false; }; // headers only
        HttpResult g = session_.perform(get);
        // Returning false from onHeaders ends the request as Aborted, the expected outcome here,
        // so only other errors count.
        if (!g && g.error != HttpErrorKind::Aborted) throw HTTPRequestError(g.message);
        throwIfAccessRefused(g.response.status, url, g.response.headers);
        if (g.response.status >= 400) throw HTTPStatusError(g.response.status, url);
        return g.response.headers;
    }
    return reply.headers;
}

ShortRequests::Reply ShortRequests::send(const std::string& url, const std::string& method,
                                         const std::optional<std::string>& jsonBody,
                                         const HttpHeaders& headers,
                                         std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    if (jsonBody) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *jsonBody;
    }
    req.timeout = timeout;
    req.maxBodySize = MAX_REPLY_SIZE;
    req.onProgress = [] { return !Interrupt::requested(); };
    HttpResult r = session_.perform(req);
    // An interrupt also makes onProgress stop the transfer, so it is tested before the result;
    // otherwise it would surface as an HTTPRequestError.
    Interrupt::throwIfRequested();
    if (!r) throw HTTPRequestError(r.message);
    long status = r.response.status;
    // Decided before the access check, so a 404 reaches the caller as a plain status and its body
    // is dropped.
    if (status == 204 || status == 404) return {status, {}};
    throwIfAccessRefused(status, url, r.response.headers);
    if (status >= 400) throw HTTPStatusError(status, url);
    return {status, std::move(r.response.body)};
}

RemoteMetadata ShortRequests::metadata(const std::string& url, const HttpHeaders& headers,
                                       bool isGenericURL) {
    std::string target = isGenericURL ? url : buildDownloadURL(url, "/download");
    RemoteMetadata meta;
    meta.headers = head(target, headers);
    HttpResponse r;
    r.headers = meta.headers;
    // A Content-Length that is absent, unreadable or 0 gives way to PWK-FileSize: with no
    // Content-Length and a PWK-FileSize of 500 the size is 500. With neither it stays 0, and a
    // negative value becomes -1.
    meta.size = parseInt(r.header("Content-Length"), 0);
    if (meta.size == 0) meta.size = parseInt(r.header("PWK-FileSize"), 0);
    if (meta.size < 0) meta.size = -1;
    meta.name = remoteFileName(r.header("Content-Disposition"), url, isGenericURL);
    return meta;
}

} // namespace pwk
