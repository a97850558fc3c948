#pragma once

// The program's one HTTP/1.1 server core, shared by the sharing server, the VFS server and
// the hook receiver.
//
// A connection waits for each request head in the accept loop, which reads heads without a
// thread; once a whole head has arrived, a thread of the server's pool serves the request (and
// any pipelined ones), then hands the connection back. So idle and trickling clients cost a
// socket, not a thread. The pool has a place per core (4 to 16): a request that streams its
// body, waits on its client or on something else, or simply runs long leaves its place to the
// next one and keeps its thread. At most `maxConnections` requests are served at once; beyond that,
// or while every place is taken, a request waits in a bounded queue (a socket, no thread) and
// only beyond the queue gets 503.
// Answered connections wait for their next request a short time, in bounded number, and the
// longest-waiting goes first when descriptors run short. A handler may hand a file body to
// the send loop (a few threads for every such body) and return; the connection then serves
// nothing else until the body and the handler's later steps are over. Each RequestHandler is
// made on the connection's first serving thread and kept for the connection's life. The core
// parses requests and enforces the size caps, the idle time, the head deadline and the write
// stall time; it writes exactly the status line and headers the handler gives and never adds
// one of its own. The body framing follows the headers the handler wrote: Content-Length,
// "Transfer-Encoding: chunked" (each write becomes one chunk), or neither (the body ends when
// the connection closes).
//
//   HttpServer core("127.0.0.1", 0, [](const ConnectionInfo& c) { return makeHandler(c); });
//   std::jthread loop([&] { core.serve(); });
//   ...
//   core.stop();

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bases/Http/Types.h"

namespace pwk::http {

// Lets another thread cut a connection (superseding, shutdown). Only ever shuts the socket
// down; the connection's own thread sees the failure and closes it.
class ConnectionControl {
public:
    explicit ConnectionControl(int fd) : fd_(fd) {}
    // Shuts the socket down both ways; does nothing once the connection has closed.
    void abort();
    int nativeHandle() const { return fd_; }
    // Called by the connection thread right before it closes the socket.
    void markClosed();

private:
    std::mutex mutex_;
    int fd_;
    bool closed_ = false;
};

struct ConnectionInfo {
    std::string clientHost;
    std::uint16_t clientPort = 0;
    std::shared_ptr<ConnectionControl> control;
};

class Connection;
class Exchange;

// Fires a step of a detached reply now instead of at its time; from any thread, and only the
// first of the two runs the step.
class StepWakeup {
public:
    virtual ~StepWakeup() = default;
    virtual void fire() = 0;
};

// Later steps of a reply whose body the send loop wrote: each runs on the loop's thread, and
// the connection serves no other request until the last step has returned without asking for
// another.
class DetachedSteps {
public:
    using Step = std::function<void(Exchange& exchange, DetachedSteps& later)>;
    virtual ~DetachedSteps() = default;
    // Runs `step` after `delay`, or sooner through the returned wake-up. While the server
    // stops, every step runs at once.
    virtual std::shared_ptr<StepWakeup> after(std::chrono::milliseconds delay, Step step) = 0;
};

// A file body handed to the server's send loop: a few threads send every such body from its
// file without a thread of its own, under the same stall time as any write. Its calls come
// from a loop thread, one at a time per reply.
class DetachedBody {
public:
    virtual ~DetachedBody() = default;
    // After a batch the kernel took: the body bytes sent so far. An exception cuts the body
    // and reaches finished().
    virtual void progress(Exchange& exchange, std::uint64_t sent) = 0;
    // The body is over: `error` is empty when it went out whole or the file ended early
    // (`sent` says), else why it stopped (a ConnectionError for the client, OSError for the
    // file). An exception other than a ConnectionError goes to the error hook.
    virtual void finished(Exchange& exchange, std::uint64_t sent, std::exception_ptr error,
                          DetachedSteps& later) = 0;
};

// One request and the reply being written to it. Writes go straight to the socket; a failed
// write throws a ConnectionError.
class Exchange {
public:
    Exchange(Connection& connection, const Request& request);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const Request& request() const { return request_; }
    // A HEAD request: body writes are dropped, so the reply is the head alone.
    bool headOnly() const { return headOnly_; }
    bool headSent() const { return headSent_; }
    // Whether the head has left; before that, discardHead() lets another reply take its place.
    bool headFlushed() const { return headFlushed_; }
    void discardHead();
    const ConnectionInfo& connection() const;

    // Writes the status line, the headers exactly as given and the blank line. Control
    // characters in the reason and in header names and values are removed. The head is held
    // back until the first body write or finish(), so that head and a small body leave in one
    // segment.
    void sendHead(int status, std::string_view reason, const Headers& headers);
    // Body bytes; one chunk under chunked framing; beyond a declared Content-Length they are
    // dropped and the connection will close.
    void write(const void* data, std::size_t size);
    void write(std::string_view data) { write(data.data(), data.size()); }
    // Body bytes [offset, offset + count) of an open file, handed from the file to the socket
    // by the kernel (no copy through this process). Only under Content-Length framing; returns
    // the bytes sent, fewer than `count` only when the file ended early.
    std::uint64_t sendFile(int fileFd, std::uint64_t offset, std::uint64_t count);
    // The same bytes, sent by the server's send loop once the handler has returned: the head
    // goes now, `body` hears how the rest goes, and the file must stay open until its
    // finished() call. False (nothing done) where there is no body to detach: a HEAD request,
    // no bytes, or a framing other than Content-Length.
    bool detachFile(int fileFd, std::uint64_t offset, std::uint64_t count,
                    std::shared_ptr<DetachedBody> body);
    bool detached() const { return detached_ != nullptr; }
    // Ends the reply (the last chunk under chunked framing) and flushes it.
    void finish();

    // The whole reply at once: head and body in one gathered write.
    void send(const Response& response);

    // Fills `buffer` with up to `capacity` bytes, returning 0 at the end.
    using PullSource = std::function<std::size_t(std::uint8_t* buffer, std::size_t capacity)>;
    // Head, then the body pulled from `source` through one buffer of `bufferSize` bytes.
    void sendStream(int status, std::string_view reason, const Headers& headers,
                    const PullSource& source, std::size_t bufferSize = 1024 * 1024);

    // Closes the connection after this reply.
    void closeConnection() { forceClose_ = true; }

    // Whether the connection may serve another request after this reply.
    bool keepAlive() const;
    bool finished() const { return finished_; }

private:
    friend class UncountedWait;
    friend class Connection;
    friend class SendLoop;
    enum class Framing { NONE, LENGTH, CHUNKED, UNTIL_CLOSE };
    void flushHead(const void* body, std::size_t size);
    void rawWrite(const void* first, std::size_t firstSize, const void* second,
                  std::size_t secondSize, const void* third, std::size_t thirdSize);

    Connection& connection_;
    const Request& request_;
    bool headOnly_;
    bool headSent_ = false;
    bool headFlushed_ = false;
    bool finished_ = false;
    bool forceClose_ = false;
    bool replyKeepAlive_ = false;
    Framing framing_ = Framing::NONE;
    std::uint64_t declaredLength_ = 0;
    std::uint64_t bodyWritten_ = 0;
    std::string head_;
    struct Detached {
        int fileFd;
        std::uint64_t offset;
        std::uint64_t count;
        std::shared_ptr<DetachedBody> body;
    };
    std::unique_ptr<Detached> detached_;
};

// While it lives, the serving thread of `exchange` does not count against the cap of requests
// served at once, so queued requests need not wait for it: for a wait on something other than
// this request's own work (a notice from another connection). At most four times the cap may
// wait uncounted at once (reply writes waiting on clients that do not read included); beyond
// that the wait keeps its place.
class UncountedWait {
public:
    explicit UncountedWait(Exchange& exchange);
    ~UncountedWait();
    UncountedWait(const UncountedWait&) = delete;
    UncountedWait& operator=(const UncountedWait&) = delete;

private:
    Connection& connection_;
    bool released_;
};

// The per-connection request handler supplied by each server.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Answers one request. An escaping ConnectionError closes the connection quietly; any other
    // exception closes it and goes to the server's error hook.
    virtual void handle(Exchange& exchange) = 0;
    // A request the core could not accept: 400 (malformed), 413 (body too large) or 431 (head
    // too large). The connection closes afterwards. The default writes a small HTML page.
    virtual void handleBadRequest(Exchange& exchange, int status, std::string_view message);
    // After the connection's socket has been closed (not called for a connection that never
    // brought a request, which never got a handler).
    virtual void connectionClosed() {}
};

using HandlerFactory = std::function<std::unique_ptr<RequestHandler>(const ConnectionInfo&)>;
// Gets exceptions that escaped a handler (other than connection errors).
using ErrorHook = std::function<void(std::exception_ptr, const ConnectionInfo&)>;

class HttpServer {
public:
    // Binds and listens (address reuse on, port reuse off); a bind failure throws OSError.
    HttpServer(const std::string& host, std::uint16_t port, HandlerFactory factory,
               ServerOptions options = {}, ErrorHook errorHook = {});
    // Stops accepting, cuts the live connections and joins their threads.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    const ServerOptions& options() const;

    // Runs the accept loop on the calling thread until stop(). `tick` runs at least once every
    // poll interval on this thread; an exception from it ends the loop and propagates.
    void serve(const std::function<void()>& tick = {});
    // Asks the loop to end; returns at once. Also ends a later serve() at once.
    void stop();
    // Waits until a running serve() has returned; returns at once when none runs.
    void waitStopped();
    bool serving() const;

    // Number of requests being served on the pool's threads, and of replies the send loop
    // still holds.
    std::size_t liveConnections() const;
    // Shuts down the socket of every connection being served.
    void abortConnections();
    // Stops, cuts the live connections and joins their threads; the destructor does the same.
    // Lets an owner finish every connection thread while the object is still reachable.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pwk::http
