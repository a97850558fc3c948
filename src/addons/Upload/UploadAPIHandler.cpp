/*
 * Sends one upload request per call and turns its outcome into a reply that names at most one kind
 * of failure. A call takes an idle session or builds one, performs the exchange, returns the
 * session to the pool if the exchange completed, and then sorts the result: client error, HTTP
 * status from 400 up, unparsable JSON, or success. The mutex guards only the idle pool, because a
 * session taken out belongs to a single call until it is put back.
 */
#include "addons/Upload/UploadAPIHandler.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "bases/Kernel/Logging.h"
#include "bases/Net/StallResilientAdapter.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload.UploadAPIHandler");
    return logger;
}

} // namespace

// Trailing slashes go here because urlFor adds its own: base "host/api//" and target "/upload"
// give "host/api/upload".
UploadAPIHandler::UploadAPIHandler(std::string baseUrl, std::uint64_t chunkSize)
    : baseUrl_(std::move(baseUrl)), chunkSize_(chunkSize) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

std::string UploadAPIHandler::urlFor(const std::string& target) const {
    if (target.rfind("http", 0) == 0) return target;
    std::string_view rest = target;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return baseUrl_ + "/" + std::string(rest);
}

// The status counts only when the client code is CURLE_OK: 404 gives Http, 302 gives None. Codes
// not listed fall to Request.
UploadReply::Failure UploadAPIHandler::classify(int clientCode, long status) {
    using F = UploadReply::Failure;
    switch (static_cast<CURLcode>(clientCode)) {
    case CURLE_OK:
        return status >= 400 ? F::Http : F::None;
    case CURLE_OPERATION_TIMEDOUT:
        return F::Timeout;
    case CURLE_ABORTED_BY_CALLBACK:
        return F::Aborted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return F::Ssl;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return F::Connection;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return F::Protocol;
    default:
        return F::Request;
    }
}

std::unique_ptr<HttpSession> UploadAPIHandler::takeSession() const {
    {
        std::lock_guard lock(sessionsMutex_);
        if (!idleSessions_.empty()) {
            std::unique_ptr<HttpSession> session = std::move(idleSessions_.back());
            idleSessions_.pop_back();
            return session;
        }
    }
    // Built after the lock is released, so other workers can reach the pool meanwhile.
    auto session = std::make_unique<HttpSession>();
    session->mount(StallResilientAdapter(std::nullopt, static_cast<std::int64_t>(chunkSize_),
                                         std::set<std::string>{"PUT", "POST"}));
    return session;
}

void UploadAPIHandler::keepSession(std::unique_ptr<HttpSession> session) const {
    // As many as the workers that may send at once; more would only hold idle connections.
    constexpr std::size_t MAX_IDLE_SESSIONS = 16;
    std::lock_guard lock(sessionsMutex_);
    // When the pool is full, the session is destroyed with the parameter as the function returns.
    if (idleSessions_.size() < MAX_IDLE_SESSIONS) idleSessions_.push_back(std::move(session));
}

UploadReply UploadAPIHandler::send(UploadRequest r) const {
    std::unique_ptr<HttpSession> owned = takeSession();
    HttpSession& session = *owned;
    HttpRequest req;
    req.method = r.method;
    req.url = urlFor(r.target);
    req.headers = std::move(r.headers);
    req.body = std::move(r.body);
    req.bodyView = r.bodyView;
    req.form = std::move(r.form);
    req.removedHeaders = {"Expect"};
    req.protocols = "http,https";
    req.connectTimeout = r.connectTimeout;
    req.readTimeout = r.readTimeout;
    req.maxBodySize = 16 << 20;
    if (r.keepGoing) req.onProgress = std::move(r.keepGoing);
    HttpResult result = session.perform(req);
    // This comes before the status check, so a session that got a 500 reply is kept too. Don't use
    // `session` below this line: another worker may already have it, or it may be gone.
    if (result.ok()) keepSession(std::move(owned));

    UploadReply reply;
    reply.status = result.response.status;
    if (!result.ok()) {
        // An abort is told by the error kind, before any code is looked at. A failure that carries
        // code 0 would be classified as CURLE_OK and so as None; CURLE_RECV_ERROR in its place
        // makes it Connection.
        reply.failure = result.error == HttpErrorKind::Aborted
                            ? UploadReply::Failure::Aborted
                            : classify(result.code == 0 ? CURLE_RECV_ERROR : result.code, 0);
        reply.error = result.message;
        return reply;
    }
    if (result.response.status >= 400) {
        reply.failure = UploadReply::Failure::Http;
        reply.error = fmt::format("HTTP {}", result.response.status);
        return reply;
    }
    // A reply below 400 that does not parse becomes a Json failure, with its status kept; at most
    // the first 200 bytes of its body are logged.
    try {
        reply.body = parseJson(result.response.body);
    } catch (const std::exception& e) {
        log().debug(fmt::format("Reply is not JSON: status {}, cf-ray {}, content type {}, "
                                "body {}",
                                result.response.status,
                                result.response.header("cf-ray").value_or("-"),
                                result.response.header("Content-Type").value_or("-"),
                                result.response.body.substr(0, 200)));
        reply.failure = UploadReply::Failure::Json;
        reply.error = e.what();
    }
    return reply;
}

} // namespace pwk
