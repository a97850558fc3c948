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
using pwkbench::median;
using pwkbench::secondsOf;
using pwkbench::writeContent;

} // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 256;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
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
        pwk::WebRTCManagerFactory factory = [](const pwk::WebRTCManagerCallbacks& cb) {
            pwk::WebRTCSenderSettings settings;
            settings.peer.stunServer.clear();
            settings.peer.localAddress = "127.0.0.1";
            return std::make_unique<pwk::WebRTCManager>(cb, settings);
        };
        auto server = pwk::createServer(pwk::SourceReader::build(file.string()), 0, "bench",
                                        "localhost", {}, factory, {});
        server->setOutput([](const std::string&) {});
        server->setStaticRoot(fs::path(PWK_SOURCE_DIR) / "static");
        std::jthread loop([&] { server->start(); });
        std::string link = "http://127.0.0.1:" + std::to_string(server->port()) + "/bench";
        std::string pwk = std::string(PWK_BINARY_DIR) + "/pwk";
        std::string run = " download " + link + " -o /dev/null >/dev/null 2>&1";
        std::vector<std::pair<std::string, std::string>> commands = {
            {"webrtc",
             "WEBRTC_STUN_SERVER= WEBRTC_LOCAL_ADDRESS=127.0.0.1 DISABLE_HTTP_FALLBACK=True " +
                 pwk + run},
            {"http", "DISABLE_WEBRTC=True " + pwk + run},
        };
        secondsOf("cat " + file.string() + " > /dev/null"); // both read from the cache
        for (int r = 0; r < runs; ++r)
            for (const auto& [name, command] : commands)
                seconds[name].push_back(secondsOf(command));
        server->shutdown();
    }

    double mb = static_cast<double>(size) / 1e6;
    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    for (const auto& [name, s] : seconds) {
        auto [lo, hi] = std::minmax_element(s.begin(), s.end());
        std::printf("%-8s %7.1f MB/s  (%.2f s; runs %.2f-%.2f s)\n", (name + ":").c_str(),
                    mb / median(s), median(s), *lo, *hi);
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
