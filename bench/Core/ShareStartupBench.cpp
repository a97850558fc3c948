// Time from starting `pwk share` (a fixed-URL tunnel on this machine, peer-to-peer transfer on
// as by default) to the printed link, for a 4 KiB file, a 1 GiB file, a folder of 10,000 small
// files and standard input, beside `pwk --version` and a bare exec of /bin/true. Each round
// starts every case once, in turn, so that a change in the machine's load touches them alike;
// each share runs in a fresh folder and ends with SIGINT. Prints medians with the load average,
// and beside each time what the run had cost by then: page faults, CPU time and the shared
// libraries it had mapped (for a share read from /proc at the link, for an exec at its end).
//
//   bench_share_startup [ROUNDS]      (default 7)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ShareLaunch.h"
#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pwkbench::LaunchedShare;

// One start: its time (negative on failure) and what it had cost by then.
struct Sample {
    double ms = -1;
    double faults = -1;    // minor and major page faults
    double cpuMs = -1;     // user and system
    double libraries = -1; // shared libraries mapped; unknown for a run that has ended
};

// Milliseconds from fork to the end of `argv` (output to /dev/null), with its page faults and
// CPU time from the kernel's account of the ended child. Its environment names the service on
// a closed loopback port, as the shares' does: `--version` asks the service which version it
// takes, and a name lookup on the network is no part of the start.
Sample execMs(const std::vector<std::string>& argv, const fs::path& dir) {
    std::vector<std::string> environment{"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin"};
    pwk::test::addClosedServiceEnv(environment);
    std::vector<char*> env;
    for (auto& e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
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
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Sample sample;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return sample;
    sample.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sample.faults = double(usage.ru_minflt + usage.ru_majflt);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    sample.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    return sample;
}

// Page faults, CPU time and mapped shared libraries of the running `pid`, from /proc.
void readCosts(pid_t pid, Sample& sample) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')'); // the command name may hold spaces
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string word; fields >> word;)
            f.push_back(word);
        // From the state field on: minflt is the 8th, majflt the 10th, utime and stime the
        // 12th and 13th.
        if (f.size() > 12) {
            sample.faults = std::stod(f[7]) + std::stod(f[9]);
            sample.cpuMs =
                (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
        }
    }
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) libraries.insert(path);
    }
    sample.libraries = double(libraries.size());
}

Sample shareMs(const fs::path& dir, const std::vector<std::string>& words,
               const fs::path& stdinPath = {}) {
    LaunchedShare share(dir, words, pwk::getAvailablePort(), {}, stdinPath);
    Sample sample;
    if (share.waitForLink(60000)) {
        sample.ms = share.secondsToLink() * 1000;
        readCosts(share.pid(), sample);
    }
    share.interrupt();
    return sample;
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
    Row(std::string name, double targetMs, std::function<Sample()> run)
        : name(std::move(name)), targetMs(targetMs), run(std::move(run)) {}
    std::string name;
    double targetMs; // 0: none
    std::function<Sample()> run;
    std::vector<double> ms, faults, cpuMs, libraries;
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
            Sample sample = row.run();
            if (sample.ms < 0) {
                ++row.failures;
                continue;
            }
            row.ms.push_back(sample.ms);
            if (sample.faults >= 0) row.faults.push_back(sample.faults);
            if (sample.cpuMs >= 0) row.cpuMs.push_back(sample.cpuMs);
            if (sample.libraries >= 0) row.libraries.push_back(sample.libraries);
        }
    }
    std::string loadAfter = loadAverage();
    fs::remove_all(dir);

    double version = median(rows[1].ms);
    std::printf("start to printed link, medians of %d rounds (load average before %s, after %s)\n",
                rounds, loadBefore.c_str(), loadAfter.c_str());
    std::printf("  %-26s %10s %12s %8s %8s %8s %6s\n", "case", "median ms", "x --version", "target",
                "faults", "CPU ms", ".so");
    int failed = 0;
    for (const auto& row : rows) {
        double m = median(row.ms);
        std::string target = row.targetMs > 0 ? "<= " + std::to_string(int(row.targetMs)) : "";
        auto cell = [](const std::vector<double>& v, const char* format) {
            char text[32] = "-";
            if (!v.empty()) std::snprintf(text, sizeof text, format, median(v));
            return std::string(text);
        };
        std::printf("  %-26s %10.1f %12.2f %8s %8s %8s %6s%s\n", row.name.c_str(), m,
                    version > 0 ? m / version : 0.0, target.c_str(),
                    cell(row.faults, "%.0f").c_str(), cell(row.cpuMs, "%.0f").c_str(),
                    cell(row.libraries, "%.0f").c_str(),
                    row.failures ? (" (" + std::to_string(row.failures) + " failed)").c_str() : "");
        failed += row.failures;
    }
    return failed ? 1 : 0;
}
