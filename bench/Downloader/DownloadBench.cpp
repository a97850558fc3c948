// The download command against curl on one share: the same file, served once on 127.0.0.1,
// fetched by `pwk download LINK -o /dev/null` (classification, status watch, checksum of the
// whole transfer and its verification included), by `curl -o /dev/null` of the content route,
// and by curl to a file that b2sum then reads: the same bytes fetched and then verified, which
// is what the download command does at once (its BLAKE2b on one core is its ceiling). The
// three alternate run by run so that a machine whose speed drifts moves them alike; medians
// and pwk's ratio to each baseline are printed.
//
//   bench_download [size in MiB, default 1024] [--runs N, default 5]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Server/BenchSupport.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/Server.h"
#include "bases/crypto/CryptoInterface.h"

namespace {

namespace fs = std::filesystem;
using pwkbench::median;
using pwkbench::secondsOf;
using pwkbench::writeContent;

} // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            mib = std::stoull(a);
    }
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    fs::path work = fs::temp_directory_path() / ("pwk-dlbench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::path file = work / "content.bin";
    std::uint64_t size = mib * 1024 * 1024;
    writeContent(file, size);

    std::map<std::string, std::vector<double>> seconds;
    {
        auto server = pwk::createServer(pwk::SourceReader::build(file.string()), 0, "bench",
                                        "localhost", {}, {}, {});
        server->setOutput([](const std::string&) {});
        // As a real share: the link's own HEAD lands on the download page.
        server->setStaticRoot(fs::path(PWK_SOURCE_DIR) / "static");
        std::jthread loop([&] { server->start(); });
        std::string link = "http://127.0.0.1:" + std::to_string(server->port()) + "/bench";
        std::string pwk = std::string(PWK_BINARY_DIR) + "/pwk";
        // In memory where it can be, so the baseline does not wait for a disk pwk never uses.
        fs::path scratch = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : work;
        std::string fetched =
            (scratch / ("pwk-dlbench-" + std::to_string(::getpid()) + ".bin")).string();
        std::vector<std::pair<std::string, std::string>> commands = {
            {"pwk download", pwk + " download " + link + " -o /dev/null >/dev/null 2>&1"},
            {"curl", "curl -sS -o /dev/null " + link + "/download"},
            {"curl then b2sum", "curl -sS -o " + fetched + " " + link + "/download && b2sum " +
                                    fetched + " >/dev/null && rm -f " + fetched},
        };
        secondsOf("cat " + file.string() + " > /dev/null"); // all read from the cache
        for (int r = 0; r < runs; ++r)
            for (const auto& [name, command] : commands)
                seconds[name].push_back(secondsOf(command));
        server->shutdown();
    }

    double mb = static_cast<double>(size) / 1e6;
    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    std::map<std::string, double> rate;
    for (const auto& [name, s] : seconds) {
        rate[name] = mb / median(s);
        auto [lo, hi] = std::minmax_element(s.begin(), s.end());
        std::printf("%-17s %7.1f MB/s  (%.2f s; runs %.2f-%.2f s)\n", (name + ":").c_str(),
                    rate[name], median(s), *lo, *hi);
    }
    std::printf("pwk download/curl:            %.2f\n", rate["pwk download"] / rate["curl"]);
    std::printf("pwk download/curl then b2sum: %.2f\n",
                rate["pwk download"] / rate["curl then b2sum"]);

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
