#pragma once

// What the server benchmarks share: content no layer can shortcut, nginx on a loopback port
// and a pwk share served from this process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bases/Server/Server.h"
#include "bases/Utils/Process.h"

namespace pwkbench {

// Wall-clock seconds of a shell command; a failing command ends the benchmark.
double secondsOf(const std::string& command);

double median(std::vector<double> v);

// The size in MiB (a bare number) and the number of runs ("--runs N", at least 1) from a
// benchmark's words, each with its default when not given.
struct SizeAndRuns {
    std::uint64_t mib;
    int runs;
};
SizeAndRuns sizeAndRuns(int argc, char** argv, SizeAndRuns defaults);

// Seconds of each run of each named shell command.
using Timings = std::map<std::string, std::vector<double>>;

// Times each command `runs` times; the commands alternate run by run, so that a machine whose
// speed drifts moves them all alike.
void timeAlternating(Timings& seconds,
                     const std::vector<std::pair<std::string, std::string>>& commands, int runs);

// A line per command: its median rate over `bytes` in MB/s, the median and the range of its
// seconds, the name padded to `width`. Returns the median rates by name.
std::map<std::string, double> printRates(const Timings& seconds, std::uint64_t bytes, int width);

// Pseudo-random bytes (not sparse, not one repeated block).
void writeContent(const std::filesystem::path& path, std::uint64_t size);

// A fresh folder "pwk-TAG-PID" under the temporary folder holding content.bin of `size` bytes
// (see writeContent), removed with the object.
struct ContentFolder {
    ContentFolder(const std::string& tag, std::uint64_t size);
    ~ContentFolder();
    ContentFolder(const ContentFolder&) = delete;
    ContentFolder& operator=(const ContentFolder&) = delete;
    std::filesystem::path work, file;
};

bool portAnswers(int port);

// CPU seconds (user and system) used so far by this process, or by a process and its direct
// children (nginx's master and workers).
double selfCpuSeconds();
double groupCpuSeconds(pid_t leader);

// A shell command to time, and the CPU seconds of the server that answers it (empty: none).
struct Timed {
    std::string name;
    std::string command;
    std::function<double()> serverCpu;
};

// Wall-clock and server CPU seconds of each run of each command.
struct CpuTimings {
    Timings seconds;
    Timings cpu;
};

// As timeAlternating, also taking the server's CPU seconds around each run.
void timeAlternatingCpu(CpuTimings& timings, const std::vector<Timed>& commands, int runs);

// nginx in the foreground on a loopback port with one worker, serving `root` with sendfile.
std::optional<pwk::ChildProcess> startNginx(const std::filesystem::path& work,
                                            const std::filesystem::path& root, int port,
                                            int workerConnections = 64);

// The share "bench" of `file` on a free loopback port, served on a thread of its own until the
// object goes.
struct RunningShare {
    RunningShare(const std::filesystem::path& file, bool e2ee);
    // With the server's own configuration when `config` is empty; `webRTC` gives the share its
    // WebRTC manager (none: the one that refuses); a `staticRoot` serves the download page.
    RunningShare(const std::filesystem::path& file, std::optional<pwk::ServerConfig> config,
                 pwk::WebRTCManagerFactory webRTC, const std::filesystem::path& staticRoot);
    ~RunningShare();
    RunningShare(const RunningShare&) = delete;
    RunningShare& operator=(const RunningShare&) = delete;
    std::uint16_t port() const { return server->port(); }
    std::string path() const { return "/bench/download"; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + path(); }
    // The link a recipient is given.
    std::string link() const { return "http://127.0.0.1:" + std::to_string(port()) + "/bench"; }
    std::unique_ptr<pwk::Server> server;
    std::jthread loop;
};

} // namespace pwkbench
