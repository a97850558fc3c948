// Time from starting `pwk share` (a fixed-URL tunnel on this machine) to the printed link.
// Each run starts the real binary in a fresh folder, reads its output until the link line,
// then ends it with SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* LOCAL_TUNNELS =
    R"j({"tunnels": {"local": {"name": "Local (this machine)", "enabled": true, )j"
    R"j("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": "local", )j"
    R"j("fallback_order": ["default"]}})j";

// Milliseconds until the link line appears, or a negative number when it never does.
double oneRun(const fs::path& dir) {
    std::string binary = (fs::path(PWK_BINARY_DIR) / "pwk").string();
    std::string port = std::to_string(pwk::getAvailablePort());
    std::string home = "HOME=" + (dir / "home").string();
    int out[2];
    if (::pipe(out) != 0) return -1;
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::close(out[0]);
        ::signal(SIGINT, SIG_DFL);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<std::string> args{binary,          "share",  "source.bin",
                                      "--force-relay", "--port", port};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp{home.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    double ms = -1;
    const std::string link = "\nhttp://127.0.0.1:" + port + "/";
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0) {
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        auto pos = text.find(link);
        if (pos != std::string::npos && text.find('\n', pos + 1) != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
    }
    ::kill(pid, SIGINT);
    // Drain so the program never blocks on a full pipe while it shuts down.
    char buf[4096];
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-share-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "tunnels.json") << LOCAL_TUNNELS;
    std::ofstream(dir / "source.bin") << std::string(1024 * 1024, 'x');
    std::vector<double> times;
    oneRun(dir); // warm-up: first start writes the home storage folder
    for (int i = 0; i < runs; ++i) {
        double ms = oneRun(dir);
        if (ms < 0) {
            std::fprintf(stderr, "run %d: no link printed\n", i + 1);
            continue;
        }
        times.push_back(ms);
    }
    fs::remove_all(dir);
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf("pwk share start to printed link (fixed-URL tunnel, %zu runs): "
                "min %.1f ms, median %.1f ms, max %.1f ms\n",
                times.size(), times.front(), times[times.size() / 2], times.back());
    return 0;
}
