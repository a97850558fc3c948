#pragma once

// Small value types of the HTTP core: request, reply, headers, connection errors and the
// per-server options. Nothing here depends on the socket library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk::http {

struct Header {
    std::string name;
    std::string value;
};
// Ordered as received or as they will be written; names may repeat.
using Headers = std::vector<Header>;

// Case-insensitive ASCII comparison of header names.
bool headerNameEquals(std::string_view a, std::string_view b);
// The first header of that name, if any.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

struct Request {
    std::string method; // as sent ("GET", "HEAD", ...)
    std::string target; // the request target, path and query, undecoded
    int versionMajor = 1;
    int versionMinor = 1;
    Headers headers;
    std::string body;
    std::string clientHost; // empty when unknown
    std::uint16_t clientPort = 0;

    std::optional<std::string> header(std::string_view name) const {
        return findHeader(headers, name);
    }
    bool isHttp10() const { return versionMajor == 1 && versionMinor == 0; }
    // What the client asked for: 1.1 unless "Connection: close", 1.0 only with keep-alive.
    bool clientWantsKeepAlive() const;
};

// A complete reply whose body is held in memory. Headers are written exactly as given.
struct Response {
    int status = 200;
    std::string reason; // empty: the code's standard phrase
    Headers headers;
    std::string body;
};

// The standard reason phrase of a status code ("OK", "Not Found"), or "" when unknown.
std::string_view standardReason(int status);

// Removes characters that would break the framing of a status line or header (CR, LF and the
// other control characters but tab), so outside text in a reason or header cannot add lines.
std::string stripControl(std::string_view text);

// Outside text made safe for a log line: control characters and backslashes become escapes
// (a newline shows as \n, ESC as \x1b, the C1 control U+009B as \u009b), so a name cannot
// forge lines or drive the terminal.
std::string escapeForLog(std::string_view text);

// Local time as "2026-12-16T10:01:02" plus ".ffffff" when the microseconds are not zero.
std::string localIsoTimestamp();
// Local time as "%Y-%m-%d %H:%M:%S".
std::string localTimeText();

// The peer went away or the socket was shut down under us.
class ConnectionError : public OSError {
public:
    using OSError::OSError;
};
class ConnectionResetError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};
class ConnectionAbortedError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};
class BrokenPipeError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

struct ServerOptions {
    std::string statusVersion = "HTTP/1.1"; // written at the start of every status line
    std::size_t headerLimit = 16 * 1024;    // request line plus headers
    std::size_t bodyLimit = 1024 * 1024;    // request body
    // Longest wait for the next request, and for each piece of a request being read.
    std::chrono::milliseconds idleTimeout{300'000};
    // Longest time from a connection's start (or a request's first byte) to the end of the
    // request head, however the bytes trickle in; the body gets the same time again.
    std::chrono::milliseconds headTimeout{30'000};
    // A write that makes no progress for this long cuts the connection.
    std::chrono::milliseconds writeStallTimeout{60'000};
    // Requests being answered at once, each on a thread of the server's pool while it runs. A
    // request beyond it waits in the queue below; connections waiting for a request hold no
    // thread. A reply write that has waited a second for a client that does not read (at most
    // as many again), and a handler's UncountedWait (at most four times as many in all), stop
    // counting here, so they cannot keep new requests waiting.
    std::size_t maxConnections = 200;
    // Requests whose head has arrived while every worker is busy wait here for one, oldest
    // first, holding their socket and no thread, for at most the head time; a request beyond
    // the queue gets 503 and its connection closes.
    std::size_t maxQueuedRequests = 4096;
    // Longest wait for the next request on a connection that has been answered once.
    std::chrono::milliseconds keepAliveTimeout{15'000};
    // Answered connections waiting for their next request; beyond it, and whenever the
    // process nears its descriptor limit, the one that has waited longest is closed.
    std::size_t maxIdleConnections = 512;
    // How often the accept loop looks at its stop flag.
    std::chrono::milliseconds pollInterval{500};
    // Connections the kernel holds until the loop accepts them (it caps the number at its own
    // maximum). A burst of visitors beyond it loses its handshakes, which come back only after
    // seconds of retransmission, and a request held up that way can arrive past its head time.
    // Older C libraries still define SOMAXCONN as 128, hence the number.
    int backlog = 4096;
    // Starts a thread of the serving pool; empty: a plain std::jthread. A failure
    // (std::system_error) drops the connection it was started for. Tests use it to make thread
    // creation fail and to count threads.
    std::function<std::jthread(std::function<void()>)> startThread;
};

} // namespace pwk::http
