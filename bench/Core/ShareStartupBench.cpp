// Time from starting `pwk share` (a fixed-URL tunnel on this machine, peer-to-peer transfer on
// as by default) to the printed link, for a 4 KiB file, a 1 GiB file, a folder of 10,000 small
// files and standard input, beside `pwk --version` and a bare exec of /bin/true. Each round
// starts every case once, in turn, so that a change in the machine's load touches them alike;
// each share runs in a fresh folder and ends with SIGINT. Prints medians with the load average.
//
//   bench_share_startup [ROUNDS]      (default 7)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ShareLaunch.h"
#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pwkbench::LaunchedShare;

// Milliseconds from fork to the end of `argv` (output to /dev/null), or negative on failure.
double execMs(const std::vector<std::string>& argv, const fs::path& dir) {
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::string home = "HOME=" + (dir / "home").string();
        char* env[] = {home.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(args[0], args.data(), env);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double shareMs(const fs::path& dir, const std::vector<std::string>& words,
               const fs::path& stdinPath = {}) {
    LaunchedShare share(dir, words, pwk::getAvailablePort(), {}, stdinPath);
    double ms = share.waitForLink(60000) ? share.secondsToLink() * 1000 : -1;
    share.interrupt();
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Row {
    Row(std::string name, double targetMs, std::function<double()> run)
        : name(std::move(name)), targetMs(targetMs), run(std::move(run)) {}
    std::string name;
    double targetMs; // 0: none
    std::function<double()> run;
    std::vector<double> ms;
    int failures = 0;
};

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-start-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "tunnels.json") << pwkbench::LOCAL_TUNNELS;
    std::ofstream(dir / "small.bin") << std::string(4096, 'x');
    // Sparse: the link comes before the content is read, and the disk stays untouched.
    std::ofstream(dir / "large.bin").close();
    fs::resize_file(dir / "large.bin", std::uint64_t(1) << 30);
    for (int i = 0; i < 10000; ++i) {
        fs::path p = dir / "folder" / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i));
        if (i % 500 == 0) fs::create_directories(p.parent_path());
        std::ofstream(p) << "small file " << i << "\n";
    }
    const std::string pwk = (fs::path(PWK_BINARY_DIR) / "pwk").string();

    std::vector<Row> rows;
    rows.emplace_back("bare exec (/bin/true)", 0, [&] { return execMs({"/bin/true"}, dir); });
    rows.emplace_back("pwk --version", 0, [&] { return execMs({pwk, "--version"}, dir); });
    rows.emplace_back("share 4 KiB file", 50, [&] { return shareMs(dir, {"small.bin"}); });
    rows.emplace_back("share 1 GiB file", 50, [&] { return shareMs(dir, {"large.bin"}); });
    rows.emplace_back("share 10,000-file folder", 150, [&] { return shareMs(dir, {"folder"}); });
    rows.emplace_back("share stdin", 50, [&] { return shareMs(dir, {"-"}, dir / "small.bin"); });

    std::string loadBefore = loadAverage();
    shareMs(dir, {"small.bin"}); // warm-up: the first start writes the home storage folder
    for (int r = 0; r < rounds; ++r) {
        for (auto& row : rows) {
            double ms = row.run();
            if (ms < 0) {
                ++row.failures;
                continue;
            }
            row.ms.push_back(ms);
        }
    }
    std::string loadAfter = loadAverage();
    fs::remove_all(dir);

    double version = median(rows[1].ms);
    std::printf("start to printed link, medians of %d rounds (load average before %s, after %s)\n",
                rounds, loadBefore.c_str(), loadAfter.c_str());
    std::printf("  %-26s %10s %12s %8s\n", "case", "median ms", "x --version", "target");
    int failed = 0;
    for (const auto& row : rows) {
        double m = median(row.ms);
        std::string target = row.targetMs > 0 ? "<= " + std::to_string(int(row.targetMs)) : "";
        std::printf("  %-26s %10.1f %12.2f %8s%s\n", row.name.c_str(), m,
                    version > 0 ? m / version : 0.0, target.c_str(),
                    row.failures ? (" (" + std::to_string(row.failures) + " failed)").c_str() : "");
        failed += row.failures;
    }
    return failed ? 1 : 0;
}
