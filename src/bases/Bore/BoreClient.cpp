/*
 * Keeps a TLS tunnel open to a remote server and carries its visitors to a local service. A
 * control connection asks for a port and then announces visitors; each one admitted gets a data
 * connection of its own, joined to a local socket once it has sent bytes. The network work of a
 * client runs as coroutines on one loop thread, which owns the connection and visitor state
 * without locks. Public calls come from other threads and either block on a coroutine or post to
 * the loop. connect() must have succeeded before listen(), which works on the control connection
 * it left.
 */
#include "bases/Bore/BoreClient.h"

// g++ 12 mistakes the coroutine frame allocator of Asio's awaitables for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <idn2.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "bases/Bore/Authenticator.h"
#include "bases/Bore/FrameReader.h"
#include "bases/Http/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/TestConnectMap.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using json = nlohmann::ordered_json;
using TlsStream = ssl::stream<tcp::socket>;
using namespace bore;
using http::escapeForLog;

namespace {

Logger& logger() { return getLogger("bases.Bore.BoreClient"); }

// Built on first use and shared by control and data connections alike; call_once makes other
// threads wait until it is ready. If loading the certificates throws, the call does not count as
// done, so the next caller tries again.
ssl::context& sharedContext() {
    static std::once_flag once;
    static std::unique_ptr<ssl::context> ctx;
    std::call_once(once, [] {
        auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
        c->set_verify_mode(ssl::verify_peer);
        // A bundle named here takes the place of the default certificate paths instead of adding
        // to them. An empty variable counts as unset.
        auto bundle = getEnvRaw("PWK_CA_BUNDLE");
        if (bundle && !bundle->empty())
            c->load_verify_file(*bundle);
        else
            c->set_default_verify_paths(); // honours SSL_CERT_FILE
        // Idle connections (a tunnel may hold hundreds) give their record buffers back.
        SSL_CTX_set_mode(c->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        ctx = std::move(c);
    });
    return *ctx;
}

// Runs `onExpire` when the time is up, unless destroyed first.
class Deadline {
public:
    Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
             std::function<void()> onExpire)
        : timer_(ex), state_(std::make_shared<State>()) {
        timer_.expires_after(d);
        // The handler holds the state by shared pointer because it can run after the Deadline is
        // gone: cancel() cannot recall a handler that is already queued. `alive` then keeps
        // onExpire from touching destroyed objects. Plain bools are enough, since the handler and
        // the owner run on the same loop.
        timer_.async_wait([s = state_, f = std::move(onExpire)](boost::system::error_code ec) {
            if (ec || !s->alive) return;
            // Set before the callback runs, so that a coroutine woken by the closed or cancelled
            // socket can tell a time-out from another error.
            s->fired = true;
            f();
        });
    }
    ~Deadline() {
        state_->alive = false;
        boost::system::error_code ec;
        timer_.cancel(ec);
    }
    bool fired() const { return state_->fired; }

private:
    struct State {
        bool alive = true;
        bool fired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// For messages: the bytes 5 and 255 come out as b'\x05\xff'.
std::string bytesRepr(const unsigned char* b, std::size_t n) {
    std::string out = "b'";
    for (std::size_t i = 0; i < n; ++i)
        out += fmt::format("\\x{:02x}", b[i]);
    return out + "'";
}

// Turns "[::1]" into "::1", the form the resolver takes; a host without both brackets comes back
// unchanged.
std::string stripBrackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

// ASCII names, which include IP literals and names already encoded, are returned untouched. Others
// are converted label by label: "bücher.example" becomes "xn--bcher-kva.example".
std::string idnaEncode(const std::string& host) {
    bool ascii = true;
    for (unsigned char c : host)
        ascii = ascii && c < 0x80;
    if (ascii) return host;
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) throw ConnectionError("Cannot encode host name for SOCKS5: " + host);
    // The buffer belongs to libidn2, so it is copied before being given back with the library's
    // own free function.
    std::string encoded(out);
    idn2_free(out);
    return encoded;
}

// Fills the whole buffer, since a single TCP read may bring fewer bytes than a reply has. The end
// of the stream is reported in the proxy's name, so this suits the SOCKS5 exchange alone.
template <class Stream, class Buffer> awaitable<void> readExactly(Stream& s, Buffer buf) {
    boost::system::error_code ec;
    co_await asio::async_read(s, buf, asio::transfer_all(),
                              asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof)
        throw ConnectionError("SOCKS5 proxy closed connection unexpectedly");
    if (ec) throw boost::system::system_error(ec);
}

// Runs up to three exchanges on a socket already connected to the proxy: choice of method, login
// if chosen, and the CONNECT request. Each reply is read to its exact length, so that on return
// the next byte on the socket comes from the destination and TLS can start. A refusal at any stage
// throws ConnectionError.
awaitable<void> socks5Handshake(tcp::socket& s, const std::string& destHost, int destPort,
                                const Socks5Route& route) {
    bool login = route.username && !route.username->empty();
    // The protocol version, the number of methods, then the methods. With a user name both 0 (no
    // login) and 2 (user name and password) are offered, so the proxy may still pass over the
    // login.
    std::vector<unsigned char> hello =
        login ? std::vector<unsigned char>{5, 2, 0, 2} : std::vector<unsigned char>{5, 1, 0};
    co_await asio::async_write(s, asio::buffer(hello), use_awaitable);
    unsigned char resp[2];
    co_await readExactly(s, asio::buffer(resp));
    if (resp[0] != 5 || resp[1] == 0xFF) {
        if (login)
            throw ConnectionError("SOCKS5 proxy accepts none of the offered methods, resp=" +
                                  bytesRepr(resp, 2));
        throw ConnectionError("SOCKS5 proxy does not accept no-auth method, resp=" +
                              bytesRepr(resp, 2));
    }
    if (resp[1] == 2 && login) {
        const std::string& u = *route.username;
        std::string p = route.password.value_or("");
        // Each length travels in a single byte: 256 would be sent as 0, and the proxy would
        // misread everything after it.
        if (u.size() > 255 || p.size() > 255)
            throw ConnectionError("SOCKS5 user name or password too long");
        std::vector<unsigned char> auth{1, static_cast<unsigned char>(u.size())};
        auth.insert(auth.end(), u.begin(), u.end());
        auth.push_back(static_cast<unsigned char>(p.size()));
        auth.insert(auth.end(), p.begin(), p.end());
        co_await asio::async_write(s, asio::buffer(auth), use_awaitable);
        unsigned char status[2];
        co_await readExactly(s, asio::buffer(status));
        if (status[1] != 0)
            throw ConnectionError("SOCKS5 proxy refused the user name or password (status " +
                                  std::to_string(status[1]) + ")");
    } else if (resp[1] != 0) {
        // Reached for method 2 when no login was offered, or for a method such as 1 that is not
        // spoken here.
        throw ConnectionError("SOCKS5 proxy chose a method that was not offered, resp=" +
                              bytesRepr(resp, 2));
    }
    std::string host = idnaEncode(stripBrackets(destHost));
    if (host.size() > 255) throw ConnectionError("Destination hostname too long for SOCKS5");
    // The destination is sent as address type 3, a name preceded by its length, even if it is an
    // IP literal. The proxy therefore does the name lookup, and the destination is not resolved on
    // this side.
    std::vector<unsigned char> req{5, 1, 0, 3, static_cast<unsigned char>(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    // High byte first: port 443 is 0x01BB and goes out as 1, 187.
    req.push_back(static_cast<unsigned char>((destPort >> 8) & 0xFF));
    req.push_back(static_cast<unsigned char>(destPort & 0xFF));
    co_await asio::async_write(s, asio::buffer(req), use_awaitable);
    unsigned char head[4];
    co_await readExactly(s, asio::buffer(head));
    if (head[0] != 5)
        throw ConnectionError("Invalid SOCKS5 version in response: " + std::to_string(head[0]));
    if (head[1] != 0)
        throw ConnectionError("SOCKS5 CONNECT failed with reply code: " + std::to_string(head[1]));
    // The address in the reply is of no use here, but it must be read off together with the two
    // port bytes, or it would be taken for the start of the TLS stream. Its size depends on the
    // type: for IPv4 that leaves 4 + 2 = 6 bytes, while a name brings its own length byte first.
    std::size_t addrLen = 0;
    if (head[3] == 1) {
        addrLen = 4;
    } else if (head[3] == 4) {
        addrLen = 16;
    } else if (head[3] == 3) {
        unsigned char len[1];
        co_await readExactly(s, asio::buffer(len));
        addrLen = len[0];
    } else {
        throw ConnectionError("Unknown SOCKS5 ATYP: " + std::to_string(head[3]));
    }
    std::vector<unsigned char> rest(addrLen + 2);
    co_await readExactly(s, asio::buffer(rest));
}

// Closes the connection being set up, from outside the task that sets it up.
using CancelHook = std::function<void()>;

// A TCP connection to host:port by the tunnel's route, bounded by `timeout`. `cancel`, when
// given, is set to what cuts the attempt short.
awaitable<tcp::socket> openRoute(const std::string& host, int port,
                                 std::optional<ProxyConfig> proxyConfig,
                                 std::chrono::milliseconds timeout, CancelHook* cancel = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    auto route = chooseRoute(proxyConfig);
    std::shared_ptr<tcp::socket> pending;
    // Resolution and connection are cancelled by closing the socket or, before one exists,
    // by the resolver's destruction; the deadline flags the time-out.
    auto holder = std::make_shared<std::optional<tcp::socket>>();
    Deadline deadline(ex, timeout, [holder] {
        boost::system::error_code ec;
        if (*holder) (*holder)->close(ec);
    });
    try {
        // With a proxy route the proxy is what gets dialled, and the real destination is passed to
        // it in the handshake. The test map is consulted for direct dials only.
        std::string dialHost = route ? route->host : host;
        int dialPort = route ? route->port : port;
        if (!route) {
            if (auto mapped = TestConnectMap::fromEnvironment().lookup(host, port)) {
                dialHost = mapped->host;
                dialPort = mapped->port;
            }
        }
        tcp::resolver resolver(ex);
        auto endpoints = co_await resolver.async_resolve(stripBrackets(dialHost),
                                                         std::to_string(dialPort), use_awaitable);
        // From here on the deadline and the cancel hook have a socket to close. The hook shares
        // ownership of the holder, so calling it after this coroutine has ended still touches
        // valid memory.
        holder->emplace(ex);
        if (cancel)
            *cancel = [holder] {
                boost::system::error_code ec;
                if (*holder) (*holder)->close(ec);
            };
        co_await asio::async_connect(**holder, endpoints, use_awaitable);
        (*holder)->set_option(tcp::no_delay(true));
        if (route) co_await socks5Handshake(**holder, host, port, *route);
    } catch (const boost::system::system_error&) {
        // A socket closed by the deadline surfaces as an ordinary aborted operation, so the flag
        // decides which error the caller sees.
        if (deadline.fired()) throw TimeoutError("Connection timed out");
        throw;
    }
    // The time can also run out during the name lookup, when there is no socket to close yet; a
    // connection that then succeeds is still reported as timed out.
    if (deadline.fired()) throw TimeoutError("Connection timed out");
    tcp::socket s = std::move(**holder);
    co_return s;
}

// Puts the outcome into the caller's variables, because an exception leaving a detached coroutine
// is discarded and its message would be lost. The other arguments are taken by value so that the
// coroutine owns them; `result` and `error` must outlive its run.
awaitable<void> openRouteInto(std::optional<tcp::socket>* result, std::string* error,
                              std::string host, int port, std::optional<ProxyConfig> proxyConfig,
                              std::chrono::milliseconds timeout) {
    try {
        result->emplace(co_await openRoute(host, port, proxyConfig, timeout));
    } catch (const std::exception& e) {
        *error = e.what();
    }
}

awaitable<std::unique_ptr<TlsStream>> wrapTls(tcp::socket sock, const std::string& serverName,
                                              std::chrono::milliseconds timeout,
                                              CancelHook* cancel = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_unique<TlsStream>(std::move(sock), sharedContext());
    // The same name is sent to the server for choosing its certificate and is then required of
    // that certificate, so a valid certificate for another host fails the handshake.
    SSL_set_tlsext_host_name(stream->native_handle(), serverName.c_str());
    stream->set_verify_mode(ssl::verify_peer);
    stream->set_verify_callback(ssl::host_name_verification(serverName));
    TlsStream* raw = stream.get();
    // The raw pointer is enough for the deadline, which is destroyed before the stream. A caller
    // that takes the same function as its cancel hook has to clear the hook before the stream goes
    // away.
    auto close = [raw] {
        boost::system::error_code ec;
        raw->lowest_layer().close(ec);
    };
    Deadline deadline(ex, timeout, close);
    if (cancel) *cancel = close;
    boost::system::error_code ec;
    co_await stream->async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(use_awaitable, ec));
    // Asked before `ec`: a close by the deadline also sets an error, which would otherwise be
    // reported as a network failure.
    if (deadline.fired()) throw TimeoutError("TLS handshake timed out");
    if (ec) throw boost::system::system_error(ec);
    co_return stream;
}

// Peers often close the socket without ending TLS, or reset it. Both count as a normal end here,
// so that callers do not treat them as failures.
bool isEndOfStream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
           ec == asio::error::connection_reset;
}

// One framed connection (control or data). Only one coroutine reads it at a time.
struct FramedConn {
    std::unique_ptr<TlsStream> stream;
    // Keeps bytes between calls, since a read can end in the middle of a frame or bring several at
    // once.
    FrameReader reader;

    explicit FramedConn(std::unique_ptr<TlsStream> s) : stream(std::move(s)) {}

    // The next message; absent at the end of the stream. A time-out throws TimeoutError.
    awaitable<std::optional<json>> recv(std::optional<std::chrono::milliseconds> timeout) {
        auto ex = co_await asio::this_coro::executor;
        std::optional<Deadline> deadline;
        if (timeout) {
            TlsStream* raw = stream.get();
            // The limit covers the whole message, so bytes trickling in do not extend it. It
            // cancels the pending read without closing the socket, leaving it to the caller how
            // the connection ends.
            deadline.emplace(ex, *timeout, [raw] {
                boost::system::error_code ec;
                raw->lowest_layer().cancel(ec);
            });
        }
        for (;;) {
            // Frames already buffered are handed out before the socket is read; otherwise a
            // message that arrived together with the previous one would wait for further traffic.
            if (auto frame = reader.next()) {
                if (frame->oversized) throw FrameError(frame->errorText());
                try {
                    co_return json::parse(frame->text);
                } catch (const json::exception& e) {
                    throw FrameError(std::string("Malformed frame: ") + e.what());
                }
            }
            char buf[1024];
            boost::system::error_code ec;
            std::size_t n = co_await stream->async_read_some(
                asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                // The deadline's cancel arrives as an error like any other, so the flag has to be
                // asked first.
                if (deadline && deadline->fired()) throw TimeoutError("timed out");
                if (isEndOfStream(ec)) co_return std::nullopt;
                throw boost::system::system_error(ec);
            }
            reader.feed(buf, n);
        }
    }

    awaitable<void> send(const json& message) {
        // The dump is compact and escapes non-ASCII characters, so the message text is plain ASCII
        // whatever it carries. The frame is a local that lives in the coroutine until the write is
        // complete.
        std::string frame = encodeFrame(message.dump(-1, ' ', true));
        co_await asio::async_write(*stream, asio::buffer(frame), use_awaitable);
    }

    void abort() {
        boost::system::error_code ec;
        stream->lowest_layer().close(ec);
    }
};

// Every wait during set-up goes through here. The limit applies to each message, not to the set-up
// as a whole.
awaitable<std::optional<json>> recvSetup(FramedConn& c) {
    try {
        co_return co_await c.recv(std::chrono::milliseconds(NETWORK_TIMEOUT));
    } catch (const TimeoutError&) {
        throw TimeoutError("Timed out waiting for response after " +
                           std::to_string(NETWORK_TIMEOUT.count()) + " seconds");
    }
}

// Prefixes the message with a kind for the log. Socket, resolver and TLS failures arrive as
// system_error and share the label "OSError".
std::string describe(const std::exception& e) {
    if (dynamic_cast<const TimeoutError*>(&e)) return std::string("TimeoutError: ") + e.what();
    if (dynamic_cast<const boost::system::system_error*>(&e))
        return std::string("OSError: ") + e.what();
    if (dynamic_cast<const ConnectionError*>(&e))
        return std::string("ConnectionError: ") + e.what();
    return std::string("Error: ") + e.what();
}

// Takes both forms of the message: the bare string "Heartbeat" and an object with that key, such
// as {"Heartbeat": null}.
bool isHeartbeat(const json& m) {
    return (m.is_string() && m.get<std::string>() == "Heartbeat") ||
           (m.is_object() && m.contains("Heartbeat"));
}

// Reads while a connection is idle go to a buffer this small; the large one exists only while
// bytes keep coming, so a visitor that sends nothing holds no buffer worth counting.
constexpr std::size_t IDLE_READ_SIZE = 512;

// Data connections opened at once for announced visitors.
constexpr std::size_t MAX_SET_UPS = 32;
// About how long the tunnel server keeps a visitor nobody has accepted.
constexpr std::chrono::seconds ANNOUNCED_LIFETIME{10};

// Decrypted bytes can sit inside OpenSSL while the socket itself is empty, so both places are
// asked. The answer only chooses a buffer size: a "no" given too early costs speed, not data.
bool tlsBytesWaiting(TlsStream& s) {
    boost::system::error_code ec;
    return SSL_pending(s.native_handle()) > 0 || s.lowest_layer().available(ec) > 0;
}

bool socketBytesWaiting(tcp::socket& s) {
    boost::system::error_code ec;
    return s.available(ec) > 0;
}

// Copies `from` to `to` until either fails or ends; returns why it stopped.
template <class From, class To, class BytesWaiting>
awaitable<boost::system::error_code> copyStream(From& from, To& to, std::size_t bufferSize,
                                                BytesWaiting bytesWaiting) {
    // Starts small and grows only when a read leaves more waiting. With a bufferSize of 8192, a
    // sender of 20000 bytes is read up to 512 bytes at first and then up to 8192 at a time, until
    // nothing waits and the large buffer is freed.
    std::array<char, IDLE_READ_SIZE> small{};
    std::unique_ptr<char[]> large;
    boost::system::error_code ec;
    for (;;) {
        asio::mutable_buffer b = large ? asio::mutable_buffer(large.get(), bufferSize)
                                       : asio::mutable_buffer(small.data(), small.size());
        std::size_t n = co_await from.async_read_some(b, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        co_await asio::async_write(to, asio::buffer(b.data(), n),
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        // The buffer may change only here, once the write is done with `b`, which points into it.
        // A bufferSize of 512 or less keeps to the small buffer throughout.
        if (bufferSize <= small.size() || !bytesWaiting())
            large.reset();
        else if (!large)
            large = std::make_unique_for_overwrite<char[]>(bufferSize);
    }
}

// One visitor of the tunnel: its data connection, and its connection to the local service
// once it has sent bytes. Used on the loop thread only.
struct Visitor {
    std::shared_ptr<FramedConn> data;   // once opened
    std::shared_ptr<tcp::socket> local; // once the visitor has sent bytes
    CancelHook cancelSetUp;             // while the data connection is being opened
    // While the visitor has a moment to close after the local service did.
    asio::steady_timer* linger = nullptr;
    // Meaningful only while `waiting` is true; leaveWaiting erases the element it points to.
    std::list<std::shared_ptr<Visitor>>::iterator waitingAt;
    bool waiting = false; // accepted and silent so far
    bool dropped = false;
    bool inboundDone = false;
    // Pipe coroutines still to end; the one that brings this to 0 takes the visitor off the books.
    int pipes = 2;

    // Can be called at any stage, as each part is used only if present. It frees nothing: the
    // coroutines waiting on these sockets and timers wake with an error and do their own cleaning
    // up.
    void closeAll() {
        boost::system::error_code ec;
        if (cancelSetUp) cancelSetUp();
        if (data) data->abort();
        if (local) local->close(ec);
        if (linger) linger->cancel();
    }
};

} // namespace

struct BoreClient::Impl : std::enable_shared_from_this<BoreClient::Impl> {
    std::string localhost;
    int localPort = 0;
    std::string remoteHost;
    std::string controlHost;
    std::size_t bufferSize = 8192;
    std::optional<ProxyConfig> proxyConfig;
    TokenProvider tokenProvider;
    int controlIdleTimeout = 90;

    // Written only on the loop (the tunnel thread reads them while it waits for the loop).
    std::optional<std::string> secret;
    std::optional<Authenticator> authenticator;
    // Set when the constructor found a token, so that the first connect() uses it instead of
    // asking the provider for another.
    bool skipFirstRefresh = false;

    std::atomic<int> requestedPort{0};
    std::atomic<int> remotePort{0}; // 0: none assigned
    std::atomic<bool> running{false};
    // Set by stop() and cleared by the next connect(). Coroutines look at it again after their
    // long waits, since it can change while they are suspended.
    std::atomic<bool> stopFlag{false};

    std::mutex injectMutex;
    OwnedSocket injected;

    asio::io_context ioc;
    // Keeps run() from returning while there is nothing to do, as between connect() and listen().
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::jthread loopThread;

    // Loop-thread state.
    std::shared_ptr<FramedConn> control;
    // Tells doListen how to part from the server: cut the connection at once, or close TLS in good
    // order.
    bool controlStale = false;
    VisitorLimits limits;
    std::set<std::shared_ptr<Visitor>> visitors;         // every visitor whose tasks run
    std::list<std::shared_ptr<Visitor>> waitingVisitors; // accepted and silent, oldest first
    // Counted apart from the size of `visitors`: a dropped visitor stays in that set until its
    // coroutines have ended, but no longer takes up a place.
    std::size_t liveVisitors = 0;                        // visitors not dropped
    std::size_t turnedAway = 0;
    // Announced visitors not set up yet, oldest first, with when each was announced.
    std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> announced;
    std::size_t settingUp = 0; // data connections being opened
    std::chrono::steady_clock::time_point lastTurnAwayLog{};

    std::mutex tasksMutex;
    std::condition_variable tasksCv;
    int activeTasks = 0;

    // A handler that throws ends only its own run of the loop; a stop request ends the loop.
    void startLoop() {
        loopThread = std::jthread([this](std::stop_token stop) {
            // Stops the io_context from whichever thread requests the stop. The loop below
            // re-enters run() after an exception, which needs no restart() of the context.
            std::stop_callback onStop(stop, [this] { ioc.stop(); });
            while (!stop.stop_requested()) {
                try {
                    ioc.run();
                    return;
                } catch (const std::exception& e) {
                    logger().error("Tunnel event loop error: {}", e.what());
                }
            }
        });
    }

    // Dropping the work guard alone would still let pending operations hold run() open, so the
    // stop request ends it at once. This joins the loop thread and so must not be called from it.
    void stopLoop() {
        work.reset();
        loopThread.request_stop();
        if (loopThread.joinable()) loopThread.join();
    }

    // Blocks the calling thread until the coroutine has ended, and rethrows what it threw. Called
    // on the loop thread it would wait for itself for good. The promise can live on this stack
    // because the function does not return before it is fulfilled.
    template <class T> T runOnLoop(awaitable<T> task) {
        std::promise<T> promise;
        auto future = promise.get_future();
        asio::co_spawn(ioc, std::move(task), [&promise](std::exception_ptr e, T value) {
            if (e)
                promise.set_exception(e);
            else
                promise.set_value(std::move(value));
        });
        return future.get();
    }

    // Counts the visitor coroutines in progress, so that shutdown() can wait for them. As a local
    // of each coroutine it is released on every way out, exceptions included.
    struct TaskGuard {
        Impl* impl;
        explicit TaskGuard(Impl* i) : impl(i) {
            std::lock_guard lock(impl->tasksMutex);
            ++impl->activeTasks;
        }
        ~TaskGuard() {
            std::lock_guard lock(impl->tasksMutex);
            --impl->activeTasks;
            impl->tasksCv.notify_all();
        }
    };

    std::optional<std::string> url() const {
        int port = remotePort.load();
        if (port <= 0) return std::nullopt;
        return "https://" + std::to_string(port) + "." + remoteHost + "/";
    }

    // The server speaks first: its challenge is awaited and answered with one message. No verdict
    // is awaited here, so on the control connection a refusal shows up when doConnect reads the
    // next message. `authenticator` and `secret` must both be set, which holds because they are
    // assigned together.
    awaitable<void> authenticate(FramedConn& conn, const std::string& role,
                                 std::optional<int> port) {
        auto msg = co_await recvSetup(conn);
        if (!msg)
            throw ConnectionError("Expected authentication challenge, but no response received");
        if (!msg->is_object() || !msg->contains("Challenge") || !(*msg)["Challenge"].is_string())
            throw ConnectionError("Expected authentication challenge, but received: " +
                                  msg->dump());
        std::string answer;
        try {
            answer = authenticator->answer((*msg)["Challenge"].get<std::string>());
        } catch (const ValueError& e) {
            // Rethrown as a connection failure, since a malformed challenge is the server's doing
            // and not a bad argument of the caller.
            throw ConnectionError(e.what());
        }
        json reply;
        reply["Authenticate"] = answer;
        reply["token"] = *secret;
        reply["role"] = role;
        if (port) reply["port"] = std::to_string(*port);
        co_await conn.send(reply);
    }

    // Sets up a new control connection in place of any old one: TLS first, then login if there is
    // a token, then the request for a port. Failures are logged and returned as false. On success
    // `control` is ready for doListen and `remotePort` holds the port from the server's reply.
    awaitable<bool> doConnect(OwnedSocket pre, std::optional<std::string> fresh) {
        auto ex = co_await asio::this_coro::executor;
        if (fresh) {
            bool had = secret.has_value();
            secret = *fresh;
            authenticator.emplace(*fresh);
            if (had) logger().info("Tunnel token refreshed");
        }
        if (control) {
            control->abort();
            control.reset();
        }
        std::unique_ptr<TlsStream> stream;
        // A socket connected long ago may have been dropped by the server or a NAT on the way;
        // when TLS fails on it, one fresh dial by the normal route decides.
        bool mayRedial = static_cast<bool>(pre);
        for (;;) {
            std::optional<std::string> failure;
            bool timedOut = false;
            try {
                tcp::socket sock(ex);
                if (pre) {
                    // The address family of the handed-in descriptor is not known. It is adopted
                    // as IPv4, its peer is asked for, and with an IPv6 peer it is released and
                    // adopted again as v6. The redial further down relies on `pre` being empty
                    // after this release.
                    sock.assign(tcp::v4(), pre.release());
                    boost::system::error_code ec;
                    auto ep = sock.remote_endpoint(ec);
                    if (!ec && ep.address().is_v6()) {
                        int fd = sock.release();
                        sock.assign(tcp::v6(), fd);
                    }
                } else {
                    sock = co_await openRoute(controlHost, tunnelPort(), proxyConfig,
                                              std::chrono::milliseconds(NETWORK_TIMEOUT));
                }
                // A stop may have been requested while the dial was under way.
                if (stopFlag) co_return false;
                stream = co_await wrapTls(std::move(sock), controlHost,
                                          std::chrono::milliseconds(NETWORK_TIMEOUT));
                break;
            } catch (const TimeoutError& e) {
                timedOut = true;
                failure = describe(e);
            } catch (const std::exception& e) {
                failure = describe(e);
            }
            // Allows a single second attempt, and only if a handed-in socket was used; a failed
            // normal dial ends in the error below.
            if (mayRedial && !stopFlag) {
                mayRedial = false;
                logger().warning("TLS set-up on the pre-connected socket failed ({}); dialling "
                                 "{}:{} again",
                                 *failure, controlHost, tunnelPort());
                continue;
            }
            if (timedOut)
                logger().error("Connect timed-out after {}s", NETWORK_TIMEOUT.count());
            else
                logger().error("Failed to establish control TLS connection: {}", *failure);
            co_return false;
        }
        auto conn = std::make_shared<FramedConn>(std::move(stream));
        // Published before the login, so that stop() and abortEverything() can reach the
        // connection while set-up is still waiting on it.
        control = conn;
        controlStale = false;
        try {
            if (authenticator) co_await authenticate(*conn, "ctrl", std::nullopt);
            json hello;
            hello["Hello"] = requestedPort.load();
            co_await conn->send(hello);
            for (;;) {
                auto msg = co_await recvSetup(*conn);
                if (!msg) {
                    logger().error("Server closed connection unexpectedly");
                    co_return false;
                }
                if (msg->is_object() && msg->contains("Hello")) {
                    const json& p = (*msg)["Hello"];
                    // The type is tested before the value is read, and the range before it is
                    // stored, so a reply such as "80" in quotes or 70000 is refused and cannot end
                    // up in the tunnel's URL.
                    if (!p.is_number_integer() || p.get<long long>() < 1 ||
                        p.get<long long>() > 65535)
                        throw FrameError("Invalid port in hello reply: " + p.dump());
                    remotePort = static_cast<int>(p.get<long long>());
                    logger().info("Tunnel ready => {}", url().value_or(""));
                    co_return true;
                }
                if (msg->is_object() && msg->contains("Error")) {
                    const json& t = (*msg)["Error"];
                    logger().error("Server error: {}",
                                   escapeForLog(t.is_string() ? t.get<std::string>() : t.dump()));
                    co_return false;
                }
                // Anything else (a heartbeat during set-up) is skipped.
            }
        } catch (const std::exception& e) {
            logger().error("connect() fatal error: {}", e.what());
        }
        co_return false;
    }

    // Reads control messages until the connection ends, goes idle too long or is stopped, then
    // closes it. The result is true on every path and carries no news: runOnLoop needs a coroutine
    // that returns a value.
    awaitable<bool> doListen() {
        auto ex = co_await asio::this_coro::executor;
        if (stopFlag || !control) co_return true;
        running = true;
        // This copy keeps the connection alive for the whole loop, even if `control` is replaced
        // or reset meanwhile.
        auto conn = control;
        std::optional<std::chrono::milliseconds> idle;
        // The limit starts anew for each message, heartbeats included, so a quiet tunnel stays up
        // as long as heartbeats arrive in time. A setting of 0 or less means no limit.
        if (controlIdleTimeout > 0) idle = std::chrono::seconds(controlIdleTimeout);
        while (running && !stopFlag) {
            bool pauseBeforeNext = false;
            try {
                std::optional<json> msg;
                try {
                    msg = co_await conn->recv(idle);
                } catch (const TimeoutError&) {
                    throw ControlConnectionStaleError("Control connection idle for " +
                                                      std::to_string(controlIdleTimeout) +
                                                      " seconds");
                }
                if (!msg) {
                    logger().warning("Control connection closed by server");
                    break;
                }
                if (isHeartbeat(*msg)) continue;
                if (msg->is_object() && msg->contains("Connection")) {
                    const json& id = (*msg)["Connection"];
                    std::string text = id.is_string() ? id.get<std::string>() : id.dump();
                    announce(std::move(text));
                } else if (msg->is_object() && msg->contains("Error")) {
                    const json& t = (*msg)["Error"];
                    logger().error("Server error: {}",
                                   escapeForLog(t.is_string() ? t.get<std::string>() : t.dump()));
                } else {
                    logger().warning("Unexpected message from server: {}",
                                     escapeForLog(msg->dump()));
                }
            } catch (const FrameError& e) {
                // A frame that is no message is skipped at once; the next one may well be.
                logger().warning("Skipped a control frame from the tunnel server: {}",
                                 escapeForLog(e.what()));
            } catch (const ControlConnectionStaleError& e) {
                logger().warning("{}; forcing reconnect", e.what());
                controlStale = true;
                break;
            } catch (const boost::system::system_error& e) {
                // An aborted read is what stop() causes by its cancel, so it ends the loop without
                // a warning.
                if (e.code() != asio::error::operation_aborted)
                    logger().warning("Control connection error: {}", e.what());
                break;
            } catch (const ConnectionError& e) {
                logger().warning("Control connection error: {}", e.what());
                break;
            } catch (const std::exception& e) {
                logger().error("Error in control loop: {}", escapeForLog(e.what()));
                // The pause keeps an error that repeats at once from spinning the loop. It is
                // taken after the handlers because co_await is not allowed inside a catch block.
                pauseBeforeNext = true;
            }
            if (pauseBeforeNext) {
                asio::steady_timer pause(ex, std::chrono::seconds(1));
                boost::system::error_code ec;
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            }
        }
        running = false;
        // A connection that has gone silent is cut, as its peer would hardly answer a TLS close.
        // Otherwise the close is exchanged, for 5 seconds at most.
        if (controlStale) {
            conn->abort();
        } else {
            auto raw = conn;
            Deadline deadline(ex, std::chrono::seconds(5), [raw] { raw->abort(); });
            boost::system::error_code ec;
            co_await conn->stream->async_shutdown(asio::redirect_error(use_awaitable, ec));
            conn->abort();
        }
        // Cleared only if it is still the connection this loop served, so that a newer one is left
        // alone.
        if (control == conn) control.reset();
        co_return true;
    }

    // Dials the local service, trying again after a refusal until LOCAL_CONNECT_RETRY_TIMEOUT has
    // passed since the start, which gives a service that is still starting time to listen. Other
    // errors and time-outs end the attempt at once. Each try uses a new socket.
    awaitable<tcp::socket> connectLocal() {
        auto ex = co_await asio::this_coro::executor;
        auto start = std::chrono::steady_clock::now();
        tcp::resolver resolver(ex);
        auto endpoints =
            co_await resolver.async_resolve(localhost, std::to_string(localPort), use_awaitable);
        for (;;) {
            tcp::socket s(ex);
            boost::system::error_code ec;
            {
                // The inner scope destroys the deadline before the socket is handed out, so that a
                // late expiry cannot close a connection already in use.
                tcp::socket* raw = &s;
                Deadline deadline(ex, NETWORK_TIMEOUT, [raw] {
                    boost::system::error_code e;
                    raw->close(e);
                });
                co_await asio::async_connect(s, endpoints, asio::redirect_error(use_awaitable, ec));
                if (deadline.fired()) throw TimeoutError("Local connection timed out");
            }
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                co_return s;
            }
            bool refused = ec == asio::error::connection_refused;
            if (!refused || std::chrono::steady_clock::now() - start >= LOCAL_CONNECT_RETRY_TIMEOUT)
                throw boost::system::system_error(ec);
            asio::steady_timer pause(ex, LOCAL_CONNECT_RETRY_INTERVAL);
            co_await pause.async_wait(use_awaitable);
        }
    }

    // Every refusal is counted, but the log gets at most one line in 10 seconds: 500 visitors
    // refused within a second after a warning add no line, and the next warning shows the total.
    void noteTurnedAway() {
        ++turnedAway;
        auto now = std::chrono::steady_clock::now();
        if (now - lastTurnAwayLog >= std::chrono::seconds(10)) {
            lastTurnAwayLog = now;
            logger().warning("{} tunnel visitors at once ({} of them silent); not accepting "
                             "more for now ({} so far)",
                             liveVisitors, waitingVisitors.size(), turnedAway);
        }
    }

    // A visitor announced on the control connection. Only a few are set up at once, so that a
    // crowd of strangers does not become a crowd of TLS connections; the rest wait here, in
    // bounded number.
    void announce(std::string id) {
        announced.emplace_back(std::move(id), std::chrono::steady_clock::now());
        // When too many are queued the oldest announcement goes, being the nearest to expiry on
        // the server's side.
        if (announced.size() > limits.maxWaiting) {
            announced.pop_front();
            noteTurnedAway();
        }
        startSetUps();
    }

    // Newest first: after a crowd, the visitor who came last goes first, and one announced so
    // long ago that the tunnel server has let it go is not set up at all.
    void startSetUps() {
        if (stopFlag) announced.clear();
        auto now = std::chrono::steady_clock::now();
        while (settingUp < MAX_SET_UPS && !announced.empty()) {
            if (now - announced.back().second > ANNOUNCED_LIFETIME) {
                announced.clear(); // the others are older still
                break;
            }
            std::string id = std::move(announced.back().first);
            announced.pop_back();
            // Counted here and not inside the coroutine, which may not have run yet when the loop
            // condition is tested again. SetUpSlot in handleConnection takes the count back.
            ++settingUp;
            asio::co_spawn(ioc, handleConnection(std::move(id)), asio::detached);
        }
    }

    // A place for a new visitor, or none: when the waiting visitors or all visitors are at
    // their bound, the one that has waited longest with nothing sent gives way (its data
    // connection cut, or its set-up cut short), so that a crowd of silent strangers cannot
    // keep a real visitor out; without one to give way, the new visitor is not accepted.
    std::shared_ptr<Visitor> admitVisitor() {
        auto full = [this] {
            return waitingVisitors.size() >= limits.maxWaiting ||
                   liveVisitors >= limits.maxVisitors;
        };
        if (full() && !waitingVisitors.empty()) {
            logger().debug("Dropping the tunnel visitor that has waited longest without "
                           "sending anything");
            // A copy, because dropVisitor erases the list element and a reference to it would
            // dangle.
            auto victim = waitingVisitors.front();
            dropVisitor(*victim);
        }
        // Tested again because there may have been no one to drop. With maxWaiting 2 and two
        // silent visitors, the older one has just made room; with every place taken by visitors
        // already sending, the newcomer is refused.
        if (full()) {
            noteTurnedAway();
            return nullptr;
        }
        auto v = std::make_shared<Visitor>();
        visitors.insert(v);
        ++liveVisitors;
        // A list iterator stays valid while other elements come and go, so the visitor can later
        // leave the middle of the queue without a search.
        v->waitingAt = waitingVisitors.insert(waitingVisitors.end(), v);
        v->waiting = true;
        return v;
    }

    // Reached both when the first bytes arrive and when the visitor is dropped, so a second call
    // has to do nothing; erasing the same iterator twice would be undefined.
    void leaveWaiting(Visitor& v) {
        if (!v.waiting) return;
        waitingVisitors.erase(v.waitingAt);
        v.waiting = false;
    }

    // Gives up the visitor's place and cuts its connections; repeated calls have no effect, which
    // keeps `liveVisitors` right. `dropped` is set before anything is closed, so that the
    // coroutines this wakes know the error was expected and do not log it. The visitor stays in
    // `visitors` until they end.
    void dropVisitor(Visitor& v) {
        if (v.dropped) return;
        v.dropped = true;
        --liveVisitors;
        leaveWaiting(v);
        v.closeAll();
    }

    void visitorEnded(const std::shared_ptr<Visitor>& v) {
        dropVisitor(*v);
        visitors.erase(v);
    }

    void pipeEnded(const std::shared_ptr<Visitor>& v) {
        if (--v->pipes == 0) visitorEnded(v);
    }

    // Takes one announced visitor through set-up: a place, the data connection, login, acceptance,
    // the first bytes, the local connection, and finally the two pipes. Any early return is enough
    // to clean up, because the guards declared below give back the slot and the visitor's place.
    awaitable<void> handleConnection(std::string id) {
        TaskGuard guard(this);
        // Keeps the Impl alive for as long as this coroutine runs.
        auto self = shared_from_this();
        auto ex = co_await asio::this_coro::executor;
        // Held until the data connection is open and accepted; then another set-up may start.
        struct SetUpSlot {
            Impl* impl;
            bool held = true;
            void release() {
                if (!held) return;
                held = false;
                --impl->settingUp;
                // Posted and not called directly, because release() also runs from the destructor,
                // and new set-ups should not start while this coroutine is being unwound.
                asio::post(impl->ioc, [impl = impl] { impl->startSetUps(); });
            }
            ~SetUpSlot() { release(); }
        } slot{this};
        auto visitor = admitVisitor();
        if (!visitor) co_return;
        // Until the two pipes take it over, the visitor ends with this task.
        struct Owner {
            Impl* impl;
            std::shared_ptr<Visitor> v;
            bool handedOver = false;
            // Locals are destroyed in reverse order, so the visitor's place is free again before
            // the slot above lets another set-up begin.
            ~Owner() {
                if (!handedOver) impl->visitorEnded(v);
            }
        } owner{this, visitor};
        std::shared_ptr<FramedConn> data;
        try {
            // The hook points into the set-up; it must not outlive it.
            struct ClearHook {
                CancelHook& hook;
                ~ClearHook() { hook = nullptr; }
            } clearHook{visitor->cancelSetUp};
            auto sock = co_await openRoute(controlHost, tunnelPort(), proxyConfig,
                                           std::chrono::milliseconds(NETWORK_TIMEOUT),
                                           &visitor->cancelSetUp);
            // The visitor may have been dropped during the dial to make room for another; the new
            // socket closes as it goes out of scope.
            if (visitor->dropped) co_return;
            data = std::make_shared<FramedConn>(co_await wrapTls(
                std::move(sock), controlHost, std::chrono::milliseconds(NETWORK_TIMEOUT),
                &visitor->cancelSetUp));
        } catch (const TimeoutError&) {
            if (!visitor->dropped)
                logger().warning("Timed out opening data connection for {}", escapeForLog(id));
            co_return;
        } catch (const std::exception& e) {
            if (!visitor->dropped)
                logger().error("Failed to open data connection for {}: {}", escapeForLog(id),
                               escapeForLog(describe(e)));
            co_return;
        }
        // `visitor->data` is not set yet, so a drop up to this point could not close this
        // connection; that is done here.
        if (stopFlag || visitor->dropped) {
            data->abort();
            co_return;
        }
        visitor->data = data;
        try {
            if (authenticator) co_await authenticate(*data, "data", remotePort.load());
            json accept;
            accept["Accept"] = id;
            co_await data->send(accept);
            // Given back before the wait for the first bytes, so that silent visitors do not hold
            // up the set-up of others.
            slot.release();
        } catch (const std::exception& e) {
            if (!visitor->dropped)
                logger().error("Connection {} failed: {}", escapeForLog(id),
                               escapeForLog(e.what()));
            co_return;
        }
        // Bytes read past the last frame already belong to the visitor.
        std::string first = data->reader.takeRemainder();
        if (first.empty()) {
            // A visitor that stays silent costs its TLS connection alone, and only until the
            // head time is up.
            std::array<char, IDLE_READ_SIZE> buf{};
            boost::system::error_code ec;
            std::size_t n = 0;
            {
                Deadline silent(ex, limits.headTimeout, [this, visitor] {
                    logger().debug("Dropping a tunnel visitor that sent nothing in {} ms",
                                   limits.headTimeout.count());
                    dropVisitor(*visitor);
                });
                // Read straight from the stream, past the frame reader: after the acceptance the
                // bytes are the visitor's own and no longer framed.
                n = co_await data->stream->async_read_some(asio::buffer(buf),
                                                           asio::redirect_error(use_awaitable, ec));
            }
            if (ec || visitor->dropped) co_return;
            first.assign(buf.data(), n);
        }
        // Done before the local dial: a visitor that has sent something can no longer be picked to
        // give way to a newcomer.
        leaveWaiting(*visitor);
        std::shared_ptr<tcp::socket> local;
        try {
            local = std::make_shared<tcp::socket>(co_await connectLocal());
        } catch (const std::exception& e) {
            if (!visitor->dropped) logger().error("Local connect error: {}", e.what());
            co_return;
        }
        // As with the data connection, a drop during the dial could not reach this socket, since
        // the visitor does not hold it yet.
        if (stopFlag || visitor->dropped) {
            boost::system::error_code ec;
            local->close(ec);
            co_return;
        }
        visitor->local = local;
        // From here the visitor's end is decided by the pipe count. Without this flag the Owner
        // would drop the visitor as soon as this coroutine returns.
        owner.handedOver = true;
        asio::co_spawn(ex, pipeInbound(visitor, std::move(first)), asio::detached);
        asio::co_spawn(ex, pipeOutbound(visitor), asio::detached);
    }

    // Visitor to local service.
    awaitable<void> pipeInbound(std::shared_ptr<Visitor> v, std::string first) {
        TaskGuard guard(this);
        boost::system::error_code ec;
        // The bytes that ended the silence go out before any others, which keeps the visitor's
        // stream in order.
        co_await asio::async_write(*v->local, asio::buffer(first),
                                   asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            TlsStream& from = *v->data->stream;
            ec = co_await copyStream(from, *v->local, bufferSize,
                                     [&from] { return tlsBytesWaiting(from); });
        }
        // Set before the linger timer is cancelled below, and read by pipeOutbound, which has
        // nothing to wait for once this direction has ended.
        v->inboundDone = true;
        // The visitor may have only half-closed: let the local reply still flow back.
        boost::system::error_code ignored;
        v->local->shutdown(tcp::socket::shutdown_send, ignored);
        // A real error ends both directions. After a normal end the visitor is kept, so that
        // pipeOutbound can deliver the rest of the reply.
        if (ec && !isEndOfStream(ec)) dropVisitor(*v);
        if (v->linger) v->linger->cancel();
        pipeEnded(v);
    }

    // Local service to visitor.
    awaitable<void> pipeOutbound(std::shared_ptr<Visitor> v) {
        TaskGuard guard(this);
        auto ex = co_await asio::this_coro::executor;
        tcp::socket& from = *v->local;
        auto ec = co_await copyStream(from, *v->data->stream, bufferSize,
                                      [&from] { return socketBytesWaiting(from); });
        boost::system::error_code ignored;
        v->data->stream->lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
        if (ec && !isEndOfStream(ec)) {
            dropVisitor(*v);
        } else if (!v->inboundDone && !v->dropped) {
            // The local service has closed (answered, timed out or shed the connection): the
            // visitor has a moment to close in turn, and then goes all the same.
            asio::steady_timer linger(ex, LOCAL_CLOSED_LINGER);
            // Lends the timer's address so that pipeInbound or closeAll can end the wait early; it
            // must be cleared before the timer goes out of scope.
            v->linger = &linger;
            co_await linger.async_wait(asio::redirect_error(use_awaitable, ignored));
            v->linger = nullptr;
            // Cutting the connection wakes pipeInbound out of its read. Without this a visitor
            // that never closes would keep its place after the local service has gone.
            dropVisitor(*v);
        }
        pipeEnded(v);
    }

    // Closing every socket makes every pending operation, and so every task, end.
    void abortEverything() {
        if (control) control->abort();
        std::vector<std::shared_ptr<Visitor>> all(visitors.begin(), visitors.end());
        for (const auto& v : all)
            dropVisitor(*v);
    }
};

BoreClient::BoreClient(std::string localhost, int localPort, std::string remoteHost, int remotePort,
                       std::optional<std::string> secret, TokenProvider tokenProvider,
                       std::size_t bufferSize, std::optional<ProxyConfig> proxyConfig)
    : impl_(std::make_shared<Impl>()) {
    impl_->localhost = std::move(localhost);
    impl_->localPort = localPort;
    impl_->remoteHost = std::move(remoteHost);
    // Control and data connections both go to the host with label 0, so "tunnel.example" is
    // reached as "0.tunnel.example".
    impl_->controlHost = "0." + impl_->remoteHost;
    impl_->requestedPort = remotePort;
    impl_->bufferSize = bufferSize > 0 ? bufferSize : 8192;
    impl_->proxyConfig = std::move(proxyConfig);
    impl_->tokenProvider = std::move(tokenProvider);
    impl_->controlIdleTimeout = controlIdleTimeoutSeconds();
    impl_->limits = shareVisitorLimits();
    // A missing or empty argument falls back on the environment. With no token there either, the
    // client still starts, and connect() can obtain one from the provider.
    if (!secret || secret->empty()) secret = getEnvRaw("BORE_SECRET");
    if (secret && !secret->empty()) {
        impl_->secret = *secret;
        impl_->authenticator.emplace(*secret);
        impl_->skipFirstRefresh = true;
    } else {
        logger().warning("No secret provided and BORE_SECRET environment variable not set");
    }
    // Built here so that an unreadable certificate bundle makes the construction fail and not some
    // later connection. The loop starts last, when the members it reads are filled in.
    sharedContext();
    impl_->startLoop();
}

BoreClient::~BoreClient() {
    // Nothing may escape a destructor, and stopLoop() has to run in any case: the loop thread
    // works on a raw pointer to the Impl and must be joined before that is released.
    try {
        shutdown();
    } catch (...) {
    }
    impl_->stopLoop();
}

// Blocks until the tunnel is set up or has failed; failures of the set-up are logged and returned
// as false. A provider that throws or returns nothing does not cost a working token: the old one
// is kept, and only a throw with no token at all ends the attempt.
bool BoreClient::connect() {
    Impl& d = *impl_;
    d.stopFlag = false;
    // The provider may block (HTTP with back-off), so it runs here, not on the loop; the new
    // token is installed on the loop, where data connections read it.
    std::optional<std::string> fresh;
    if (d.tokenProvider && !d.skipFirstRefresh) {
        try {
            auto token = d.tokenProvider();
            if (!token || token->empty())
                logger().warning("Token provider returned empty token; keeping existing token");
            else if (token != d.secret)
                fresh = *token;
        } catch (const std::exception& e) {
            if (!d.secret) {
                logger().error("Failed to fetch tunnel token: {}", e.what());
                return false;
            }
            logger().warning("Failed to refresh tunnel token, reusing existing token: {}",
                             e.what());
        }
    }
    d.skipFirstRefresh = false;
    OwnedSocket pre;
    {
        std::lock_guard lock(d.injectMutex);
        // Moved out under the lock, so an injected socket serves a single connect(); later ones
        // dial for themselves.
        pre = std::move(d.injected);
    }
    try {
        return d.runOnLoop(d.doConnect(std::move(pre), std::move(fresh)));
    } catch (const std::exception& e) {
        logger().error("connect() fatal error: {}", e.what());
        return false;
    }
}

std::optional<std::string> BoreClient::getTunnelURL() const { return impl_->url(); }

std::optional<int> BoreClient::remotePort() const {
    int p = impl_->remotePort.load();
    if (p <= 0) return std::nullopt;
    return p;
}

int BoreClient::requestedPort() const { return impl_->requestedPort.load(); }
void BoreClient::setRequestedPort(int port) { impl_->requestedPort = port; }

// Blocks the caller for as long as the control connection lasts. Without a control connection, or
// after a stop, it returns at once.
void BoreClient::listen() {
    try {
        impl_->runOnLoop(impl_->doListen());
    } catch (const std::exception& e) {
        logger().error("listen() error: {}", e.what());
    }
}

// The flags are set first, so that the control loop finds them when the cancelled read wakes it.
// The cancel is posted because sockets belong to the loop thread, and the weak pointer covers a
// client destroyed in the meantime. Visitors already connected are left running; shutdown() ends
// those.
void BoreClient::stop() {
    impl_->stopFlag = true;
    impl_->running = false;
    std::weak_ptr<Impl> weak = impl_;
    asio::post(impl_->ioc, [weak] {
        if (auto d = weak.lock(); d && d->control) {
            boost::system::error_code ec;
            d->control->stream->lowest_layer().cancel(ec);
        }
    });
}

void BoreClient::shutdown() {
    stop();
    std::weak_ptr<Impl> weak = impl_;
    asio::post(impl_->ioc, [weak] {
        if (auto d = weak.lock()) d->abortEverything();
    });
    std::unique_lock lock(impl_->tasksMutex);
    // Bounded, so that a coroutine that does not end cannot hold the caller for more than 5
    // seconds.
    impl_->tasksCv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->activeTasks == 0; });
}

const std::string& BoreClient::remoteHost() const { return impl_->remoteHost; }
const std::string& BoreClient::controlHost() const { return impl_->controlHost; }
bool BoreClient::running() const { return impl_->running.load(); }

// Keeps one socket for the next connect(); a second call before that replaces the first socket.
void BoreClient::injectPreTcpSocket(OwnedSocket socket) {
    std::lock_guard lock(impl_->injectMutex);
    impl_->injected = std::move(socket);
}

// Needs no client: the dial runs on an io_context of its own in the calling thread, which blocks
// until it is over. A failure is logged for debugging and gives an empty socket.
OwnedSocket BoreClient::openTcpConnectionBlocking(const std::string& host, int port,
                                                  const std::optional<ProxyConfig>& proxyConfig,
                                                  std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    std::optional<tcp::socket> result;
    std::string error;
    asio::co_spawn(ioc, openRouteInto(&result, &error, host, port, proxyConfig, timeout),
                   asio::detached);
    ioc.run();
    if (!result) {
        logger().debug("Pre-connection to {}:{} failed: {}", host, port, error);
        return {};
    }
    // The descriptor is detached from the local io_context, whose destruction would otherwise
    // close it. What is returned can be given to injectPreTcpSocket().
    return OwnedSocket(result->release());
}

// Loads the certificates ahead of time, so that the first client does not have to wait for them.
void BoreClient::warmSSLContext() { sharedContext(); }

} // namespace pwk
