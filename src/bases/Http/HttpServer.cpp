// Asio's scheduler uses atomic_thread_fence, which GCC warns about under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bases/Http/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <array>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <list>
#include <thread>
#include <vector>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Strings.h"

namespace pwk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

[[noreturn]] void throwWriteError(const beast::error_code& ec) {
    std::string text = ec.message();
    if (ec == asio::error::broken_pipe) throw BrokenPipeError(text);
    if (ec == asio::error::connection_reset) throw ConnectionResetError(text);
    throw ConnectionAbortedError(text);
}

// Whether `value`, a comma list, holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
    std::string v = asciiLower(value);
    std::size_t pos = 0;
    while (pos <= v.size()) {
        std::size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        std::string_view part(v.data() + pos, comma - pos);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (part == token) return true;
        pos = comma + 1;
    }
    return false;
}

// Reads with a time limit for every wait, so an idle or trickling client cannot hold its
// thread forever. Blocking Asio reads ignore SO_RCVTIMEO, hence poll().
class TimedStream {
public:
    using executor_type = tcp::socket::executor_type;
    TimedStream(tcp::socket& socket, std::chrono::milliseconds timeout)
        : socket_(socket), timeout_(timeout) {}
    executor_type get_executor() { return socket_.get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        int ms = static_cast<int>(timeout_.count());
        int r;
        do {
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            ec = asio::error::timed_out;
            return 0;
        }
        return socket_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    tcp::socket& socket_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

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
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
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

// One accepted socket and the state kept across its requests.
class Connection {
public:
    Connection(tcp::socket socket, ConnectionInfo info, const ServerOptions& options)
        : socket_(std::move(socket)), info_(std::move(info)), options_(options) {}

    tcp::socket& socket() { return socket_; }
    const ConnectionInfo& info() const { return info_; }
    const ServerOptions& options() const { return options_; }

    void run(const HandlerFactory& factory, const ErrorHook& errorHook);

private:
    void answerBad(RequestHandler& handler, const Request& request, int status,
                   std::string_view message);

    tcp::socket socket_;
    ConnectionInfo info_;
    const ServerOptions& options_;
    beast::flat_buffer buffer_;
};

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
    std::optional<bool> connectionHeader;  // true: keep-alive, false: close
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
            if (hasToken(value, "close")) connectionHeader = false;
            else if (hasToken(value, "keep-alive")) connectionHeader = true;
        }
        head_ += name;
        head_ += ": ";
        head_ += value;
        head_ += "\r\n";
    }
    head_ += "\r\n";

    bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (noBody) framing_ = Framing::NONE;
    else if (chunked) framing_ = Framing::CHUNKED;
    else if (hasLength) framing_ = Framing::LENGTH;
    else framing_ = Framing::UNTIL_CLOSE;

    // The status-line version decides the default, as a reply header may override it.
    bool serverModern = connection_.options().statusVersion >= std::string("HTTP/1.1");
    bool keep = serverModern && request_.clientWantsKeepAlive();
    if (connectionHeader) keep = *connectionHeader;
    replyKeepAlive_ = keep;
}

void Exchange::rawWrite(const void* first, std::size_t firstSize, const void* second,
                        std::size_t secondSize, const void* third, std::size_t thirdSize) {
    std::array<asio::const_buffer, 3> buffers{asio::buffer(first, firstSize),
                                              asio::buffer(second, secondSize),
                                              asio::buffer(third, thirdSize)};
    beast::error_code ec;
    asio::write(connection_.socket(), buffers, ec);
    if (ec) throwWriteError(ec);
}

void Exchange::flushHead(const void* body, std::size_t size) {
    headFlushed_ = true;
    rawWrite(head_.data(), head_.size(), body, size, nullptr, 0);
    head_.clear();
    head_.shrink_to_fit();
}

void Exchange::write(const void* data, std::size_t size) {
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
            rawWrite(line, static_cast<std::size_t>(n), data, size, "\r\n", 2);
        }
    } else if (!headFlushed_) {
        flushHead(data, size);
    } else {
        rawWrite(data, size, nullptr, 0, nullptr, 0);
    }
    bodyWritten_ += size;
}

void Exchange::finish() {
    if (finished_) return;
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

void Connection::run(const HandlerFactory& factory, const ErrorHook& errorHook) {
    std::unique_ptr<RequestHandler> handler;
    auto reportError = [&](std::exception_ptr e) {
        if (errorHook) {
            try {
                errorHook(e, info_);
            } catch (...) {
            }
        } else {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log().error("Exception while handling a request from {}:{}: {}",
                            info_.clientHost, info_.clientPort, ex.what());
            } catch (...) {
            }
        }
    };
    try {
        handler = factory(info_);
    } catch (...) {
        reportError(std::current_exception());
    }
    if (handler) {
        TimedStream stream(socket_, options_.idleTimeout);
        for (;;) {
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
                if (isQuietClose(ec)) break;
                if (ec == bhttp::error::header_limit)
                    answerBad(*handler, request, 431, "Request header too large");
                else
                    answerBad(*handler, request, 400, "Bad request syntax: " + ec.message());
                break;
            }
            const auto& head = parser.get();
            request.method = std::string(head.method_string());
            request.target = std::string(head.target());
            request.versionMajor = static_cast<int>(head.version() / 10);
            request.versionMinor = static_cast<int>(head.version() % 10);
            for (const auto& field : head)
                request.headers.push_back(
                    {std::string(field.name_string()), std::string(field.value())});

            auto declared = parser.content_length();
            if (declared && *declared > options_.bodyLimit) {
                answerBad(*handler, request, 413, "Request body too large");
                break;
            }
            if (!parser.is_done()) {
                auto expect = request.header("Expect");
                if (expect && hasToken(*expect, "100-continue") && request.versionMinor >= 1) {
                    std::string cont = options_.statusVersion + " 100 Continue\r\n\r\n";
                    asio::write(socket_, asio::buffer(cont), ec);
                    if (ec) break;
                }
                parser.body_limit(options_.bodyLimit);
                bhttp::read(stream, buffer_, parser, ec);
                if (ec) {
                    if (ec == bhttp::error::body_limit)
                        answerBad(*handler, request, 413, "Request body too large");
                    else if (!isQuietClose(ec) && ec != bhttp::error::partial_message)
                        answerBad(*handler, request, 400, "Bad request body: " + ec.message());
                    break;
                }
            }
            request.body = std::move(parser.get().body());

            Exchange exchange(*this, request);
            try {
                handler->handle(exchange);
                if (exchange.headSent() && !exchange.finished()) exchange.finish();
            } catch (const ConnectionError& e) {
                log().debug("Client disconnected: {}", e.what());
                break;
            } catch (...) {
                reportError(std::current_exception());
                break;
            }
            if (!exchange.keepAlive()) break;
        }
    }
    info_.control->markClosed();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (handler) {
        try {
            handler->connectionClosed();
        } catch (...) {
            reportError(std::current_exception());
        }
    }
}

struct HttpServer::Impl {
    struct Slot {
        std::shared_ptr<ConnectionControl> control;
        std::atomic<bool> done{false};
        std::jthread thread;
    };

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    HandlerFactory factory;
    ServerOptions options;
    ErrorHook errorHook;
    std::uint16_t port = 0;

    std::atomic<bool> stopRequested{false};
    mutable std::mutex mutex;
    std::condition_variable stoppedCv;
    bool serving = false;
    std::list<Slot> slots;  // guarded by mutex

    void reap() {
        std::list<Slot> finished;
        {
            std::lock_guard lock(mutex);
            for (auto it = slots.begin(); it != slots.end();) {
                auto next = std::next(it);
                if (it->done.load()) finished.splice(finished.end(), slots, it);
                it = next;
            }
        }
        // Joining happens outside the lock; these threads are past their last step.
    }

    void spawn(tcp::socket socket) {
        beast::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        ConnectionInfo info;
        auto remote = socket.remote_endpoint(ec);
        if (!ec) {
            info.clientHost = remote.address().to_string();
            info.clientPort = remote.port();
        }
        info.control = std::make_shared<ConnectionControl>(socket.native_handle());
        auto connection = std::make_shared<Connection>(std::move(socket), info, options);
        std::lock_guard lock(mutex);
        Slot& slot = slots.emplace_back();
        slot.control = info.control;
        Slot* slotPtr = &slot;
        slot.thread = std::jthread([this, connection, slotPtr] {
            connection->run(factory, errorHook);
            slotPtr->done.store(true);
        });
    }
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, HandlerFactory factory,
                       ServerOptions options, ErrorHook errorHook)
    : impl_(std::make_unique<Impl>()) {
    impl_->factory = std::move(factory);
    impl_->options = std::move(options);
    impl_->errorHook = std::move(errorHook);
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
        throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + " (" +
                      host + ":" + std::to_string(port) + ")");
    }
    impl_->port = acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() { close(); }

void HttpServer::close() {
    stop();
    waitStopped();  // the loop may still be polling the acceptor
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    std::list<Impl::Slot> all;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& slot : impl_->slots) slot.control->abort();
        all.splice(all.end(), impl_->slots);
    }
    // Destroying the slots joins every connection thread.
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
            std::lock_guard lock(impl.mutex);
            impl.serving = false;
            impl.stoppedCv.notify_all();
        }
    } ended{*impl_};

    int fd = impl_->acceptor.native_handle();
    int ms = static_cast<int>(impl_->options.pollInterval.count());
    while (!impl_->stopRequested.load()) {
        impl_->reap();
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (impl_->stopRequested.load()) break;
        if (r > 0) {
            for (;;) {
                beast::error_code ec;
                tcp::socket socket(impl_->ioc);
                impl_->acceptor.accept(socket, ec);
                if (ec) break;
                socket.non_blocking(false, ec);
                impl_->spawn(std::move(socket));
            }
        }
        if (tick) tick();
    }
}

void HttpServer::stop() {
    impl_->stopRequested.store(true);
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
    std::size_t n = 0;
    for (const auto& slot : impl_->slots) n += slot.done.load() ? 0 : 1;
    return n;
}

void HttpServer::abortConnections() {
    std::lock_guard lock(impl_->mutex);
    for (auto& slot : impl_->slots) slot.control->abort();
}

}  // namespace pwk::http
