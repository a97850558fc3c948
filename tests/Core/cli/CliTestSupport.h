#pragma once

// What the tests of the real pwk binary share: where the binary is, the fixed-URL tunnel
// configuration, file helpers, patterned content, a loopback port probe, a program run and a
// fixture with a folder of its own.
//
//   class MyShare : public clitest::BinaryTest {};
//   TEST_F(MyShare, Downloads) {
//       writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
//       ProgramRun share(dir_, shareCommand({"a.bin", "--max-downloads", "1"}), "share");
//       std::string link = share.waitForLine("http://127.0.0.1:");
//   }

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bases/Utils/Port.h"
#include "support/ClosedServicePort.h"
#include "support/LoopbackListener.h"

namespace clitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::filesystem::path BINARY = std::filesystem::path(PWK_BINARY_DIR) / "pwk";

// A "tunnels.json" whose preferred tunnel is this machine's own port.
inline const char* LOCAL_TUNNELS =
    R"j({"tunnels": {"local": {"name": "Local (this machine)", "enabled": true, )j"
    R"j("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": "local", )j"
    R"j("fallback_order": ["default"]}})j";

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// `size` bytes that take every byte value, in an order that depends on `step` and `stride`.
inline std::string patternedBytes(std::size_t size, std::size_t step, std::size_t stride) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * step + i / stride) % 256);
    return bytes;
}

// Whether something accepts connections on the loopback `port`.
inline bool portOpen(int port) { return pwk::test::loopbackPortOpen(port); }

// The words of `pwk share` on this machine's own port `port` (a free one by default), without
// a relay: `words` are the paths and options that come after "share".
inline std::vector<std::string> shareCommand(const std::vector<std::string>& words,
                                             int port = pwk::getAvailablePort()) {
    std::vector<std::string> argv{BINARY.string(), "--cli", "share"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {"--force-relay", "--port", std::to_string(port)});
    return argv;
}

struct Outcome {
    int code = -1; // the exit status, -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

// One program run in the test's folder with HOME inside it, output going to files; `extraEnv`
// ("NAME=value", each in place of a default of that name) is added to its small environment,
// which names no STUN server, the test's own temporary folder (TMPDIR, the run's folder, so
// that caches the program keeps there go with the run) and, unless `extraEnv` names them,
// loopback as the peers' address and a service on a closed loopback port. SIGINT is reset to its default: a test started from
// a background shell inherits it ignored.
class ProgramRun {
public:
    // `stdinFd`, when given, becomes the program's standard input instead of /dev/null.
    ProgramRun(const fs::path& dir, std::vector<std::string> args, const std::string& tag,
               const std::vector<std::string>& extraEnv = {}, int stdinFd = -1)
        : outPath_(dir / (tag + ".out")), errPath_(dir / (tag + ".err")) {
        // No public STUN server: a WebRTC peer of a test gathers host candidates only.
        std::vector<std::string> env{"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                     "PWK_LANGUAGE=en", "WEBRTC_STUN_SERVER="};
        if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
            env.push_back(std::string("TMPDIR=") + tmp);
        // A variable of `extraEnv` replaces the default one: of two entries of one name, a
        // program reads the first and a shell the last.
        for (const auto& entry : extraEnv) {
            std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // Peers gather on loopback only, unless the test names its own address.
        if (std::none_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) {
                return e.rfind("WEBRTC_LOCAL_ADDRESS=", 0) == 0;
            }))
            env.push_back("WEBRTC_LOCAL_ADDRESS=127.0.0.1");
        pwk::test::addClosedServiceEnv(env); // no service outside this machine
        start(dir, std::move(args), std::move(env), stdinFd);
    }

    // Exactly `env`, with HOME, PATH, TMPDIR and the closed service (FILESHARE_TEST) as above
    // unless it names them, and none of the variables named in `without`.
    struct ExactEnvironment {
        explicit ExactEnvironment(std::map<std::string, std::string> env) : env(std::move(env)) {}
        std::map<std::string, std::string> env;
        std::vector<std::string> without;
    };
    ProgramRun(const fs::path& dir, std::vector<std::string> args, const std::string& tag,
               ExactEnvironment exact)
        : outPath_(dir / (tag + ".out")), errPath_(dir / (tag + ".err")) {
        exact.env.emplace("HOME", (dir / "home").string());
        exact.env.emplace("PATH", "/usr/bin:/bin");
        if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) exact.env.emplace("TMPDIR", tmp);
        exact.env.emplace("WEBRTC_STUN_SERVER", ""); // no public STUN server from a test
        exact.env.emplace("WEBRTC_LOCAL_ADDRESS", "127.0.0.1"); // nor any address but loopback
        pwk::test::addClosedServiceEnv(exact.env);   // nor the public service
        for (const auto& name : exact.without)
            exact.env.erase(name);
        std::vector<std::string> env;
        for (const auto& [name, value] : exact.env)
            env.push_back(name + "=" + value);
        start(dir, std::move(args), std::move(env), -1);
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
    // The hang guards are generous: each wait ends as soon as the program does.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds limit = 90s) {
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

    bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit = 90s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(needle) != std::string::npos) return true;
            if (exited()) return out().find(needle) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Whether a SIGINT is still waiting to be taken by the process.
    bool interruptPending() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("ShdPnd:", 0) == 0) {
                unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                return (mask >> (SIGINT - 1)) & 1;
            }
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
    void start(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env,
               int stdinFd) {
        fs::create_directories(dir / "home");
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::signal(SIGINT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv, envp;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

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

// A test of the binary with a fresh folder of its own under the temporary folder, named after
// the test and removed after it. Fixtures that need more call BinaryTest::SetUp() first.
class BinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(BINARY)) << BINARY;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "-" + std::to_string(::getpid()) +
                           "-" + test->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::temp_directory_path() / ("pwk-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

} // namespace clitest
