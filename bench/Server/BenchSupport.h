#pragma once

// What the server benchmarks share: content no layer can shortcut, nginx on a loopback port
// and a pwk share served from this process.

#include <cstdint>
#include <filesystem>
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

// Pseudo-random bytes (not sparse, not one repeated block).
void writeContent(const std::filesystem::path& path, std::uint64_t size);

bool portAnswers(int port);

// nginx in the foreground on a loopback port with one worker, serving `root` with sendfile.
std::optional<pwk::ChildProcess> startNginx(const std::filesystem::path& work,
                                            const std::filesystem::path& root, int port,
                                            int workerConnections = 64);

struct RunningShare {
    RunningShare(const std::filesystem::path& file, bool e2ee);
    ~RunningShare();
    std::uint16_t port() const { return server->port(); }
    std::string path() const { return "/bench/download"; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + path(); }
    std::unique_ptr<pwk::Server> server;
    std::jthread loop;
};

} // namespace pwkbench
