// The download command over the data channel beside its HTTP road, on one share served on
// 127.0.0.1 by our own sender: `pwk download LINK -o /dev/null` with peer to peer (host
// candidates on 127.0.0.1, no STUN), then with DISABLE_WEBRTC "True". A second share has a
// stand-in sender that keeps its send buffer full ("webrtc-receiver"): what the receiving side
// alone can take. The roads alternate run by run; medians, the data channel's ratio to HTTP,
// the load average and the datagrams this machine dropped at full receive buffers are printed.
//
//   bench_webrtc_download [size in MiB, default 1024] [--runs N, default 3] [--serve]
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
#include <sstream>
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

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// This machine's UDP datagrams received and dropped for a full receive buffer so far (all
// processes: other traffic counts too).
std::pair<std::uint64_t, std::uint64_t> udpReceived() {
    std::ifstream in("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        std::vector<std::string> fields;
        std::string field;
        for (std::istringstream words(line.substr(5)); words >> field;)
            fields.push_back(field);
        if (names.empty()) {
            names = fields;
            continue;
        }
        std::uint64_t received = 0, dropped = 0;
        for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
            if (names[i] == "InDatagrams") received = std::stoull(fields[i]);
            if (names[i] == "RcvbufErrors") dropped = std::stoull(fields[i]);
        }
        return {received, dropped};
    }
    return {0, 0};
}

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
    auto [mib, runs] = pwkbench::sizeAndRuns(static_cast<int>(rest.size()), rest.data(), {1024, 3});
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    std::uint64_t size = mib * 1024 * 1024;
    pwkbench::ContentFolder content("rtcbench", size);
    const fs::path& file = content.file;

    pwkbench::Timings seconds;
    std::string loadBefore = loadAverage();
    std::pair<std::uint64_t, std::uint64_t> udpBefore = udpReceived(), udpAfter = udpBefore;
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
        loadBefore = loadAverage();
        udpBefore = udpReceived();
        timeAlternating(seconds, commands, runs);
        udpAfter = udpReceived();
    }

    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    auto rate = printRates(seconds, size, 16);
    if (runs > 0) {
        std::printf("webrtc/http:          %.2f\n", rate["webrtc"] / rate["http"]);
        std::printf("webrtc-receiver/http: %.2f\n", rate["webrtc-receiver"] / rate["http"]);
        std::uint64_t received = udpAfter.first - udpBefore.first;
        std::uint64_t dropped = udpAfter.second - udpBefore.second;
        std::printf("UDP datagrams received: %llu, dropped at a full buffer: %llu (%.3f %%)\n",
                    static_cast<unsigned long long>(received),
                    static_cast<unsigned long long>(dropped),
                    received ? 100.0 * static_cast<double>(dropped) /
                                   static_cast<double>(received + dropped)
                             : 0.0);
    }
    std::printf("load average: %s before, %s after\n", loadBefore.c_str(), loadAverage().c_str());

    return 0;
}
