/*
 * Sends requests to one server over a reusable connection and lends the sessions out through a
 * pool. request, getJson and fetchRange each mark the session as entered and go through perform,
 * which creates the client on demand, limits the body size and retries once on a fresh connection.
 * A Lease holds a session exclusively and returns it to the pool when destroyed. A session whose
 * connection was dropped can still be pooled, since its next request makes a new client.
 */
#include "bases/FileSystems/VfsHttpSession.h"

#include <cassert>

#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"

namespace pwk::vfs {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.FileSystems.HTTPFileSystem");
    return l;
}

// Marks a session as entered for the length of one call; a second thread entering it at the
// same time is a fault in the caller, caught here instead of mixing answers on one socket.
class EntryGuard {
public:
    explicit EntryGuard(std::atomic<bool>& flag) : flag_(flag) {
        // exchange sets the flag and reads the old value in one step, so two threads cannot both
        // see it free. Where assert is compiled out, the throw takes over; a throwing constructor
        // runs no destructor, so the flag stays set for the call that holds it.
        bool wasBusy = flag_.exchange(true);
        assert(!wasBusy && "VFS HTTP session entered by two threads at once");
        if (wasBusy) throw RuntimeError("VFS HTTP session entered by two threads at once");
    }
    ~EntryGuard() { flag_.store(false); }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;

private:
    std::atomic<bool>& flag_;
};

} // namespace

// Compares exactly, which works because perform stores the names in lower case; the first match
// wins when a header repeats.
std::optional<std::string> Reply::header(const std::string& lowerName) const {
    for (const auto& [k, v] : headers)
        if (k == lowerName) return v;
    return std::nullopt;
}

HttpSession::HttpSession(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
    std::string host =
        endpoint_.host.find(':') != std::string::npos ? "[" + endpoint_.host + "]" : endpoint_.host;
    baseUrl_ = "http://" + host + ":" + std::to_string(endpoint_.port);
    if (endpoint_.username && endpoint_.password && !endpoint_.username->empty() &&
        !endpoint_.password->empty())
        authorization_ = "Basic " + base64Encode(*endpoint_.username + ":" + *endpoint_.password);
}

// Defined here because the header only forward-declares pwk::HttpSession, and unique_ptr needs the
// complete type to delete it.
HttpSession::~HttpSession() = default;

void HttpSession::close() { client_.reset(); }

Reply HttpSession::perform(const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> headers,
                           std::size_t limit, bool cutIsFine, const std::string& failurePrefix) {
    // libcurl repeats the version of an HTTP/1.0 answer on the next request of a connection;
    // the server then keeps the connection only when asked to in so many words.
    headers.emplace_back("Connection", "keep-alive");
    if (!authorization_.empty()) headers.emplace_back("Authorization", authorization_);
    // Multiplied before the cast so that fractions of a second survive: 0.25 becomes 250 ms.
    auto timeout = std::chrono::milliseconds(static_cast<long long>(endpoint_.timeout * 1000));

    std::string lastError;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!client_) {
            client_ = std::make_unique<pwk::HttpSession>();
            client_->setNoProxy(true);
        }
        // Declared inside the loop so that a second attempt does not append to the partial body or
        // headers of the first.
        Reply reply;
        bool cut = false;
        HttpRequest req;
        req.method = method;
        req.url = baseUrl_ + path;
        req.headers = headers;
        req.connectTimeout = timeout;
        req.readTimeout = timeout;
        // Ctrl+C ends a request that waits for a slow server, not only the next one.
        req.onProgress = [] { return !Interrupt::requested(); };
        req.onData = [&](const char* data, std::size_t size) {
            // Cannot wrap, as the body never grows past limit. With limit 10 and 8 bytes held, a
            // chunk of 5 adds 2 and stops the transfer; a body of exactly 10 bytes is not cut.
            std::size_t room = limit - reply.body.size();
            reply.body.append(data, std::min(room, size));
            if (size > room) {
                cut = true;
                return false;
            }
            return true;
        };
        // Counts attempts, so a request that is retried adds two.
        ++requestsSent_;
        HttpResult result = client_->perform(req);
        reply.status = result.response.status;
        for (const auto& [k, v] : result.response.headers)
            reply.headers.emplace_back(asciiLower(k), v);
        // Tested before result.ok(), so that a transfer stopped by onData is not taken for a
        // connection failure and sent again.
        if (cut) {
            // The rest of the answer is not wanted; the connection cannot carry another one.
            client_.reset();
            // An error answer is returned even when cut, so the caller can report its status
            // instead of its length.
            if (cutIsFine || (reply.status != 200 && reply.status != 206)) return reply;
            throw RuntimeError(failurePrefix + "answer longer than " + std::to_string(limit) +
                               " bytes for " + path);
        }
        if (result.ok()) return reply;
        if (Interrupt::requested()) {
            client_.reset();
            throw UserInterrupt();
        }
        lastError = result.message.empty() ? toString(result.error) : result.message;
        log().debug("VFS request {} failed (attempt {}): {}", path, attempt + 1, lastError);
        client_.reset();
    }
    throw RuntimeError(failurePrefix + lastError);
}

// Does not judge the status: an error answer comes back as a normal Reply for the caller to check.
Reply HttpSession::request(const std::string& method, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    EntryGuard guard(inUse_);
    return perform(method, path, headers, JSON_ANSWER_LIMIT, false, "HTTP request failed: ");
}

Value HttpSession::getJson(const std::string& path) {
    // The inner scope releases the session before a possibly large body is checked and parsed.
    Reply reply;
    {
        EntryGuard guard(inUse_);
        reply = perform("GET", path, {{"Accept", "application/json"}}, JSON_ANSWER_LIMIT, false,
                        "HTTP request failed: ");
    }
    if (reply.status != 200) throw HttpStatusError(reply.status, path);
    if (!isValidUtf8(reply.body))
        throw RuntimeError("Invalid JSON from " + path + ": the answer is not UTF-8");
    try {
        return parseJson(reply.body);
    } catch (const std::exception& e) {
        throw RuntimeError("Invalid JSON from " + path + ": " + e.what());
    }
}

std::string HttpSession::fetchRange(const std::string& path, std::uint64_t first,
                                    std::uint64_t last, bool& partial,
                                    std::optional<std::string>& contentRange) {
    EntryGuard guard(inUse_);
    // The length is also the body limit, so a server that ignores the range and sends the whole
    // file is stopped after this many bytes. That costs the connection, and the next request opens
    // another. Needs first <= last, or the length wraps.
    std::uint64_t length = last - first + 1;
    Reply reply = perform(
        "GET", path, {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}},
        static_cast<std::size_t>(length), true, "HTTP openStream failed: ");
    if (reply.status != 200 && reply.status != 206) throw HttpStatusError(reply.status, path);
    partial = reply.status == 206;
    contentRange = reply.header("content-range");
    return std::move(reply.body);
}

HttpSessionPool::Lease::~Lease() {
    // A moved-from lease holds null pointers, so only the final holder returns the session.
    if (pool_ && session_) pool_->giveBack(std::move(session_));
}

HttpSessionPool::Lease HttpSessionPool::lease() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // Takes the session returned last, whose connection has been idle for the shortest
            // time.
            auto session = std::move(idle_.back());
            idle_.pop_back();
            return Lease(shared_from_this(), std::move(session));
        }
    }
    ++made_;
    // shared_from_this needs the pool to be owned by a shared_ptr. The lease then keeps the pool
    // alive, so returning the session is possible even after the other owners are gone.
    return Lease(shared_from_this(), std::make_unique<HttpSession>(endpoint_));
}

void HttpSessionPool::giveBack(std::unique_ptr<HttpSession> session) {
    std::lock_guard lock(mutex_);
    // With MAX_IDLE sessions already waiting, the returned one is destroyed with the parameter,
    // which closes its connection.
    if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(session));
}

std::size_t HttpSessionPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace pwk::vfs
