#pragma once

// What the start-up benchmarks share: the fixed-URL tunnel on this machine and a `pwk share`
// of this build whose standard output is read until the printed link.
//
//   LaunchedShare share(dir, {"source.bin", "--force-relay"}, pwk::getAvailablePort());
//   if (share.waitForLink(30000)) std::printf("%.3f s\n", share.secondsToLink());
//   share.interrupt();

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/support/ClosedServicePort.h"

namespace pwkbench {

inline const char* LOCAL_TUNNELS =
    R"j({"tunnels": {"local": {"name": "Local (this machine)", "enabled": true, )j"
    R"j("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": "local", )j"
    R"j("fallback_order": ["default"]}})j";

// `pwk share WORDS --port PORT` started in `dir` with HOME inside it and only HOME, PATH,
// no STUN server, loopback as the peers' address, `extraEnv` ("NAME=value") and, unless that
// names one, a service on a closed loopback port (FILESHARE_TEST) in its environment; standard
// error is /dev/null, and so is standard input unless a file is named for it.
// Killed and reaped when still running at the end.
class LaunchedShare {
public:
    // `stdinPath`, when given, is the program's standard input in place of /dev/null.
    LaunchedShare(const std::filesystem::path& dir, const std::vector<std::string>& words, int port,
                  const std::vector<std::string>& extraEnv = {},
                  const std::filesystem::path& stdinPath = {})
        : linkPrefix_("http://127.0.0.1:" + std::to_string(port) + "/") {
        std::vector<std::string> args{(std::filesystem::path(PWK_BINARY_DIR) / "pwk").string(),
                                      "--cli", "share"};
        args.insert(args.end(), words.begin(), words.end());
        args.insert(args.end(), {"--port", std::to_string(port)});
        // Peers of the share gather on loopback only and ask no public STUN server.
        std::vector<std::string> env{"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                     "WEBRTC_STUN_SERVER=", "WEBRTC_LOCAL_ADDRESS=127.0.0.1"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // The page's scripts from the share itself (no account here, so nothing is probed).
        if (std::none_of(extraEnv.begin(), extraEnv.end(),
                         [](const std::string& e) { return e.rfind("STATIC_SERVER=", 0) == 0; }))
            env.push_back(pwk::test::LOCAL_PAGE_SCRIPTS);
        pwk::test::addClosedServiceEnv(env); // the service on a closed loopback port
        int out[2];
        if (::pipe(out) != 0) return;
        start_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_RDWR);
            int in = stdinPath.empty() ? null : ::open(stdinPath.c_str(), O_RDONLY);
            ::dup2(in < 0 ? null : in, 0);
            ::dup2(null, 2);
            ::close(out[0]);
            ::signal(SIGINT, SIG_DFL);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~LaunchedShare() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    LaunchedShare(const LaunchedShare&) = delete;
    LaunchedShare& operator=(const LaunchedShare&) = delete;

    // Reads standard output until a whole line starts with the link; false when the output
    // ends, or stays quiet for `quietMs`, first.
    bool waitForLink(int quietMs) {
        pollfd p{out_, POLLIN, 0};
        while (out_ >= 0 && ::poll(&p, 1, quietMs) > 0) {
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
            for (auto pos = text_.find(linkPrefix_); pos != std::string::npos;
                 pos = text_.find(linkPrefix_, pos + 1)) {
                auto nl = text_.find('\n', pos);
                if ((pos == 0 || text_[pos - 1] == '\n') && nl != std::string::npos) {
                    link_ = text_.substr(pos, nl - pos);
                    toLink_ = std::chrono::duration<double>(Clock::now() - start_).count();
                    return true;
                }
            }
        }
        return false;
    }

    const std::string& link() const { return link_; }
    // The running program's process id; -1 once it has ended or could not start.
    pid_t pid() const { return pid_; }
    // From the start to the link line.
    double secondsToLink() const { return toLink_; }
    // What standard output held so far.
    const std::string& output() const { return text_; }

    // Ctrl+C, then waits for the end, reading what is left so the program never blocks on a
    // full pipe while it shuts down.
    void interrupt() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        char buf[4096];
        while (::read(out_, buf, sizeof buf) > 0) {
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    using Clock = std::chrono::steady_clock;

    std::string linkPrefix_, text_, link_;
    Clock::time_point start_;
    double toLink_ = -1;
    pid_t pid_ = -1;
    int out_ = -1;
};

} // namespace pwkbench
