// The download command over the data channel beside its HTTP road, on one share served on
// 127.0.0.1 by our own sender: `pwk download LINK -o /dev/null` with peer to peer (host
// candidates on 127.0.0.1, no STUN), then with DISABLE_WEBRTC "True". The two alternate run by
// run; medians are printed.
//
//   bench_webrtc_download [size in MiB, default 256] [--runs N, default 3]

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
#include "bases/WebRTC/WebRTCManager.h"
#include "bases/crypto/CryptoInterface.h"

namespace {

namespace fs = std::filesystem;
using pwkbench::printRates;
using pwkbench::secondsOf;
using pwkbench::timeAlternating;

} // namespace

int main(int argc, char** argv) {
    auto [mib, runs] = pwkbench::sizeAndRuns(argc, argv, {256, 3});
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    std::uint64_t size = mib * 1024 * 1024;
    pwkbench::ContentFolder content("rtcbench", size);
    const fs::path& file = content.file;

    pwkbench::Timings seconds;
    {
        pwk::WebRTCManagerFactory factory = [](const pwk::WebRTCManagerCallbacks& cb) {
            pwk::WebRTCSenderSettings settings;
            settings.peer.stunServer.clear();
            settings.peer.localAddress = "127.0.0.1";
            return std::make_unique<pwk::WebRTCManager>(cb, settings);
        };
        pwkbench::RunningShare share(file, std::nullopt, factory,
                                     fs::path(PWK_SOURCE_DIR) / "static");
        std::string link = share.link();
        std::string pwk = std::string(PWK_BINARY_DIR) + "/pwk";
        std::string run = " download " + link + " -o /dev/null >/dev/null 2>&1";
        std::vector<std::pair<std::string, std::string>> commands = {
            {"webrtc",
             "WEBRTC_STUN_SERVER= WEBRTC_LOCAL_ADDRESS=127.0.0.1 DISABLE_HTTP_FALLBACK=True " +
                 pwk + run},
            {"http", "DISABLE_WEBRTC=True " + pwk + run},
        };
        secondsOf("cat " + file.string() + " > /dev/null"); // both read from the cache
        timeAlternating(seconds, commands, runs);
    }

    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    printRates(seconds, size, 8);

    return 0;
}
