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
using pwkbench::median;
using pwkbench::secondsOf;
using pwkbench::writeContent;

} // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 256;
    int runs = 3;
    bool serveOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--serve")
            serveOnly = true;
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            mib = std::stoull(a);
    }
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    fs::path work = fs::temp_directory_path() / ("pwk-rtcbench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::path file = work / "content.bin";
    std::uint64_t size = mib * 1024 * 1024;
    writeContent(file, size);

    std::map<std::string, std::vector<double>> seconds;
    {
        pwk::WebRTCManagerFactory ours = [](const pwk::WebRTCManagerCallbacks& cb) {
            pwk::WebRTCSenderSettings settings;
            settings.peer.stunServer.clear();
            settings.peer.localAddress = "127.0.0.1";
            return std::make_unique<pwk::WebRTCManager>(cb, settings);
        };
        auto serve = [&](pwk::WebRTCManagerFactory factory) {
            auto server = pwk::createServer(pwk::SourceReader::build(file.string()), 0, "bench",
                                            "localhost", {}, std::move(factory), {});
            server->setOutput([](const std::string&) {});
            server->setStaticRoot(fs::path(PWK_SOURCE_DIR) / "static");
            return server;
        };
        auto share = serve(ours);
        auto standIn = serve(pwkbench::fastSenderFactory(file));
        std::jthread loop([&] { share->start(); });
        std::jthread standInLoop([&] { standIn->start(); });
        auto link = [](const pwk::Server& s) {
            return "http://127.0.0.1:" + std::to_string(s.port()) + "/bench";
        };
        std::string pwk = std::string(PWK_BINARY_DIR) + "/pwk";
        std::string p2p =
            "WEBRTC_STUN_SERVER= WEBRTC_LOCAL_ADDRESS=127.0.0.1 DISABLE_HTTP_FALLBACK=True " + pwk;
        std::string out = " -o /dev/null >/dev/null 2>&1";
        std::vector<std::pair<std::string, std::string>> commands = {
            {"webrtc", p2p + " download " + link(*share) + out},
            {"webrtc-receiver", p2p + " download " + link(*standIn) + out},
            {"http", "DISABLE_WEBRTC=True " + pwk + " download " + link(*share) + out},
        };
        if (serveOnly) {
            std::printf("our sender: %s\nstand-in:   %s\n", link(*share).c_str(),
                        link(*standIn).c_str());
            std::fflush(stdout);
            for (int c = std::getchar(); c != EOF; c = std::getchar()) {
            }
            runs = 0;
        }
        secondsOf("cat " + file.string() + " > /dev/null"); // all read from the cache
        for (int r = 0; r < runs; ++r)
            for (const auto& [name, command] : commands)
                seconds[name].push_back(secondsOf(command));
        share->shutdown();
        standIn->shutdown();
    }

    double mb = static_cast<double>(size) / 1e6;
    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    for (const auto& [name, s] : seconds) {
        auto [lo, hi] = std::minmax_element(s.begin(), s.end());
        std::printf("%-16s %7.1f MB/s  (%.2f s; runs %.2f-%.2f s)\n", (name + ":").c_str(),
                    mb / median(s), median(s), *lo, *hi);
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
