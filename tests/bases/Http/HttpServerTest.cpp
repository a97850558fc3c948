#include "bases/Http/HttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bases/Http/RawClient.h"
#include "support/WaitFor.h"

namespace pwk::http {
namespace {

using namespace std::chrono_literals;
using pwk::testing::RawClient;

std::size_t countEntries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// The file that "/file/..." serves; written by the tests that use it.
std::string& servedFile() {
    static std::string path =
        std::filesystem::temp_directory_path() / ("pwk-http-file-" + std::to_string(::getpid()));
    return path;
}

// The served file: `size` bytes (whole MiB) of `fill`.
void writeServedFile(std::uint64_t size, char fill) {
    std::ofstream out(servedFile(), std::ios::binary);
    std::string block(1 << 20, fill);
    for (std::uint64_t i = 0; i < size / block.size(); ++i)
        out << block;
}

// "/file/OFFSET/COUNT/DECLARED": COUNT bytes of the served file from OFFSET, sent by the
// kernel, in a reply that declares DECLARED; "/file-chunked" tries the same under chunking.
void serveFile(Exchange& ex, const std::string& target) {
    int fd = ::open(servedFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (target == "/file-chunked") {
        ex.sendHead(200, "", {{"Transfer-Encoding", "chunked"}});
        try {
            ex.sendFile(fd, 0, 10);
        } catch (const RuntimeError&) {
            ex.write("refused");
        }
    } else {
        unsigned long long offset = 0, count = 0, declared = 0;
        std::sscanf(target.c_str(), "/file/%llu/%llu/%llu", &offset, &count, &declared);
        ex.sendHead(200, "", {{"Content-Length", std::to_string(declared)}});
        try {
            ex.sendFile(fd, offset, count);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
    ex.finish();
}

// What the detached bodies of "/detach/..." saw, on the send loop's threads.
struct DetachLog {
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    std::atomic<int> stepsRun{0};
    std::atomic<std::uint64_t> lastSent{0};
    std::atomic<bool> progressInOrder{true};
    std::mutex mutex;
    std::vector<std::string> errors;
    void reset() {
        finished = failed = stepsRun = 0;
        lastSent = 0;
        progressInOrder = true;
        std::lock_guard lock(mutex);
        errors.clear();
    }
};
DetachLog& detachLog() {
    static DetachLog log;
    return log;
}

class LoggedBody : public DetachedBody {
public:
    LoggedBody(int fd, int holdMs) : fd_(fd), holdMs_(holdMs) {}
    ~LoggedBody() override { ::close(fd_); }
    void progress(Exchange&, std::uint64_t sent) override {
        if (sent <= seen_) detachLog().progressInOrder = false;
        seen_ = sent;
    }
    void finished(Exchange&, std::uint64_t sent, std::exception_ptr error,
                  DetachedSteps& later) override {
        auto& log = detachLog();
        log.lastSent = sent;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::lock_guard lock(log.mutex);
                log.errors.push_back(e.what());
            }
            ++log.failed;
        }
        ++log.finished;
        if (holdMs_ > 0)
            later.after(std::chrono::milliseconds(holdMs_),
                        [](Exchange&, DetachedSteps&) { ++detachLog().stepsRun; });
    }

private:
    int fd_;
    int holdMs_;
    std::uint64_t seen_ = 0;
};

// "/detach/OFFSET/COUNT/DECLARED/HOLD": as "/file/...", the body sent by the send loop, and
// the connection held HOLD ms after it by a later step.
void detachFile(Exchange& ex, const std::string& target) {
    unsigned long long offset = 0, count = 0, declared = 0;
    int hold = 0;
    std::sscanf(target.c_str(), "/detach/%llu/%llu/%llu/%d", &offset, &count, &declared, &hold);
    int fd = ::open(servedFile().c_str(), O_RDONLY | O_CLOEXEC);
    ex.sendHead(200, "", {{"Content-Length", std::to_string(declared)}});
    if (!ex.detachFile(fd, offset, count, std::make_shared<LoggedBody>(fd, hold))) {
        ::close(fd);
        ex.finish();
    }
}

// "/hold" requests wait here until a test lets them go, so they keep their worker.
std::atomic<bool>& holdRelease() {
    static std::atomic<bool> released{true};
    return released;
}

// Answers a few fixed paths so the tests can look at the core's framing.
class TestHandler : public RequestHandler {
public:
    explicit TestHandler(std::atomic<int>& closed) : closed_(closed) {}
    void handle(Exchange& ex) override {
        const auto& target = ex.request().target;
        if (target == "/hello") {
            ex.send({200, "", {{"X-One", "1"}, {"Content-Length", "5"}}, "hello"});
        } else if (target == "/chunked") {
            ex.sendHead(200, "", {{"Transfer-Encoding", "chunked"}});
            ex.write(std::string(26, 'a'));
            ex.write("bc");
            ex.finish();
        } else if (target.rfind("/big/", 0) == 0) {
            std::uint64_t size = std::stoull(target.substr(5));
            std::uint64_t left = size;
            ex.sendStream(200, "", {{"Content-Length", std::to_string(size)}},
                          [&](std::uint8_t* buf, std::size_t cap) {
                              std::size_t n =
                                  static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
                              for (std::size_t i = 0; i < n; ++i)
                                  buf[i] = static_cast<std::uint8_t>((size - left + i) % 251);
                              left -= n;
                              return n;
                          });
        } else if (target == "/echo") {
            ex.send({200,
                     "",
                     {{"Content-Length", std::to_string(ex.request().body.size())}},
                     ex.request().body});
        } else if (target == "/reason") {
            ex.send({299,
                     "Odd\r\nSet-Cookie: a=b",
                     {{"X-V", "v\r\nSet-Cookie: c=d"}, {"Content-Length", "0"}},
                     ""});
        } else if (target == "/noframe") {
            ex.sendHead(200, "", {{"X-A", "b"}});
            ex.write("until close");
        } else if (target.rfind("/detach/", 0) == 0) {
            detachFile(ex, target);
        } else if (target.rfind("/file", 0) == 0) {
            serveFile(ex, target);
        } else if (target == "/throw") {
            throw std::runtime_error("boom");
        } else if (target == "/hold") {
            for (int i = 0; i < 60000 && !holdRelease().load(); ++i)
                std::this_thread::sleep_for(1ms);
            ex.send({200, "", {{"Content-Length", "4"}}, "held"});
        } else {
            ex.send({404, "", {{"Content-Length", "3"}}, "404"});
        }
    }
    void connectionClosed() override { ++closed_; }

private:
    std::atomic<int>& closed_;
};

class HttpServerTest : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        options.pollInterval = 50ms;
        server_ = std::make_unique<HttpServer>(
            "127.0.0.1", 0,
            [this](const ConnectionInfo&) { return std::make_unique<TestHandler>(closed_); },
            options, [this](std::exception_ptr, const ConnectionInfo&) { ++errors_; });
        loop_ = std::jthread([this] {
            loopThread_ = static_cast<pid_t>(::gettid());
            server_->serve();
        });
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (loop_.joinable()) loop_.join();
        server_.reset();
    }
    std::uint16_t port() const { return server_->port(); }

    std::atomic<int> closed_{0};
    std::atomic<int> errors_{0};
    std::unique_ptr<HttpServer> server_;
    std::atomic<pid_t> loopThread_{0}; // the kernel's id of the serving thread
    std::jthread loop_;
};

TEST(EscapeForLog, ControlsOfBothSetsBecomeEscapesAndOtherTextStays) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases{
        {"a\nb\rc\td\\", "a\\nb\\rc\\td\\\\"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"csi \xc2\x9b"
         "31m, nel \xc2\x85.",
         "csi \\u009b31m, nel \\u0085."},
        {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

TEST_F(HttpServerTest, WritesHeadersExactlyAndKeepsAlive) {
    start();
    RawClient c(port());
    // Two pipelined requests in one segment, then a third after the replies.
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.readReply(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(c.readReply(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "1A\r\n" +
                                 std::string(26, 'a') + "\r\n2\r\nbc\r\n0\r\n\r\n");
    c.send("HEAD /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readReply(true), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\n");
    c.send("HEAD /chunked HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n");
    // HEAD of a chunked reply: no body and no final chunk.
    EXPECT_EQ(c.readReply(true), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(c.readReply(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_FALSE(c.closedWithin(100ms));
}

TEST_F(HttpServerTest, ConnectionRulesFollowVersionAndHeaders) {
    start();
    {
        RawClient c(port());
        c.send("GET /hello HTTP/1.0\r\n\r\n");
        EXPECT_EQ(c.readAll(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        RawClient c(port());
        c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        c.readReply();
        EXPECT_FALSE(c.closedWithin(100ms));
    }
    {
        RawClient c(port());
        c.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
        c.readReply();
        EXPECT_TRUE(c.closedWithin(2000ms));
    }
    {
        // A body without framing can only end with the connection.
        RawClient c(port());
        c.send("GET /noframe HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.readAll(), "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nuntil close");
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST_F(HttpServerTest, ControlCharactersCannotSplitTheReply) {
    start();
    RawClient c(port());
    c.send("GET /reason HTTP/1.1\r\n\r\n");
    std::string reply = c.readReply();
    EXPECT_EQ(reply, "HTTP/1.1 299 OddSet-Cookie: a=b\r\nX-V: vSet-Cookie: c=d\r\n"
                     "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpServerTest, MalformedAndOversizedRequestsAreRefusedWhileServingGoesOn) {
    start();
    struct Case {
        std::string request;
        std::string statusLine;
    };
    const std::vector<Case> cases = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /hello HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 10000000000\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\n"},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
             std::string(0x200000, 'x') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request.substr(0, 40));
        RawClient c(port());
        try {
            c.send(tc.request);
        } catch (const std::exception&) {
            // The server may close before reading the rest of a huge body.
        }
        std::string reply = c.readAll();
        EXPECT_EQ(reply.substr(0, tc.statusLine.size()), tc.statusLine);
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_TRUE(c.closedByPeer());
    }
    RawClient ok(port());
    ok.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ok.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HttpServerTest, ExpectContinueBelowTheCapAndBodiesAreRead) {
    start();
    RawClient c(port());
    c.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("data");
    EXPECT_EQ(c.readReply(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndata");
}

TEST_F(HttpServerTest, IdleConnectionIsClosedAndOthersGoOn) {
    ServerOptions options;
    options.idleTimeout = 300ms;
    start(options);
    RawClient idle(port());
    RawClient slow(port());
    slow.send("GET /hello HTTP/1.1\r\n"); // a head that never completes
    RawClient c(port());
    c.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(idle.closedWithin(5000ms));
    EXPECT_TRUE(slow.closedWithin(5000ms));
}

TEST_F(HttpServerTest, HandlerFailureClosesOnlyThatConnection) {
    start();
    RawClient c(port());
    c.send("GET /throw HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readAll(), "");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(errors_.load(), 1);
    RawClient d(port());
    d.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(d.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HttpServerTest, LargeStreamArrivesIntact) {
    start();
    const std::uint64_t size = 64ull * 1024 * 1024 + 7;
    RawClient c(port());
    c.send("GET /big/" + std::to_string(size) + " HTTP/1.1\r\n\r\n");
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    std::string body = c.readExactly(static_cast<std::size_t>(size));
    bool same = true;
    for (std::size_t i = 0; i < body.size() && same; i += 4093)
        same = static_cast<std::uint8_t>(body[i]) == i % 251;
    EXPECT_TRUE(same);
    EXPECT_EQ(static_cast<std::uint8_t>(body.back()), (size - 1) % 251);
}

TEST_F(HttpServerTest, ManyConnectionsLeaveNoThreadOrDescriptorBehind) {
    start();
    std::size_t threadsBefore = countEntries("/proc/self/task");
    {
        RawClient warm(port());
        warm.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
        warm.readAll();
    }
    // Settled: every connection closed and its thread reaped by the loop.
    auto settle = [&](int expectedClosed) {
        return test::waitFor([&] {
            return closed_.load() >= expectedClosed && server_->liveConnections() == 0 &&
                   countEntries("/proc/self/task") == threadsBefore;
        });
    };
    ASSERT_TRUE(settle(1));
    std::size_t threads = countEntries("/proc/self/task");
    std::size_t fds = countEntries("/proc/self/fd");

    std::atomic<int> okCount{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < 20; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                RawClient c(port());
                if (i % 2) {
                    c.send("GET /hello HTTP/1.1\r\n\r\n");
                    if (c.readReply().find("hello") != std::string::npos) ++okCount;
                } else {
                    ++okCount; // opened and dropped without a request
                }
            }
        });
    }
    clients.clear();
    EXPECT_EQ(okCount.load(), 1000);
    // Only the connections that brought a request got a handler to tell.
    EXPECT_TRUE(settle(501));
    EXPECT_EQ(closed_.load(), 501);
    EXPECT_EQ(server_->liveConnections(), 0u);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

TEST_F(HttpServerTest, StopEndsTheLoopAndDestructionCutsLiveConnections) {
    start();
    RawClient c(port());
    c.send("GET /hello HTTP/1.1\r\n\r\n");
    c.readReply();
    server_->stop();
    server_->waitStopped();
    EXPECT_FALSE(server_->serving());
    loop_.join();
    server_.reset(); // the keep-alive connection is cut, its thread joined
    EXPECT_TRUE(c.closedWithin(2000ms));
    EXPECT_EQ(closed_.load(), 1);
}

TEST_F(HttpServerTest, BindRefusesAPortInUse) {
    start();
    EXPECT_THROW(
        HttpServer("127.0.0.1", port(),
                   [](const ConnectionInfo&) { return std::unique_ptr<RequestHandler>(); }),
        OSError);
}

// A burst of connections larger than a small listen backlog waits in the kernel's queue while
// the loop is not accepting, and each is served once it is: none loses its handshake.
TEST_F(HttpServerTest, ABurstOfConnectionsWaitsForTheLoopInTheListenQueue) {
    const int burst = 1000;
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    if (somaxconn < burst) GTEST_SKIP() << "the system caps listen queues at " << somaxconn;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * burst + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * burst + 256);
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 2 * burst + 256) GTEST_SKIP() << "too few descriptors";
    }
    // Listening, not yet serving.
    server_ = std::make_unique<HttpServer>("127.0.0.1", 0, [this](const ConnectionInfo&) {
        return std::make_unique<TestHandler>(closed_);
    });
    std::vector<int> fds;
    std::vector<pollfd> pending;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < burst; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pending.push_back({fd, POLLOUT, 0});
    }
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll() {
            for (int fd : fds)
                ::close(fd);
        }
    } closeAll{fds};
    // Each handshake is done by the kernel alone; a lost one would come back only after a
    // retransmission, so a wait without progress ends the count.
    auto progressed = [](std::vector<pollfd>& waiting, auto done) {
        auto last = std::chrono::steady_clock::now();
        while (!waiting.empty() && std::chrono::steady_clock::now() - last < 20s) {
            if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
            std::vector<pollfd> still;
            for (auto& p : waiting)
                if (!p.revents || !done(p)) still.push_back({p.fd, p.events, 0});
            if (still.size() < waiting.size()) last = std::chrono::steady_clock::now();
            waiting.swap(still);
        }
    };
    int refused = 0;
    progressed(pending, [&](const pollfd& p) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        refused += error != 0;
        return true;
    });
    EXPECT_EQ(pending.size(), 0u) << "handshakes not done while the loop was not accepting";
    EXPECT_EQ(refused, 0);

    loop_ = std::jthread([this] { server_->serve(); });
    const std::string request = "GET /none HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    std::vector<pollfd> replies;
    for (int fd : fds) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        replies.push_back({fd, POLLIN, 0});
    }
    int answered = 0;
    progressed(replies, [&](const pollfd& p) {
        char head[16] = {};
        ssize_t n = ::recv(p.fd, head, sizeof head - 1, 0);
        answered += n > 0 && std::string(head).rfind("HTTP/1.1 404", 0) == 0;
        return true;
    });
    EXPECT_EQ(answered, burst);
}

TEST_F(HttpServerTest, CurlSeesKeepAliveAndFraming) {
    start();
    std::string url = "http://127.0.0.1:" + std::to_string(port());
    int status = 0;
    std::string out =
        pwk::testing::runCommand("curl -sS -v " + url + "/hello " + url + "/chunked 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos);
    EXPECT_NE(out.find(std::string(26, 'a') + "bc"), std::string::npos) << out;
    std::string head = pwk::testing::runCommand("curl -sS -I " + url + "/hello");
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\n");
    std::string big = pwk::testing::runCommand("curl -sS " + url + "/big/100000000 | wc -c");
    EXPECT_EQ(big, "100000000\n");
}

// A client that asks for a large body and never reads it, so the server's write blocks.
std::unique_ptr<RawClient> stalledReader(std::uint16_t port) {
    auto c = std::make_unique<RawClient>(port);
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c->send("GET /big/4000000000 HTTP/1.1\r\n\r\n");
    return c;
}

// How long a thread has been runnable, on a core or waiting for one, from its scheduler
// statistics (read again through `fd`, an open /proc/self/task/<id>/schedstat). A thread that
// spins is runnable all the time however loaded the machine is; one that sleeps is not.
double runnableSeconds(int fd) {
    char text[128] = {};
    if (::pread(fd, text, sizeof text - 1, 0) <= 0) return -1;
    unsigned long long onCore = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &onCore, &waiting) != 2) return -1;
    return static_cast<double>(onCore + waiting) * 1e-9;
}

TEST_F(HttpServerTest, RequestsBeyondTheCapWaitAndOnlyBeyondTheQueueGet503) {
    ServerOptions options;
    options.maxConnections = 2;
    options.maxQueuedRequests = 2;
    start(options);
    holdRelease() = false;
    struct Release {
        ~Release() { holdRelease() = true; }
    } release;
    RawClient a(port()), b(port());
    a.send("GET /hold HTTP/1.1\r\n\r\n");
    b.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 2; }));
    // Idle sockets cost no thread and no place in the queue.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 50; ++i)
        idle.push_back(std::make_unique<RawClient>(port()));
    RawClient queued1(port()), queued2(port());
    queued1.send("GET /hello HTTP/1.1\r\n\r\n");
    queued2.send("GET /hello HTTP/1.1\r\n\r\n");
    // The third beyond the cap finds the queue full. Sent after the two queued ones have been
    // read by the loop: their bytes arrive first on loopback, and the loop reads in order.
    ASSERT_TRUE(pwk::test::waitFor([&] {
        RawClient probe(port());
        probe.send("GET /hello HTTP/1.1\r\n\r\n");
        std::string reply = probe.readAll();
        return reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 && probe.closedByPeer();
    }));
    EXPECT_EQ(server_->liveConnections(), 2u);
    holdRelease() = true;
    EXPECT_EQ(a.readReply(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld");
    EXPECT_EQ(b.readReply(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld");
    // The waiting requests are answered once a worker is free, in full.
    EXPECT_EQ(queued1.readReply(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(queued2.readReply(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(HttpServerTest, AQueuedRequestWaitsNoLongerThanItsHeadTime) {
    ServerOptions options;
    options.maxConnections = 1;
    options.headTimeout = 300ms;
    start(options);
    holdRelease() = false;
    struct Release {
        ~Release() { holdRelease() = true; }
    } release;
    RawClient busy(port());
    busy.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 1; }));
    RawClient waiting(port());
    waiting.send("GET /hello HTTP/1.1\r\n\r\n");
    std::string reply = waiting.readAll(10000ms);
    EXPECT_EQ(reply.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n") << reply;
    EXPECT_TRUE(waiting.closedByPeer());
}

TEST_F(HttpServerTest, ClientsThatDoNotReadHoldNoWorkerNewRequestsWaitFor) {
    ServerOptions options;
    options.maxConnections = 2;
    start(options);
    auto a = stalledReader(port());
    auto b = stalledReader(port());
    ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 2; }));
    for (int i = 0; i < 3; ++i) {
        RawClient c(port());
        c.send("GET /hello HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
    // The stalled writes still run: their clients are cut only by the write time-out.
    EXPECT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 2; }));
    a.reset();
    b.reset();
    ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 0; }));
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionsAreBoundedAndTheOldestGoFirst) {
    ServerOptions options;
    options.maxIdleConnections = 3;
    start(options);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        clients.back()->send("GET /hello HTTP/1.1\r\n\r\n");
        ASSERT_EQ(clients.back()->readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
        // One at a time, so that each has waited longer than the next.
        ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 0; }));
    }
    ASSERT_TRUE(pwk::test::waitFor([&] { return closed_.load() == 3; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(clients[static_cast<std::size_t>(i)]->closedWithin(5000ms)) << i;
    for (int i = 3; i < 6; ++i) {
        auto& c = *clients[static_cast<std::size_t>(i)];
        c.send("GET /hello HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n") << i;
    }
}

TEST_F(HttpServerTest, AnAnsweredConnectionWaitsOnlyTheKeepAliveTime) {
    ServerOptions options;
    options.keepAliveTimeout = 300ms;
    start(options);
    RawClient fresh(port()); // has the idle time for its first request, not the keep-alive time
    RawClient answered(port());
    answered.send("GET /hello HTTP/1.1\r\n\r\n");
    ASSERT_EQ(answered.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(answered.closedWithin(10000ms));
    fresh.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fresh.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HttpServerTest, OutOfDescriptorsIdleConnectionsMakeRoomForANewOne) {
    start();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<RawClient>(port()));
        idle.back()->send("GET /hello HTTP/1.1\r\n\r\n");
        ASSERT_EQ(idle.back()->readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
    ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 0; }));
    int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit none = original;
    none.rlim_cur = countEntries("/proc/self/fd") - 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fresh, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const std::string request = "GET /hello HTTP/1.1\r\n\r\n";
    ::send(fresh, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[512];
    for (int i = 0; i < 500 && got.find("hello") == std::string::npos; ++i) {
        pollfd p{fresh, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            ssize_t n = ::recv(fresh, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    ::close(fresh);
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << "no idle connection made room";
    EXPECT_GE(closed_.load(), 1);
}

TEST_F(HttpServerTest, FileBodiesSentByTheKernelKeepTheirFraming) {
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += static_cast<char>('a' + i % 26);
    std::ofstream(servedFile(), std::ios::binary) << content;
    start();
    struct Case {
        std::string target;
        std::string body;
        bool keepsConnection;
    };
    const std::vector<Case> cases = {
        {"/file/0/5000/5000", content, true},
        {"/file/100/50/50", content.substr(100, 50), true},
        // More than declared: only the declared bytes, then the connection closes.
        {"/file/0/200/50", content.substr(0, 50), false},
        // The file ends first: what there is, then the connection closes (the body is short).
        {"/file/4990/50/50", content.substr(4990), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawClient client(port());
        client.send("GET " + c.target + " HTTP/1.1\r\n\r\n");
        std::string head = client.readUntil("\r\n\r\n");
        EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(client.readExactly(c.body.size()), c.body);
        // Nothing more; a connection that may not be kept is closed.
        EXPECT_EQ(client.readAll(c.keepsConnection ? 300ms : 3000ms), "");
        EXPECT_NE(client.closedByPeer(), c.keepsConnection);
    }
    RawClient chunked(port());
    chunked.send("GET /file-chunked HTTP/1.1\r\n\r\n");
    EXPECT_EQ(chunked.readReply(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "7\r\nrefused\r\n0\r\n\r\n");
    std::remove(servedFile().c_str());
}

// sendfile has no MSG_NOSIGNAL: a client that leaves mid-file must cost its connection only.
TEST_F(HttpServerTest, AClientLeavingDuringAFileBodyEndsOnlyItsConnection) {
    const std::uint64_t size = 32ull * 1024 * 1024;
    writeServedFile(size, 'x');
    start();
    for (int round = 0; round < 3; ++round) {
        RawClient client(port());
        client.send("GET /file/0/" + std::to_string(size) + "/" + std::to_string(size) +
                    " HTTP/1.1\r\n\r\n");
        client.readUntil("\r\n\r\n");
    } // each client closes with most of the body unread
    ASSERT_TRUE(pwk::test::waitFor([&] { return closed_.load() == 3; }));
    EXPECT_EQ(errors_.load(), 0);
    RawClient after(port());
    after.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(after.readReply(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
    std::remove(servedFile().c_str());
}

// The serving threads that sent files to clients that left hold no SIGPIPE when they end, and
// a thread blocks it once for all its files.
TEST_F(HttpServerTest, FileSendersKeepNoSigpipePending) {
    const std::uint64_t size = 32ull * 1024 * 1024;
    writeServedFile(size, 'x');
    std::atomic<int> started{0}, finished{0}, pending{0};
    ServerOptions options;
    options.startThread = [&](std::function<void()> body) {
        ++started;
        return std::jthread([&, body = std::move(body)] {
            body();
            sigset_t set;
            sigpending(&set);
            if (sigismember(&set, SIGPIPE) == 1) ++pending;
            ++finished;
        });
    };
    start(options);
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        RawClient client(port());
        client.send("GET /file/0/" + std::to_string(size) + "/" + std::to_string(size) +
                    " HTTP/1.1\r\n\r\n");
        client.readUntil("\r\n\r\n");
        client.readExactly(1000);
    } // each client closes with most of the body unread
    // Idle serving threads end after a short wait for more requests.
    ASSERT_TRUE(pwk::test::waitFor([&] { return closed_.load() == rounds; }));
    ASSERT_TRUE(pwk::test::waitFor([&] { return finished.load() == started.load(); }));
    EXPECT_GE(finished.load(), 1);
    EXPECT_EQ(pending.load(), 0);
    EXPECT_EQ(errors_.load(), 0);
    std::remove(servedFile().c_str());
}

std::size_t threadCount() { return countEntries("/proc/self/task"); }

TEST_F(HttpServerTest, DetachedFileBodiesKeepTheirFramingAndTheConnectionWaitsForTheLastStep) {
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content += static_cast<char>('a' + i % 26);
    std::ofstream(servedFile(), std::ios::binary) << content;
    start();
    struct Case {
        std::string target;
        std::string body;
        bool keepsConnection;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"/detach/0/300000/300000/0", content, true, false},
        {"/detach/1000/50/50/0", content.substr(1000, 50), true, false},
        // More than declared: only the declared bytes, then the connection closes.
        {"/detach/0/2000/500/0", content.substr(0, 500), false, false},
        // The file ends first: what there is, then the connection closes.
        {"/detach/299990/50/50/0", content.substr(299990), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        detachLog().reset();
        RawClient client(port());
        client.send("GET " + c.target + " HTTP/1.1\r\n\r\n");
        std::string head = client.readUntil("\r\n\r\n");
        EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(client.readExactly(c.body.size()), c.body);
        EXPECT_EQ(client.readAll(c.keepsConnection ? 300ms : 3000ms), "");
        EXPECT_NE(client.closedByPeer(), c.keepsConnection);
        ASSERT_TRUE(pwk::test::waitFor([] { return detachLog().finished.load() == 1; }));
        EXPECT_EQ(detachLog().lastSent.load(), c.body.size());
        EXPECT_EQ(detachLog().failed.load(), 0);
        EXPECT_TRUE(detachLog().progressInOrder.load());
    }
    // A HEAD request has no body to detach: the head alone, and the connection goes on.
    {
        RawClient client(port());
        client.send("HEAD /detach/0/10/10/0 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    }
    // A request pipelined behind a detached body is answered only after its later step.
    detachLog().reset();
    RawClient client(port());
    client.send("GET /detach/0/100/100/400 HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n");
    client.readUntil("\r\n\r\n");
    EXPECT_EQ(client.readExactly(100), content.substr(0, 100));
    EXPECT_EQ(client.readReply(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(detachLog().stepsRun.load(), 1);
    // And so is one sent on the same connection afterwards.
    client.send("GET /detach/0/100/100/400 HTTP/1.1\r\n\r\n");
    client.readUntil("\r\n\r\n");
    client.readExactly(100);
    client.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReply(), "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(detachLog().stepsRun.load(), 2);
    std::remove(servedFile().c_str());
}

// The send loop gives each body a bounded share of the socket per turn: a body of several
// shares arrives whole and in order, also when its client has let the socket fill, and the
// connection goes on.
TEST_F(HttpServerTest, DetachedBodiesLongerThanOneTurnArriveWholeAndTheConnectionGoesOn) {
    const std::size_t size = 5 * 1024 * 1024 + 4099;
    std::string content(size, '\0');
    std::uint32_t x = 2463534242u; // no period a misplaced share could hide in
    for (auto& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::ofstream(servedFile(), std::ios::binary) << content;
    start();
    struct Case {
        std::uint64_t offset;
        std::uint64_t count;
        std::chrono::milliseconds readAfter; // the client reads nothing before this
    };
    const std::vector<Case> cases = {
        {0, size, 0ms},
        // Starts and ends inside a share, after the client's socket has filled.
        {12345, 3 * 1024 * 1024 + 7, 300ms},
    };
    RawClient client(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        detachLog().reset();
        std::string n = std::to_string(c.count);
        client.send("GET /detach/" + std::to_string(c.offset) + "/" + n + "/" + n +
                    "/0 HTTP/1.1\r\n\r\n");
        std::this_thread::sleep_for(c.readAfter);
        client.readUntil("\r\n\r\n");
        EXPECT_TRUE(client.readExactly(c.count) == content.substr(c.offset, c.count));
        ASSERT_TRUE(pwk::test::waitFor([] { return detachLog().finished.load() == 1; }));
        EXPECT_EQ(detachLog().lastSent.load(), c.count);
        EXPECT_EQ(detachLog().failed.load(), 0);
        EXPECT_TRUE(detachLog().progressInOrder.load());
        client.send("GET /hello HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.readReply(),
                  "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 5\r\n\r\nhello");
    }
    std::remove(servedFile().c_str());
}

// Bodies of clients that read nothing wait on the send loop, holding no thread and no worker,
// until the stall time cuts them.
TEST_F(HttpServerTest, DetachedBodiesOfClientsThatDoNotReadHoldNoThreadUntilTheStallTime) {
    const std::uint64_t size = 64ull * 1024 * 1024;
    writeServedFile(size, 'y');
    detachLog().reset();
    ServerOptions options;
    options.maxConnections = 2;
    // Long enough that the bodies still wait while the serving threads that handed them over
    // end, which a busy machine of two cores draws out past a second.
    options.writeStallTimeout = 8000ms;
    start(options);
    const std::size_t before = threadCount();
    const int clients = 12;
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < clients; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port()));
        stalled.back()->send("GET /detach/0/" + std::to_string(size) + "/" + std::to_string(size) +
                             "/0 HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == clients; }));
    // No thread per body: the send loop's few threads and at most a serving thread per place.
    ASSERT_TRUE(
        pwk::test::waitFor([&] { return threadCount() <= before + 4 + options.maxConnections; }));
    EXPECT_EQ(detachLog().finished.load(), 0);
    // Both workers are free for new requests.
    for (int i = 0; i < 3; ++i) {
        RawClient c(port());
        c.send("GET /hello HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
    ASSERT_TRUE(pwk::test::waitFor([] { return detachLog().finished.load() == clients; }, 60s));
    EXPECT_EQ(detachLog().failed.load(), clients);
    {
        std::lock_guard lock(detachLog().mutex);
        for (const auto& e : detachLog().errors)
            EXPECT_EQ(e, "no write progress for 8 s");
    }
    // The stalled ones and the three answered ones, which have gone.
    ASSERT_TRUE(pwk::test::waitFor([&] { return closed_.load() == clients + 3; }));
    EXPECT_EQ(server_->liveConnections(), 0u);
    EXPECT_EQ(errors_.load(), 0);
    std::remove(servedFile().c_str());
}

// Closing the server cuts the bodies in flight, runs the steps that wait and closes the
// connections before it returns.
TEST_F(HttpServerTest, ClosingTheServerEndsDetachedBodiesAndTheirWaitingSteps) {
    const std::uint64_t size = 32ull * 1024 * 1024;
    writeServedFile(size, 'z');
    detachLog().reset();
    start();
    RawClient waiting(port());
    waiting.send("GET /detach/0/10/10/600000 HTTP/1.1\r\n\r\n");
    waiting.readUntil("\r\n\r\n");
    waiting.readExactly(10);
    RawClient unread(port());
    unread.send("GET /detach/0/" + std::to_string(size) + "/" + std::to_string(size) +
                "/0 HTTP/1.1\r\n\r\n");
    unread.readUntil("\r\n\r\n");
    ASSERT_TRUE(pwk::test::waitFor([] { return detachLog().finished.load() == 1; }));
    ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 2; }));
    server_->close();
    EXPECT_EQ(detachLog().stepsRun.load(), 1);
    EXPECT_EQ(detachLog().finished.load(), 2);
    EXPECT_EQ(detachLog().failed.load(), 1);
    EXPECT_EQ(closed_.load(), 2);
    EXPECT_EQ(server_->liveConnections(), 0u);
    std::remove(servedFile().c_str());
}

TEST_F(HttpServerTest, AWriteWithoutProgressCutsTheConnection) {
    ServerOptions options;
    options.writeStallTimeout = 300ms;
    start(options);
    auto stalled = stalledReader(port());
    ASSERT_TRUE(pwk::test::waitFor([&] { return closed_.load() == 1; }));
    EXPECT_EQ(server_->liveConnections(), 0u);
}

TEST_F(HttpServerTest, AHeadThatTricklesPastItsDeadlineIsDropped) {
    ServerOptions options;
    options.headTimeout = 400ms; // each byte comes well within the idle time
    start(options);
    RawClient loris(port());
    const std::string head = "GET /hello HTTP/1.1\r\nX-Pad: " + std::string(200, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        try {
            loris.send(std::string(1, head[i]));
        } catch (const std::exception&) {
            closed = true;
            break;
        }
        closed = loris.closedWithin(50ms);
    }
    EXPECT_TRUE(closed) << "a head trickling for 10 s was kept";
    EXPECT_EQ(loris.readAll(), "");
    RawClient c(port());
    c.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HttpServerTest, AThreadThatCannotStartDropsOnlyItsConnection) {
    std::atomic<int> starts{0};
    ServerOptions options;
    options.startThread = [&](std::function<void()> body) {
        if (starts++ == 0)
            throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
        return std::jthread(std::move(body));
    };
    start(options);
    RawClient first(port());
    first.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first.readAll(), "");
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_TRUE(server_->serving());
    RawClient second(port());
    second.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(second.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// A burst of requests from many clients at once is served by a few threads, each serving
// request after request, rather than by a thread per request.
TEST_F(HttpServerTest, ABurstOfRequestsIsServedByAFewReusedThreads) {
    std::atomic<int> started{0};
    ServerOptions options;
    options.startThread = [&](std::function<void()> body) {
        ++started;
        return std::jthread(std::move(body));
    };
    start(options);
    const int clients = 48, each = 10;
    std::atomic<int> answered{0};
    {
        std::vector<std::jthread> burst;
        for (int t = 0; t < clients; ++t)
            burst.emplace_back([&] {
                for (int i = 0; i < each; ++i) {
                    RawClient c(port());
                    c.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
                    if (c.readAll().find("hello") != std::string::npos) ++answered;
                }
            });
    }
    EXPECT_EQ(answered.load(), clients * each);
    // The pool has at most 16 places; a request that ran long may have needed one more.
    EXPECT_LE(started.load(), 32) << "threads started for " << clients * each << " requests";
}

// Handlers that run long, whether they stream a body to a client that does not read or just
// wait, give their places to short requests, which are answered meanwhile.
TEST_F(HttpServerTest, LongHandlersLeaveTheirPlacesToShortRequests) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<RawClient>(std::uint16_t)> open;
    };
    const std::vector<Case> cases = {
        {"streamed bodies", [](std::uint16_t p) { return stalledReader(p); }},
        {"waits", [](std::uint16_t p) {
             auto c = std::make_unique<RawClient>(p);
             c->send("GET /hold HTTP/1.1\r\n\r\n");
             return c;
         }}};
    start();
    holdRelease() = false;
    struct Release {
        ~Release() { holdRelease() = true; }
    } release;
    // More than the pool has places on any machine.
    const std::size_t longOnes = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<RawClient>> held;
        for (std::size_t i = 0; i < longOnes; ++i)
            held.push_back(c.open(port()));
        ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == longOnes; }));
        for (int i = 0; i < 3; ++i) {
            RawClient shortOne(port());
            shortOne.send("GET /hello HTTP/1.1\r\n\r\n");
            EXPECT_EQ(shortOne.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
        }
        EXPECT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == longOnes; }));
        holdRelease() = true;
        held.clear();
        ASSERT_TRUE(pwk::test::waitFor([&] { return server_->liveConnections() == 0; }, 30s));
        holdRelease() = false;
    }
}

TEST_F(HttpServerTest, OutOfDescriptorsTheLoopBacksOffAndServesOnceTheyAreFree) {
    start();
    ASSERT_TRUE(test::waitFor([&] { return loopThread_.load() != 0; }));
    const std::string stats =
        "/proc/self/task/" + std::to_string(loopThread_.load()) + "/schedstat";
    int statsFd = ::open(stats.c_str(), O_RDONLY | O_CLOEXEC);
    if (statsFd < 0 || runnableSeconds(statsFd) < 0) {
        if (statsFd >= 0) ::close(statsFd);
        GTEST_SKIP() << "no scheduler statistics in " << stats;
    }
    std::vector<int> sockets;
    for (int i = 0; i < 4; ++i)
        sockets.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // No descriptor left: the server cannot accept what these sockets connect.
    rlimit none = original;
    none.rlim_cur = countEntries("/proc/self/fd") - 1; // the listing's own descriptor
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : sockets)
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    auto began = std::chrono::steady_clock::now();
    double before = runnableSeconds(statsFd);
    std::this_thread::sleep_for(1000ms); // the window in which a spinning loop stays runnable
    double runnable = runnableSeconds(statsFd) - before;
    double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ::setrlimit(RLIMIT_NOFILE, &original);
    ::close(statsFd);
    // A share, not a bound: a spinning loop is runnable for nearly the whole window on a loaded
    // machine too, while one that backs off sleeps through most of it.
    EXPECT_LT(runnable, 0.5 * window) << "the accept loop spun while out of descriptors: runnable "
                                      << runnable << " s of " << window << " s";
    const std::string request = "GET /hello HTTP/1.1\r\n\r\n";
    for (int fd : sockets) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string got;
        char buf[512];
        for (int i = 0; i < 500 && got.find("hello") == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        ::close(fd);
    }
}
} // namespace
} // namespace pwk::http
