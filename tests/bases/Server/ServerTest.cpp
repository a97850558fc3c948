#include "bases/Server/Server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "bases/Server/ServerTestSupport.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FixedReader;
using testing::RawClient;
using testing::RunningServer;

std::unique_ptr<Server> makeServer(ServerConfig config = {}, std::uint16_t port = 0) {
    return createServer(std::make_shared<FixedReader>("f.bin", 5), port, "uid1", "host.test", {},
                        {}, config);
}

std::vector<std::string> payloadKeys(const Payload& p) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : p)
        keys.push_back(k);
    return keys;
}

TEST(ServerTest, CreationEventThenBindFailure) {
    EventLog events({&PWKEvent::serverStarting});
    ServerConfig config;
    config.authPassword = ""; // present but empty: reported as enabled, checks stay off
    config.maxDownloads = 3;
    auto first = makeServer(config);
    auto entries = events.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(payloadKeys(entries[0].second),
              (std::vector<std::string>{"port", "domain", "maxDownloads", "timeout", "authEnabled",
                                        "e2eeEnabled", "torEnabled", "webrtcEnabled"}));
    EXPECT_TRUE(entries[0].second.at("authEnabled").asBool());
    EXPECT_EQ(entries[0].second.at("maxDownloads").asInt(), 3);
    EXPECT_TRUE(entries[0].second.at("webrtcEnabled").asBool());

    EXPECT_THROW(makeServer({}, first->port()), OSError);
    EXPECT_EQ(events.count("/server/create"), 2u); // fired before the bind failed

    // Port reuse stays off: a second socket cannot share the port even when it asks to.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(first->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(ServerTest, DownloadLimitStopsTheShare) {
    EventLog events({&PWKEvent::maxDownloadsReached, &PWKEvent::serverShutdown});
    ServerConfig config;
    config.maxDownloads = 2;
    RunningServer running(makeServer(config));
    running.server->doAfterDownload();
    EXPECT_FALSE(running.server->stopping());
    std::jthread other([&] { running.server->doAfterDownload(); });
    other.join();
    running.join();
    EXPECT_FALSE(running.thrown);
    EXPECT_TRUE(running.server->stopping());
    EXPECT_EQ(running.output(),
              (std::vector<std::string>{"Maximum downloads (2) reached. Shutting down server."}));
    auto entries = events.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "/download/limit/reach");
    EXPECT_EQ(entries[0].second.at("downloadCount").asInt(), 2);
    EXPECT_EQ(entries[1].first, "/server/shutdown");
    EXPECT_EQ(payloadKeys(entries[1].second),
              (std::vector<std::string>{"reason", "downloadCount", "uptime"}));
    EXPECT_EQ(entries[1].second.at("reason").asString(), "normal");

    // A completion that arrives during the stop runs the limit step again.
    running.server->doAfterDownload();
    EXPECT_EQ(events.count("/download/limit/reach"), 2u);
    EXPECT_EQ(running.server->downloadCount(), 3);
}

// A limit reached on another thread (a WebRTC completion) stops serving and reports the stop
// afterwards; the serving side, free at once, destroys the share while that report still runs.
TEST(ServerTest, AShutdownBegunElsewhereEndsBeforeTheServerGoes) {
    loadKernel();
    std::atomic<bool> destroyed{false};
    std::atomic<bool> seenDestroyed{false};
    auto slowReport = makeObserver([&](const Payload&) {
        std::this_thread::sleep_for(300ms);
        seenDestroyed = destroyed.load();
    });
    PWKEvent::serverShutdown.subscribe(slowReport);
    ServerConfig config;
    config.maxDownloads = 1;
    std::unique_ptr<Server> server = makeServer(config);
    Server::clearInterrupt();
    server->setOutput([](const std::string&) {});
    std::jthread serving([&] {
        server->start();
        server.reset();
        destroyed = true;
    });
    // Before or after serving begins, the stop is the same: serving ends at once.
    std::jthread completion([&] { server->doAfterDownload(); });
    completion.join();
    serving.join();
    PWKEvent::serverShutdown.unsubscribe(slowReport);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(seenDestroyed) << "the server went while its shutdown was still reporting";
}

TEST(ServerTest, CompletionsFromManyThreadsAreEachCounted) {
    RunningServer running(makeServer());
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i)
                    running.server->doAfterDownload();
            });
    }
    EXPECT_EQ(running.server->downloadCount(), 8000);
    EXPECT_FALSE(running.server->stopping());
}

TEST(ServerTest, TimeLimitCountsFromConstruction) {
    EventLog events({&PWKEvent::serverTimeout, &PWKEvent::serverShutdown});
    ServerConfig config;
    config.timeout = 1;
    auto server = makeServer(config);
    std::this_thread::sleep_for(1100ms); // the limit has passed before the loop starts
    EXPECT_GE(server->uptime(), 1.1) << "the time counts from construction";
    RunningServer running(std::move(server));
    // The loop ends by itself; the guard only bounds a failing run.
    bool ended = test::waitFor([&] { return running.server->stopping(); }, 60s);
    if (!ended) running.server->shutdown();
    running.join();
    EXPECT_TRUE(ended) << "the time limit did not end the loop";
    EXPECT_EQ(running.output(),
              (std::vector<std::string>{"Timeout (1 seconds) reached. Shutting down server."}));
    // The loop may end a moment before the time-limit thread fires the shutdown event.
    EXPECT_TRUE(test::waitFor([&] { return events.keys().size() == 2; }));
    EXPECT_EQ(events.keys(), (std::vector<std::string>{"/server/timeout", "/server/shutdown"}));
    EXPECT_EQ(payloadKeys(events.entries()[0].second),
              (std::vector<std::string>{"timeout", "downloadCount"}));
}

TEST(ServerTest, InterruptLeavesWithoutShutdown) {
    EventLog events({&PWKEvent::serverShutdown});
    RunningServer running(makeServer());
    // The request loop runs once it answers.
    ASSERT_TRUE(test::waitFor([&] {
        RawClient c(running.port());
        c.send("GET /uid1/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        return !c.readAll().empty();
    }));
    Server::requestInterrupt();
    running.join();
    ASSERT_TRUE(running.thrown);
    EXPECT_THROW(std::rethrow_exception(running.thrown), UserInterrupt);
    EXPECT_FALSE(running.server->stopping());
    EXPECT_EQ(events.count("/server/shutdown"), 0u);
}

TEST(ServerTest, ReportedFailureRaisesAfterTheLoop) {
    RunningServer running(makeServer());
    running.server->markFailed();
    running.server->shutdown();
    running.join();
    ASSERT_TRUE(running.thrown);
    EXPECT_THROW(std::rethrow_exception(running.thrown), ServerFailure);
}

// Tries a shutdown from the serving thread before serving.
class SelfStoppingServer : public Server {
public:
    using Server::Server;
    std::atomic<bool> refused{false};

protected:
    void _serveForever(std::chrono::milliseconds interval) override {
        try {
            shutdown();
        } catch (const RuntimeError&) {
            refused = true;
        }
        Server::_serveForever(interval);
    }
};

TEST(ServerTest, ShutdownRefusedOnTheServingThreadAndQuickOnceEnded) {
    SelfStoppingServer server(std::make_shared<FixedReader>("f.bin", 5), "uid1", "h", "127.0.0.1",
                              0);
    std::jthread loop([&] { server.start(); });
    EXPECT_TRUE(test::waitFor([&] { return server.refused.load(); }));
    EXPECT_FALSE(server.stopping());
    server.shutdown(); // from another thread: waits for the loop to end
    loop.join();
    EXPECT_TRUE(server.stopping());
    server.shutdown(); // the loop has ended: it returns, waiting for nothing
    EXPECT_TRUE(server.stopping());
}

TEST(ServerTest, EachConnectionEndingAfterTheStopShutsDownAgain) {
    EventLog events({&PWKEvent::serverShutdown});
    ServerConfig config;
    config.maxDownloads = 1;
    RunningServer running(makeServer(config));
    auto open = std::make_unique<RawClient>(running.port());
    open->send("GET /uid1/nothing HTTP/1.1\r\nHost: t\r\n\r\n");
    open->readReply();
    running.server->doAfterDownload();
    running.join();
    // The kept-alive connection waits without a thread; the server closes it when its loop
    // ends, or it ends when the client goes, whichever comes first. Either way its ending
    // shuts down at most once more.
    EXPECT_GE(events.count("/server/shutdown"), 1u);
    open.reset();
    test::waitFor([&] { return events.count("/server/shutdown") == 2; }, 2s);
    EXPECT_LE(events.count("/server/shutdown"), 2u);
}

TEST(ServerTest, SlowAndBrokenClientsDoNotStopOthers) {
    RunningServer running(makeServer());
    std::vector<std::unique_ptr<RawClient>> bad;
    for (int i = 0; i < 20; ++i) {
        bad.push_back(std::make_unique<RawClient>(running.port()));
        bad.back()->send("GET /uid1/checksum HTTP/1.1\r\nHost: t\r\nX-Slow: "); // never finished
    }
    RawClient garbage(running.port());
    garbage.send("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 tls hello\r\n\r\n");
    EXPECT_EQ(garbage.readAll().substr(0, 12), "HTTP/1.1 400");
    std::string ok;
    {
        RawClient c(running.port());
        c.send("GET /uid1/nothing HTTP/1.1\r\nHost: t\r\n\r\n");
        ok = c.readReply();
    }
    EXPECT_EQ(ok.substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST(ServerTest, ThousandConnectionsLeaveNothingBehind) {
    auto count = [](const char* dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
            ++n;
        return n;
    };
    RunningServer running(makeServer());
    std::size_t threadsBefore = count("/proc/self/task");
    {
        RawClient warm(running.port());
        warm.send("GET /uid1/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        warm.readAll();
    }
    // The baseline is taken once the warm-up connection's thread has been reaped.
    ASSERT_TRUE(test::waitFor([&] { return count("/proc/self/task") == threadsBefore; }));
    std::size_t threads = count("/proc/self/task"), fds = count("/proc/self/fd");
    {
        std::vector<std::jthread> clients;
        for (int t = 0; t < 10; ++t)
            clients.emplace_back([&] {
                for (int i = 0; i < 100; ++i) {
                    RawClient c(running.port());
                    c.send("GET /uid1/x HTTP/1.1\r\nHost: t\r\n\r\n");
                    c.readReply();
                }
            });
    }
    EXPECT_TRUE(test::waitFor(
        [&] { return count("/proc/self/task") == threads && count("/proc/self/fd") == fds; }));
    EXPECT_EQ(count("/proc/self/task"), threads);
    EXPECT_EQ(count("/proc/self/fd"), fds);
}

} // namespace
} // namespace pwk
