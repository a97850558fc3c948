// Loopback download throughput of the sharing server. One file is served by pwk (plain and
// E2EE) and by nginx, each downloaded by curl to /dev/null, and hashed by b2sum: nginx shows
// what the transport allows, b2sum what the whole-transfer checksum allows. The runs alternate
// round by round so that a machine whose speed drifts moves all of them alike; medians are
// printed. A share's first download also hashes the file on a pass of its own and is printed
// apart: the medians of pwk are those of the later downloads, which reuse the digest.
//
// Also prints the CPU seconds per GiB that each server spent.
//
//   bench_server [size in MiB, default 2048] [--runs N, default 5] [--no-nginx]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/Server.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"
#include "bases/crypto/CryptoInterface.h"

namespace {

namespace fs = std::filesystem;
using pwkbench::printRates;
using pwkbench::RunningShare;
using pwkbench::secondsOf;
using pwkbench::startNginx;
using pwkbench::timeAlternatingCpu;
using pwkbench::writeContent;
using namespace std::chrono_literals;

} // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 2048;
    int runs = 5;
    bool withNginx = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-nginx")
            withNginx = false;
        else
            mib = std::stoull(a);
    }
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    fs::path work = fs::temp_directory_path() / ("pwk-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "root");
    fs::path file = work / "root" / "content.bin";
    std::uint64_t size = mib * 1024 * 1024;
    writeContent(file, size);

    pwkbench::CpuTimings timings;
    pwkbench::Timings& seconds = timings.seconds;
    std::optional<rusage> usage;
    std::map<std::string, double> first; // seconds of each share's first download
    {
        RunningShare plain(file, false);
        RunningShare e2ee(file, true);
        std::optional<pwk::ChildProcess> nginx;
        int nginxPort = 0;
        if (withNginx) {
            nginxPort = pwk::getAvailablePort();
            nginx = startNginx(work, work / "root", nginxPort);
        }
        std::vector<pwkbench::Timed> commands = {
            {"pwk", "curl -sS -o /dev/null " + plain.url(), pwkbench::selfCpuSeconds},
            {"pwk E2EE", "curl -sS -o /dev/null " + e2ee.url(), pwkbench::selfCpuSeconds},
            {"b2sum", "b2sum " + file.string() + " > /dev/null", {}},
        };
        if (nginx) {
            pid_t leader = nginx->pid();
            commands.push_back({"nginx",
                                "curl -sS -o /dev/null http://127.0.0.1:" +
                                    std::to_string(nginxPort) + "/content.bin",
                                [leader] { return pwkbench::groupCpuSeconds(leader); }});
        }
        secondsOf("cat " + file.string() + " > /dev/null"); // everyone reads from the cache
        timeAlternatingCpu(timings, commands, runs);
        usage.emplace();
        // Left among the later downloads, the slow first one would move their median up a
        // place (with 5 runs, to the second slowest of the 4 later ones), in time and in CPU.
        for (const char* name : {"pwk", "pwk E2EE"}) {
            first[name] = seconds[name].front();
            if (seconds[name].size() < 2) continue;
            seconds[name].erase(seconds[name].begin());
            timings.cpu[name].erase(timings.cpu[name].begin());
        }
        ::getrusage(RUSAGE_SELF, &*usage);
    }

    double mb = static_cast<double>(size) / 1e6;
    std::printf("size: %llu MiB, %d runs, medians (pwk: of the downloads after the first)\n",
                static_cast<unsigned long long>(mib), runs);
    auto rate = printRates(seconds, size, 9);
    // The first download of the file hashes it (under E2EE: its ciphertext, made again) on a
    // pass of its own beside the send; later ones of the unchanged file reuse that digest.
    double firstRate = mb / first["pwk"];
    std::printf("pwk first:  %7.1f MB/s  (pwk first/b2sum: %.2f)\n", firstRate,
                firstRate / rate["b2sum"]);
    double firstE2EE = mb / first["pwk E2EE"];
    std::printf("pwk E2EE first: %7.1f MB/s  (pwk E2EE first/pwk first: %.2f)\n", firstE2EE,
                firstE2EE / firstRate);
    std::printf("pwk/b2sum:      %.2f\n", rate["pwk"] / rate["b2sum"]);
    std::printf("pwk E2EE/b2sum: %.2f\n", rate["pwk E2EE"] / rate["b2sum"]);
    std::printf("pwk E2EE/pwk:   %.2f\n", rate["pwk E2EE"] / rate["pwk"]);
    if (rate.count("nginx")) {
        std::printf("pwk/nginx:      %.2f\n", rate["pwk"] / rate["nginx"]);
        std::printf("pwk E2EE/nginx: %.2f\n", rate["pwk E2EE"] / rate["nginx"]);
    }
    // The server's CPU per GiB sent (pwk: this whole process; nginx: its master and worker).
    double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    std::map<std::string, double> cpu;
    for (const auto& [name, list] : timings.cpu) {
        cpu[name] = pwkbench::median(list) / gib;
        std::printf("%-9s %6.3f CPU s/GiB\n", (name + ":").c_str(), cpu[name]);
    }
    if (cpu.count("nginx") && cpu["nginx"] > 0)
        std::printf("pwk/nginx CPU:  %.2f\n", cpu["pwk"] / cpu["nginx"]);
    std::printf("pwk peak RSS:   %.1f MiB (both shares served in this process)\n",
                static_cast<double>(usage->ru_maxrss) / 1024.0);

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
