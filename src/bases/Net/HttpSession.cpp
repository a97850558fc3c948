/*
 * Sends HTTP requests over one libcurl easy handle and turns the outcome into an HttpResult.
 * perform runs performOnce in a retry loop; performOnce has configure and its helpers rebuild the
 * handle's options from the session's settings and the request, then blocks in libcurl, which
 * calls onHeader, onBody and onTransferInfo with a Transfer that belongs to that attempt. Those
 * callbacks fill the response and leave flags by which performOnce tells a caller's abort or an
 * oversized body from a network error. Setters only store values in Impl, so they take effect at
 * the next perform.
 */
#include "bases/Net/HttpSession.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "bases/Kernel/Logging.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Net.HttpSession"); }

// Sessions may be constructed on several threads at once; call_once still runs libcurl's global
// set-up a single time and makes the other threads wait for it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Folds libcurl's codes into the kinds a caller acts on. performOnce asks it only when neither
// aborted nor tooLarge explains the failure.
HttpErrorKind classify(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return HttpErrorKind::None;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpErrorKind::Resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
        return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return HttpErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::Timeout;
    case CURLE_SEND_ERROR:
        return HttpErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return HttpErrorKind::Read;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpErrorKind::Aborted;
    default:
        return HttpErrorKind::Other;
    }
}

// Failures while a connection is being set up, which perform may retry whatever the method. The
// set differs from classify's groups: a failed TLS handshake counts although its kind is Tls,
// while a rejected certificate (CURLE_PEER_FAILED_VERIFICATION) does not and ends the request.
bool isConnectError(CURLcode code) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
           code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SSL_CONNECT_ERROR;
}

// The connection broke or ended early. The server may already have acted on the request, so
// perform retries these only for the methods the policy allows.
bool isReadError(CURLcode code) {
    return code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE;
}

// State of one attempt, which the callbacks reach through libcurl's user pointer, so it must not
// move until curl_easy_perform returns. request and response are borrowed; mime is owned and freed
// here, after the transfer has stopped using it.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    CURL* handle = nullptr;
    bool delivered = false;
    bool aborted = false;
    bool headersSeen = false;
    bool tooLarge = false;
    curl_mime* mime = nullptr;
    ~Transfer() { curl_mime_free(mime); }
};

// libcurl takes a return value other than the number of bytes offered as a failure and ends the
// transfer with CURLE_WRITE_ERROR. Returning 0 is therefore how a refusal or the size limit stops
// it, and the flag set just before tells performOnce which of the two it was.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // The first piece of body means the header block is complete. The status has to be read from
    // the handle here, because performOnce stores it only after the transfer.
    if (!t->headersSeen && t->request->onHeaders) {
        t->headersSeen = true;
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        t->response->status = status;
        if (!t->request->onHeaders(*t->response)) {
            t->aborted = true;
            return 0;
        }
    }
    if (t->request->onData) {
        // For an empty piece 0 equals the bytes offered, so libcurl goes on; delivered stays false
        // and a read retry remains possible.
        if (n == 0) return 0;
        t->delivered = true;
        if (!t->request->onData(data, n)) {
            t->aborted = true;
            return 0;
        }
        return n;
    }
    std::size_t limit = t->request->maxBodySize;
    // Checked before appending, so body never grows past the limit: with a limit of 10 and 8 bytes
    // held, a piece of 2 fits, while a piece of 3 would make 11 and ends the transfer with the 8
    // bytes kept.
    if (limit > 0 && t->response->body.size() + n > limit) {
        t->tooLarge = true;
        return 0;
    }
    t->response->body.append(data, n);
    return n;
}

// libcurl calls this once for each complete header line, status lines and the closing blank line
// included. Lines without a name and value still return n, since a smaller number would fail the
// transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear(); // a new reply (redirect, 100 Continue)
        return n;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // A folded continuation line: kept with its break, so a relay can see and drop it.
        if (!t->response->headers.empty()) {
            t->response->headers.back().second += "\r\n";
            t->response->headers.back().second += line;
        }
        return n;
    }
    // "Content-Type: text/html" becomes the pair Content-Type and text/html. The blank line that
    // closes the headers has no colon and stops here. A repeated name, such as Set-Cookie, gets an
    // entry of its own.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; the flag lets
// performOnce report it as the caller's abort.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->onProgress && !t->request->onProgress()) {
        t->aborted = true;
        return 1;
    }
    return 0;
}

// Runs after libcurl creates a socket and before it connects. user points at Impl's socketOptions.
// The results of setsockopt are not looked at, so a system that refuses an option still gets its
// connection.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    const auto* options = static_cast<const SocketOptions*>(user);
#ifdef TCP_KEEPCNT
    int count = options->keepCount;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#ifdef TCP_USER_TIMEOUT
    if (options->tcpUserTimeoutMs) {
        unsigned ms = *options->tcpUserTimeoutMs;
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
#endif
    return CURL_SOCKOPT_OK;
}

} // namespace

const char* toString(HttpErrorKind kind) {
    // Without a default case the compiler can warn about an enumerator that has no text; the
    // return after the switch covers values outside the enum.
    switch (kind) {
    case HttpErrorKind::None:
        return "none";
    case HttpErrorKind::InvalidRequest:
        return "invalid request";
    case HttpErrorKind::Resolve:
        return "name resolution failed";
    case HttpErrorKind::Connect:
        return "connection failed";
    case HttpErrorKind::Tls:
        return "TLS failed";
    case HttpErrorKind::Timeout:
        return "timed out";
    case HttpErrorKind::Send:
        return "send failed";
    case HttpErrorKind::Read:
        return "read failed";
    case HttpErrorKind::Aborted:
        return "aborted";
    case HttpErrorKind::Other:
        return "failed";
    }
    return "failed";
}

// Names compare without regard to ASCII case. Of a repeated header the first one received is
// returned; the others can be had only by walking headers.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (asciiEqualsIgnoreCase(k, name)) return v;
    return std::nullopt;
}

// A variable that is set but empty counts as not set, so the search moves on to the next.
std::string caBundlePath() {
    if (auto v = getEnvRaw("PWK_CA_BUNDLE"); v && !v->empty()) return *v;
    if (auto v = getEnvRaw("SSL_CERT_FILE"); v && !v->empty()) return *v;
    return {};
}

// The settings and the handle that outlive single requests. libcurl holds socketOptions and
// connectTo by address, so they must not change while a transfer runs. An easy handle may serve
// one thread at a time, and so may a session.
struct HttpSession::Impl {
    Easy easy;
    std::optional<SocketOptions> socketOptions;
    std::optional<RetryPolicy> retryPolicy;
    std::optional<ProxyConfig> proxy;
    bool noProxy = false;
    Slist connectTo; // kept until the next request configures the handle
    std::optional<std::string> caBundle;
    bool verify = true;
    bool cookies = false;
    std::string userAgent = "pwk/" + publicVersion();

    void configure(const HttpRequest& req, Transfer& t, Slist& headers, char* errbuf);
    void configureBody(CURL* h, const HttpRequest& req, Transfer& t);
    void configureHeadersAndLimits(CURL* h, const HttpRequest& req, Slist& headers);
    void configureProxy(CURL* h, const HttpRequest& req);
    void configureTransport(CURL* h);
    CURLcode performOnce(const HttpRequest& req, HttpResult& result);
};

// Sets up the handle from scratch for each attempt. libcurl does not copy t, headers, errbuf or
// the request's body, so they must live until curl_easy_perform returns.
void HttpSession::Impl::configure(const HttpRequest& req, Transfer& t, Slist& headers,
                                  char* errbuf) {
    CURL* h = easy.get();
    // Puts the options back to their defaults, so that no method, range or timeout of the previous
    // request carries over. Open connections and the DNS cache survive, which is what lets
    // requests share a connection.
    curl_easy_reset(h);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    if (req.freshConnection) {
        // The two work as a pair: the first keeps this request off an existing connection, the
        // second closes the new one afterwards so that no later request picks it up.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    // The reset keeps the handle's cookies; this turns their engine on again.
    if (cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    if (!req.protocols.empty()) {
        // The first list covers the request's own URL, the second the addresses a redirect leads
        // to; one alone would leave the other at libcurl's default.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols.c_str());
    }
    if (req.decodeContent) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (req.receiveBufferSize > 0)
        curl_easy_setopt(
            h, CURLOPT_BUFFERSIZE,
            static_cast<long>(std::min<std::size_t>(req.receiveBufferSize, CURL_MAX_READ_SIZE)));
    if (req.onProgress) {
        // libcurl leaves the progress callback uncalled unless this option is 0.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    configureBody(h, req, t);
    configureHeadersAndLimits(h, req, headers);
    configureProxy(h, req);
    configureTransport(h);
}

// The method and what it sends: a form, nothing for HEAD, or the body.
void HttpSession::Impl::configureBody(CURL* h, const HttpRequest& req, Transfer& t) {
    // The first match decides: a form wins over a body, and a HEAD request sends no body even when
    // one is given. A GET without a body sets nothing, since that is what the handle does after
    // the reset.
    if (!req.form.empty()) {
        t.mime = curl_mime_init(h);
        for (const auto& part : req.form) {
            curl_mimepart* p = curl_mime_addpart(t.mime);
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.filename) curl_mime_filename(p, part.filename->c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, t.mime);
        // MIMEPOST already makes the request a POST; CUSTOMREQUEST changes only the method word on
        // the request line.
        if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
        // Tells libcurl to expect no reply body. Changing only the method word would leave it
        // waiting for bytes that a HEAD reply does not carry.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (const std::string_view body = req.bodyView ? *req.bodyView : req.body;
               req.method != "GET" || !body.empty()) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // An empty POST or PUT comes through here and announces a length of 0, while an empty
        // DELETE sends just its method and headers. The explicit size also allows zero bytes
        // inside the body.
        if (!body.empty() || req.method == "POST" || req.method == "PUT") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
}

void HttpSession::Impl::configureHeadersAndLimits(CURL* h, const HttpRequest& req, Slist& headers) {
    for (const auto& [k, v] : req.headers) {
        // libcurl's list has a syntax of its own: "X-A: 1" sends that header, "X-A;" sends X-A
        // with an empty value, and "X-A:", the form used for removedHeaders, drops a header
        // libcurl would add itself.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    for (const auto& name : req.removedHeaders) {
        std::string line = name + ":";
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (req.range) {
        // Gives "0-499" for the first 500 bytes and "500-" for everything from byte 500 on.
        std::string range = std::to_string(req.range->first) + "-" +
                            (req.range->second ? std::to_string(*req.range->second) : "");
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str()); // copied by libcurl
    }
    if (req.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(req.connectTimeout.count()));
    if (req.timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.readTimeout.count() > 0) {
        // libcurl counts this limit in whole seconds, so milliseconds are rounded up: 1500 gives
        // (1500 + 999) / 1000 = 2. With the speed limit of 1 byte per second below, a transfer
        // that stands still for that long fails as a timeout.
        long seconds = std::max<long>(1, static_cast<long>((req.readTimeout.count() + 999) / 1000));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    }
}

// noProxy wins over the session's own proxy, which wins over the process proxy. The choice is made
// anew for each attempt, so a changed process proxy applies from the next one.
void HttpSession::Impl::configureProxy(CURL* h, const HttpRequest& req) {
    // Proxy: always explicit, so libcurl never consults the environment.
    std::optional<ProxyConfig> use = noProxy ? std::nullopt : (proxy ? proxy : defaultProxy());
    if (use) {
        std::string url = proxyUrlWithoutCredentials(*use);
        curl_easy_setopt(h, CURLOPT_PROXY, url.c_str());
        // The same rule as the proxy URL: credentials go only with both parts non-empty.
        if (use->username && use->password && !use->username->empty() && !use->password->empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, use->username->c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, use->password->c_str());
        }
        // The process proxy leaves out NO_PROXY_HOSTS; a proxy set on the session does not get
        // that list.
        curl_easy_setopt(h, CURLOPT_NOPROXY, proxy ? "" : NO_PROXY_HOSTS);
    } else {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    // The handle pointed at this list until the reset in configure, so it may be freed only after
    // that call.
    connectTo.reset();
    if (!use && !req.connectTo.empty()) {
        for (const auto& entry : req.connectTo)
            connectTo.reset(curl_slist_append(connectTo.release(), entry.c_str()));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    }
}

// Certificates and the socket's own options.
void HttpSession::Impl::configureTransport(CURL* h) {
    // An empty path given to setCaBundle still counts as set: it skips caBundlePath and leaves
    // libcurl's built-in default in force.
    std::string ca = caBundle ? *caBundle : caBundlePath();
    if (!ca.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca.c_str());
    }
    // The first option checks the certificate's chain, the second that it was issued for the host
    // asked for; verify switches both together.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);

    if (socketOptions) {
        const SocketOptions& o = *socketOptions;
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, o.keepAlive ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepIdleSeconds));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepIntervalSeconds));
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &*socketOptions);
        // One value carries both the lowest and the highest version, so the handshake settles on
        // TLS 1.2 or fails.
        if (o.pinTls12)
            curl_easy_setopt(h, CURLOPT_SSLVERSION,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                 static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
}

// Makes one attempt and records it in result. attempts and bodyDelivered build up over the
// attempts of one perform; the other fields describe the latest one.
CURLcode HttpSession::Impl::performOnce(const HttpRequest& req, HttpResult& result) {
    // A failed attempt may have left part of a body, and a retry would otherwise append to it.
    result.response = HttpResponse{};
    Transfer t{&req, &result.response, easy.get()};
    Slist headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(req, t, headers, errbuf);
    CURLcode code = curl_easy_perform(easy.get());
    ++result.attempts;
    result.code = static_cast<int>(code);
    result.bodyDelivered = result.bodyDelivered || t.delivered;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    result.response.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        result.response.effectiveUrl = effective;
    if (code == CURLE_OK) {
        result.error = HttpErrorKind::None;
        result.message.clear();
    } else if (t.tooLarge) {
        // Tested before classify, because libcurl reports the refused piece as CURLE_WRITE_ERROR,
        // which would come out as Aborted.
        result.error = HttpErrorKind::Other;
        result.message = "Reply body larger than " + std::to_string(req.maxBodySize) + " bytes";
    } else {
        result.error = t.aborted ? HttpErrorKind::Aborted : classify(code);
        // errbuf stays empty when libcurl has no details to give; the general text for the code
        // then stands in.
        result.message = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
    }
    return code;
}

// If curl_easy_init fails, easy stays null and nothing is thrown; perform reports it in its
// result.
HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->easy.reset(curl_easy_init());
}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it. A moved-from session has no Impl and may only be destroyed or assigned to.
HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

void HttpSession::mount(const StallResilientAdapter& adapter) {
    impl_->socketOptions = adapter.socketOptions();
    impl_->retryPolicy = adapter.retryPolicy();
}
void HttpSession::setProxy(std::optional<ProxyConfig> proxy) { impl_->proxy = std::move(proxy); }
void HttpSession::setNoProxy(bool noProxy) { impl_->noProxy = noProxy; }
void HttpSession::setCaBundle(std::string path) { impl_->caBundle = std::move(path); }
void HttpSession::setVerifyTls(bool verify) { impl_->verify = verify; }
void HttpSession::setUserAgent(std::string userAgent) { impl_->userAgent = std::move(userAgent); }
void HttpSession::enableCookies() { impl_->cookies = true; }

HttpResult HttpSession::perform(const HttpRequest& request) {
    HttpResult result;
    if (!impl_->easy) {
        result.error = HttpErrorKind::Other;
        result.message = "HTTP client could not be initialised";
        return result;
    }
    // Without a mounted adapter these stay 0 and the loop ends after one attempt.
    int connectLeft = 0, readLeft = 0, totalLeft = 0, failures = 0;
    if (impl_->retryPolicy) {
        connectLeft = impl_->retryPolicy->connect;
        readLeft = impl_->retryPolicy->read;
        totalLeft = impl_->retryPolicy->total;
    }
    for (;;) {
        CURLcode code = impl_->performOnce(request, result);
        // totalLeft caps both kinds of retry together: with connect 3, read 3 and total 2, a host
        // that keeps refusing gets three attempts, the first and two retries. An abort is never
        // retried. Timeouts match neither test below, so they end the loop too.
        if (code == CURLE_OK || totalLeft <= 0 || result.error == HttpErrorKind::Aborted) break;
        bool retry = false;
        if (isConnectError(code) && connectLeft > 0) {
            --connectLeft;
            retry = true;
        } else if (isReadError(code) && readLeft > 0 && !result.bodyDelivered &&
                   impl_->retryPolicy->allowedMethods.count(request.method)) {
            // Once body bytes reached the caller a retry would hand them over twice.
            --readLeft;
            retry = true;
        }
        if (!retry) break;
        --totalLeft;
        ++failures;
        // failures is 1 at the first retry. The wait is in seconds and may be a fraction: 0.5
        // sleeps for 500 ms.
        double wait = impl_->retryPolicy->backoffSeconds(failures);
        logger().debug("Retrying {} after {} ({}s back-off)", request.method, result.message, wait);
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(wait * 1000)));
    }
    return result;
}

// The session keeps ownership of the descriptor, so a caller must not close it.
int HttpSession::lastSocket() const {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (!impl_->easy ||
        curl_easy_getinfo(impl_->easy.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK)
        return -1;
    return fd == CURL_SOCKET_BAD ? -1 : static_cast<int>(fd);
}

HttpResult httpGet(const std::string& url, std::chrono::milliseconds timeout) {
    HttpSession session;
    HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    return session.perform(req);
}

} // namespace pwk
