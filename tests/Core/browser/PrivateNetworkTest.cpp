// The private network of the browser tests: programs started inside it read a name server on
// loopback, while the machine's own resolver configuration, which every other process reads,
// stays exactly as it was and no file is left behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/PrivateNetwork.h"

namespace {

namespace fs = std::filesystem;

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What a program started from the calling thread prints.
std::string outputOf(const char* command) {
    std::string out;
    if (FILE* p = ::popen(command, "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(PrivateNetwork, ProgramsInsideAskALoopbackNameServerAndTheMachinesStaysAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    if (!fs::exists("/etc/resolv.conf")) GTEST_SKIP() << "no /etc/resolv.conf to stand in for";
    const std::string machines = readWhole("/etc/resolv.conf");
    ASSERT_NE(machines, pwk::testing::LOOPBACK_RESOLV_CONF) << "nothing to tell apart";

    // The namespaces belong to the thread that enters them, and to what it starts; this thread
    // stays outside and reads while the inside still holds its mount.
    struct TempDir {
        fs::path path =
            fs::temp_directory_path() / ("pwk-private-network-" + std::to_string(::getpid()));
        TempDir() { fs::create_directories(path); }
        ~TempDir() { fs::remove_all(path); }
    } tempDir;
    const fs::path& temp = tempDir.path;
    bool entered = false;
    std::string seenInside, startedInside;
    std::promise<void> ready, read;
    std::thread inside([&] {
        ::setenv("TMPDIR", temp.c_str(), 1);
        entered = pwk::testing::enterPrivateLoopbackNetwork();
        if (entered) {
            seenInside = readWhole("/etc/resolv.conf");
            startedInside = outputOf("cat /etc/resolv.conf");
        }
        ready.set_value();
        read.get_future().wait();
    });
    ready.get_future().wait();
    const std::string seenOutside = readWhole("/etc/resolv.conf");
    const std::string startedOutside = outputOf("cat /etc/resolv.conf");
    read.set_value();
    inside.join();
    ::unsetenv("TMPDIR");
    if (!entered) GTEST_SKIP() << pwk::testing::PRIVATE_NETWORK_SKIP_REASON;

    EXPECT_EQ(seenInside, pwk::testing::LOOPBACK_RESOLV_CONF);
    EXPECT_EQ(startedInside, pwk::testing::LOOPBACK_RESOLV_CONF);
    EXPECT_EQ(seenOutside, machines);
    EXPECT_EQ(startedOutside, machines);
    EXPECT_TRUE(fs::is_empty(temp)) << "the stand-in file was left in " << temp;
}

} // namespace
