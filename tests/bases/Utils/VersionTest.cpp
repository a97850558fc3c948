/*
 * Covers version comparison, the compatibility check with its replaceable hooks, and the choice of
 * a free port. The checker, the page opener and the log and print sinks are set through free
 * functions and outlast a test, so each test that sets one clears it again at its end. The port
 * tests use real loopback sockets, one of them held by a python3 child process.
 */
#include "bases/Utils/Version.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

TEST(VersionTest, CompareVersionsTable) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Missing parts count as zero, and parts compare as numbers, so 3.10 is above 3.9. One bad
    // part turns the whole version into zero: "1.x" equals "0.0" and not 1.0.
    const Case cases[] = {
        {"3.9", "3.9.0", 0},   {"3.10", "3.9", 1},     {"3.9.11", "3.9.11.0", 0},
        {"10.10", "3.6.0", 1}, {"3.6.0", "10.10", -1}, {"1.2.3", "1.2.4", -1},
        {"abc", "0", 0},       {"1.x", "0.0", 0},      {"", "0", 0},
        {" 3 . 9", "3.9", 0},  {"3..9", "3.9", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(VersionTest, InvalidVersionWarns) {
    std::string logged;
    // The sink holds a reference to the local string, so it must be cleared before the test
    // returns.
    setLogStreamSink(LogStream::STDERR, [&](std::string_view l) { logged += l; });
    auto console = std::make_shared<StreamHandler>();
    rootLogger().addHandler(console);
    EXPECT_EQ(compareVersions("abc", "0"), 0);
    rootLogger().removeHandler(console);
    setLogStreamSink(LogStream::STDERR, {});
    EXPECT_NE(logged.find("Invalid version format: abc"), std::string::npos) << logged;
}

TEST(VersionTest, CompatibilityThroughTheInstalledChecker) {
    // Without a checker the fallback's answer: compatible, our own version.
    auto fallback = checkVersionCompatibility();
    EXPECT_TRUE(fallback.compatible);
    EXPECT_FALSE(fallback.serviceIsNewer);
    EXPECT_EQ(fallback.serviceVersion, publicVersion());

    int opened = 0;
    setUpdatePageOpener([&] { ++opened; });
    // A newer service alone is no obstacle: with the compatible flag true, validation succeeds and
    // shows no message.
    setCompatibilityChecker([] { return CompatibilityAnswer{true, "3.10.0", "3.0"}; });
    auto newer = checkVersionCompatibility();
    EXPECT_TRUE(newer.serviceIsNewer);
    EXPECT_TRUE(newer.compatible);
    EXPECT_EQ(newer.minimumVersion, "3.0");
    std::vector<std::string> shown;
    EXPECT_TRUE(validateCompatibleWithServer([&](const std::string& m) { shown.push_back(m); }));
    EXPECT_TRUE(shown.empty());

    setCompatibilityChecker([] { return CompatibilityAnswer{false, "4.0", "4.0"}; });
    EXPECT_FALSE(validateCompatibleWithServer([&](const std::string& m) { shown.push_back(m); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0],
              "⚠️ VERSION INCOMPATIBLE: Please update to continue using the service.");
    // One refusal has opened the page once; the compatible answer before it did not.
    EXPECT_EQ(opened, 1);

    std::string printed;
    // Without a callback the same message goes to the print sink, with a newline added.
    setPrintSink([&](std::string_view l) { printed += l; });
    EXPECT_FALSE(validateCompatibleWithServer());
    setPrintSink({});
    EXPECT_EQ(printed,
              "⚠️ VERSION INCOMPATIBLE: Please update to continue using the service.\n");
    setCompatibilityChecker({});
    setUpdatePageOpener({});
}

TEST(PortTest, BusyPortGivesTheExactText) {
    ProcessOptions o;
    // The child binds port 0, so the system picks a free one. The flush matters: stdout is a pipe,
    // and the number would stay in Python's buffer while the child waits on stdin.
    o.argv = {"python3", "-c",
              "import socket,sys\n"
              "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
              "print(s.getsockname()[1], flush=True); sys.stdin.read()"};
    o.stdinMode = StdioMode::PIPE;
    o.stdoutMode = StdioMode::PIPE;
    ChildProcess holder(std::move(o));
    // The child prints only after listen(), so once the line is here the port is taken.
    auto line = holder.readLine(20s);
    ASSERT_TRUE(line);
    int port = std::stoi(*line);
    try {
        getAvailablePort(port);
        ADD_FAILURE() << "port " << port << " was taken";
    } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Port " + std::to_string(port) + " is already in use or not available");
    }
    // End of input lets the child's read return. Waiting for its exit makes sure that the port is
    // released before the next bind.
    holder.closeStdin();
    EXPECT_EQ(holder.wait(10s), 0);
    // Once released it binds again, and a chosen port is a real one.
    EXPECT_EQ(getAvailablePort(port), port);
    int chosen = getAvailablePort();
    EXPECT_GT(chosen, 0);
    EXPECT_EQ(getAvailablePort(chosen), chosen);
}

TEST(PortTest, ConnectionsOfAnEndedServerInTimeWaitLeaveThePortFree) {
    // A share that ended closed its connections first, so they linger in TIME_WAIT on its
    // port; the next share on the same --port must still get it.
    auto tcp = [] { return ::socket(AF_INET, SOCK_STREAM, 0); };
    // The port stays 0, so bind picks one; getsockname then writes it into addr, which also serves
    // as the address to connect to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listener = tcp();
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    int client = tcp();
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served); // the server side closes first: its end goes to TIME_WAIT
    char c;
    // A result of 0 means that the server's close has arrived. Closing the client after that
    // completes the shutdown and moves the server's end into TIME_WAIT.
    EXPECT_EQ(::recv(client, &c, 1, 0), 0);
    ::close(client);
    ::close(listener);
    // On Linux a plain bind is refused while such a connection lingers; SO_REUSEADDR is what
    // permits it.
    EXPECT_EQ(getAvailablePort(port), port);
}

} // namespace
} // namespace pwk
