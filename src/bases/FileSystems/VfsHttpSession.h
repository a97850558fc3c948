#pragma once

// The VFS client's connection to one VFS server: one keep-alive HTTP connection with Basic
// credentials, each request tried at most twice when the connection fails. Sessions are
// leased from a small pool, so that a connection is never used by two threads at once and
// an open remote file keeps its own connection for as long as it is open.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class HttpSession;

namespace vfs {

// The length of one range window of a remote file.
inline constexpr std::uint64_t HTTP_READ_CHUNK = 1048576;
// Largest JSON answer the client reads; a bigger one is refused rather than buffered.
inline constexpr std::size_t JSON_ANSWER_LIMIT = 64 * 1024 * 1024;

// An answer whose status the caller did not accept: "HTTP {status} for {path}".
class HttpStatusError : public RuntimeError {
public:
    HttpStatusError(long status, const std::string& path)
        : RuntimeError("HTTP " + std::to_string(status) + " for " + path), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    double timeout = 30.0; // seconds: for connecting, and for each wait for bytes
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct Reply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lowerName) const;
};

class HttpSession {
public:
    explicit HttpSession(Endpoint endpoint);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one request and reads its whole answer (at most JSON_ANSWER_LIMIT body bytes).
    Reply request(const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers = {});
    // GET with "Accept: application/json"; a status but 200 throws HttpStatusError.
    Value getJson(const std::string& path);
    // Bytes first..last of a file answer, as many as the server sent of them and never more
    // than asked for. A status other than 200 or 206 throws HttpStatusError; `partial` tells a
    // 206 from a 200 (a server that ignored the range).
    std::string fetchRange(const std::string& path, std::uint64_t first, std::uint64_t last,
                           bool& partial, std::optional<std::string>& contentRange);
    // Drops the connection; the next request opens a new one.
    void close();

    // Requests that reached the server or failed on the way, for tests and logs.
    std::uint64_t requestsSent() const { return requestsSent_.load(); }

private:
    Reply perform(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers, std::size_t limit,
                  bool cutIsFine, const std::string& failurePrefix);

    Endpoint endpoint_;
    std::string baseUrl_;
    std::string authorization_;
    std::unique_ptr<pwk::HttpSession> client_;
    std::atomic<bool> inUse_{false};
    std::atomic<std::uint64_t> requestsSent_{0};
};

// Idle sessions of one server, handed out one caller at a time.
class HttpSessionPool : public std::enable_shared_from_this<HttpSessionPool> {
public:
    class Lease {
    public:
        Lease(std::shared_ptr<HttpSessionPool> pool, std::unique_ptr<HttpSession> session)
            : pool_(std::move(pool)), session_(std::move(session)) {}
        ~Lease();
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        HttpSession& operator*() const { return *session_; }
        HttpSession* operator->() const { return session_.get(); }

    private:
        std::shared_ptr<HttpSessionPool> pool_;
        std::unique_ptr<HttpSession> session_;
    };

    static constexpr std::size_t MAX_IDLE = 8;

    explicit HttpSessionPool(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    // An idle session, or a new one when none is idle.
    Lease lease();
    const Endpoint& endpoint() const { return endpoint_; }
    std::size_t idleCount() const;
    // Sessions made so far: each one is one connection while it stays healthy.
    std::size_t sessionsMade() const { return made_.load(); }

private:
    void giveBack(std::unique_ptr<HttpSession> session);

    Endpoint endpoint_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<HttpSession>> idle_;
    std::atomic<std::size_t> made_{0};
};

} // namespace vfs
} // namespace pwk
