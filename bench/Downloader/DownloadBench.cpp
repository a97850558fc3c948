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
using pwkbench::printRates;
using pwkbench::secondsOf;
using pwkbench::timeAlternating;

} // namespace

int main(int argc, char** argv) {
    auto [mib, runs] = pwkbench::sizeAndRuns(argc, argv, {1024, 5});
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    std::uint64_t size = mib * 1024 * 1024;
    pwkbench::ContentFolder content("dlbench", size);
    const fs::path& file = content.file;

    pwkbench::Timings seconds;
    {
        // As a real share: the link's own HEAD lands on the download page.
        pwkbench::RunningShare share(file, std::nullopt, {}, fs::path(PWK_SOURCE_DIR) / "static");
        std::string link = share.link();
        std::string pwk = std::string(PWK_BINARY_DIR) + "/pwk";
        // In memory where it can be, so the baseline does not wait for a disk pwk never uses.
        fs::path scratch = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : file.parent_path();
        std::string fetched =
            (scratch / ("pwk-dlbench-" + std::to_string(::getpid()) + ".bin")).string();
        std::vector<std::pair<std::string, std::string>> commands = {
            {"pwk download", pwk + " --cli download " + link + " -o /dev/null >/dev/null 2>&1"},
            {"curl", "curl -sS -o /dev/null " + link + "/download"},
            {"curl then b2sum", "curl -sS -o " + fetched + " " + link + "/download && b2sum " +
                                    fetched + " >/dev/null && rm -f " + fetched},
        };
        secondsOf("cat " + file.string() + " > /dev/null"); // all read from the cache
        timeAlternating(seconds, commands, runs);
    }

    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    auto rate = printRates(seconds, size, 17);
    std::printf("pwk download/curl:            %.2f\n", rate["pwk download"] / rate["curl"]);
    std::printf("pwk download/curl then b2sum: %.2f\n",
                rate["pwk download"] / rate["curl then b2sum"]);

    return 0;
}
