#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "bases/Bore/BoreClient.h"
#include "bases/Http/RawClient.h"
#include "bases/Utils/Port.h"
#include "fixtures/CaptureLog.h"
#include "fixtures/TunnelRig.h"
#include "support/ScopedEnv.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::portOf;
using testing::TunnelRig;
using testing::TunnelRigOptions;

// Serves listen() on a thread of its own until stopped.
struct Listener {
    // Held by reference, so the client must outlive the listener; in the tests it is declared
    // first.
    BoreClient& client;
    std::thread thread;
    // Set on the listening thread and polled from the test thread, hence atomic.
    std::atomic<bool> returned{false};
    // The thread starts in the body and not in the initialiser list, because returned is declared
    // after thread and would not be initialised yet.
    explicit Listener(BoreClient& c) : client(c) {
        thread = std::thread([this] {
            client.listen();
            returned = true;
        });
    }
    // stop() makes listen() return; without it join() could wait forever. The order also holds
    // when listen() has ended by itself, as the thread must still be joined.
    ~Listener() {
        client.stop();
        thread.join();
    }
    // Polls every 20 ms. The flag is read once more at the end, so false means listen() was still
    // running when the time was up.
    bool waitReturned(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!returned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return returned;
    }
};

// How many of `clients` the far side has closed, waiting until all have or none has closed
// for `quiet`.
std::size_t closedByPeer(std::vector<std::unique_ptr<testing::RawClient>>& clients,
                         std::chrono::milliseconds quiet = 60s) {
    std::vector<bool> closed(clients.size(), false);
    std::size_t count = 0;
    auto lastChange = std::chrono::steady_clock::now();
    // The quiet time starts anew with each close, so it limits the gap between two closes and not
    // the whole wait.
    while (count < clients.size() && std::chrono::steady_clock::now() - lastChange < quiet) {
        std::vector<pollfd> fds;
        // Maps a poll entry back to its client, since closed ones are left out. With clients 0 and
        // 2 of four closed, fds holds 1 and 3 and index is {1, 3}.
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (!closed[i]) {
                fds.push_back({clients[i]->fd(), POLLIN, 0});
                index.push_back(i);
            }
        // The short poll time brings the loop back to its quiet check even when nothing happens.
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            char byte;
            // A byte that was read means the connection still carries data, so the client stays in
            // the set and is polled again. End of stream or an error counts as closed.
            if (::recv(fds[k].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
            closed[index[k]] = true;
            ++count;
            lastChange = std::chrono::steady_clock::now();
        }
    }
    return count;
}

// The largest "open" count on the bore server's accept and data_closed lines.
int mostDataConnectionsOpen(testing::FixtureProcess& bore) {
    // Starts at 0, which is also the result when no such line was printed.
    int most = 0;
    for (const auto& line : bore.lines())
        if (line.find("\"accept\"") != std::string::npos ||
            line.find("\"data_closed\"") != std::string::npos)
            most = std::max(most, portOf(line, "\"open\": "));
    return most;
}

// Forwards to the rig's file server and reaches the tunnel through the rig's proxy. The requested
// port is 0, which leaves the choice to the server; the token provider is empty unless a test
// passes one.
std::unique_ptr<BoreClient> makeClient(const TunnelRig& rig, std::optional<std::string> token,
                                       BoreClient::TokenProvider provider = {}) {
    return std::make_unique<BoreClient>("127.0.0.1", rig.fileServer->port(), "tunnel.test", 0,
                                        token, provider, 8192, rig.proxy());
}

TEST(BoreClientTest, PublishesTheLocalServiceThroughTheTunnel) {
    TunnelRig rig;
    auto client = makeClient(rig, "test-token");
    EXPECT_EQ(client->controlHost(), "0.tunnel.test");
    // There is no URL before connect(), because the public port is part of its host name.
    EXPECT_FALSE(client->getTunnelURL());
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(client->remotePort());
    int port = *client->remotePort();
    EXPECT_EQ(client->getTunnelURL(), "https://" + std::to_string(port) + ".tunnel.test/");
    // The SOCKS5 proxy was asked for the names, not for addresses.
    EXPECT_TRUE(rig.socksServer->waitFor("\"host\": \"0.tunnel.test\", \"port\": 443"));

    // connect() only sets up the control connection; visitors are served while listen() runs.
    Listener listener(*client);
    auto r = rig.visit(port);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.response.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two whole bodies.
    EXPECT_TRUE(r.response.body == rig.content) << "body differs, size " << r.response.body.size();

    // Control and data authentication carry their members in order, the port as text.
    auto ctrl = rig.boreServer->waitFor("\"role\": \"ctrl\"", 5s, 0);
    ASSERT_TRUE(ctrl);
    EXPECT_NE(ctrl->find("\"keys\": [\"Authenticate\", \"token\", \"role\"]"), std::string::npos);
    auto data = rig.boreServer->waitFor("\"role\": \"data\"", 5s, 0);
    ASSERT_TRUE(data);
    EXPECT_NE(data->find("\"keys\": [\"Authenticate\", \"token\", \"role\", \"port\"]"),
              std::string::npos);
    EXPECT_NE(data->find("\"port\": \"" + std::to_string(port) + "\""), std::string::npos);

    // Many visitors at once do not wait for one another.
    std::vector<std::thread> visitors;
    // Counted from 50 threads, hence atomic. A visit counts only if its whole body matches, and
    // the total is read after all threads are joined.
    std::atomic<int> complete{0};
    for (int i = 0; i < 50; ++i)
        visitors.emplace_back([&] {
            auto v = rig.visit(port);
            if (v && v.response.body == rig.content) ++complete;
        });
    for (auto& t : visitors)
        t.join();
    EXPECT_EQ(complete.load(), 50);

    // stop() from another thread ends listen() at once, not at the next heartbeat.
    rig.boreServer->send(R"({"cmd": "heartbeat", "ms": 0})");
    // Heartbeats must be off before stop() is called, or one of them could wake listen() and hide
    // a stop() that does not.
    ASSERT_TRUE(rig.boreServer->waitFor("\"done\""));
    client->stop();
    EXPECT_TRUE(listener.waitReturned(10s)); // not the 90 s idle limit
    EXPECT_TRUE(rig.boreServer->waitFor("\"control_closed\"", 10s));
}

TEST(BoreClientTest, SkipsOddFramesAndKeepsServing) {
    TunnelRig rig;
    auto client = makeClient(rig, "test-token");
    ASSERT_TRUE(client->connect());
    int port = *client->remotePort();
    CaptureLog log("bases.Bore");
    Listener listener(*client);
    // Turns bytes into hex for the JSON command, which could not carry NUL or other raw bytes as
    // they are; "a" followed by NUL becomes "6100". The unsigned char keeps bytes from 0x80 up
    // from turning negative.
    auto hex = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s)
            out += fmt::format("{:02x}", c);
        return out;
    };
    // Waits for each write to be confirmed, so the frames go out in the order of the calls. A
    // failed ASSERT leaves only this lambda, not the test.
    auto raw = [&](const std::string& bytes) {
        rig.boreServer->send("{\"cmd\": \"raw\", \"hex\": \"" + hex(bytes) + "\"}");
        ASSERT_TRUE(rig.boreServer->waitFor("\"done\"", 5s));
    };
    // The 12 is the JSON around the text: 10 characters before it and 2 after. So 245 letters make
    // a frame of 257, one more than the longest accepted.
    std::string long257 = "{\"Error\":\"" + std::string(257 - 12, 'x') + "\"}";
    ASSERT_EQ(long257.size(), 257u);
    raw(long257 + '\0');
    // Three frames in one write: each NUL ends a frame, and the client has to take them apart. The
    // heartbeat adds nothing to the expected order.
    raw(std::string("{\"Heartbeat\":null}") + '\0' + "{\"Error\":\"one\"}" + '\0' +
        "{\"Error\":\"two\"}" + '\0');
    // One frame cut in two writes, which the client must join before it parses.
    raw("{\"Error\":\"th");
    raw(std::string("ree\"}") + '\0');
    // Exactly 256 bytes, with 244 letters of text, is the longest frame that must still get
    // through.
    std::string long256 = "{\"Error\":\"" + std::string(256 - 12, 'y') + "\"}";
    raw(long256 + '\0');
    // This is the last frame sent, so once it is logged the earlier ones have been dealt with too.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!log.contains("Server error: yyy") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::vector<std::string> order;
    for (auto& m : log.messages()) {
        // Only this message is matched by a part of it; the others must be equal to the whole
        // text, so a frame cut short or joined wrongly would be missing from the order.
        if (m.find("Frame exceeded MAX_FRAME_LENGTH: 257") != std::string::npos)
            order.push_back("257");
        if (m == "Server error: one") order.push_back("one");
        if (m == "Server error: two") order.push_back("two");
        if (m == "Server error: three") order.push_back("three");
        if (m == "Server error: " + std::string(244, 'y')) order.push_back("256");
    }
    std::string all;
    // Cut to 80 characters each, so the long frames do not swamp the failure output.
    for (auto& m : log.messages())
        all += m.substr(0, 80) + "\n";
    EXPECT_EQ(order, (std::vector<std::string>{"257", "one", "two", "three", "256"})) << all;
    // The oversized frame must not have cost the control connection: a visitor is still announced
    // and served.
    auto r = rig.visit(port);
    EXPECT_TRUE(r && r.response.body == rig.content);
}

// Twenty frames that are no message are each skipped as they come, not after a pause each, so
// the visitor announced behind them is served; the server's own text reaches the log escaped.
TEST(BoreClientTest, BadControlFramesAreSkippedAtOnceAndServerTextIsEscaped) {
    TunnelRig rig;
    auto client = makeClient(rig, "test-token");
    ASSERT_TRUE(client->connect());
    int port = *client->remotePort();
    CaptureLog log("bases.Bore");
    Listener listener(*client);
    // Ten kinds of broken input, among them cut-off JSON, an escape character, bytes that are not
    // UTF-8, and a number with a leading zero. The loop below sends each one twice.
    const std::vector<std::string> bad{"{",        "not json \x1b[2J",  "[1,", "\"open", "{\"a\":}",
                                       "\xff\xfe", "{\"Error\" \"x\"}", "nul", "{}}",    "01"};
    std::string frames;
    for (int i = 0; i < 20; ++i)
        frames += bad[static_cast<std::size_t>(i) % bad.size()] + std::string(1, '\0');
    // The raw string keeps the backslashes, so the control characters travel as JSON escapes and
    // come into being only when the client parses the frame.
    frames += std::string(R"({"Error":"\u001b]0;pwned\u0007 \u009b31m"})") + '\0';
    std::string hex;
    for (unsigned char c : frames)
        hex += fmt::format("{:02x}", c);
    // All 21 frames go out in one command, so the good one stands directly behind the bad ones.
    rig.boreServer->send(R"({"cmd": "raw", "hex": ")" + hex + "\"}");
    ASSERT_TRUE(rig.boreServer->waitFor("\"done\"", 10s));
    // Announced behind the bad frames, on the same control connection.
    auto r = rig.visit(port);
    EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
    ASSERT_TRUE(test::waitFor([&] { return log.contains("Server error: "); }, 60s));

    std::size_t skipped = 0, paused = 0;
    for (const auto& m : log.messages()) {
        // rfind() with position 0 tests for a prefix, so text quoted later in a message does not
        // count.
        skipped += m.rfind("Skipped a control frame from the tunnel server: ", 0) == 0 ? 1 : 0;
        paused += m.rfind("Error in control loop", 0) == 0 ? 1 : 0;
        EXPECT_EQ(m.find('\x1b'), std::string::npos) << m;
        // The two bytes are the UTF-8 form of U+009B, a control character that a search for the
        // escape byte alone would miss.
        EXPECT_EQ(m.find("\xc2\x9b"), std::string::npos) << m;
    }
    EXPECT_EQ(skipped, 20u);
    EXPECT_EQ(paused, 0u) << "a bad frame made the control loop pause";
    EXPECT_TRUE(log.contains("Server error: \\x1b]0;pwned\\x07 \\u009b31m"));
}

// Strangers who open the public port and send nothing: the client keeps no more of them than
// the server's idle cap, drops each when the head time is up (so the bore server closes the
// stranger too), and a real visitor among them is served.
TEST(BoreClientTest, SilentVisitorsAreCappedAndDroppedOnBothSides) {
    // Set before the rig and the client are made: at most 8 idle connections, and one second for a
    // request head.
    test::ScopedEnv env({{"PWK_MAX_IDLE_CONNECTIONS", "8"}, {"PWK_REQUEST_HEAD_TIMEOUT", "1"}});
    TunnelRig rig(testing::rigOptions([](TunnelRigOptions& o) { o.pendingMs = 3000; }));
    auto client = makeClient(rig, "test-token");
    ASSERT_TRUE(client->connect());
    int port = *client->remotePort();
    Listener listener(*client);
    std::vector<std::unique_ptr<testing::RawClient>> silent;
    // Five times the idle cap. The vector keeps the sockets open on this side, so any close seen
    // later came from the far end.
    for (int i = 0; i < 40; ++i)
        silent.push_back(std::make_unique<testing::RawClient>(static_cast<std::uint16_t>(port)));
    // All 40 must have arrived before the real visitor, or it could be served ahead of the crowd.
    ASSERT_TRUE(test::waitFor([&] { return rig.boreServer->count("\"visitor\"") >= 40; }, 60s));
    auto r = rig.visit(port);
    EXPECT_TRUE(r && r.response.body == rig.content) << r.message;

    // Each stranger is closed: dropped by the client, or never accepted and let go by the
    // server.
    EXPECT_EQ(closedByPeer(silent), silent.size());
    // Every data connection the client accepted, it closed again.
    EXPECT_TRUE(test::waitFor(
        [&] {
            // The two counts are polled until they are equal, because the server's last close
            // lines can come after the strangers have seen theirs.
            return rig.boreServer->count("\"data_closed\"") == rig.boreServer->count("\"accept\"");
        },
        30s))
        << rig.boreServer->count("\"accept\"") << " accepted, "
        << rig.boreServer->count("\"data_closed\"") << " closed";
    // The idle cap, one for the real visitor and one for a close still on its way.
    EXPECT_LE(mostDataConnectionsOpen(*rig.boreServer), 8 + 1 + 1);
}

TEST(BoreClientTest, ReconnectsToTheSamePortAfterADroppedControlConnection) {
    TunnelRig rig(testing::rigOptions([](TunnelRigOptions& o) {
        o.singleUse = true;
        o.tokens = "first,second";
    }));
    // Counts the calls to the token provider, which shows when the client falls back on it.
    std::atomic<int> asked{0};
    auto client = makeClient(rig, "first", [&]() -> std::optional<std::string> {
        ++asked;
        return "second";
    });
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(asked.load(), 0); // a token given at construction is used first
    int port = *client->remotePort();
    {
        // The inner scope ends this Listener, and so joins its thread, before the same client
        // connects again. Its destructor calls stop(), which must not keep the client from a later
        // connect().
        Listener listener(*client);
        rig.boreServer->send(R"({"cmd": "drop"})");
        EXPECT_TRUE(listener.waitReturned(30s));
    }
    // Without this the client would ask for port 0 again and could be given another one, which
    // would change the public URL.
    client->setRequestedPort(port);
    ASSERT_TRUE(client->connect()); // the single-use first token was refreshed
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(*client->remotePort(), port);
    Listener listener(*client);
    auto r = rig.visit(port);
    EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
}

TEST(BoreClientTest, StaleControlConnectionIsAbandoned) {
    ::setenv("BORE_CONTROL_IDLE_TIMEOUT", "2", 1);
    // The timeout is kept after it is read, so a changed variable takes effect only after a
    // reload.
    bore::reloadControlIdleTimeout();
    // With heartbeats off the control connection stays silent, so the idle time can run out.
    TunnelRig rig(testing::rigOptions([](TunnelRigOptions& o) { o.heartbeatMs = 0; }));
    auto client = makeClient(rig, "test-token");
    ::unsetenv("BORE_CONTROL_IDLE_TIMEOUT");
    // The setting is back to normal before connect(), yet 2 seconds are expected below: the client
    // must keep the value it found when it was made.
    bore::reloadControlIdleTimeout();
    ASSERT_TRUE(client->connect());
    CaptureLog log("bases.Bore");
    Listener listener(*client);
    // The limit of 30 s lies well under the default of 90 s, so a return in time shows that the
    // short setting was used.
    EXPECT_TRUE(listener.waitReturned(30s));
    EXPECT_TRUE(log.contains("Control connection idle for 2 seconds; forcing reconnect"));
}

TEST(BoreClientTest, IdleTimeoutSetting) {
    struct Case {
        const char* value;
        int seconds;
    };
    // A null value stands for an unset variable and gives the default of 90. A negative number
    // becomes 0 and is not taken as an error.
    for (auto c : {Case{nullptr, 90}, Case{"-5", 0}, Case{"0", 0}, Case{"7", 7}}) {
        if (c.value)
            ::setenv("BORE_CONTROL_IDLE_TIMEOUT", c.value, 1);
        else
            ::unsetenv("BORE_CONTROL_IDLE_TIMEOUT");
        bore::reloadControlIdleTimeout();
        EXPECT_EQ(bore::controlIdleTimeoutSeconds(), c.seconds) << (c.value ? c.value : "unset");
    }
    ::unsetenv("BORE_CONTROL_IDLE_TIMEOUT");
    // Leaves the default in force for the tests that run after this one in the same process.
    bore::reloadControlIdleTimeout();
}

TEST(BoreClientTest, RefusesAServerWithTheWrongCertificate) {
    for (const char* leaf : {"rogue", "other"}) {
        SCOPED_TRACE(leaf);
        // The leaf option picks the certificate the bore server shows, so each case needs a rig of
        // its own.
        TunnelRig rig(testing::rigOptions([&](TunnelRigOptions& o) { o.leaf = leaf; }));
        CaptureLog log("bases.Bore");
        auto client = makeClient(rig, "test-token");
        EXPECT_FALSE(client->connect());
        EXPECT_TRUE(log.contains("Failed to establish control TLS connection: "));
        // The client must give up during the TLS set-up, before its first control message. The
        // wait is short because a pass has to sit through all of it.
        EXPECT_FALSE(rig.boreServer->waitFor("\"hello\"", 300ms, 0));
    }
}

TEST(BoreClientTest, ServerErrorsDuringSetUp) {
    // The server knows only another token, so TLS succeeds and the refusal comes in the control
    // protocol.
    TunnelRig rig(testing::rigOptions([](TunnelRigOptions& o) { o.tokens = "other-token"; }));
    CaptureLog log("bases.Bore");
    auto client = makeClient(rig, "test-token");
    EXPECT_FALSE(client->connect());
    // Either message will do: the client may read the server's error text or only notice that the
    // connection was closed.
    EXPECT_TRUE(log.contains("Server error: invalid token") ||
                log.contains("Server closed connection unexpectedly"));
}

TEST(BoreClientTest, LocalServiceThatStartsLateIsReached) {
    TunnelRig rig;
    // Serves the same directory as the rig's own file server, so the body can be compared with
    // rig.content. The client is built by hand because makeClient() would point it at the rig's
    // server.
    testing::FixtureProcess late({"python3", testing::fixturePath("tunnel/file_server.py"), "--dir",
                                  rig.servedDir, "--late", "2"});
    BoreClient client("127.0.0.1", late.port(), "tunnel.test", 0, "test-token", {}, 8192,
                      rig.proxy());
    // connect() concerns only the tunnel side and must succeed whether or not the local service is
    // up.
    ASSERT_TRUE(client.connect());
    Listener listener(client);
    auto r = rig.visit(*client.remotePort());
    EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
}

TEST(BoreClientTest, SocksHandshakeFailuresAreReported) {
    struct Case {
        const char* fail;
        const char* text;
    };
    // Each case pairs the proxy's fault with its log text. The doubled backslashes make the log
    // text hold a readable \x05\xff and not the two bytes.
    const Case cases[] = {
        {"ff", "SOCKS5 proxy does not accept no-auth method, resp=b'\\x05\\xff'"},
        {"rep5", "SOCKS5 CONNECT failed with reply code: 5"},
        {"atyp9", "Unknown SOCKS5 ATYP: 9"},
        {"close", "SOCKS5 proxy closed connection unexpectedly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        TunnelRig rig(testing::rigOptions([&](TunnelRigOptions& o) {
            o.socksFail = c.fail;
            // The handshake fails before any token could matter, so the token server is left out.
            o.withTokenServer = false;
        }));
        CaptureLog log("bases.Bore");
        // Called without a client, so only the TCP connection and the SOCKS5 handshake are under
        // test, with no TLS or control protocol behind them.
        auto s = BoreClient::openTcpConnectionBlocking("0.tunnel.test", 443, rig.proxy(), 5s);
        EXPECT_FALSE(s);
        // The check for an empty log comes first because back() on an empty vector is undefined.
        EXPECT_TRUE(log.contains(c.text)) << (log.messages().empty() ? "" : log.messages().back());
    }
}

TEST(BoreClientTest, SocksLoginIsOfferedWhenTheProxyHasCredentials) {
    // The password holds the separators @, : and / itself, so it arrives whole only if the user
    // name ends at the first colon.
    TunnelRig rig(testing::rigOptions([](TunnelRigOptions& o) { o.socksAuth = "user:p@ss:w/rd"; }));
    auto client = makeClient(rig, "test-token");
    ASSERT_TRUE(client->connect());
    // In SOCKS5, method 0 is no authentication and 2 is user name and password. Both are offered,
    // and the proxy chooses.
    EXPECT_TRUE(rig.socksServer->waitFor("\"methods\": [0, 2]", 2s, 0));
    EXPECT_TRUE(rig.socksServer->waitFor("\"login\", \"ok\": true", 2s, 0));
    Listener listener(*client);
    auto r = rig.visit(*client->remotePort());
    EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
}

TEST(BoreClientTest, SocksThroughMicrosocksWithAndWithoutLogin) {
    testing::FixtureProcess target({"python3", testing::fixturePath("tunnel/file_server.py"),
                                    "--dir", "/tmp", "--bind", "127.0.0.2"});
    // The port is picked first because microsocks takes it on its command line, and the fixture
    // has to be told the same number.
    int socksPort = getAvailablePort();
    testing::FixtureProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort),
                                   "-u", "u", "-P", "p@ss:w/rd"},
                                  false, socksPort);
    // The host must be split off at the last @, since the password holds one too.
    auto withLogin =
        parseProxyString("socks5://u:p@ss:w/rd@127.0.0.1:" + std::to_string(socksPort));
    auto s = BoreClient::openTcpConnectionBlocking("127.0.0.2", target.port(), withLogin, 5s);
    EXPECT_TRUE(s);
    // Capturing starts after the successful attempt, so the message found below belongs to the one
    // without a login.
    CaptureLog log("bases.Bore");
    auto noLogin = parseProxyString("127.0.0.1:" + std::to_string(socksPort));
    // Without credentials only the no-auth method can be offered, and a proxy that was started
    // with a login refuses it.
    EXPECT_FALSE(BoreClient::openTcpConnectionBlocking("127.0.0.2", target.port(), noLogin, 5s));
    EXPECT_TRUE(log.contains("SOCKS5 proxy does not accept no-auth method, resp=b'\\x05\\xff'"));
}

TEST(BoreClientTest, RouteChoice) {
    ::setenv("PWK_TUNNEL_SOCKS5", "127.0.0.1:1081", 1);
    // Each possible source has its own port, so the port alone tells which one was chosen: 1080
    // for the SOCKS5 config, 3128 for the HTTP proxy, 1081 for the environment variable.
    auto socks = parseProxyString("socks5://127.0.0.1:1080");
    auto http = parseProxyString("http://127.0.0.1:3128");
    EXPECT_EQ(bore::chooseRoute(socks)->port, 1080); // a SOCKS5 config wins
    EXPECT_EQ(bore::chooseRoute(http)->port, 1081);  // an HTTP proxy is never used
    EXPECT_EQ(bore::chooseRoute(std::nullopt)->port, 1081);
    ::setenv("PWK_TUNNEL_SOCKS5", "no-port", 1);
    // A value without a port gives no route at all, and the HTTP proxy is not taken in its place.
    EXPECT_FALSE(bore::chooseRoute(http));
    ::setenv("PWK_TUNNEL_SOCKS5", "h:+1", 1);
    // A sign before the digits makes the port invalid, although a lenient number parser would read
    // it as 1.
    EXPECT_FALSE(bore::chooseRoute(std::nullopt));
    ::unsetenv("PWK_TUNNEL_SOCKS5");
    EXPECT_FALSE(bore::chooseRoute(http));
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

// A socket connected ahead of time that the server has dropped meanwhile costs one fresh dial,
// never more, and a good one costs none.
TEST(BoreClientTest, PreConnectedSocketThatFailsTlsIsRedialledOnce) {
    struct Case {
        const char* mode; // of the bore stand-in, before TLS
        bool connects;
        int tcpConnections;
    };
    // The last column counts TCP connections at the bore server, the one made ahead included.
    // "close-first" loses that one and succeeds on the second; "refuse" loses both and must stop
    // there.
    const Case cases[] = {{"normal", true, 1}, {"close-first", true, 2}, {"refuse", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TunnelRig rig;
        // The mode has to be in force before the early socket is opened, since that socket is
        // already the first connection it applies to.
        rig.boreServer->send(std::string(R"({"cmd": "mode", "mode": ")") + c.mode + "\"}");
        ASSERT_TRUE(rig.boreServer->waitFor("\"done\""));
        auto client = makeClient(rig, "test-token");
        auto pre = BoreClient::openTcpConnectionBlocking(client->controlHost(), 443, rig.proxy());
        ASSERT_TRUE(pre);
        // The client takes over the socket and tries it first when it connects.
        client->injectPreTcpSocket(std::move(pre));
        CaptureLog log("bases.Bore");
        EXPECT_EQ(client->connect(), c.connects);
        // Builds the end of a server line. The closing brace makes the number exact, so 1 does not
        // also match 10.
        auto n = [](int k) { return "\"n\": " + std::to_string(k) + "}"; };
        EXPECT_TRUE(rig.boreServer->waitFor(n(c.tcpConnections), 10s, 0));
        // Waits a moment for a connection too many, which must not come.
        EXPECT_FALSE(rig.boreServer->waitFor(n(c.tcpConnections + 1), 300ms, 0));
        // The message must appear exactly when a second dial was needed: in the first case its
        // presence would be the fault, in the other two its absence.
        EXPECT_EQ(log.contains("TLS set-up on the pre-connected socket failed"),
                  c.tcpConnections > 1);
        if (c.connects) {
            EXPECT_TRUE(client->remotePort());
            EXPECT_TRUE(rig.boreServer->waitFor("\"hello\"", 5s, 0));
        } else {
            EXPECT_TRUE(log.contains("Failed to establish control TLS connection: "));
        }
    }
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

// A tunnel host of another domain, reached directly through the connect map of a test run and
// checked against its own name.
TEST(BoreClientTest, ReachesAnotherDomainsStandInThroughTheConnectMap) {
    TunnelRig rig(testing::rigOptions([](TunnelRigOptions& o) {
        o.leaf = "domains";
        o.withTokenServer = false;
    }));
    // Completes a map entry of the form "0.two.test:443=host:port", which sends the control
    // connection for that name to the rig's bore server.
    std::string target = "=127.0.0.1:" + std::to_string(rig.boreServer->port());
    struct Case {
        const char* domain;
        bool connects;
    };
    for (auto c : {Case{"two.test", true}, Case{"tunnel.test", false}}) {
        SCOPED_TRACE(c.domain);
        // Made anew in each round, as the mapped name changes with the domain.
        test::ScopedEnv env(
            {{"PWK_TEST_CONNECT_MAP", std::string("0.") + c.domain + ":443" + target},
             {"FILESHARE_TEST", "http://127.0.0.1:9"}});
        CaptureLog log("bases.Bore");
        // No proxy is passed, so the client has to find its way through the map alone.
        BoreClient client("127.0.0.1", rig.fileServer->port(), c.domain, 0, "test-token");
        EXPECT_EQ(client.connect(), c.connects);
        if (!c.connects) {
            // The stand-in's certificate names other domains.
            EXPECT_TRUE(log.contains("Failed to establish control TLS connection: "));
            continue;
        }
        EXPECT_EQ(client.getTunnelURL(),
                  "https://" + std::to_string(*client.remotePort()) + ".two.test/");
        Listener listener(client);
        auto r = rig.visit(*client.remotePort());
        EXPECT_TRUE(r && r.response.body == rig.content) << r.message;
    }
    // Checked after both rounds: no host name was ever asked of the SOCKS5 proxy, so the
    // connections were direct.
    EXPECT_EQ(rig.socksServer->count("\"host\""), 0u);
}

} // namespace
} // namespace pwk
