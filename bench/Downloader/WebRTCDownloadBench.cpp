// The download command over the data channel beside its HTTP road, on one share served on
// 127.0.0.1 by our own sender: `pwk download LINK -o /dev/null` with peer to peer (host
// candidates on 127.0.0.1, no STUN), then with DISABLE_WEBRTC "True". A second share has a
// stand-in sender that keeps its send buffer full ("webrtc-receiver"): what the receiving side
// alone can take. The roads alternate run by run; medians are printed.
//
//   bench_webrtc_download [size in MiB, default 256] [--runs N, default 3] [--serve]
//
// --serve prints the links of the two shares and serves them until standard input ends (for
// profiling or watching one road by hand).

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
#include "FastSender.h"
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
    bool serveOnly = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--serve")
            serveOnly = true;
        else
            rest.push_back(argv[i]);
    }
    auto [mib, runs] = pwkbench::sizeAndRuns(static_cast<int>(rest.size()), rest.data(), {256, 3});
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    std::uint64_t size = mib * 1024 * 1024;
    pwkbench::ContentFolder content("rtcbench", size);
    const fs::path& file = content.file;

    pwkbench::Timings seconds;
    {
        pwk::WebRTCManagerFactory ours = [](const pwk::WebRTCManagerCallbacks& cb) {
            pwk::WebRTCSenderSettings settings;
            settings.peer.stunServer.clear();
            settings.peer.localAddress = "127.0.0.1";
            return std::make_unique<pwk::WebRTCManager>(cb, settings);
        };
        fs::path staticRoot = fs::path(PWK_SOURCE_DIR) / "static";
        pwkbench::RunningShare share(file, std::nullopt, ours, staticRoot);
        pwkbench::RunningShare standIn(file, std::nullopt, pwkbench::fastSenderFactory(file),
                                       staticRoot);
        std::string pwk = std::string(PWK_BINARY_DIR) + "/pwk";
        std::string p2p =
            "WEBRTC_STUN_SERVER= WEBRTC_LOCAL_ADDRESS=127.0.0.1 DISABLE_HTTP_FALLBACK=True " + pwk;
        std::string out = " -o /dev/null >/dev/null 2>&1";
        std::vector<std::pair<std::string, std::string>> commands = {
            {"webrtc", p2p + " download " + share.link() + out},
            {"webrtc-receiver", p2p + " download " + standIn.link() + out},
            {"http", "DISABLE_WEBRTC=True " + pwk + " --cli download " + share.link() + out},
        };
        if (serveOnly) {
            std::printf("our sender: %s\nstand-in:   %s\n", share.link().c_str(),
                        standIn.link().c_str());
            std::fflush(stdout);
            for (int c = std::getchar(); c != EOF; c = std::getchar()) {
            }
            runs = 0;
        }
        secondsOf("cat " + file.string() + " > /dev/null"); // all read from the cache
        timeAlternating(seconds, commands, runs);
    }

    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    printRates(seconds, size, 16);

    return 0;
}
