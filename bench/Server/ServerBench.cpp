// Loopback download throughput of the sharing server: a sparse file served to curl, which
// writes to /dev/null, next to b2sum over the same file (the cost of the transfer checksum).
//
//   bench_server [size in MiB, default 1024] [--e2ee]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bases/Kernel/Kernel.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/Server.h"
#include "bases/crypto/CryptoInterface.h"

namespace {

double secondsOf(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    bool e2ee = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--e2ee") e2ee = true;
        else mib = std::stoull(a);
    }
    pwk::loadKernel();
    pwk::registerCryptoBackends();
    namespace fs = std::filesystem;
    fs::path file = fs::temp_directory_path() / ("pwk-bench-" + std::to_string(::getpid()) + ".bin");
    std::uint64_t size = mib * 1024 * 1024;
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || ::ftruncate(fileno(f), static_cast<off_t>(size)) != 0) {
            std::perror("sparse file");
            return 1;
        }
        std::fclose(f);
    }
    pwk::ServerConfig config;
    config.e2eeEnabled = e2ee;
    auto server = pwk::createServer(pwk::SourceReader::build(file.string()), 0, "bench",
                                    "localhost", {}, {}, config);
    server->setOutput([](const std::string&) {});
    std::jthread loop([&] { server->start(); });
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/bench/download";

    // Both runs read from the page cache: the first read of a sparse file pays for zeroing it.
    secondsOf("cat " + file.string() + " > /dev/null");
    double pwkSeconds = secondsOf("curl -sS -o /dev/null " + url);
    double b2Seconds = secondsOf("b2sum " + file.string() + " > /dev/null");
    double mb = static_cast<double>(size) / 1e6;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("size: %llu MiB%s\n", static_cast<unsigned long long>(mib), e2ee ? " (E2EE)" : "");
    std::printf("pwk download: %.1f MB/s (%.2f s)\n", mb / pwkSeconds, pwkSeconds);
    std::printf("b2sum:        %.1f MB/s (%.2f s)\n", mb / b2Seconds, b2Seconds);
    std::printf("pwk/b2sum:    %.2f\n", b2Seconds / pwkSeconds);
    std::printf("peak RSS:     %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

    server->shutdown();
    loop.join();
    fs::remove(file);
    return 0;
}
