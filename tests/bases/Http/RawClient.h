#pragma once

// A blocking loopback client that sends and reads raw bytes, so tests see replies exactly as
// they left the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/RunCommand.h"

namespace pwk::testing {

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<std::size_t>(n);
        }
    }

    // Reads what arrives until the peer closes or nothing comes for `quiet`.
    std::string readAll(std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Reads one reply: the head, then a Content-Length body or a chunked body (or, with
    // neither, everything up to the close). HEAD replies: pass headOnly.
    std::string readReply(bool headOnly = false) {
        std::string head = readUntil("\r\n\r\n");
        if (headOnly) return head;
        std::string lower = head;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = lower.find("\r\ncontent-length: ");
        if (cl != std::string::npos) {
            std::size_t n = std::stoull(lower.substr(cl + 18));
            return head + readExactly(n);
        }
        if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            std::string body;
            for (;;) {
                std::string line = readUntil("\r\n");
                body += line;
                std::size_t size = std::stoull(line, nullptr, 16);
                std::string data = readExactly(size + 2);
                body += data;
                if (size == 0) break;
            }
            return head + body;
        }
        return head + readAll();
    }

    std::string readUntil(const std::string& marker) {
        while (pending_.find(marker) == std::string::npos) {
            if (!fill()) throw std::runtime_error("closed before marker; got: " + pending_);
        }
        auto pos = pending_.find(marker) + marker.size();
        std::string out = pending_.substr(0, pos);
        pending_.erase(0, pos);
        return out;
    }

    std::string readExactly(std::size_t n) {
        while (pending_.size() < n)
            if (!fill()) throw std::runtime_error("closed early");
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }

    // True when the server closes the connection within `wait`.
    bool closedWithin(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
    }

    bool closedByPeer() const { return closedByPeer_; }
    int fd() const { return fd_; }

private:
    // The longest silence a reply may keep before the wait gives up: a hang guard only, as each
    // byte that arrives starts it again, so a slow reply on a loaded machine still arrives.
    static constexpr int SILENCE_SECONDS = 60;

    // Reads what has arrived; false when the peer closed, throws when nothing came at all.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, SILENCE_SECONDS * 1000);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            throw std::runtime_error("no reply in " + std::to_string(SILENCE_SECONDS) +
                                     " s; got: " + pending_.substr(0, 300));
        if (ready < 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closedByPeer_ = false;
    std::string pending_;
};

// Runs a shell command and returns its standard output.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    test::CommandResult r = test::runShell(command);
    if (status) *status = r.status;
    return r.out;
}

} // namespace pwk::testing
