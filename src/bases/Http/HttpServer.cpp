// Asio's scheduler uses atomic_thread_fence, which GCC warns about under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bases/Http/HttpServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Strings.h"

namespace pwk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The calling handler is about to wait or stream: its request gives its place in the pool of
// serving threads to the next one. Does nothing off the pool.
static void leavePoolPlace();

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Http.HttpServer");
    return l;
}

bool isQuietClose(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::timed_out ||
           ec == asio::error::operation_aborted || ec == asio::error::shut_down ||
           ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

// Whether `value`, a comma list, holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
    std::string v = asciiLower(value);
    std::size_t pos = 0;
    while (pos <= v.size()) {
        std::size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        std::string_view part(v.data() + pos, comma - pos);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
            part.remove_suffix(1);
        if (part == token) return true;
        pos = comma + 1;
    }
    return false;
}

// Reads with a time limit for every wait and an overall deadline, so an idle or trickling
// client cannot hold its thread. Blocking Asio reads ignore SO_RCVTIMEO, hence poll().
class TimedStream {
public:
    using executor_type = tcp::socket::executor_type;
    TimedStream(tcp::socket& socket, std::chrono::milliseconds timeout)
        : socket_(socket), timeout_(timeout) {}
    executor_type get_executor() { return socket_.get_executor(); }
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

    template <class Buffers> std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        leavePoolPlace(); // a body that has not come yet may trickle up to its deadline
        pollfd p{socket_.native_handle(), POLLIN, 0};
        int r;
        do {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            int ms = static_cast<int>(
                std::max<std::int64_t>(0, std::min<std::int64_t>(timeout_.count(), left.count())));
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            ec = asio::error::timed_out;
            return 0;
        }
        return socket_.read_some(buffers, ec);
    }
    template <class Buffers> std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    tcp::socket& socket_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

// Threads that may sleep in an UncountedWait, per place of the cap of requests served at once.
constexpr std::size_t UNCOUNTED_WAITS_PER_WORKER = 4;

// Descriptors kept free near the limit for what the requests being served open.
constexpr std::size_t DESCRIPTOR_RESERVE = 64;

// Why a request head cannot be read as one request with a known end, or absent: a
// Transfer-Encoding whose last coding is not chunked makes the body's end a guess, and what
// follows it would be read as a request of its own.
std::optional<std::string> framingRefusal(const Request& request) {
    std::string codings;
    for (const auto& h : request.headers)
        if (headerNameEquals(h.name, "Transfer-Encoding"))
            codings += (codings.empty() ? "" : ",") + h.value;
    if (codings.empty()) return std::nullopt;
    std::string last = asciiLower(codings.substr(codings.rfind(',') + 1));
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    if (last != "chunked") return "Transfer-Encoding does not end in chunked";
    return std::nullopt;
}

// sendfile has no MSG_NOSIGNAL: SIGPIPE stays blocked on every thread that sends files, so a
// client that went away is EPIPE, not the process's end. Children start with a clean mask.
void holdSigpipeOnThisThread() {
    static thread_local const bool held = [] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
    }();
    (void)held;
}

// The SIGPIPE that an EPIPE raised on this thread, taken off so none stays pending.
void takePendingSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec none{};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
}

int toMs(std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, INT32_MAX));
}

} // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
    return asciiEqualsIgnoreCase(a, b);
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (headerNameEquals(h.name, name)) return h.value;
    return std::nullopt;
}

bool Request::clientWantsKeepAlive() const {
    auto connection = header("Connection");
    bool modern = versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    if (connection && hasToken(*connection, "close")) return false;
    if (connection && hasToken(*connection, "keep-alive")) return true;
    return modern;
}

std::string_view standardReason(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Long";
    case 416:
        return "Requested Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

std::string stripControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) continue;
        out.push_back(c);
    }
    return out;
}

void ConnectionControl::abort() {
    std::lock_guard lock(mutex_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

void ConnectionControl::markClosed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

// The serving threads of one server. `counted` are those that count against the cap of
// requests served at once; a thread whose reply write waits on a client that does not read,
// or that waits in an UncountedWait, leaves that count for the wait (into `waitingOnClient`,
// itself capped), and the loop is woken to give its place to a queued request.
struct Workers {
    std::atomic<std::size_t> counted{0};
    std::atomic<std::size_t> waitingOnClient{0};
    std::function<void()> wake;
};

// The threads that run request handlers. At most `places` requests hold a place at once; one
// that turns out long (a streamed body, a wait on its client or on another connection, or
// simply LONG_WORK on the thread) gives its place to the next request and keeps its thread.
// So a burst of short requests takes a few threads, and a few long bodies cannot keep short
// requests waiting. Idle threads wait a little for more work, then end.
class WorkerPool {
public:
    using Starter = std::function<std::jthread(std::function<void()>)>;

    // A request on the thread of the pool for longer than this leaves its place.
    static constexpr std::chrono::milliseconds LONG_WORK{250};
    // How long an idle thread waits for another request before it ends.
    static constexpr std::chrono::milliseconds IDLE_KEEP{2000};

    WorkerPool(std::size_t places, Starter starter, std::function<void()> placeFreed)
        : places_(std::max<std::size_t>(1, places)), starter_(std::move(starter)),
          placeFreed_(std::move(placeFreed)) {}
    ~WorkerPool() { shutdown(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    bool hasPlace() const {
        std::lock_guard lock(mutex_);
        return claimed_ < places_ && !stopping_;
    }

    // Runs `task` on an idle thread, else on a new one. A thread that cannot start throws
    // (std::system_error) and the task is dropped; false once the pool has shut down.
    bool submit(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
        ++claimed_;
        if (idle_ >= tasks_.size()) {
            wake_.notify_one();
            return true;
        }
        Worker& worker = workers_.emplace_back();
        worker.pool = this;
        try {
            auto body = [this, w = &worker] { run(*w); };
            worker.thread = starter_ ? starter_(body) : std::jthread(body);
        } catch (...) {
            workers_.pop_back();
            tasks_.pop_back();
            --claimed_;
            throw;
        }
        ++alive_;
        return true;
    }

    // Called by a handler's thread about to do long work: its request leaves its place.
    static void leavePlace() {
        if (Worker* w = current_) w->pool->markLong(*w);
    }

    // Requests that have run longer than LONG_WORK leave their places; returns when the next
    // one would.
    Clock::time_point promoteLong(Clock::time_point now) {
        auto next = Clock::time_point::max();
        bool freed = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& w : workers_) {
                if (!w.busy || w.long_) continue;
                if (now - w.started >= LONG_WORK) {
                    setLong(w);
                    freed = true;
                } else {
                    next = std::min(next, w.started + LONG_WORK);
                }
            }
        }
        if (freed) placeFreed_();
        return next;
    }

    // Joins the threads that have ended.
    void reap() {
        std::list<Worker> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = workers_.begin(); it != workers_.end();) {
                auto next = std::next(it);
                if (it->done) ended.splice(ended.end(), workers_, it);
                it = next;
            }
        }
    }

    // Takes no more work; the threads finish what they hold and end. Joins them all.
    void shutdown() {
        std::list<Worker> all;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
            all.splice(all.end(), workers_);
        }
    }

private:
    struct Worker {
        WorkerPool* pool = nullptr;
        bool busy = false;  // guarded by the pool's mutex, as the fields below
        bool long_ = false; // its request has left its place
        bool done = false;
        Clock::time_point started;
        std::jthread thread; // last: set once the rest is whole
    };

    void run(Worker& w) {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait_for(lock, IDLE_KEEP, [&] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) break;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            w.busy = true;
            w.long_ = false;
            w.started = Clock::now();
            lock.unlock();
            current_ = &w;
            task();
            task = nullptr;
            current_ = nullptr;
            lock.lock();
            w.busy = false;
            bool wasLong = w.long_;
            if (wasLong)
                --long_;
            else
                --claimed_;
            // Beyond the places, a thread back from long work ends rather than wait idle.
            bool leave = wasLong && alive_ - long_ > places_;
            lock.unlock();
            placeFreed_();
            lock.lock();
            if (leave) break;
        }
        --alive_;
        w.done = true;
    }

    void markLong(Worker& w) {
        {
            std::lock_guard lock(mutex_);
            if (!w.busy || w.long_) return;
            setLong(w);
        }
        placeFreed_();
    }

    void setLong(Worker& w) {
        w.long_ = true;
        --claimed_;
        ++long_;
    }

    static inline thread_local Worker* current_ = nullptr;

    const std::size_t places_;
    Starter starter_;
    std::function<void()> placeFreed_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::list<Worker> workers_;
    std::size_t claimed_ = 0; // places taken: tasks queued or running short
    std::size_t long_ = 0;    // threads running long work
    std::size_t idle_ = 0;
    std::size_t alive_ = 0;
    bool stopping_ = false;
};

void leavePoolPlace() { WorkerPool::leavePlace(); }

// One accepted socket and the state kept across its requests. Between requests it waits in
// the accept loop, which reads the next request head without a thread; a thread serves it
// from a complete head until the connection would wait again.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Fill { WAITING, READY, CLOSED };
    enum class After { CLOSE, PARK, DETACH };

    Connection(tcp::socket socket, ConnectionInfo info, const ServerOptions& options,
               Workers& workers)
        : socket_(std::move(socket)), info_(std::move(info)), options_(options), workers_(workers) {
    }

    tcp::socket& socket() { return socket_; }
    int fd() { return socket_.native_handle(); }
    const ConnectionInfo& info() const { return info_; }
    const ServerOptions& options() const { return options_; }
    bool hasBufferedBytes() const { return buffer_.size() > 0; }

    // Every byte, or a ConnectionError; no progress for writeStallTimeout cuts the connection.
    void writeAll(std::array<iovec, 3> parts);
    // The same for file bytes sent by the kernel; returns fewer than `count` only at the
    // file's end.
    std::uint64_t sendFileAll(int fileFd, std::uint64_t offset, std::uint64_t count);
    // Reads what the socket holds without waiting (accept-loop side).
    Fill fill();
    // A whole request head is buffered, or more than a head may hold.
    bool headReady() const;

    // Leaves the count of requests served at once for a wait, unless `limit` threads already
    // wait that way (false then); rejoinCount() comes back.
    bool leaveCount(std::size_t limit);
    void rejoinCount();

    // Serves buffered requests on a connection thread.
    After serve(const HandlerFactory& factory, const ErrorHook& errorHook);
    // Closes the socket and tells the handler; only the first call acts.
    void close(const ErrorHook& errorHook);
    void reportError(std::exception_ptr e, const ErrorHook& errorHook);

    // A reply whose body the send loop writes: its request and exchange outlive handle().
    struct Held {
        Held(Request r, Connection& c) : request(std::move(r)), exchange(c, request) {}
        Request request;
        Exchange exchange;
    };
    // The send loop's state of a held reply; touched by its loop thread only.
    struct Looped {
        std::unique_ptr<Held> held;
        off_t offset = 0;
        std::uint64_t left = 0;
        std::uint64_t sent = 0;
        bool sending = false;
        Clock::time_point lastProgress;
        DetachedSteps::Step step;
        std::shared_ptr<StepWakeup> wake;
        Clock::time_point due;
        void* lane = nullptr;
    } looped;

private:
    friend class SendLoop;
    // Waits until the socket takes more bytes; no room for writeStallTimeout cuts the
    // connection.
    void awaitWritable();
    // The ConnectionError of a failed write's errno.
    [[noreturn]] static void throwWriteError(int err);
    void answerBad(RequestHandler& handler, const Request& request, int status,
                   std::string_view message);

    tcp::socket socket_;
    ConnectionInfo info_;
    const ServerOptions& options_;
    Workers& workers_;
    beast::flat_buffer buffer_;
    std::unique_ptr<RequestHandler> handler_;
    std::atomic<bool> closed_{false};
};

void Connection::writeAll(std::array<iovec, 3> parts) {
    iovec* iov = parts.data();
    int count = 3;
    auto skipEmpty = [&] {
        while (count > 0 && iov->iov_len == 0) {
            ++iov;
            --count;
        }
    };
    skipEmpty();
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) throwWriteError(err);
            awaitWritable();
            continue;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
        skipEmpty();
    }
}

std::uint64_t Connection::sendFileAll(int fileFd, std::uint64_t offset, std::uint64_t count) {
    holdSigpipeOnThisThread();
    std::uint64_t sent = 0;
    auto off = static_cast<off_t>(offset);
    while (sent < count) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1u << 30));
        ssize_t n = ::sendfile(fd(), fileFd, &off, want);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            // A short send filled the socket: wait for room rather than ask again for EAGAIN.
            if (static_cast<std::size_t>(n) < want && sent < count) awaitWritable();
            continue;
        }
        if (n == 0) break; // the file ended
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            awaitWritable();
            continue;
        }
        // A failure of the file side is an input/output error, not a lost client.
        if (err == EIO || err == EBADF || err == EINVAL || err == EOVERFLOW)
            throw OSError("sendfile: " + std::string(std::strerror(err)));
        if (err == EPIPE) takePendingSigpipe();
        throwWriteError(err);
    }
    return sent;
}

void Connection::awaitWritable() {
    leavePoolPlace();
    auto pollFor = [this](std::chrono::milliseconds wait) {
        pollfd p{fd(), POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, toMs(wait));
        } while (r < 0 && errno == EINTR);
        return r;
    };
    // A client that reads takes the bytes within moments; one that does not must not hold a
    // worker that new requests wait for. Such waits may number several times the cap, so a
    // crowd of clients that never read cannot take every place before the stall time ends it.
    const auto counted = std::min<std::chrono::milliseconds>(options_.writeStallTimeout,
                                                             std::chrono::milliseconds(1000));
    int r = pollFor(counted);
    if (r == 0 && options_.writeStallTimeout > counted) {
        bool left = leaveCount(UNCOUNTED_WAITS_PER_WORKER * options_.maxConnections);
        r = pollFor(options_.writeStallTimeout - counted);
        if (left) rejoinCount();
    }
    if (r == 0)
        throw ConnectionAbortedError("no write progress for " +
                                     std::to_string(options_.writeStallTimeout.count() / 1000) +
                                     " s");
}

bool Connection::leaveCount(std::size_t limit) {
    if (++workers_.waitingOnClient > limit) {
        --workers_.waitingOnClient;
        return false;
    }
    --workers_.counted;
    if (workers_.wake) workers_.wake();
    return true;
}

void Connection::rejoinCount() {
    ++workers_.counted;
    --workers_.waitingOnClient;
}

// A sleeping thread costs little: waits of this kind may number several times the cap.
UncountedWait::UncountedWait(Exchange& exchange)
    : connection_(exchange.connection_),
      released_(connection_.leaveCount(UNCOUNTED_WAITS_PER_WORKER *
                                       connection_.options().maxConnections)) {
    leavePoolPlace();
}

UncountedWait::~UncountedWait() {
    if (released_) connection_.rejoinCount();
}

void Connection::throwWriteError(int err) {
    std::string text = std::strerror(err);
    if (err == EPIPE) throw BrokenPipeError(text);
    if (err == ECONNRESET) throw ConnectionResetError(text);
    throw ConnectionAbortedError(text);
}

Connection::Fill Connection::fill() {
    if (headReady()) return Fill::READY;
    std::size_t room = options_.headerLimit + 1 - buffer_.size();
    auto target = buffer_.prepare(std::min<std::size_t>(room, 16384));
    ssize_t n = ::recv(fd(), target.data(), target.size(), MSG_DONTWAIT);
    if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        return headReady() ? Fill::READY : Fill::WAITING;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Fill::WAITING;
    return Fill::CLOSED;
}

bool Connection::headReady() const {
    if (buffer_.size() > options_.headerLimit) return true;
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (text.find("\r\n\r\n") != std::string_view::npos) return true;
    // Bytes no request head may hold (another protocol, binary junk, a line that ends in a
    // bare LF): let the parser answer 400 at once instead of waiting for a head that will
    // never end.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7f) return true;
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    }
    return false;
}

void Connection::reportError(std::exception_ptr e, const ErrorHook& errorHook) {
    if (errorHook) {
        try {
            errorHook(e, info_);
        } catch (...) {
        }
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log().error("Exception while handling a request from {}:{}: {}", info_.clientHost,
                    info_.clientPort, ex.what());
    } catch (...) {
    }
}

void Connection::close(const ErrorHook& errorHook) {
    if (closed_.exchange(true)) return;
    info_.control->markClosed();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (handler_) {
        try {
            handler_->connectionClosed();
        } catch (...) {
            reportError(std::current_exception(), errorHook);
        }
    }
}

Exchange::Exchange(Connection& connection, const Request& request)
    : connection_(connection), request_(request), headOnly_(request.method == "HEAD") {}

const ConnectionInfo& Exchange::connection() const { return connection_.info(); }

void Exchange::sendHead(int status, std::string_view reason, const Headers& headers) {
    if (headSent_) throw RuntimeError("reply head already sent");
    headSent_ = true;
    std::string phrase = stripControl(reason.empty() ? standardReason(status) : reason);
    head_.clear();
    head_.reserve(256 + headers.size() * 48);
    head_ += connection_.options().statusVersion;
    head_ += ' ';
    head_ += std::to_string(status);
    head_ += ' ';
    head_ += phrase;
    head_ += "\r\n";
    bool hasLength = false, chunked = false;
    std::optional<bool> connectionHeader; // true: keep-alive, false: close
    for (const auto& h : headers) {
        std::string name = stripControl(h.name);
        std::string value = stripControl(h.value);
        if (headerNameEquals(name, "Content-Length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && p == value.data() + value.size()) {
                hasLength = true;
                declaredLength_ = n;
            }
        } else if (headerNameEquals(name, "Transfer-Encoding")) {
            chunked = hasToken(value, "chunked");
        } else if (headerNameEquals(name, "Connection")) {
            if (hasToken(value, "close"))
                connectionHeader = false;
            else if (hasToken(value, "keep-alive"))
                connectionHeader = true;
        }
        head_ += name;
        head_ += ": ";
        head_ += value;
        head_ += "\r\n";
    }
    head_ += "\r\n";

    bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (noBody)
        framing_ = Framing::NONE;
    else if (chunked)
        framing_ = Framing::CHUNKED;
    else if (hasLength)
        framing_ = Framing::LENGTH;
    else
        framing_ = Framing::UNTIL_CLOSE;

    // The status-line version decides the default, as a reply header may override it.
    bool serverModern = connection_.options().statusVersion >= std::string("HTTP/1.1");
    bool keep = serverModern && request_.clientWantsKeepAlive();
    if (connectionHeader) keep = *connectionHeader;
    replyKeepAlive_ = keep;
}

void Exchange::discardHead() {
    if (headFlushed_) throw RuntimeError("reply head already written");
    headSent_ = false;
    finished_ = false;
    framing_ = Framing::NONE;
    declaredLength_ = 0;
    bodyWritten_ = 0;
    head_.clear();
}

void Exchange::rawWrite(const void* first, std::size_t firstSize, const void* second,
                        std::size_t secondSize, const void* third, std::size_t thirdSize) {
    auto part = [](const void* p, std::size_t n) { return iovec{const_cast<void*>(p), p ? n : 0}; };
    connection_.writeAll(
        {part(first, firstSize), part(second, secondSize), part(third, thirdSize)});
}

void Exchange::flushHead(const void* body, std::size_t size) {
    headFlushed_ = true;
    rawWrite(head_.data(), head_.size(), body, size, nullptr, 0);
    head_.clear();
    head_.shrink_to_fit();
}

void Exchange::write(const void* data, std::size_t size) {
    if (detached_) throw RuntimeError("reply body handed to the send loop");
    if (!headSent_) throw RuntimeError("reply body written before its head");
    if (finished_) throw RuntimeError("reply body written after its end");
    if (headOnly_ || framing_ == Framing::NONE || size == 0) {
        if (!headFlushed_ && size > 0 && !headOnly_) forceClose_ = true;
        return;
    }
    if (framing_ == Framing::LENGTH) {
        std::uint64_t room = declaredLength_ - bodyWritten_;
        if (size > room) {
            forceClose_ = true;
            size = static_cast<std::size_t>(room);
        }
        if (size == 0) return;
    }
    if (framing_ == Framing::CHUNKED) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "%zX\r\n", size);
        if (!headFlushed_) {
            headFlushed_ = true;
            std::string prefix = std::move(head_);
            prefix.append(line, static_cast<std::size_t>(n));
            rawWrite(prefix.data(), prefix.size(), data, size, "\r\n", 2);
        } else {
            leavePoolPlace(); // a streamed body
            rawWrite(line, static_cast<std::size_t>(n), data, size, "\r\n", 2);
        }
    } else if (!headFlushed_) {
        flushHead(data, size);
    } else {
        leavePoolPlace(); // a streamed body
        rawWrite(data, size, nullptr, 0, nullptr, 0);
    }
    bodyWritten_ += size;
}

bool Exchange::detachFile(int fileFd, std::uint64_t offset, std::uint64_t count,
                          std::shared_ptr<DetachedBody> body) {
    if (!headSent_) throw RuntimeError("reply body written before its head");
    if (finished_ || detached_) throw RuntimeError("reply body written after its end");
    if (framing_ != Framing::LENGTH || headOnly_ || count == 0 || !body) return false;
    std::uint64_t room = declaredLength_ - bodyWritten_;
    if (count > room) {
        forceClose_ = true;
        count = room;
    }
    if (count == 0) return false;
    if (!headFlushed_) flushHead(nullptr, 0);
    detached_ = std::make_unique<Detached>(Detached{fileFd, offset, count, std::move(body)});
    return true;
}

std::uint64_t Exchange::sendFile(int fileFd, std::uint64_t offset, std::uint64_t count) {
    if (detached_) throw RuntimeError("reply body handed to the send loop");
    if (!headSent_) throw RuntimeError("reply body written before its head");
    if (finished_) throw RuntimeError("reply body written after its end");
    if (framing_ != Framing::LENGTH) throw RuntimeError("file bodies need a Content-Length");
    if (headOnly_ || count == 0) return 0;
    std::uint64_t room = declaredLength_ - bodyWritten_;
    if (count > room) {
        forceClose_ = true;
        count = room;
    }
    if (!headFlushed_) flushHead(nullptr, 0);
    leavePoolPlace(); // the body goes out on this thread
    std::uint64_t sent = connection_.sendFileAll(fileFd, offset, count);
    bodyWritten_ += sent;
    return sent;
}

void Exchange::finish() {
    if (finished_ || detached_) return;
    if (!headSent_) throw RuntimeError("reply finished before its head");
    finished_ = true;
    if (!headFlushed_) {
        if (framing_ == Framing::CHUNKED && !headOnly_) {
            head_ += "0\r\n\r\n";
        }
        flushHead(nullptr, 0);
        if (framing_ == Framing::CHUNKED && !headOnly_) return;
    } else if (framing_ == Framing::CHUNKED && !headOnly_) {
        rawWrite("0\r\n\r\n", 5, nullptr, 0, nullptr, 0);
    }
    if (!headOnly_ && framing_ == Framing::LENGTH && bodyWritten_ != declaredLength_)
        forceClose_ = true;
}

void Exchange::send(const Response& response) {
    sendHead(response.status, response.reason, response.headers);
    write(response.body);
    finish();
}

void Exchange::sendStream(int status, std::string_view reason, const Headers& headers,
                          const PullSource& source, std::size_t bufferSize) {
    sendHead(status, reason, headers);
    if (!headOnly_) {
        std::vector<std::uint8_t> buffer(bufferSize > 0 ? bufferSize : 65536);
        for (;;) {
            std::size_t n = source(buffer.data(), buffer.size());
            if (n == 0) break;
            write(buffer.data(), n);
        }
    }
    finish();
}

bool Exchange::keepAlive() const {
    if (forceClose_ || !headSent_ || !finished_) return false;
    if (framing_ == Framing::UNTIL_CLOSE && !headOnly_) return false;
    return replyKeepAlive_;
}

void RequestHandler::handleBadRequest(Exchange& exchange, int status, std::string_view message) {
    std::string reason(standardReason(status));
    std::string body = "<!DOCTYPE HTML>\n<html><head><meta charset=\"utf-8\"><title>Error</title>"
                       "</head><body><h1>Error " +
                       std::to_string(status) + "</h1><p>" + reason + "</p></body></html>\n";
    exchange.send(Response{status,
                           reason,
                           {{"Connection", "close"},
                            {"Content-Type", "text/html;charset=utf-8"},
                            {"Content-Length", std::to_string(body.size())}},
                           body});
}

void Connection::answerBad(RequestHandler& handler, const Request& request, int status,
                           std::string_view message) {
    Exchange exchange(*this, request);
    exchange.closeConnection();
    try {
        handler.handleBadRequest(exchange, status, message);
        if (exchange.headSent()) exchange.finish();
    } catch (const ConnectionError&) {
    }
}

Connection::After Connection::serve(const HandlerFactory& factory, const ErrorHook& errorHook) {
    if (!handler_) {
        try {
            handler_ = factory(info_);
        } catch (...) {
            reportError(std::current_exception(), errorHook);
        }
        if (!handler_) return After::CLOSE;
    }
    TimedStream stream(socket_, options_.idleTimeout);
    for (;;) {
        stream.setDeadline(Clock::now() + options_.headTimeout);
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options_.headerLimit));
        // The declared length is checked by hand below, to answer it before reading.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::error_code ec;
        bhttp::read_header(stream, buffer_, parser, ec);

        Request request;
        request.clientHost = info_.clientHost;
        request.clientPort = info_.clientPort;
        if (ec) {
            if (isQuietClose(ec)) return After::CLOSE;
            if (ec == bhttp::error::header_limit)
                answerBad(*handler_, request, 431, "Request header too large");
            else
                answerBad(*handler_, request, 400, "Bad request syntax: " + ec.message());
            return After::CLOSE;
        }
        const auto& head = parser.get();
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        request.versionMajor = static_cast<int>(head.version() / 10);
        request.versionMinor = static_cast<int>(head.version() % 10);
        for (const auto& field : head)
            request.headers.push_back(
                {std::string(field.name_string()), std::string(field.value())});

        if (auto refusal = framingRefusal(request)) {
            answerBad(*handler_, request, 400, *refusal);
            return After::CLOSE;
        }
        auto declared = parser.content_length();
        if (declared && *declared > options_.bodyLimit) {
            answerBad(*handler_, request, 413, "Request body too large");
            return After::CLOSE;
        }
        if (!parser.is_done()) {
            auto expect = request.header("Expect");
            if (expect && hasToken(*expect, "100-continue") && request.versionMinor >= 1) {
                std::string cont = options_.statusVersion + " 100 Continue\r\n\r\n";
                try {
                    writeAll({iovec{cont.data(), cont.size()}, iovec{}, iovec{}});
                } catch (const ConnectionError&) {
                    return After::CLOSE;
                }
            }
            stream.setDeadline(Clock::now() + options_.headTimeout);
            parser.body_limit(options_.bodyLimit);
            bhttp::read(stream, buffer_, parser, ec);
            if (ec) {
                if (ec == bhttp::error::body_limit)
                    answerBad(*handler_, request, 413, "Request body too large");
                else if (!isQuietClose(ec) && ec != bhttp::error::partial_message)
                    answerBad(*handler_, request, 400, "Bad request body: " + ec.message());
                return After::CLOSE;
            }
        }
        request.body = std::move(parser.get().body());

        auto held = std::make_unique<Held>(std::move(request), *this);
        Exchange& exchange = held->exchange;
        try {
            handler_->handle(exchange);
            if (exchange.detached()) {
                looped.held = std::move(held);
                return After::DETACH;
            }
            if (exchange.headSent() && !exchange.finished()) exchange.finish();
        } catch (const ConnectionError& e) {
            log().debug("Client disconnected: {}", e.what());
            return After::CLOSE;
        } catch (...) {
            reportError(std::current_exception(), errorHook);
            return After::CLOSE;
        }
        if (!exchange.keepAlive()) return After::CLOSE;
        // Pipelined requests go on here; otherwise the wait for the next one holds no thread.
        if (!headReady()) return After::PARK;
    }
}

// The few threads that send detached file bodies: each lane has an epoll set of the sockets
// whose bodies it writes, sendfile on them as they take bytes, and the steps its replies ask
// for later, in time order. A reply stays on its lane from its body to its last step.
class SendLoop {
public:
    using GiveBack = std::function<void(std::shared_ptr<Connection>)>;

    SendLoop(const ServerOptions& options, const ErrorHook& errorHook, GiveBack giveBack)
        : options_(options), errorHook_(errorHook), giveBack_(std::move(giveBack)) {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::size_t count = std::clamp<std::size_t>(cores / 4, 1, 4);
        for (std::size_t i = 0; i < count; ++i)
            lanes_.push_back(std::make_unique<Lane>(*this));
        for (auto& lane : lanes_)
            lane->thread = std::jthread([l = lane.get()] { l->run(); });
    }
    ~SendLoop() { shutdown(); }
    SendLoop(const SendLoop&) = delete;
    SendLoop& operator=(const SendLoop&) = delete;

    // Takes a connection whose handler detached its body; from any thread.
    void adopt(std::shared_ptr<Connection> c) {
        Lane& lane = *lanes_[next_.fetch_add(1) % lanes_.size()];
        ++held_;
        lane.post([c = std::move(c)](Lane& l) { l.start(c); });
    }

    // Cuts every body, runs every waiting step, hands the connections back and joins.
    void shutdown() {
        if (stopping_.exchange(true)) {
            for (auto& lane : lanes_)
                if (lane->thread.joinable()) lane->thread.join();
            return;
        }
        for (auto& lane : lanes_)
            lane->post([](Lane& l) { l.stop(); });
        for (auto& lane : lanes_)
            if (lane->thread.joinable()) lane->thread.join();
    }

    std::size_t held() const { return held_.load(); }

private:
    struct Lane;
    using Task = std::function<void(Lane&)>;

    struct Wakeup : StepWakeup {
        Wakeup(Lane& l, std::weak_ptr<Connection> c) : lane(l), connection(std::move(c)) {}
        void fire() override {
            if (fired.exchange(true)) return;
            auto c = connection.lock();
            if (!c) return;
            auto self = std::static_pointer_cast<Wakeup>(shared_from_this());
            lane.post([c, self](Lane& l) { l.wakeStep(c, self.get()); });
        }
        // The step's own pointer, for shared_from_this.
        std::shared_ptr<StepWakeup> shared_from_this() { return self.lock(); }
        Lane& lane;
        std::weak_ptr<Connection> connection;
        std::weak_ptr<Wakeup> self;
        std::atomic<bool> fired{false};
    };

    struct Lane : DetachedSteps {
        explicit Lane(SendLoop& l) : loop(l) {
            epoll = ::epoll_create1(EPOLL_CLOEXEC);
            event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.ptr = nullptr;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, event, &e);
        }
        ~Lane() override {
            if (thread.joinable()) thread.join();
            ::close(event);
            ::close(epoll);
        }

        void post(Task task) {
            {
                std::lock_guard lock(mutex);
                inbox.push_back(std::move(task));
            }
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(event, &one, sizeof one);
        }

        std::shared_ptr<StepWakeup> after(std::chrono::milliseconds delay, Step step) override {
            if (!current) throw RuntimeError("a later step asked for outside a step");
            Connection& c = *current;
            auto wake = std::make_shared<Wakeup>(*this, current->weak_from_this());
            wake->self = wake;
            c.looped.step = std::move(step);
            c.looped.wake = wake;
            c.looped.due = stopping ? Clock::now() : Clock::now() + delay;
            due.push(Due{c.looped.due, current->weak_from_this(), wake.get()});
            return wake;
        }

        void start(const std::shared_ptr<Connection>& c) {
            auto& d = *c->looped.held->exchange.detached_;
            c->looped.lane = this;
            c->looped.offset = static_cast<off_t>(d.offset);
            c->looped.left = d.count;
            c->looped.sent = 0;
            c->looped.sending = true;
            c->looped.lastProgress = Clock::now();
            conns.emplace(c.get(), c);
            epoll_event e{};
            e.events = EPOLLOUT;
            e.data.ptr = c.get();
            if (::epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd(), &e) != 0) {
                endBody(*c, std::make_exception_ptr(ConnectionAbortedError(std::strerror(errno))));
                return;
            }
            if (stopping) c->info().control->abort();
        }

        // Sends what the socket takes now, at most 2 MiB, so that every lane's reply gets its
        // turn. Asked for 16 MiB a turn, downloads to curl ran a few percent slower and this
        // process spent a tenth more CPU per GiB.
        void pump(Connection& c) {
            auto& d = *c.looped.held->exchange.detached_;
            std::uint64_t before = c.looped.sent;
            std::uint64_t budget = 2ull * 1024 * 1024;
            std::exception_ptr error;
            bool ended = false;
            while (c.looped.left > 0 && budget > 0) {
                auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(c.looped.left, budget));
                ssize_t n = ::sendfile(c.fd(), d.fileFd, &c.looped.offset, want);
                if (n > 0) {
                    auto got = static_cast<std::uint64_t>(n);
                    c.looped.sent += got;
                    c.looped.left -= got;
                    budget -= std::min(budget, got);
                    if (got < want) break; // the socket is full
                    continue;
                }
                if (n == 0) { // the file ended
                    ended = true;
                    break;
                }
                int err = errno;
                if (err == EINTR) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                if (err == EIO || err == EBADF || err == EINVAL || err == EOVERFLOW) {
                    error = std::make_exception_ptr(
                        OSError("sendfile: " + std::string(std::strerror(err))));
                } else {
                    if (err == EPIPE) takePendingSigpipe();
                    error = writeError(err);
                }
                break;
            }
            if (!error && c.looped.sent > before) {
                c.looped.lastProgress = Clock::now();
                try {
                    d.body->progress(c.looped.held->exchange, c.looped.sent);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error || ended || c.looped.left == 0) endBody(c, error);
        }

        void endBody(Connection& c, std::exception_ptr error) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd(), nullptr);
            c.looped.sending = false;
            Exchange& ex = c.looped.held->exchange;
            ex.bodyWritten_ += c.looped.sent;
            ex.finished_ = true;
            if (error || ex.bodyWritten_ != ex.declaredLength_) ex.forceClose_ = true;
            runCallback(c, [&] {
                // Held for the call alone: the body's owner must be gone before the connection
                // goes back, or its clean-up could undo what the next request there set up.
                auto body = ex.detached_->body;
                body->finished(ex, c.looped.sent, error, *this);
            });
        }

        // Runs one call of the reply's own code; with no step asked for after it, the
        // connection goes back.
        template <class F> void runCallback(Connection& c, F&& call) {
            auto keep = conns.at(&c);
            current = &c;
            bool failed = false;
            try {
                call();
            } catch (const ConnectionError& e) {
                log().debug("Client disconnected: {}", e.what());
                failed = true;
            } catch (...) {
                c.reportError(std::current_exception(), loop.errorHook_);
                failed = true;
            }
            current = nullptr;
            if (failed) {
                c.looped.step = nullptr;
                c.looped.wake.reset();
                c.looped.held->exchange.forceClose_ = true;
            }
            if (!c.looped.step) release(keep);
        }

        void wakeStep(const std::shared_ptr<Connection>& c, StepWakeup* wake) {
            if (!conns.count(c.get()) || c->looped.wake.get() != wake) return;
            runStep(*c);
        }

        void runStep(Connection& c) {
            auto step = std::move(c.looped.step);
            c.looped.step = nullptr;
            c.looped.wake.reset();
            runCallback(c, [&] {
                auto run = std::move(step); // what it holds goes before the connection does
                run(c.looped.held->exchange, *this);
            });
        }

        void release(const std::shared_ptr<Connection>& c) {
            conns.erase(c.get());
            bool keep = !stopping && c->looped.held->exchange.keepAlive();
            c->looped.held.reset();
            c->looped.lane = nullptr;
            --loop.held_;
            if (keep)
                loop.giveBack_(c);
            else
                c->close(loop.errorHook_);
        }

        void stop() {
            stopping = true;
            for (auto& [ptr, c] : conns)
                if (c->looped.sending) c->info().control->abort();
            std::vector<Connection*> waiting;
            for (auto& [ptr, c] : conns)
                if (c->looped.step) waiting.push_back(ptr);
            for (Connection* ptr : waiting)
                if (conns.count(ptr) && conns[ptr]->looped.step) runStep(*conns[ptr]);
        }

        void checkStalls(Clock::time_point now) {
            std::vector<Connection*> stalled;
            for (auto& [ptr, c] : conns)
                if (c->looped.sending &&
                    now - c->looped.lastProgress >= loop.options_.writeStallTimeout)
                    stalled.push_back(ptr);
            for (Connection* ptr : stalled)
                endBody(*ptr, std::make_exception_ptr(ConnectionAbortedError(
                                  "no write progress for " +
                                  std::to_string(loop.options_.writeStallTimeout.count() / 1000) +
                                  " s")));
        }

        void runDue(Clock::time_point now) {
            while (!due.empty() && due.top().at <= now) {
                Due d = due.top();
                due.pop();
                auto c = d.connection.lock();
                if (c && conns.count(c.get()) && c->looped.wake.get() == d.wake &&
                    c->looped.due <= now)
                    runStep(*c);
            }
        }

        void run() {
            holdSigpipeOnThisThread();
            std::vector<epoll_event> events(256);
            auto nextStallCheck = Clock::now();
            while (!(stopping && conns.empty())) {
                auto now = Clock::now();
                auto wakeAt = now + std::chrono::milliseconds(250);
                if (!due.empty()) wakeAt = std::min(wakeAt, due.top().at);
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
                int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                     std::max(0, toMs(wait) + 1));
                for (int i = 0; i < n; ++i) {
                    if (events[i].data.ptr == nullptr) {
                        std::uint64_t count;
                        [[maybe_unused]] auto r = ::read(event, &count, sizeof count);
                        continue;
                    }
                    auto* c = static_cast<Connection*>(events[i].data.ptr);
                    if (conns.count(c) && c->looped.sending) pump(*c);
                }
                std::vector<Task> tasks;
                {
                    std::lock_guard lock(mutex);
                    tasks.swap(inbox);
                }
                for (auto& task : tasks)
                    task(*this);
                now = Clock::now();
                runDue(now);
                if (now >= nextStallCheck) {
                    checkStalls(now);
                    nextStallCheck = now + std::chrono::milliseconds(250);
                }
            }
        }

        static std::exception_ptr writeError(int err) {
            try {
                Connection::throwWriteError(err);
            } catch (...) {
                return std::current_exception();
            }
            return {};
        }

        SendLoop& loop;
        int epoll = -1;
        int event = -1;
        std::mutex mutex;
        std::vector<Task> inbox; // guarded by mutex
        std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
        struct Due {
            Clock::time_point at;
            std::weak_ptr<Connection> connection;
            StepWakeup* wake; // compared, never followed
            bool operator>(const Due& o) const { return at > o.at; }
        };
        std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
        Connection* current = nullptr;
        bool stopping = false;
        std::jthread thread; // last: started once the lane is whole
    };

    const ServerOptions& options_;
    const ErrorHook& errorHook_;
    GiveBack giveBack_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> stopping_{false};
};

struct HttpServer::Impl {
    // A connection waiting for its next request head; owned by the accept loop.
    struct Waiting {
        std::shared_ptr<Connection> connection;
        Clock::time_point lastByte;
        std::optional<Clock::time_point> headStart; // set once bytes of a head have come
        bool answered = false;                      // back after a request, kept alive
        Clock::time_point deadline() const {
            const auto& o = connection->options();
            auto idle =
                lastByte + (answered && !headStart ? std::min(o.idleTimeout, o.keepAliveTimeout)
                                                   : o.idleTimeout);
            if (!headStart) return idle;
            return std::min(idle, *headStart + o.headTimeout);
        }
        // Waiting for a next request with nothing of it yet: the first to go under pressure.
        bool idleKeptAlive() const { return answered && !headStart; }
    };
    // A whole request head waiting for a worker.
    struct Queued {
        std::shared_ptr<Connection> connection;
        Clock::time_point deadline;
    };

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    HandlerFactory factory;
    ServerOptions options;
    ErrorHook errorHook;
    std::uint16_t port = 0;
    int wakeRead = -1;
    int wakeWrite = -1;

    std::atomic<bool> stopRequested{false};
    mutable std::mutex mutex;
    std::condition_variable stoppedCv;
    bool serving = false;
    // The connections whose requests the pool serves, guarded by mutex.
    std::unordered_map<Connection*, std::shared_ptr<Connection>> inService;
    std::vector<std::shared_ptr<Connection>> returned; // guarded by mutex
    std::vector<Waiting> waiting;                      // the accept loop's own
    std::deque<Queued> queued;                         // the accept loop's own
    Workers workers;
    std::atomic<std::size_t>& active = workers.counted;
    // Started by the first detached body; guarded by mutex until then.
    std::unique_ptr<SendLoop> sendLoop;
    std::unique_ptr<WorkerPool> pool;
    std::size_t descriptorLimit = 0; // the soft limit when the server was made
    Clock::time_point acceptResume{};
    std::chrono::milliseconds acceptBackoff{0};
    Clock::time_point lastOverloadLog{};

    // Closes the connections left waiting when the loop ends. Not on the loop's thread: a
    // handler told of the close may stop the server, which waits for the loop.
    std::jthread closer;

    void closeWaiting() {
        if (waiting.empty() && queued.empty()) return;
        if (closer.joinable()) closer.join();
        std::vector<std::shared_ptr<Connection>> idle;
        for (auto& w : waiting)
            idle.push_back(std::move(w.connection));
        waiting.clear();
        for (auto& q : queued)
            idle.push_back(std::move(q.connection));
        queued.clear();
        try {
            closer = std::jthread([this, idle = std::move(idle)] {
                for (const auto& c : idle)
                    c->close(errorHook);
            });
        } catch (const std::system_error&) {
            // No thread to spare: they close with the server instead.
            for (auto& c : idle)
                waiting.push_back(Waiting{std::move(c), Clock::now(), {}, false});
        }
    }

    ~Impl() {
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }

    void wake() {
        if (wakeWrite < 0) return;
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wakeWrite, &byte, 1);
    }

    void reap() { pool->reap(); }

    void adoptReturned(Clock::time_point now) {
        std::vector<std::shared_ptr<Connection>> back;
        {
            std::lock_guard lock(mutex);
            back.swap(returned);
        }
        for (auto& c : back) {
            // A request pipelined behind a detached body is whole already.
            if (c->headReady()) {
                dispatch(std::move(c), now, now);
                continue;
            }
            Waiting w{std::move(c), now, std::nullopt, true};
            if (w.connection->hasBufferedBytes()) w.headStart = now;
            waiting.push_back(std::move(w));
        }
        std::size_t idle = 0;
        for (const auto& w : waiting)
            idle += w.idleKeptAlive() ? 1 : 0;
        if (idle > options.maxIdleConnections) closeOldestIdle(idle - options.maxIdleConnections);
    }

    // Closes up to `count` connections that wait for a next request, those that have waited
    // longest first; without any, connections that have sent nothing yet. Returns how many.
    std::size_t closeOldestIdle(std::size_t count) {
        std::size_t closed = 0;
        for (bool keptAlive : {true, false}) {
            std::vector<std::size_t> pick;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                const Waiting& w = waiting[i];
                if (keptAlive ? w.idleKeptAlive()
                              : (!w.answered && !w.headStart && !w.connection->hasBufferedBytes()))
                    pick.push_back(i);
            }
            std::size_t n = std::min(pick.size(), count - closed);
            if (n == 0) continue;
            std::partial_sort(pick.begin(), pick.begin() + static_cast<std::ptrdiff_t>(n),
                              pick.end(), [&](std::size_t a, std::size_t b) {
                                  return waiting[a].lastByte < waiting[b].lastByte;
                              });
            std::vector<bool> drop(waiting.size(), false);
            for (std::size_t k = 0; k < n; ++k)
                drop[pick[k]] = true;
            std::vector<Waiting> kept;
            kept.reserve(waiting.size() - n);
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (drop[i])
                    waiting[i].connection->close(errorHook);
                else
                    kept.push_back(std::move(waiting[i]));
            }
            waiting.swap(kept);
            closed += n;
            if (closed >= count) break;
        }
        return closed;
    }

    // A request that arrives while every thread is busy: 503 and close, no thread needed.
    void refuse(Connection& c, Clock::time_point now) {
        std::string reply = options.statusVersion +
                            " 503 Service Unavailable\r\nConnection: close\r\n"
                            "Content-Length: 0\r\n\r\n";
        [[maybe_unused]] auto n =
            ::send(c.fd(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (now - lastOverloadLog >= std::chrono::seconds(10)) {
            lastOverloadLog = now;
            log().warning("All {} connection threads are busy and {} requests wait; refusing "
                          "requests with 503",
                          options.maxConnections, queued.size());
        }
        c.close(errorHook);
    }

    bool workerFree() const { return active.load() < options.maxConnections && pool->hasPlace(); }

    // A request with a whole head: to a worker, else into the queue, else 503.
    void dispatch(std::shared_ptr<Connection> c, Clock::time_point now,
                  std::optional<Clock::time_point> headStart) {
        if (!queued.empty() || !workerFree()) {
            if (queued.size() >= options.maxQueuedRequests) {
                refuse(*c, now);
                return;
            }
            queued.push_back(Queued{std::move(c), headStart.value_or(now) + options.headTimeout});
            return;
        }
        startWorker(std::move(c), now);
    }

    // Hands queued requests to the workers that have become free; those that waited past
    // their head time get 503.
    void serveQueued(Clock::time_point now) {
        while (!queued.empty()) {
            if (queued.front().deadline <= now) {
                refuse(*queued.front().connection, now);
                queued.pop_front();
                continue;
            }
            if (!workerFree()) break;
            auto c = std::move(queued.front().connection);
            queued.pop_front();
            startWorker(std::move(c), now);
        }
    }

    SendLoop& loop() {
        std::lock_guard lock(mutex);
        if (!sendLoop)
            sendLoop = std::make_unique<SendLoop>(options, errorHook, [this](auto c) {
                {
                    std::lock_guard guard(mutex);
                    returned.push_back(std::move(c));
                }
                wake();
            });
        return *sendLoop;
    }

    void startWorker(std::shared_ptr<Connection> c, Clock::time_point now) {
        (void)now;
        ++active;
        {
            std::lock_guard lock(mutex);
            inService.emplace(c.get(), c);
        }
        auto body = [this, c] {
            auto after = Connection::After::CLOSE;
            try {
                after = c->serve(factory, errorHook);
            } catch (...) {
                c->reportError(std::current_exception(), errorHook);
            }
            if (after == Connection::After::DETACH) {
                try {
                    loop().adopt(c);
                } catch (...) { // no send loop could start
                    c->reportError(std::current_exception(), errorHook);
                    c->close(errorHook);
                }
            } else if (after == Connection::After::PARK && !stopRequested.load()) {
                std::lock_guard guard(mutex);
                returned.push_back(c);
            } else {
                c->close(errorHook);
            }
            {
                std::lock_guard guard(mutex);
                inService.erase(c.get());
            }
            --active; // the pool wakes the loop once the place is free
        };
        bool taken = false;
        try {
            taken = pool->submit(body);
        } catch (const std::system_error& e) {
            log().warning("Could not start a thread for the connection from {}:{} ({}); "
                          "closing it",
                          c->info().clientHost, c->info().clientPort, e.what());
        }
        if (taken) return;
        {
            std::lock_guard lock(mutex);
            inService.erase(c.get());
        }
        --active;
        c->close(errorHook);
    }

    void acceptAll(Clock::time_point now) {
        // Bounded, so waiting connections are looked at between bursts.
        for (int i = 0; i < 512; ++i) {
            beast::error_code ec;
            tcp::socket socket(ioc);
            acceptor.accept(socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                bool exhausted = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                 ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
                if (!exhausted) {
                    log().debug("accept failed: {}", ec.message());
                    continue;
                }
                // Out of descriptors: idle connections make room for the new one.
                if (closeOldestIdle(16) > 0) continue;
                // Nothing to close: the pending connection stays readable, so retrying at
                // once would spin. Wait, longer each time, until some have been freed.
                acceptBackoff = std::clamp(acceptBackoff * 2, std::chrono::milliseconds(50),
                                           std::chrono::milliseconds(1000));
                acceptResume = now + acceptBackoff;
                log().warning("Cannot accept connections ({}); retrying in {} ms", ec.message(),
                              acceptBackoff.count());
                break;
            }
            acceptBackoff = std::chrono::milliseconds(0);
            // Non-blocking once for the connection's life: the server's own writes and sendfile
            // never block past their stall time, and Asio's blocking reads wait in poll().
            socket.non_blocking(false, ec);
            socket.native_non_blocking(true, ec);
            socket.set_option(tcp::no_delay(true), ec);
            ConnectionInfo info;
            auto remote = socket.remote_endpoint(ec);
            if (!ec) {
                info.clientHost = remote.address().to_string();
                info.clientPort = remote.port();
            }
            // Near the descriptor limit, an idle connection goes for each new one, so that the
            // requests being served can still open their files.
            if (descriptorLimit > 0 &&
                static_cast<std::size_t>(socket.native_handle()) + DESCRIPTOR_RESERVE >=
                    descriptorLimit)
                closeOldestIdle(1);
            info.control = std::make_shared<ConnectionControl>(socket.native_handle());
            auto c = std::make_shared<Connection>(std::move(socket), info, options, workers);
            // A new connection has the head time for its first request, and no more idle time.
            waiting.push_back(Waiting{std::move(c), now, now, false});
        }
    }

    // One round of the accept loop: wait for sockets, take what they hold.
    void pollOnce() {
        auto now = Clock::now();
        adoptReturned(now);
        serveQueued(now);
        // Connections past their deadline close quietly.
        Clock::time_point next = now + options.pollInterval;
        std::vector<Waiting> kept;
        kept.reserve(waiting.size());
        for (auto& w : waiting) {
            auto d = w.deadline();
            if (d <= now) {
                w.connection->close(errorHook);
                continue;
            }
            next = std::min(next, d);
            kept.push_back(std::move(w));
        }
        waiting.swap(kept);
        if (!queued.empty()) {
            next = std::min(next, queued.front().deadline);
            // Requests that hold their place long give it to those that wait.
            next = std::min(next, pool->promoteLong(now));
            serveQueued(now);
        }

        std::vector<pollfd> fds;
        fds.reserve(waiting.size() + 2);
        fds.push_back({wakeRead, POLLIN, 0});
        bool listen = now >= acceptResume;
        fds.push_back({listen ? acceptor.native_handle() : -1, POLLIN, 0});
        if (!listen) next = std::min(next, acceptResume);
        for (auto& w : waiting)
            fds.push_back({w.connection->fd(), POLLIN, 0});
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                    std::chrono::milliseconds(1);
        int r = ::poll(fds.data(), fds.size(), toMs(wait));
        if (r <= 0 || stopRequested.load()) return;
        now = Clock::now();
        if (fds[0].revents) {
            char buf[256];
            while (::read(wakeRead, buf, sizeof buf) > 0) {
            }
        }
        std::vector<Waiting> still;
        still.reserve(waiting.size());
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            if (!fds[i + 2].revents) {
                still.push_back(std::move(w));
                continue;
            }
            switch (w.connection->fill()) {
            case Connection::Fill::READY:
                dispatch(std::move(w.connection), now, w.headStart);
                break;
            case Connection::Fill::CLOSED:
                w.connection->close(errorHook);
                break;
            case Connection::Fill::WAITING:
                w.lastByte = now;
                if (!w.headStart) w.headStart = now;
                still.push_back(std::move(w));
                break;
            }
        }
        waiting.swap(still);
        if (listen && fds[1].revents) acceptAll(now);
        serveQueued(Clock::now());
    }
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, HandlerFactory factory,
                       ServerOptions options, ErrorHook errorHook)
    : impl_(std::make_unique<Impl>()) {
    impl_->factory = std::move(factory);
    impl_->options = std::move(options);
    if (impl_->options.maxConnections == 0) impl_->options.maxConnections = 1;
    impl_->errorHook = std::move(errorHook);
    impl_->workers.wake = [impl = impl_.get()] { impl->wake(); };
    // A place per core: the handlers of plain downloads only plan the reply and hand the body
    // on, and long ones leave their places.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t places =
        std::min(impl_->options.maxConnections, std::clamp<std::size_t>(cores, 4, 16));
    impl_->pool = std::make_unique<WorkerPool>(places, impl_->options.startThread,
                                               [impl = impl_.get()] { impl->wake(); });
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        impl_->descriptorLimit = static_cast<std::size_t>(limit.rlim_cur);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
    impl_->wakeRead = fds[0];
    impl_->wakeWrite = fds[1];
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) throw OSError("Invalid listen address " + host + ": " + ec.message());
    tcp::endpoint endpoint(address, port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(impl_->options.backlog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + " (" + host +
                      ":" + std::to_string(port) + ")");
    }
    impl_->port = acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() { close(); }

void HttpServer::close() {
    stop();
    waitStopped(); // the loop may still be polling the acceptor
    if (impl_->closer.joinable()) impl_->closer.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [ptr, c] : impl_->inService)
            c->info().control->abort();
    }
    impl_->pool->shutdown(); // joins every serving thread
    SendLoop* sendLoop = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        sendLoop = impl_->sendLoop.get();
    }
    if (sendLoop) sendLoop->shutdown(); // its replies end and come back or close
    std::vector<std::shared_ptr<Connection>> left;
    {
        std::lock_guard lock(impl_->mutex);
        left.swap(impl_->returned);
    }
    for (auto& w : impl_->waiting)
        left.push_back(std::move(w.connection));
    impl_->waiting.clear();
    for (auto& q : impl_->queued)
        left.push_back(std::move(q.connection));
    impl_->queued.clear();
    for (auto& c : left)
        c->close(impl_->errorHook);
}

std::uint16_t HttpServer::port() const { return impl_->port; }
const ServerOptions& HttpServer::options() const { return impl_->options; }

void HttpServer::serve(const std::function<void()>& tick) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->serving) throw RuntimeError("server loop already running");
        impl_->serving = true;
    }
    struct Ended {
        Impl& impl;
        ~Ended() {
            impl.closeWaiting();
            std::lock_guard lock(impl.mutex);
            impl.serving = false;
            impl.stoppedCv.notify_all();
        }
    } ended{*impl_};

    while (!impl_->stopRequested.load()) {
        impl_->reap();
        impl_->pollOnce();
        if (impl_->stopRequested.load()) break;
        if (tick) tick();
    }
}

void HttpServer::stop() {
    impl_->stopRequested.store(true);
    impl_->wake();
}

void HttpServer::waitStopped() {
    std::unique_lock lock(impl_->mutex);
    impl_->stoppedCv.wait(lock, [&] { return !impl_->serving; });
}

bool HttpServer::serving() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->serving;
}

std::size_t HttpServer::liveConnections() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = impl_->inService.size();
    if (impl_->sendLoop) n += impl_->sendLoop->held();
    return n;
}

void HttpServer::abortConnections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [ptr, c] : impl_->inService)
        c->info().control->abort();
}

} // namespace pwk::http
