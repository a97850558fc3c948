/*
 * Times shell commands, reduces the runs to medians and MB/s, and prepares what such commands work
 * on: a content file, an nginx or a share running inside this process. Commands take turns within
 * a round, and their times gather under their names until printRates reads them. CPU time is the
 * difference between two readings of a counter that only grows while the processes live. A failed
 * command or content write ends the program, while an nginx that does not start is reported as an
 * empty optional.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bases/Readers/SourceReader.h"
#include "support/LoopbackListener.h"

namespace pwkbench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The time includes starting the shell. A nonzero status ends the program, so the time of a failed
// command never reaches a median.
double secondsOf(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
        std::exit(1);
    }
    return s;
}

// Averages the two middle values of an even count, so 1 and 3 give 2. `v` must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// An argument other than --runs N is taken as the size in MiB, the last one winning; stoull throws
// when it is not a number. Runs are at least 1.
SizeAndRuns sizeAndRuns(int argc, char** argv, SizeAndRuns defaults) {
    SizeAndRuns chosen = defaults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            chosen.runs = std::max(1, std::atoi(argv[++i]));
        else
            chosen.mib = std::stoull(a);
    }
    return chosen;
}

// Two commands and three runs go A B A B A B, so a slow spell of the machine hits both. New times
// are added to those already in the map.
void timeAlternating(Timings& seconds,
                     const std::vector<std::pair<std::string, std::string>>& commands, int runs) {
    for (int r = 0; r < runs; ++r)
        for (const auto& [name, command] : commands)
            seconds[name].push_back(secondsOf(command));
}

std::map<std::string, double> printRates(const Timings& seconds, std::uint64_t bytes, int width) {
    // Decimal megabytes: 1 GiB in 2 s is 536.9 MB/s. Each name needs at least one time.
    double mb = static_cast<double>(bytes) / 1e6;
    std::map<std::string, double> rate;
    for (const auto& [name, s] : seconds) {
        rate[name] = mb / median(s);
        auto [lo, hi] = std::minmax_element(s.begin(), s.end());
        std::printf("%-*s %7.1f MB/s  (%.2f s; runs %.2f-%.2f s)\n", width, (name + ":").c_str(),
                    rate[name], median(s), *lo, *hi);
    }
    return rate;
}

void writeContent(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    // Fixed start of a xorshift generator, so each run writes the same bytes. It must not be 0,
    // since the shifts below would then give only zeros.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // The last write is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(size - done, 1 << 20));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += static_cast<std::uint64_t>(n);
    }
    // A failed open or write leaves the stream in its failed state, so one test after the loop
    // sees it.
    if (!out) {
        std::perror("writing the benchmark file");
        std::exit(1);
    }
}

ContentFolder::ContentFolder(const std::string& tag, std::uint64_t size)
    : work(fs::temp_directory_path() / ("pwk-" + tag + "-" + std::to_string(::getpid()))),
      file(work / "content.bin") {
    fs::create_directories(work);
    writeContent(file, size);
}

// The error_code form is used because an exception must not leave a destructor; a failed clean-up
// is ignored.
ContentFolder::~ContentFolder() {
    std::error_code ec;
    fs::remove_all(work, ec);
}

bool portAnswers(int port) { return pwk::test::loopbackPortOpen(port); }

// User plus system time of all threads of this process, so a share running in it is included.
double selfCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace {

// utime + stime of /proc/PID/stat, and the parent's pid; false when the process is gone.
bool statOf(const std::string& pid, double& cpu, long& parent) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one.
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime.
    char state = 0;
    unsigned long long utime = 0, stime = 0;
    // Starred fields are read but not counted, hence 4. The two times are in clock ticks: 250 at
    // 100 per second are 2.5 s.
    if (std::sscanf(text.c_str() + close + 1,
                    " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &parent,
                    &utime, &stime) != 4)
        return false;
    cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return true;
}

} // namespace

// Adds up the leader and its direct children, such as nginx's master and its worker. Grandchildren
// are not included.
double groupCpuSeconds(pid_t leader) {
    double total = 0, cpu = 0;
    long parent = 0;
    if (statOf(std::to_string(leader), cpu, parent)) total += cpu;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // A process can end between the listing and this read; statOf then returns false and it is
        // passed over.
        if (statOf(name, cpu, parent) && parent == leader) total += cpu;
    }
    return total;
}

void timeAlternatingCpu(CpuTimings& timings, const std::vector<Timed>& commands, int runs) {
    for (int r = 0; r < runs; ++r)
        for (const auto& c : commands) {
            // Read just before the command and again just after, so only the CPU time spent
            // meanwhile is recorded. Commands without serverCpu get no cpu entry.
            double before = c.serverCpu ? c.serverCpu() : 0;
            timings.seconds[c.name].push_back(secondsOf(c.command));
            if (c.serverCpu) timings.cpu[c.name].push_back(c.serverCpu() - before);
        }
}

std::optional<pwk::ChildProcess> startNginx(const fs::path& work, const fs::path& root, int port,
                                            int workerConnections) {
    fs::path prefix = work / "nginx";
    fs::create_directories(prefix / "logs");
    fs::path conf = prefix / "nginx.conf";
    std::string p = prefix.string();
    // The stream is a temporary, closed at the end of the statement, so the settings are on disk
    // before nginx reads them. Logs, pid and temporary folders all lie under the prefix, away from
    // system paths.
    std::ofstream(conf) << "worker_processes 1;\n"
                        << "worker_rlimit_nofile " << workerConnections * 2 + 64 << ";\n"
                        << "error_log " << p << "/logs/error.log;\n"
                        << "pid " << p << "/nginx.pid;\n"
                        << "events { worker_connections " << workerConnections << "; }\n"
                        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                        << "  client_body_temp_path " << p << "/body;\n"
                        << "  proxy_temp_path " << p << "/proxy;\n"
                        << "  fastcgi_temp_path " << p << "/fastcgi;\n"
                        << "  uwsgi_temp_path " << p << "/uwsgi;\n"
                        << "  scgi_temp_path " << p << "/scgi;\n"
                        << "  server { listen 127.0.0.1:" << port << " backlog=4096; root "
                        << root.string() << "; }\n}\n";
    pwk::ProcessOptions options;
    // "daemon off;" keeps nginx in the foreground, so the child process held here is the master
    // itself and not a launcher that exits at once.
    options.argv = {"nginx", "-p",         p, "-c", conf.string(), "-e", p + "/logs/error.log",
                    "-g",    "daemon off;"};
    options.newProcessGroup = true;
    try {
        pwk::ChildProcess nginx(std::move(options));
        // Waits up to 100 times 50 ms, about 5 s, for the port to answer.
        for (int i = 0; i < 100 && !portAnswers(port); ++i)
            std::this_thread::sleep_for(50ms);
        if (!portAnswers(port)) {
            std::fprintf(stderr, "nginx did not start; see %s/logs/error.log\n", p.c_str());
            return std::nullopt;
        }
        return nginx;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nginx not started: %s\n", e.what());
        return std::nullopt;
    }
}

namespace {

pwk::ServerConfig withE2EE(bool e2ee) {
    pwk::ServerConfig config;
    config.e2eeEnabled = e2ee;
    return config;
}

} // namespace

RunningShare::RunningShare(const fs::path& file, bool e2ee)
    : RunningShare(file, withE2EE(e2ee), {}, {}) {}

RunningShare::RunningShare(const fs::path& file, std::optional<pwk::ServerConfig> config,
                           pwk::WebRTCManagerFactory webRTC, const fs::path& staticRoot) {
    server = pwk::createServer(pwk::SourceReader::build(file.string()), 0, "bench", "localhost", {},
                               std::move(webRTC), std::move(config));
    // Drops the server's output so that it does not mix with the benchmark's figures.
    server->setOutput([](const std::string&) {});
    if (!staticRoot.empty()) server->setStaticRoot(staticRoot);
    // Started last, after the output and static root are set. The thread keeps `this`, so the
    // object must stay where it is while it runs.
    loop = std::jthread([this] { server->start(); });
}

RunningShare::~RunningShare() {
    // Must come before join(), which would otherwise wait for a start() that nobody has told to
    // end.
    server->shutdown();
    loop.join();
}

} // namespace pwkbench
