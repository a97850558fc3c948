/*
 * Serves canned HTTP replies to a test from a background thread. The constructor opens the
 * listening socket and starts the thread, which accepts a connection, parses the request, passes
 * it to the handler and writes back what the handler returns. The handler therefore runs on the
 * server thread, not the test's, and state it shares with the test needs care. Destruction stops
 * the thread before the socket is released.
 */
#pragma once

// A minimal HTTP/1.1 stand-in on 127.0.0.1 (port 0) for driving outside clients in tests:
// one request per connection ("Connection: close"), handled on one thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace pwk::testing {

struct LoopbackRequest {
    std::string method;
    std::string target;                         // path and query
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// Callers fill this by position, as in {404, "text/plain", "404", {}}, so the field order matters.
// serve() writes Content-Type, Content-Length and Connection itself; headers is for additional
// ones.
struct LoopbackReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackHttp {
public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname()
    // reads it back. The socket is already listening when the thread starts, so a client may
    // connect as soon as the constructor returns and wait in the backlog.
    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback listen failed");
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    // The order matters: the descriptor is closed after the join, because the thread may still be
    // using it until then. The join also waits for a request that is being served.
    ~LoopbackHttp() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR); // wakes accept()
        thread_.join();
        ::close(fd_);
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // A failed accept() ends the loop for good. Nothing on this thread catches exceptions, so one
    // that leaves the handler terminates the process.
    void loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            serve(client);
            ::close(client);
        }
    }

    static std::string reason(int status) {
        switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        default:
            return "Status";
        }
    }

    void serve(int client) {
        std::string data;
        char buf[65536];
        std::size_t headerEnd;
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, std::size_t(n));
        }
        LoopbackRequest request;
        std::size_t lineEnd = data.find("\r\n");
        std::string line = data.substr(0, lineEnd);
        request.method = line.substr(0, line.find(' '));
        // The target lies between the first and the last space: in "GET /download HTTP/1.1" these
        // are at 3 and 13, which gives 9 characters from position 4.
        request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        for (std::size_t at = lineEnd + 2; at < headerEnd;) {
            std::size_t end = data.find("\r\n", at);
            std::string h = data.substr(at, end - at);
            std::size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string value = h.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
            at = end + 2;
        }
        std::size_t length = request.headers.count("content-length")
                                 ? std::stoul(request.headers["content-length"])
                                 : 0;
        // The reads above may have taken in the start of the body along with the headers, so that
        // part is kept and the loop fetches just the rest.
        request.body = data.substr(headerEnd + 4);
        while (request.body.size() < length) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.body.append(buf, std::size_t(n));
        }
        LoopbackReply reply = handler_(request);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                          "\r\nContent-Type: " + reply.contentType +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                          "\r\nConnection: close\r\n";
        for (const auto& [k, v] : reply.headers)
            out += k + ": " + v + "\r\n";
        out += "\r\n" + reply.body;
        for (std::size_t at = 0; at < out.size();) {
            // send() may take part of the data, so the loop continues from where it stopped.
            // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE
            // that would kill the test process.
            ssize_t n = ::send(client, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += std::size_t(n);
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

} // namespace pwk::testing
