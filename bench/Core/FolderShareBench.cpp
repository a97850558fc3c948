// A folder of 10,000 small files and 20 files of 10 MiB: time from starting `pwk share DIR`
// to the printed link, then the stored-ZIP download over loopback with curl, beside bsdtar and
// zip writing a stored archive of the same folder to /dev/null.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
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

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double timed(const std::string& command) {
    auto t = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return secondsSince(t);
}

void makeFolder(const fs::path& root) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 10000; ++i) {
        fs::path p = root / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "small file " << i << " " << rng() << "\n";
    }
    std::vector<char> buf(10 << 20);
    for (int i = 0; i < 20; ++i) {
        for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
            std::uint64_t v = rng();
            std::memcpy(buf.data() + k, &v, 8);
        }
        std::ofstream(root / ("big" + std::to_string(i) + ".bin"), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
}

} // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("pwk-folder-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    makeFolder(dir / "folder");
    std::ofstream(dir / "tunnels.json") << LOCAL_TUNNELS;
    // Warm the page cache so every contender reads from memory.
    timed("cat $(find '" + (dir / "folder").string() + "' -type f) > /dev/null");

    std::string binary = (fs::path(PWK_BINARY_DIR) / "pwk").string();
    std::string port = std::to_string(pwk::getAvailablePort());
    std::string home = "HOME=" + (dir / "home").string();
    int out[2];
    if (::pipe(out) != 0) return 1;
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::close(out[0]);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<std::string> args{binary,   "share", "folder",          "--force-relay",
                                      "--port", port,    "--max-downloads", "1"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp{home.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text, link;
    double toLink = -1;
    while (link.empty()) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        for (auto pos = text.find("http://127.0.0.1:"); pos != std::string::npos;
             pos = text.find("http://127.0.0.1:", pos + 1)) {
            auto nl = text.find('\n', pos);
            if ((pos == 0 || text[pos - 1] == '\n') && nl != std::string::npos) {
                link = text.substr(pos, nl - pos);
                toLink = secondsSince(start);
                break;
            }
        }
    }
    if (link.empty()) {
        std::fprintf(stderr, "no link\n%s", text.c_str());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }
    double curl = timed("curl -fsS -o /dev/null '" + link + "'");
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    std::string folder = "'" + (dir / "folder").string() + "'";
    double bsdtar =
        timed("cd '" + dir.string() +
              "' && bsdtar --format zip --options zip:compression=store -cf - folder > /dev/null");
    double zip = timed("cd '" + dir.string() + "' && zip -0 -r -q - folder > /dev/null");
    (void)folder;

    std::printf("folder: 10000 small files + 20 x 10 MiB\n");
    std::printf("start to printed link     %8.3f s (target <= 0.5 s)\n", toLink);
    std::printf("stored ZIP via curl       %8.3f s\n", curl);
    std::printf("bsdtar store to /dev/null %8.3f s\n", bsdtar);
    std::printf("zip -0 to /dev/null       %8.3f s\n", zip);
    std::printf("curl / bsdtar             %8.2f (target <= 1.25)\n", curl / bsdtar);
    std::printf("curl / zip                %8.2f\n", curl / zip);
    fs::remove_all(dir);
    return 0;
}
