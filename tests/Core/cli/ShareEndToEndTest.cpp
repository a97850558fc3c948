// `pwk share` end to end with the real binary: a recipient on this machine downloads through
// the printed link with outside programs (curl, wget, the download command), through a fixed
// URL and through an external tunnel program; a taken port, the QR and JSON outputs, Ctrl+C.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clitest::BINARY;
using clitest::LOCAL_TUNNELS;
using clitest::readFile;
using clitest::writeFile;
using clitest::unusedLoopbackPort;
using namespace std::chrono_literals;

const fs::path SOCAT_TUNNEL = fs::path(PWK_FIXTURES_DIR) / "e2e" / "socat_tunnel.sh";

bool portOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A socket bound and listening on 127.0.0.1, closed on destruction.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

struct Outcome {
    int code = -1;  // the exit status, -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

// One program run in the test's folder with HOME inside it, output going to files. SIGINT is
// reset to its default: a test started from a background shell inherits it ignored.
class ProgramRun {
public:
    ProgramRun(const fs::path& dir, std::vector<std::string> args, const std::string& tag)
        : outPath_(dir / (tag + ".out")), errPath_(dir / (tag + ".err")) {
        std::vector<std::string> envText{"HOME=" + (dir / "home").string(),
                                         "PATH=/usr/bin:/bin", "PWK_LANGUAGE=en"};
        fs::create_directories(dir / "home");
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::signal(SIGINT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : envText) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ProgramRun() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(outPath_); }
    std::string err() const { return readFile(errPath_); }

    // The first line of standard output that starts with `prefix`, once it is complete.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::string text = out();
            for (auto pos = text.find(prefix); pos != std::string::npos;
                 pos = text.find(prefix, pos + 1)) {
                if (pos != 0 && text[pos - 1] != '\n') continue;
                auto nl = text.find('\n', pos);
                if (nl != std::string::npos) return text.substr(pos, nl - pos);
            }
            if (exited()) break;
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

    bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(needle) != std::string::npos) return true;
            if (exited()) return out().find(needle) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    Outcome wait(std::chrono::milliseconds limit = 40s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exited()) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                done_ = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        Outcome o;
        if (WIFEXITED(status_)) o.code = WEXITSTATUS(status_);
        if (WIFSIGNALED(status_)) o.signal = WTERMSIG(status_);
        o.out = out();
        o.err = err();
        return o;
    }

private:
    bool exited() {
        if (done_) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
        return done_;
    }

    fs::path outPath_, errPath_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

const std::string LINK_PREFIX = "http://127.0.0.1:";

class ShareEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(BINARY)) << BINARY;
        dir_ = fs::temp_directory_path() /
               ("pwk-e2e-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Binary content of every byte value, larger than one transfer chunk.
        content_.resize(700 * 1024 + 13);
        for (std::size_t i = 0; i < content_.size(); ++i)
            content_[i] = static_cast<char>((i * 7919 + i / 251) % 256);
        writeFile(dir_ / "source.bin", content_);
    }
    void TearDown() override { fs::remove_all(dir_); }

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
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        if (pid.empty()) return false;
        for (int i = 0; i < 100; ++i) {
            if (shell("pgrep -g " + pid + " > /dev/null") == 1) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    fs::path dir_;
    std::string content_;
};

TEST_F(ShareEndToEnd, FixedUrlLinkDownloadsWholeWithEachClientAndTheShareEndsByItself) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    struct Case {
        const char* client;
        std::vector<std::string> command;  // LINK and OUT are replaced
    };
    const std::vector<Case> cases{
        {"curl", {"curl", "-fsS", "-o", "OUT", "LINK"}},
        {"wget", {"wget", "-q", "-O", "OUT", "LINK"}},
        {"pwk download", {BINARY.string(), "download", "LINK", "-o", "OUT"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        int port = unusedLoopbackPort();
        std::string tag = "share" + std::to_string(n++);
        ProgramRun share(dir_, {BINARY.string(), "share", "source.bin", "--max-downloads", "1",
                         "--force-relay", "--port", std::to_string(port)},
                  tag);
        std::string link = share.waitForLine(LINK_PREFIX);
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        EXPECT_TRUE(std::regex_match(link, std::regex("^http://127\\.0\\.0\\.1:" +
                                                      std::to_string(port) +
                                                      "/[A-Za-z0-9]{8}$")))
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
    int publicPort = unusedLoopbackPort();
    useSocatTunnel(publicPort);
    int port = unusedLoopbackPort();
    ProgramRun share(dir_, {BINARY.string(), "share", "source.bin", "--max-downloads", "1",
                     "--force-relay", "--port", std::to_string(port)},
              "share");
    std::string link = share.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    EXPECT_NE(share.out().find("Using tunnel: Forwarder\n"), std::string::npos) << share.out();
    EXPECT_TRUE(std::regex_match(
        link, std::regex("^http://127\\.0\\.0\\.1:" + std::to_string(publicPort) +
                         "/[A-Za-z0-9]{8}$")))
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
    useSocatTunnel(unusedLoopbackPort());
    Listener taken;
    ProgramRun share(dir_, {BINARY.string(), "share", "source.bin", "--force-relay", "--port",
                     std::to_string(taken.port)},
              "share");
    Outcome o = share.wait();
    EXPECT_NE(o.code, 0);
    EXPECT_EQ(o.signal, 0);
    std::string text = "Port " + std::to_string(taken.port) + " is already in use or not available";
    EXPECT_NE((o.out + o.err).find(text), std::string::npos) << o.out << o.err;
    EXPECT_EQ(o.out.find(LINK_PREFIX), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(pidFile())) << "the tunnel program was started";
}

TEST_F(ShareEndToEnd, QrPngDecodesToTheLinkAndJsonKeepsItsKeyOrder) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    int port = unusedLoopbackPort();
    ProgramRun share(dir_, {BINARY.string(), "share", "source.bin", "--max-downloads", "1",
                     "--force-relay", "--port", std::to_string(port), "--qr", "out.png",
                     "--json", "out.json"},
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
        int publicPort = unusedLoopbackPort();
        if (c.external)
            useSocatTunnel(publicPort);
        else
            writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        ProgramRun share(dir_, {BINARY.string(), "share", "source.bin", "--force-relay", "--port",
                         std::to_string(unusedLoopbackPort())},
                  c.external ? "external" : "fixed");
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

}  // namespace
