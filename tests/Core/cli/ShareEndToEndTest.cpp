// `pwk share` end to end with the real binary: a recipient on this machine downloads through
// the printed link with outside programs (curl, wget, the download command), through a fixed
// URL, through an external tunnel program and through the built-in tunnel's loopback stand-ins;
// the fixed URL in a network namespace with only loopback; a taken port, the QR and JSON
// outputs, Ctrl+C.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"
#include "fixtures/BuiltinTunnelStandIns.h"
#include "fixtures/FixtureProcess.h"
#include "support/LoopbackListener.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bases/Utils/Port.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;
using pwk::testing::testCa;

const fs::path SOCAT_TUNNEL = fs::path(PWK_FIXTURES_DIR) / "e2e" / "socat_tunnel.sh";

const std::string LINK_PREFIX = "http://127.0.0.1:";

class ShareEndToEnd : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        // Binary content of every byte value, larger than one transfer chunk.
        content_ = patternedBytes(700 * 1024 + 13, 7919, 251);
        writeFile(dir_ / "source.bin", content_);
    }

    // A tunnels.json whose preferred entry is the socat forwarder script on `publicPort`.
    void useSocatTunnel(int publicPort) {
        writeFile(dir_ / "tunnels.json",
                  R"({"tunnels": {"forward": {"name": "Forwarder", "binary": ")" +
                      SOCAT_TUNNEL.string() + R"(", "args": ["{port}", ")" +
                      std::to_string(publicPort) + R"(", ")" + pidFile().string() +
                      R"("], "url_pattern": "http://127\\.0\\.0\\.1:\\d+", "timeout": 20, )"
                      R"("enabled": true}}, "settings": {"preferred_tunnel": "forward", )"
                      R"("fallback_order": ["default"]}})");
    }
    fs::path pidFile() const { return dir_ / "tunnel.pid"; }

    int shell(const std::string& command) {
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether the tunnel program's process group still has members, within a short grace.
    bool tunnelGroupGone() {
        std::string pid = readFile(pidFile());
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
            pid.pop_back();
        if (pid.empty()) return false;
        for (int i = 0; i < 100; ++i) {
            if (shell("pgrep -g " + pid + " > /dev/null") == 1) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string content_;
};

TEST_F(ShareEndToEnd, FixedUrlLinkDownloadsWholeWithEachClientAndTheShareEndsByItself) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    struct Case {
        const char* client;
        std::vector<std::string> command; // LINK and OUT are replaced
    };
    const std::vector<Case> cases{
        {"curl", {"curl", "-fsS", "-o", "OUT", "LINK"}},
        {"wget", {"wget", "-q", "-O", "OUT", "LINK"}},
        {"pwk download", {BINARY.string(), "--cli", "download", "LINK", "-o", "OUT"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        int port = pwk::getAvailablePort();
        std::string tag = "share" + std::to_string(n++);
        ProgramRun share(dir_, shareCommand({"source.bin", "--max-downloads", "1"}, port), tag);
        std::string link = share.waitForLine(LINK_PREFIX);
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        EXPECT_TRUE(std::regex_match(link, std::regex("^http://127\\.0\\.0\\.1:" +
                                                      std::to_string(port) + "/[A-Za-z0-9]{8}$")))
            << link;
        EXPECT_NE(share.out().find("Using tunnel: Local (this machine)\n"), std::string::npos)
            << share.out();

        fs::path got = dir_ / (tag + ".got");
        std::vector<std::string> argv;
        for (auto word : c.command)
            argv.push_back(word == "LINK" ? link : word == "OUT" ? got.string() : word);
        Outcome client = ProgramRun(dir_, argv, tag + "-client").wait();
        EXPECT_EQ(client.code, 0) << client.out << client.err;
        EXPECT_TRUE(readFile(got) == content_) << "size " << fs::file_size(got);

        Outcome o = share.wait();
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.code, 0) << o.out << o.err;
    }
}

TEST_F(ShareEndToEnd, ExternalTunnelProgramForwardsAndIsGoneAfterTheShare) {
    int publicPort = pwk::getAvailablePort();
    useSocatTunnel(publicPort);
    ProgramRun share(dir_, shareCommand({"source.bin", "--max-downloads", "1"}), "share");
    std::string link = share.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_NE(share.out().find("Using tunnel: Forwarder\n"), std::string::npos) << share.out();
    EXPECT_TRUE(std::regex_match(link, std::regex("^http://127\\.0\\.0\\.1:" +
                                                  std::to_string(publicPort) + "/[A-Za-z0-9]{8}$")))
        << link;

    fs::path got = dir_ / "got.bin";
    Outcome client = ProgramRun(dir_, {"curl", "-fsS", "-o", got.string(), link}, "curl").wait();
    EXPECT_EQ(client.code, 0) << client.err;
    EXPECT_TRUE(readFile(got) == content_);

    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(tunnelGroupGone());
    EXPECT_FALSE(portOpen(publicPort));
}

TEST_F(ShareEndToEnd, TakenPortEndsTheShareBeforeAnyTunnelOpens) {
    useSocatTunnel(pwk::getAvailablePort());
    pwk::test::LoopbackListener taken;
    ProgramRun share(dir_, shareCommand({"source.bin"}, taken.port), "share");
    Outcome o = share.wait();
    EXPECT_NE(o.code, 0);
    EXPECT_EQ(o.signal, 0);
    std::string text = "Port " + std::to_string(taken.port) + " is already in use\n";
    EXPECT_TRUE(o.out.starts_with(text)) << o.out << o.err;
    EXPECT_EQ(o.out.find(LINK_PREFIX), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(pidFile())) << "the tunnel program was started";
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Without --log-level or PWK_LOGGING_LEVEL the console has the program's own messages only:
// each failure once, on standard output, and nothing on standard error.
TEST_F(ShareEndToEnd, ANormalRunShowsEachFailureOnceAndNoCodeNames) {
    pwk::test::LoopbackListener taken;
    int closed = pwk::getAvailablePort();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string shown;
        bool localTunnel;
    };
    const std::vector<Case> cases{
        {"bad proxy",
         {"--proxy", "bad", "share", "source.bin"},
         {},
         "Error: Invalid proxy format: bad",
         false},
        {"busy port",
         {"share", "source.bin", "--port", std::to_string(taken.port)},
         {},
         "Port " + std::to_string(taken.port) + " is already in use",
         true},
        {"tunnel down",
         {"share", "source.bin"},
         {"BUILTIN_TUNNEL=127.0.0.1",
          "TUNNEL_TOKEN_SERVER_URL=http://127.0.0.1:" + std::to_string(closed)},
         "Tunnel server temporarily unavailable",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "tunnels.json");
        if (c.localTunnel) writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        std::vector<std::string> argv{BINARY.string(), "--cli"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome o = ProgramRun(dir_, argv, "failure" + std::to_string(n++), c.env).wait();
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_EQ(occurrences(o.out, c.shown), 1) << o.out;
        EXPECT_EQ(o.err, "");
        for (const char* decoration : {"pwk::", "std::", "Error: pwk", "TunnelUnavailableError"})
            EXPECT_EQ((o.out + o.err).find(decoration), std::string::npos) << o.out << o.err;
    }
}

TEST_F(ShareEndToEnd, RefusedCredentialsLeaveTheConsoleQuiet) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    ProgramRun share(dir_,
                     shareCommand({"source.bin", "--max-downloads", "1", "--auth-user", "u",
                                   "--auth-password", "right"}),
                     "share");
    std::string link = share.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    std::string before = share.out();
    Outcome refused =
        ProgramRun(dir_,
                   {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u", "u:wrong", link},
                   "wrong")
            .wait();
    EXPECT_EQ(refused.out, "401");
    fs::path got = dir_ / "got.bin";
    Outcome ok =
        ProgramRun(dir_, {"curl", "-fsS", "-u", "u:right", "-o", got.string(), link}, "right")
            .wait();
    EXPECT_EQ(ok.code, 0) << ok.err;
    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    // Standard error carries the progress bar only.
    EXPECT_EQ((o.out + o.err).find("Authentication failed"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Invalid credentials"), std::string::npos) << o.err;
}

TEST_F(ShareEndToEnd, QrPngDecodesToTheLinkAndJsonKeepsItsKeyOrder) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    ProgramRun share(dir_,
                     shareCommand({"source.bin", "--max-downloads", "1", "--qr", "out.png",
                                   "--json", "out.json"}),
                     "share");
    std::string link = share.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out();

    EXPECT_EQ(shell("zbarimg --raw -q '" + (dir_ / "out.png").string() + "' > '" +
                    (dir_ / "qr.txt").string() + "'"),
              0);
    EXPECT_EQ(readFile(dir_ / "qr.txt"), link + "\n");

    const std::string check =
        "import json, sys\n"
        "pairs = json.load(open(sys.argv[1]), object_pairs_hook=list)\n"
        "keys = [k for k, _ in pairs]\n"
        "want = ['file', 'content_name', 'file_size', 'upload_mode', 'tunnel_type', 'link',\n"
        "        'e2ee', 'pickup_code', 'pubkey_enabled', 'user']\n"
        "assert keys == want, keys\n"
        "d = dict(pairs)\n"
        "assert d['link'] == sys.argv[2], d['link']\n"
        "assert d['content_name'] == 'source.bin', d['content_name']\n";
    writeFile(dir_ / "check.py", check);
    Outcome py = ProgramRun(dir_, {"python3", "check.py", "out.json", link}, "py").wait();
    EXPECT_EQ(py.code, 0) << py.err << readFile(dir_ / "out.json");

    Outcome client =
        ProgramRun(dir_, {"curl", "-fsS", "-o", (dir_ / "got.bin").string(), link}, "curl").wait();
    EXPECT_EQ(client.code, 0) << client.err;
    EXPECT_EQ(share.wait().code, 0);
}

TEST_F(ShareEndToEnd, CtrlCPrintsTheExitLineExitsZeroAndStopsTheTunnel) {
    struct Case {
        const char* tunnel;
        bool external;
    };
    for (const Case c : {Case{"fixed URL", false}, Case{"external program", true}}) {
        SCOPED_TRACE(c.tunnel);
        fs::remove(pidFile());
        int publicPort = pwk::getAvailablePort();
        if (c.external)
            useSocatTunnel(publicPort);
        else
            writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        ProgramRun share(dir_, shareCommand({"source.bin"}), c.external ? "external" : "fixed");
        ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out() << share.err();
        if (c.external) {
            ASSERT_TRUE(portOpen(publicPort));
        }
        ::kill(share.pid(), SIGINT);
        Outcome o = share.wait();
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find("\nExiting on user request (Ctrl+C)...\n"), std::string::npos)
            << o.out;
        if (c.external) {
            EXPECT_TRUE(tunnelGroupGone());
            EXPECT_FALSE(portOpen(publicPort));
        }
    }
}

// `size` bytes of a pattern that changes from one mebibyte to the next, written a piece at a
// time so a large file never sits in memory.
void writePatternedFile(const fs::path& path, std::uintmax_t size) {
    std::ofstream out(path, std::ios::binary);
    const std::size_t piece = 1 << 20;
    for (std::uintmax_t at = 0, n = 0; at < size; at += piece, ++n) {
        std::string bytes = patternedBytes(piece, 131 + 2 * (n % 97), 509);
        out.write(bytes.data(),
                  static_cast<std::streamsize>(std::min<std::uintmax_t>(piece, size - at)));
    }
}

bool sameFiles(const fs::path& a, const fs::path& b) {
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// A download cut by Ctrl+C after 30 MB of a 200 MB share goes on with --resume and is checked
// against the sender's digest of the whole file, the part on disk included: a byte flipped in
// that part fails the download instead of renaming it.
TEST_F(ShareEndToEnd, AResumedDownloadIsVerifiedAgainstTheWholeFile) {
    const std::uintmax_t size = 200ull << 20, cut = 30ull << 20;
    writePatternedFile(dir_ / "big.bin", size);
    int port = pwk::getAvailablePort();
    // The relay holds the first download after `cut` bytes, so the signal finds it under way.
    FixtureProcess relay({"python3", fixturePath("downloader/flip_proxy.py"), std::to_string(port),
                          "--hold-after", std::to_string(cut)});
    writeFile(dir_ / "tunnels.json",
              R"j({"tunnels": {"local": {"name": "Relay", "enabled": true, "url": )j"
              R"j("http://127.0.0.1:)j" +
                  std::to_string(relay.port()) +
                  R"j("}}, "settings": {"preferred_tunnel": "local", "fallback_order": []}})j");
    ProgramRun share(dir_, shareCommand({"big.bin"}, port), "share");
    std::string link = share.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    const std::vector<std::string> httpRoad{"DISABLE_WEBRTC=True"};
    auto download = [&](const std::string& name, bool resume) {
        std::vector<std::string> argv{BINARY.string(), "--cli", "download", link, "-o", name};
        if (resume) argv.push_back("--resume");
        return argv;
    };

    ProgramRun first(dir_, download("got.bin", false), "first", httpRoad);
    ASSERT_TRUE(relay.waitFor("\"held\"", 60s)) << first.err();
    const fs::path part = dir_ / "got.bin.part";
    std::error_code ec;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end && fs::file_size(part, ec) < cut;)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(fs::file_size(part, ec), cut) << first.err();
    ::kill(first.pid(), SIGINT);
    Outcome stopped = first.wait();
    ASSERT_EQ(stopped.code, 130) << stopped.out << stopped.err;

    // The same cut part with one byte changed, for the second resume.
    fs::copy_file(part, dir_ / "flipped.bin.part");
    {
        std::fstream f(dir_ / "flipped.bin.part", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(12345678);
        char c = 0;
        f.get(c);
        f.seekp(12345678);
        f.put(static_cast<char>(c ^ 0x01));
    }

    Outcome resumed = ProgramRun(dir_, download("got.bin", true), "resume", httpRoad).wait(180s);
    EXPECT_EQ(resumed.code, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find("Checksum verified"), std::string::npos)
        << resumed.out << resumed.err;
    EXPECT_EQ(resumed.err.find("Download not verified"), std::string::npos) << resumed.err;
    EXPECT_TRUE(sameFiles(dir_ / "big.bin", dir_ / "got.bin"));
    EXPECT_FALSE(fs::exists(part));

    Outcome spoiled =
        ProgramRun(dir_, download("flipped.bin", true), "flipped", httpRoad).wait(180s);
    EXPECT_EQ(spoiled.code, 1) << spoiled.out << spoiled.err;
    EXPECT_NE((spoiled.out + spoiled.err).find("Checksum verification failed"), std::string::npos)
        << spoiled.out << spoiled.err;
    EXPECT_EQ(spoiled.out.find("Checksum verified"), std::string::npos) << spoiled.out;
    EXPECT_FALSE(fs::exists(dir_ / "flipped.bin")) << "a failed download under the final name";

    ::kill(share.pid(), SIGINT);
    EXPECT_EQ(share.wait().code, 0);
}

// A segmenting client (aria2c, four connections) is one recipient: the sender's console shows
// one "Downloading by user", one progress bar that only moves forward, and no disconnect line
// for the connection the client drops once it reaches the next segment.
TEST_F(ShareEndToEnd, ASegmentedDownloadDrawsOneProgressLineAndNoFailure) {
    const std::uintmax_t size = 200ull << 20;
    writePatternedFile(dir_ / "big.bin", size);
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    const fs::path requests = dir_ / "requests.log";
    ProgramRun share(dir_, shareCommand({"big.bin"}), "share",
                     {"PWK_DOWNLOAD_REQUEST_LOG=" + requests.string()});
    std::string link = share.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();

    Outcome client = ProgramRun(dir_,
                                {"aria2c", "-q", "-x4", "-s4", "--allow-overwrite=true", "-d",
                                 dir_.string(), "-o", "got.bin", link},
                                "aria2c")
                         .wait(180s);
    ASSERT_EQ(client.code, 0) << client.out << client.err;
    EXPECT_TRUE(sameFiles(dir_ / "big.bin", dir_ / "got.bin"));
    EXPECT_GE(occurrences(readFile(requests), "\"method\": \"GET\""), 3) << "it did not split";
    // The post actions run once the range with the last byte waited out its 5 s.
    EXPECT_TRUE(share.waitForOutput("File sending is complete", 60s)) << share.out();
    ::kill(share.pid(), SIGINT);
    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;

    EXPECT_EQ(occurrences(o.out, "Downloading by user"), 1) << o.out;
    EXPECT_EQ(o.out.find("Connection disconnected"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("User closes the connection"), std::string::npos) << o.out;
    // The bar is redrawn in place ("\r") and ends its line once; its percentage never goes
    // back, as it would with one bar per connection drawn over the same line.
    EXPECT_EQ(occurrences(o.err, "\x1b[K\n"), 1) << o.err;
    std::vector<int> shown;
    std::regex percent("Progress: +([0-9]+)%");
    for (auto it = std::sregex_iterator(o.err.begin(), o.err.end(), percent);
         it != std::sregex_iterator(); ++it)
        shown.push_back(std::stoi((*it)[1]));
    ASSERT_FALSE(shown.empty()) << o.err;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << o.err;
    EXPECT_EQ(shown.back(), 100) << o.err;
}

TEST_F(ShareEndToEnd, DownloadDoesNotHoldUpTheRequestThatFollowsIt) {
    // A browser asks for the tags (to decrypt) or the checksum (to verify) on whatever
    // connection is free, often the one the body came on; the share must answer it although
    // it waits for the completion notice after the body. curl --next reuses the connection
    // the same way.
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    for (bool e2ee : {true, false}) {
        SCOPED_TRACE(e2ee ? "E2EE" : "plain");
        std::vector<std::string> args = shareCommand({"source.bin", "--max-downloads", "1"});
        if (e2ee) args.push_back("--e2ee");
        std::string tag = e2ee ? "e2ee" : "plain";
        ProgramRun share(dir_, args, tag + "-share");
        std::string link = share.waitForLine(LINK_PREFIX);
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        fs::path body = dir_ / (tag + "-body.bin"), next = dir_ / (tag + "-next.json");
        std::string nextPath = e2ee ? "/e2ee/tags?start=0&count=100" : "/checksum";
        Outcome client = ProgramRun(dir_,
                                    {"curl", "-fsS", "-o", body.string(), link + "/download",
                                     "--next", "-fsS", "-o", next.string(), link + nextPath},
                                    tag + "-curl")
                             .wait();
        EXPECT_EQ(client.code, 0) << client.err;
        std::string received = readFile(body);
        EXPECT_EQ(received.size(), content_.size());
        std::string text = readFile(next);
        if (e2ee) {
            EXPECT_FALSE(received == content_);
            // One tag per 256 KiB chunk of the content.
            std::size_t count = 0;
            for (auto p = text.find("\"chunkIndex\""); p != std::string::npos;
                 p = text.find("\"chunkIndex\"", p + 1))
                ++count;
            EXPECT_EQ(count, (content_.size() + 262143) / 262144) << text;
        } else {
            EXPECT_TRUE(received == content_);
            // Answered on the same connection; the record may still say "ready": false while
            // the hashing beside the send finishes (clients poll for it).
            EXPECT_NE(text.find("\"algorithm\": \"blake2b\""), std::string::npos) << text;
        }

        Outcome o = share.wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
    }
}

TEST_F(ShareEndToEnd, BuiltinTunnelLinkDownloadsWholeThroughTheBoreServer) {
    // Programs of the default tunnels.json; with one installed the default file would pick it.
    bool externalProgram = false;
    for (const char* name : {"cloudflared", "ngrok", "lt", "loophole", "devtunnel", "bore"})
        externalProgram = externalProgram || fs::exists(fs::path("/usr/bin") / name) ||
                          fs::exists(fs::path("/bin") / name);
    struct Case {
        const char* config;
        const char* tunnelsJson; // nullptr: no file, the default is written
    };
    const std::vector<Case> cases{
        {"preferred tunnel \"default\"",
         R"({"tunnels": {}, "settings": {"preferred_tunnel": "default"}})"},
        {"no tunnels.json", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        if (!c.tunnelsJson && externalProgram) {
            std::cerr << "[ note ] an external tunnel program is installed; case skipped: "
                      << c.config << "\n";
            continue;
        }
        fs::remove(dir_ / "tunnels.json");
        if (c.tunnelsJson) writeFile(dir_ / "tunnels.json", c.tunnelsJson);
        pwk::testing::BuiltinTunnelStandIns tunnel;
        std::string tag = "bore" + std::to_string(n++);
        ProgramRun share(dir_,
                         {BINARY.string(), "--cli", "share", "source.bin", "--max-downloads", "1",
                          "--proxy", tunnel.proxy(), "--port",
                          std::to_string(pwk::getAvailablePort())},
                         tag, tunnel.environment());
        std::string link = share.waitForLine("https://", 60s);
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            link, m, std::regex("^https://(\\d+)\\.tunnel\\.test/([A-Za-z0-9]{8})$")))
            << link;
        int publicPort = std::stoi(m[1]);
        EXPECT_EQ(share.out().find("Using tunnel:"), std::string::npos) << share.out();
        EXPECT_NE(share.out().find("Establishing tunnel connection via proxy "), std::string::npos)
            << share.out();
        auto hello = tunnel.bore.waitFor("\"hello\"", 5s, 0);
        ASSERT_TRUE(hello) << "the bore server saw no tunnel";
        EXPECT_NE(hello->find("\"port\": " + std::to_string(publicPort) + "}"), std::string::npos)
            << *hello;
        EXPECT_TRUE(tunnel.token.waitFor("\"path\": \"/api/tunnel/token\"", 5s, 0))
            << "the share asked for no tunnel token";

        // The bore server's public port is where the link's host name leads.
        fs::path got = dir_ / (tag + ".got");
        std::string visit = "http://127.0.0.1:" + std::to_string(publicPort) + "/" + m[2].str();
        Outcome client =
            ProgramRun(dir_, {"curl", "-fsS", "-o", got.string(), visit}, tag + "-curl").wait();
        EXPECT_EQ(client.code, 0) << client.err;
        EXPECT_TRUE(readFile(got) == content_) << "size " << fs::file_size(got);

        Outcome o = share.wait();
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_TRUE(tunnel.bore.waitFor(
            "\"control_closed\", \"port\": " + std::to_string(publicPort), 10s, 0))
            << "the tunnel was not closed";
        EXPECT_EQ(tunnel.socks.count("\"refused\""), 0u) << "the share tried to leave the machine";
        if (!c.tunnelsJson) {
            EXPECT_TRUE(fs::exists(dir_ / "home" / ".parcelwick" / "tunnels.json"));
        }
    }
}

// Whether this process may make a network namespace with loopback up (a container without the
// right refuses).
bool canUnshareNetwork() {
    return std::system("unshare -n /usr/sbin/ip link set lo up > /dev/null 2>&1") == 0;
}

// Whether strace can follow a program here (ptrace may be refused).
bool canTrace() {
    return fs::exists("/usr/bin/strace") &&
           std::system("strace -f -o /dev/null true > /dev/null 2>&1") == 0;
}

// Remembers the pwk processes below a traced run and kills them, by their ids, at the end: a
// strace killed by a failing test would leave its tracee running.
class TraceeReaper {
public:
    void remember(pid_t parent) {
        std::string path =
            "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
        std::istringstream children(readFile(path));
        for (pid_t child; children >> child;) {
            if (isPwk(child)) pids_.push_back(child);
            remember(child);
        }
    }
    ~TraceeReaper() {
        for (pid_t pid : pids_)
            if (isPwk(pid)) ::kill(pid, SIGKILL);
    }

private:
    static bool isPwk(pid_t pid) {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return !ec && fs::equivalent(exe, BINARY, ec);
    }
    std::vector<pid_t> pids_;
};

TEST_F(ShareEndToEnd, FixedUrlShareRunsWithoutNetworkInANamespaceWithOnlyLoopback) {
    if (!canUnshareNetwork()) GTEST_SKIP() << "unshare -n (with /usr/sbin/ip) is refused here";
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    int port = pwk::getAvailablePort();
    // With strace the share's every connect() is recorded: a token request, a name lookup (a
    // DNS socket or the name-service daemon) or any outside fetch would show up there.
    bool traced = canTrace();
    fs::path trace = dir_ / "connect.trace";
    std::vector<std::string> argv{
        "unshare", "-n", "sh", "-c", "/usr/sbin/ip link set lo up && exec \"$@\"", "sh"};
    if (traced) {
        for (std::string word : {"strace", "-f", "-qq", "-e", "trace=connect", "-o"})
            argv.push_back(word);
        argv.push_back(trace.string());
    } else {
        std::cerr << "[ note ] strace cannot trace here; connect() calls are not checked\n";
    }
    for (const std::string& word : shareCommand({"source.bin", "--max-downloads", "1"}, port))
        argv.push_back(word);
    TraceeReaper reaper;
    ProgramRun share(dir_, argv, "offline");
    std::string link = share.waitForLine(LINK_PREFIX);
    reaper.remember(share.pid());
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_TRUE(std::regex_match(
        link, std::regex("^http://127\\.0\\.0\\.1:" + std::to_string(port) + "/[A-Za-z0-9]{8}$")))
        << link;
    std::string pid = std::to_string(share.pid());

    // The namespace has loopback only, and the share is not reachable from outside it.
    Outcome links =
        ProgramRun(dir_, {"nsenter", "-t", pid, "-n", "/usr/sbin/ip", "-o", "link"}, "links")
            .wait();
    EXPECT_EQ(links.code, 0) << links.err;
    EXPECT_TRUE(std::regex_match(links.out, std::regex("1: lo: [^\\n]*\\n"))) << links.out;
    EXPECT_FALSE(portOpen(port));

    fs::path got = dir_ / "got.bin";
    Outcome client =
        ProgramRun(dir_, {"nsenter", "-t", pid, "-n", "curl", "-fsS", "-o", got.string(), link},
                   "curl")
            .wait();
    EXPECT_EQ(client.code, 0) << client.err;
    EXPECT_TRUE(readFile(got) == content_) << "size " << fs::file_size(got);

    Outcome o = share.wait();
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    if (traced) {
        std::istringstream lines(readFile(trace));
        int connects = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("connect(") == std::string::npos) continue;
            ++connects;
            EXPECT_NE(line.find("inet_addr(\"127.0.0.1\")"), std::string::npos)
                << "a connection away from loopback: " << line;
        }
        std::cerr << "[ note ] connect() calls of the share, all to 127.0.0.1: " << connects
                  << "\n";
    }
}

} // namespace
