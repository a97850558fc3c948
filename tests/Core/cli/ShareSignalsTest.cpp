// A standard-input share ends promptly and leaves no cache behind on Ctrl+C, SIGTERM and
// SIGHUP, whatever its connections are waiting for; so does a share whose WebRTC recipient
// vanished mid-send on Ctrl+C; an unreadable file is refused up front.

#include <gtest/gtest.h>

#include <pwd.h>

#include "Core/cli/CliTestSupport.h"
#include "support/WaitFor.h"

namespace clitest {
namespace {

std::vector<fs::path> cacheFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("stdin_cache_", 0) == 0) out.push_back(e.path());
    return out;
}

class ShareSignals : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "home/.parcelwick");
        std::string tunnels = LOCAL_TUNNELS;
        writeFile(dir_ / "home/.parcelwick/tunnels.json", tunnels);
        writeFile(dir_ / "tunnels.json", tunnels);
    }
};

TEST_F(ShareSignals, EachEndingSignalEndsAQuietStdinShareAtOnceAndDeletesItsCache) {
    struct Case {
        int signal;
        int code;    // the exit status, or -1 when the process ends by the signal
        int endedBy; // the signal that ended it, 0 for a normal exit
        const char* exitLine;
    };
    for (const Case c : {Case{SIGINT, 0, 0, "\nExiting on user request (Ctrl+C)...\n"},
                         Case{SIGTERM, -1, SIGTERM, "\nExiting on SIGTERM...\n"},
                         Case{SIGHUP, -1, SIGHUP, "\nExiting on SIGHUP...\n"}}) {
        SCOPED_TRACE(strsignal(c.signal));
        int feed[2];
        ASSERT_EQ(::pipe(feed), 0);
        const std::string first(60000, 'x'); // fits the pipe; then the feeder goes quiet
        ASSERT_EQ(::write(feed[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
        int port = pwk::getAvailablePort();
        ProgramRun share(dir_, shareCommand({"-"}, port), "share" + std::to_string(c.signal),
                         {"TMPDIR=" + (dir_ / "tmp").string()}, feed[0]);
        ::close(feed[0]);
        std::string link = share.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out();
        // A download reads standard input, which then stays quiet.
        ProgramRun reader(dir_, {"curl", "-s", "-o", (dir_ / "a.bin").string(), link},
                          "curl" + std::to_string(c.signal));
        ASSERT_TRUE(pwk::test::waitFor(
            [&] {
                auto files = cacheFiles(dir_ / "tmp");
                std::error_code ec;
                return files.size() == 1 && fs::file_size(files[0], ec) == first.size();
            },
            20s, 20ms));

        ::kill(share.pid(), c.signal);
        Outcome o = share.wait(5s); // without the fix the share never ends by itself
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        EXPECT_EQ(o.signal, c.endedBy);
        EXPECT_NE(o.out.find(c.exitLine), std::string::npos) << o.out;
        EXPECT_EQ(c.signal == SIGINT, o.out.find("Ctrl+C)...") != std::string::npos) << o.out;
        EXPECT_TRUE(cacheFiles(dir_ / "tmp").empty()) << "the shared data stayed behind";
        ::close(feed[1]);
        reader.wait(10s);
    }
}

// A recipient that vanishes in the middle of a WebRTC send leaves the sender's data channel
// waiting for acknowledgements that never come; Ctrl+C must still end the share at once (it took
// minutes while taking the peer down waited for that send).
TEST_F(ShareSignals, CtrlCEndsAShareAtOnceAfterItsWebRTCRecipientVanishedMidSend) {
    const fs::path source = dir_ / "big.bin";
    { std::ofstream(source, std::ios::binary); }
    fs::resize_file(source, 256u << 20);
    int port = pwk::getAvailablePort();
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "--log-level", "INFO", "share", source.string(),
                      "--port", std::to_string(port)},
                     "share", {"WEBRTC_LOCAL_ADDRESS=127.0.0.1"});
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out();
    {
        ProgramRun download(dir_, {BINARY.string(), "--cli", "download", "--stdout", link},
                            "download", {"WEBRTC_LOCAL_ADDRESS=127.0.0.1"});
        const fs::path got = dir_ / "download.out";
        // A hang guard only: the download's start and its peer connection come first, and
        // took 12 s of it at a load of 50.
        ASSERT_TRUE(pwk::test::waitFor(
            [&] {
                std::error_code ec;
                return fs::file_size(got, ec) > (4u << 20) && !ec;
            },
            90s))
            << share.err() << download.err();
        ::kill(download.pid(), SIGKILL); // gone without a word
        download.wait(5s);
    }
    EXPECT_NE(share.err().find("Starting WebRTC transfer to peer"), std::string::npos)
        << share.err();
    std::this_thread::sleep_for(2s); // the sender's buffers fill and its send waits
    ::kill(share.pid(), SIGINT);
    // Ended by the Ctrl+C, not killed when the guard ran out (the stuck send took minutes).
    Outcome o = share.wait(60s);
    EXPECT_EQ(o.signal, 0) << "the share was still running 60 s after Ctrl+C: " << o.err;
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Exiting on user request (Ctrl+C)..."), std::string::npos) << o.out;
}

TEST_F(ShareSignals, AFileThatCannotBeReadIsRefusedBeforeAnyTunnel) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody' to run as";
    writeFile(dir_ / "secret.bin", "data");
    ::chmod((dir_ / "secret.bin").c_str(), 0000);
    fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_ / "home", fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_ / "home/.parcelwick", fs::perms::all, fs::perm_options::add);
    std::vector<std::string> command = {BINARY.string(),
                                        "--cli",
                                        "share",
                                        "secret.bin",
                                        "--force-relay",
                                        "--port",
                                        std::to_string(pwk::getAvailablePort())};
    if (::getuid() == 0) // root reads anything: run the share as a user who may not
        command.insert(command.begin(),
                       {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
    Outcome o = ProgramRun(dir_, command, "share").wait(20s);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    auto error = o.out.find("Error: Cannot read ");
    EXPECT_NE(error, std::string::npos) << o.out << o.err;
    EXPECT_NE(o.out.find("secret.bin: Permission denied\n", error), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("http://127.0.0.1:"), std::string::npos) << "a link was printed";
    EXPECT_EQ(o.out.find("Establishing tunnel"), std::string::npos) << o.out;
}

} // namespace
} // namespace clitest
