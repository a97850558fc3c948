// Many recipients at once: 10 client processes with 100 downloads each of one 10 MB file, from
// pwk and from nginx in alternating rounds. Every byte is compared with the file. Shows the
// wall time of the whole round, the server's CPU seconds, peak RSS and threads, and pwk's RSS
// and threads a few seconds after (its downloads wait up to 5 s for a completion notice that
// plain clients never send).
//
// With --default-settings the share keeps its own cap of requests served at once (200), so
// the rest of the burst waits in its queue.
//
//   bench_concurrent [--clients 10] [--per-client 100] [--mib 10] [--runs 3] [--no-nginx]
//                    [--default-settings]
//   bench_concurrent --client PORT PATH COUNT FILE     (one client process; internal)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One download over a raw socket; true when the body is exactly `content`.
bool downloadEquals(int port, const std::string& path, const std::string& content) {
    // A socket whose connect failed is closed and replaced before the next try, so each attempt
    // starts on a fresh descriptor. With 50 attempts 20 ms apart, a refused connection is retried
    // for about a second before the download counts as failed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!connected) {
            ::close(fd);
            std::this_thread::sleep_for(20ms);
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
        }
    }
    if (!connected) {
        ::close(fd);
        return false;
    }
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/8\r\n"
                          "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into an error return; a SIGPIPE would end
    // the whole client process along with its other downloads.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return false;
    }
    std::string head;
    std::vector<char> buffer(256 * 1024);
    // Bytes of the body received so far, right or wrong: it advances after a mismatch too, so the
    // loop still ends by count while `equal` remembers the failure.
    std::size_t matched = 0;
    bool inBody = false, equal = true;
    while (true) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        const char* data = buffer.data();
        std::size_t size = static_cast<std::size_t>(n);
        // The head may arrive in pieces and may share its last piece with the start of the body.
        // With the blank line at 196 in 1,000 received bytes, the body starts at 200 and 800 bytes
        // are compared here.
        if (!inBody) {
            head.append(data, size);
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (head.compare(0, 12, "HTTP/1.1 200") != 0) equal = false;
            std::string body = head.substr(end + 4);
            inBody = true;
            // These bytes were compared as part of `body`; a size of 0 keeps the block below from
            // counting them twice.
            data = nullptr;
            size = 0;
            if (!body.empty()) {
                if (body.size() > content.size() || content.compare(0, body.size(), body) != 0)
                    equal = false;
                matched += body.size();
            }
        }
        if (size > 0) {
            // The length test comes first, since memcmp would otherwise read past the end of
            // `content`.
            if (matched + size > content.size() ||
                std::memcmp(content.data() + matched, data, size) != 0)
                equal = false;
            matched += size;
        }
        if (matched >= content.size()) break; // Content-Length reached
    }
    ::close(fd);
    // A reply that was cut short has no wrong byte, so only the count reveals it.
    return equal && matched == content.size();
}

// The body of one client process. It reads the file once and lets its threads share it read-only,
// so the memory for the expected bytes does not grow with the number of downloads.
int clientMain(int port, const std::string& path, int count, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::atomic<int> good{0};
    {
        // The jthreads join when this block closes, so `good` is final by the time it is printed.
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&] {
                if (downloadEquals(port, path, content)) ++good;
            });
    }
    // runRound reads this number from the pipe with atoi, so nothing else may be printed to stdout
    // ahead of it.
    std::printf("%d\n", good.load());
    return good.load() == count ? 0 : 1;
}

// Resident memory and thread count, either of one moment or, in Round, the highest of each; those
// two peaks need not come from the same moment.
struct Sample {
    double rssMiB = 0;
    int threads = 0;
};

// A process that ends while its file is read fails the read (ESRCH): it counts as nothing.
Sample sampleOf(pid_t pid) {
    Sample s;
    try {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The kernel gives this value in kB, so 51200 becomes 50.0 MiB. The offset 6 skips the
            // label, and atof skips the blanks after it.
            if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
            if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
        }
    } catch (const std::ios_base::failure&) {
        return Sample{};
    }
    return s;
}

// nginx's master and its workers together.
Sample sampleGroup(pid_t leader) {
    // Starts from the leader and adds the processes whose parent it is; deeper descendants are not
    // counted. Memory pages shared between master and workers are counted once for each process
    // that has them resident.
    Sample total = sampleOf(leader);
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        // Only the numeric entries of /proc are processes. The cast matters because isdigit is
        // undefined for negative char values.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string text;
        try {
            std::ifstream stat(e.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue; // the process ended meanwhile
        }
        // The command name stands in parentheses and may itself hold blanks or a ')', so the
        // fields are read from the last one: "42 (a) b) S 7" gives state S and parent 7.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == leader) {
            Sample w = sampleOf(std::atoi(name.c_str()));
            total.rssMiB += w.rssMiB;
            total.threads += w.threads;
        }
    }
    return total;
}

// What one burst against one server gave; main keeps a list of these per server.
struct Round {
    double seconds = 0;
    double cpu = 0; // the server's CPU seconds over the round
    int good = 0;
    Sample peak;
};

// Starts the client processes, samples the server while they run and adds up the counts they
// print. `sample` and `cpu` decide which server is measured, so the same code serves both pwk and
// nginx.
Round runRound(const std::string& self, int port, const std::string& path, int clients,
               int perClient, const fs::path& file, const std::function<Sample()>& sample,
               const std::function<double()>& cpu) {
    Round round;
    // The counter is cumulative, so the round's cost is the difference of two readings. For pwk it
    // covers this whole process, including the sampler's own work.
    double cpuBefore = cpu();
    std::atomic<bool> running{true};
    // Polls with a pause of 10 ms, so a spike that falls between two samples goes unseen.
    std::jthread sampler([&] {
        while (running.load()) {
            Sample s = sample();
            round.peak.rssMiB = std::max(round.peak.rssMiB, s.rssMiB);
            round.peak.threads = std::max(round.peak.threads, s.threads);
            std::this_thread::sleep_for(10ms);
        }
    });
    // The clock starts before the processes do, so the round also includes their start and each
    // one's reading of the file.
    auto start = Clock::now();
    std::vector<pwk::ChildProcess> children;
    for (int c = 0; c < clients; ++c) {
        pwk::ProcessOptions options;
        // These six words, program name included, are what main checks for (argc == 6) before it
        // acts as a client.
        options.argv = {
            self, "--client", std::to_string(port), path, std::to_string(perClient), file.string()};
        options.stdoutMode = pwk::StdioMode::PIPE;
        children.emplace_back(std::move(options));
    }
    for (auto& child : children) {
        // Reading the children one after another does not hold up the others: each prints a single
        // short line, which fits in its pipe. Empty output becomes 0 good downloads.
        std::string out = child.readAll(600s);
        child.wait(60s);
        round.good += std::atoi(out.c_str());
    }
    round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    round.cpu = cpu() - cpuBefore;
    running = false;
    return round;
}

// Works on its own copy, so the caller's order stays. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives
// 2.5; the list must not be empty, which holds here because at least one run is made.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

} // namespace

int main(int argc, char** argv) {
    // Checked before anything else, so that a client process neither writes content nor starts a
    // share.
    if (argc == 6 && std::string(argv[1]) == "--client")
        return clientMain(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), argv[5]);
    int clients = 10, perClient = 100, runs = 3;
    std::uint64_t mib = 10;
    bool withNginx = true;
    bool defaultSettings = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following word as the option's value and moves past it. A missing or
        // non-numeric word gives 0, which the callers lift to 1.
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--clients")
            clients = std::max(1, next());
        else if (a == "--per-client")
            perClient = std::max(1, next());
        else if (a == "--mib")
            mib = static_cast<std::uint64_t>(std::max(1, next()));
        else if (a == "--runs")
            runs = std::max(1, next());
        else if (a == "--no-nginx")
            withNginx = false;
        else if (a == "--default-settings")
            defaultSettings = true;
    }
    int total = clients * perClient;
    // A socket and an open file per download on the pwk side.
    rlimit files{};
    // Raises the soft limit as far as the hard limit allows without privileges.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Resolves the link to the real path of this program, which runRound starts again for its
    // clients.
    std::string self = fs::canonical("/proc/self/exe").string();
    // Every download is served at once unless asked otherwise: the share's cap on concurrent
    // requests is raised.
    if (!defaultSettings) ::setenv("PWK_MAX_CONNECTIONS", std::to_string(total + 100).c_str(), 1);
    pwk::loadKernel();

    // The process id keeps the folders of benchmarks running at the same time apart.
    fs::path work = fs::temp_directory_path() / ("pwk-bench-conc-" + std::to_string(::getpid()));
    fs::create_directories(work / "root");
    fs::path file = work / "root" / "content.bin";
    pwkbench::writeContent(file, mib * 1024 * 1024);

    std::map<std::string, std::vector<Round>> rounds;
    std::vector<Sample> pwkAfter;
    Sample pwkBefore;
    {
        // The enclosing block ends the share before the results are printed and the folder it
        // serves from is removed.
        pwkbench::RunningShare share(file, false);
        std::optional<pwk::ChildProcess> nginx;
        int nginxPort = 0;
        if (withNginx) {
            nginxPort = pwk::getAvailablePort();
            // The default of 64 worker connections would be far too few for a burst of this size:
            // 10 clients with 100 downloads each need 1,000 at once, and get 1,100.
            nginx = pwkbench::startNginx(work, work / "root", nginxPort, total + 100);
        }
        pid_t self_pid = ::getpid();
        // Taken once the share runs, so its idle threads belong to the baseline.
        pwkBefore = sampleOf(self_pid);
        for (int r = 0; r < runs; ++r) {
            rounds["pwk"].push_back(runRound(
                self, share.port(), share.path(), clients, perClient, file,
                [&] { return sampleOf(self_pid); }, pwkbench::selfCpuSeconds));
            // Downloads still waiting for the completion notice hold their connections up to 5 s.
            std::this_thread::sleep_for(2s);
            // Each round adds exactly two samples, at +2 s and +7 s; the printing below relies on
            // these pairs. The second lies beyond the 5 s hold, and the wait also keeps pwk's
            // leftover connections out of the nginx round that follows.
            pwkAfter.push_back(sampleOf(self_pid));
            std::this_thread::sleep_for(5s);
            pwkAfter.push_back(sampleOf(self_pid));
            if (nginx) {
                pid_t leader = nginx->pid();
                rounds["nginx"].push_back(runRound(
                    self, nginxPort, "/content.bin", clients, perClient, file,
                    [&] { return sampleGroup(leader); },
                    [&] { return pwkbench::groupCpuSeconds(leader); }));
            }
        }
    }

    std::printf("%d clients x %d downloads of %llu MiB, %d runs (medians; peaks over all runs)%s\n",
                clients, perClient, static_cast<unsigned long long>(mib), runs,
                defaultSettings ? ", the share's default settings" : "");
    std::map<std::string, double> wall, cpu;
    // Times are reduced to medians, peaks to their maximum and good downloads to a sum, which is
    // why the latter is set against total * runs: 1,000 x 3 = 3,000 by default.
    for (const auto& [name, list] : rounds) {
        std::vector<double> s, c;
        Sample peak;
        int good = 0;
        for (const auto& r : list) {
            s.push_back(r.seconds);
            c.push_back(r.cpu);
            good += r.good;
            peak.rssMiB = std::max(peak.rssMiB, r.peak.rssMiB);
            peak.threads = std::max(peak.threads, r.peak.threads);
        }
        wall[name] = median(s);
        cpu[name] = median(c);
        std::printf("%-6s %6.2f s  CPU %6.2f s  all bytes equal: %d/%d  peak RSS %.1f MiB  peak "
                    "threads %d\n",
                    (name + ":").c_str(), wall[name], cpu[name], good, total * runs, peak.rssMiB,
                    peak.threads);
    }
    std::printf("pwk before the rounds: RSS %.1f MiB, %d threads (this process)\n",
                pwkBefore.rssMiB, pwkBefore.threads);
    // Steps through the pairs: indexes 0 and 1 belong to round 1, 2 and 3 to round 2.
    for (std::size_t i = 0; i + 1 < pwkAfter.size(); i += 2)
        std::printf("pwk after round %zu: +2 s RSS %.1f MiB, %d threads; +7 s RSS %.1f MiB, %d "
                    "threads\n",
                    i / 2 + 1, pwkAfter[i].rssMiB, pwkAfter[i].threads, pwkAfter[i + 1].rssMiB,
                    pwkAfter[i + 1].threads);
    // count() looks without inserting; operator[] on a missing name would add it with 0 and make
    // the ratio a division by zero.
    if (wall.count("nginx")) {
        std::printf("pwk/nginx wall time: %.2f\n", wall["pwk"] / wall["nginx"]);
        if (cpu["nginx"] > 0) std::printf("pwk/nginx CPU:       %.2f\n", cpu["pwk"] / cpu["nginx"]);
    }

    // With an error code, a failed removal does not throw after the results are out.
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
