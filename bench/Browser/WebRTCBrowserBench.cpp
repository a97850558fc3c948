// Peer-to-peer speed into headless Chromium over loopback: `pwk share` of 256 MiB (its
// WebRTC sender) against a Chromium -> Chromium data channel measured in the same run
// (webrtc_bench.mjs beside this file prints both figures and their ratio).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;

const char* LOCAL_TUNNELS =
    R"j({"tunnels": {"local": {"name": "Local (this machine)", "enabled": true, )j"
    R"j("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": "local", )j"
    R"j("fallback_order": ["default"]}})j";

pid_t spawn(const fs::path& dir, std::vector<std::string> args, int outFd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(outFd, 1);
        if (outFd != 1) ::dup2(null, 2);
        ::signal(SIGINT, SIG_DFL);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home = "HOME=" + (dir / "home").string();
        // No STUN server (nothing outside this machine), host candidates on loopback only.
        std::vector<char*> envp{home.data(), const_cast<char*>("PATH=/usr/bin:/bin"),
                                const_cast<char*>("WEBRTC_STUN_SERVER="),
                                const_cast<char*>("WEBRTC_LOCAL_ADDRESS=127.0.0.1"), nullptr};
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The link line that `pwk share` prints, or empty when none comes within 30 s.
std::string readLink(int fd, const std::string& prefix) {
    std::string text;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        auto pos = text.find("\n" + prefix);
        if (pos == std::string::npos) continue;
        auto end = text.find('\n', pos + 1);
        if (end != std::string::npos) return text.substr(pos + 1, end - pos - 1);
    }
    return {};
}

} // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-webrtc-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "tunnels.json") << LOCAL_TUNNELS;
    {
        std::ofstream out(dir / "source.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int mib = 0; mib < 256; ++mib) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(mib) * 7) & 0xff);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    int out[2];
    if (::pipe(out) != 0) return 1;
    std::string port = std::to_string(pwk::getAvailablePort());
    pid_t share = spawn(
        dir, {(fs::path(PWK_BINARY_DIR) / "pwk").string(), "share", "source.bin", "--port", port},
        out[1]);
    ::close(out[1]);
    std::string link = readLink(out[0], "http://127.0.0.1:" + port + "/");
    int code = 1;
    if (link.empty()) {
        std::fprintf(stderr, "pwk share printed no link\n");
    } else {
        fs::path script = fs::path(PWK_SOURCE_DIR) / "bench" / "Browser" / "webrtc_bench.mjs";
        pid_t node = spawn(dir, {"node", script.string(), (dir / "source.bin").string(), link}, 1);
        int status = 0;
        ::waitpid(node, &status, 0);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    ::kill(share, SIGINT);
    char buf[4096];
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    ::waitpid(share, nullptr, 0);
    fs::remove_all(dir);
    return code;
}
