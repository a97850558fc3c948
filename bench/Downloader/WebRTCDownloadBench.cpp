// The download command over the data channel beside its HTTP road, on one share served on
// 127.0.0.1 by our own sender: `pwk download LINK -o /dev/null` with peer to peer (host
// candidates on 127.0.0.1, no STUN), then with DISABLE_WEBRTC "True". A second share has a
// stand-in sender that keeps its send buffer full ("webrtc-receiver"): what the receiving side
// alone can take. The roads alternate run by run; medians, the data channel's ratio to HTTP
// and the load average are printed. Beside them, the baseline: Chromium -> Chromium, two headless
// launches sending over one RTCDataChannel (chromium_pair.mjs beside this file), timed in the
// receiving page from its first byte to its last, with the ratios of the two pwk roads to it. It
// moves 256 MiB (or the size, when smaller): at the few MB/s Chromium's channel reached on a busy
// machine, 1 GiB took many minutes a run. The datagrams each road lost at full receive buffers are
// counted apart.
//
//   bench_webrtc_download [size in MiB, default 1024] [--runs N, default 3]
//                         [--chromium-mib N, default 256] [--serve]
//
// Everything runs in a network namespace of its own whose only interface is loopback; without
// the right to make one (root) the Chromium road is left out, since Chromium gathers on every
// interface it sees. --serve prints the links of the two shares and serves them until standard
// input ends (for profiling or watching one road by hand); where the private network was made,
// the links answer only inside it (`nsenter -t PID -n pwk download LINK`).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/fixtures/PrivateNetwork.h"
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

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The UDP datagrams received and dropped for a full receive buffer so far in this network
// namespace: the benchmark's own traffic in its private one, else the machine's, other
// processes' traffic included.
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

// The benchmark's folder (its 1 GiB file, the Chromium home) goes however the run ends: a failed
// command ends the run through std::exit, which skips the folder's destructor, and a signal would
// skip everything. The signal handler only wakes a thread, which stops the commands still running
// (a download command would wait for its peer for half a minute; the Chromium pair's Playwright
// closes both launches), removes the folder and ends the process.
fs::path benchFolder;
int signalPipe[2] = {-1, -1};
std::atomic<bool> stopping{false};

// Whether `pid` still runs (a process that ended and waits for its parent to reap it does not).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Every process that descends from `root`, parents before their children.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator(
             "/proc", std::filesystem::directory_options::skip_permission_denied)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent)
            children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
    }
    std::vector<pid_t> found;
    for (std::vector<pid_t> next{root}; !next.empty();) {
        pid_t pid = next.back();
        next.pop_back();
        for (auto [at, end] = children.equal_range(pid); at != end; ++at) {
            found.push_back(at->second);
            next.push_back(at->second);
        }
    }
    return found;
}

void stopCommands() {
    std::vector<pid_t> commands = descendantsOf(::getpid());
    for (pid_t pid : commands)
        ::kill(pid, SIGTERM);
    // They get ten seconds to go; the main thread reaps its own child meanwhile.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::any_of(commands.begin(), commands.end(), running) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void removeBenchFolder() {
    // The main thread ends through std::exit once its command was stopped: the signal's thread
    // finishes and ends the process instead.
    if (stopping)
        for (;;)
            ::pause();
    std::error_code ec;
    if (!benchFolder.empty()) fs::remove_all(benchFolder, ec);
}

void removeBenchFolderOnExitAndSignals(const fs::path& folder) {
    benchFolder = folder;
    std::atexit(removeBenchFolder);
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    std::thread([] {
        unsigned char signal = 0;
        while (::read(signalPipe[0], &signal, 1) < 0 && errno == EINTR) {
        }
        stopping = true;
        stopCommands();
        std::error_code ec;
        fs::remove_all(benchFolder, ec);
        ::_exit(128 + signal);
    }).detach();
    struct sigaction action {};
    action.sa_handler = +[](int signal) {
        unsigned char byte = static_cast<unsigned char>(signal);
        (void)!::write(signalPipe[1], &byte, 1);
    };
    ::sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// Why the Chromium road cannot run here, or empty when it can.
std::string chromiumMissing(bool privateNetwork) {
    if (!privateNetwork) return pwk::testing::PRIVATE_NETWORK_SKIP_REASON;
    if (!fs::exists("/usr/bin/chromium")) return "no /usr/bin/chromium";
    if (!fs::exists(fs::path(PWK_SOURCE_DIR) / "tests/browser/node_modules/playwright-core"))
        return "no playwright-core in tests/browser/node_modules (scripts/install-deps)";
    if (std::system("node --version >/dev/null 2>&1") != 0) return "no node";
    return {};
}

// One Chromium -> Chromium transfer of `bytes`: the seconds the receiving page took from its
// first byte to its last. Exits on a failed run, as a failed pwk command does.
double chromiumPairSeconds(const fs::path& home, std::uint64_t bytes) {
    fs::path script = fs::path(PWK_SOURCE_DIR) / "bench" / "Downloader" / "chromium_pair.mjs";
    std::string command = "cd '" + home.string() + "' && env -i HOME='" + home.string() +
                          "' PATH=/usr/bin:/bin node '" + script.string() + "' " +
                          std::to_string(bytes) + " 2>&1 < /dev/null";
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
            output.append(buffer, n);
        int rc = ::pclose(p);
        std::size_t at = output.find("seconds ");
        if (rc == 0 && at != std::string::npos) return std::stod(output.substr(at + 8));
    }
    std::fprintf(stderr, "Chromium -> Chromium failed:\n%s\n", output.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    // First, while this is the only thread: the shares, the download commands and both Chromium
    // launches then see only the loopback interface.
    const bool privateNetwork = pwk::testing::enterPrivateLoopbackNetwork();
    bool serveOnly = false;
    std::optional<std::uint64_t> chromiumMib;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--serve")
            serveOnly = true;
        else if (std::string(argv[i]) == "--chromium-mib" && i + 1 < argc)
            chromiumMib = std::max(1ull, std::strtoull(argv[++i], nullptr, 10));
        else
            rest.push_back(argv[i]);
    }
    auto [mib, runs] = pwkbench::sizeAndRuns(static_cast<int>(rest.size()), rest.data(), {1024, 3});
    const std::uint64_t chromiumBytes =
        chromiumMib.value_or(std::min<std::uint64_t>(mib, 256)) * 1024 * 1024;
    const std::string chromiumSkip = chromiumMissing(privateNetwork);
    pwk::loadKernel();
    pwk::registerCryptoBackends();

    std::uint64_t size = mib * 1024 * 1024;
    // Named as ContentFolder names it, so that a signal while the file is written leaves nothing.
    removeBenchFolderOnExitAndSignals(fs::temp_directory_path() /
                                      ("pwk-rtcbench-" + std::to_string(::getpid())));
    pwkbench::ContentFolder content("rtcbench", size);
    const fs::path& file = content.file;

    pwkbench::Timings seconds;
    std::vector<double> chromiumSeconds;
    const fs::path chromiumHome = content.work / "home";
    fs::create_directories(chromiumHome);
    // Per road: UDP datagrams received and dropped at a full receive buffer during its runs.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> udp;
    auto counted = [&udp](const std::string& name, auto&& run) {
        auto before = udpReceived();
        run();
        auto after = udpReceived();
        udp[name].first += after.first - before.first;
        udp[name].second += after.second - before.second;
    };
    std::string loadBefore = loadAverage();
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
            if (privateNetwork)
                std::printf("(in this process's network only: nsenter -t %d -n ...)\n",
                            static_cast<int>(::getpid()));
            std::fflush(stdout);
            for (int c = std::getchar(); c != EOF; c = std::getchar()) {
            }
            runs = 0;
        }
        secondsOf("cat " + file.string() + " > /dev/null"); // all read from the cache
        loadBefore = loadAverage();
        for (int r = 0; r < runs; ++r) {
            for (const auto& [name, command] : commands)
                counted(name, [&] { seconds[name].push_back(secondsOf(command)); });
            if (chromiumSkip.empty())
                counted("chromium", [&] {
                    chromiumSeconds.push_back(chromiumPairSeconds(chromiumHome, chromiumBytes));
                });
        }
    }

    std::printf("size: %llu MiB, %d runs, medians\n", static_cast<unsigned long long>(mib), runs);
    auto rate = printRates(seconds, size, 16);
    if (runs > 0) {
        std::printf("webrtc/http:          %.2f\n", rate["webrtc"] / rate["http"]);
        std::printf("webrtc-receiver/http: %.2f\n", rate["webrtc-receiver"] / rate["http"]);
        if (chromiumSkip.empty()) {
            double chromium =
                static_cast<double>(chromiumBytes) / 1e6 / pwkbench::median(chromiumSeconds);
            auto [lo, hi] = std::minmax_element(chromiumSeconds.begin(), chromiumSeconds.end());
            std::printf("%-16s %7.1f MB/s  (%.2f s for %llu MiB; runs %.2f-%.2f s, first byte to "
                        "last in the receiving page)\n",
                        "chromium:", chromium, pwkbench::median(chromiumSeconds),
                        static_cast<unsigned long long>(chromiumBytes >> 20), *lo, *hi);
            std::printf("side by side: pwk -> pwk data channel %.1f, pwk over HTTP %.1f, "
                        "Chromium -> Chromium %.1f MB/s\n",
                        rate["webrtc"], rate["http"], chromium);
            std::printf("webrtc/chromium:      %.2f\n", rate["webrtc"] / chromium);
            std::printf("http/chromium:        %.2f\n", rate["http"] / chromium);
        } else {
            std::printf("chromium: left out (%s)\n", chromiumSkip.c_str());
        }
        std::printf("UDP datagrams received and dropped at a full receive buffer%s:\n",
                    privateNetwork ? "" : " (the whole machine's)");
        for (const auto& [name, counts] : udp) {
            auto [received, dropped] = counts;
            std::printf("  %-16s %llu received, %llu dropped (%.3f %%)\n", (name + ":").c_str(),
                        static_cast<unsigned long long>(received),
                        static_cast<unsigned long long>(dropped),
                        received + dropped ? 100.0 * static_cast<double>(dropped) /
                                                 static_cast<double>(received + dropped)
                                           : 0.0);
        }
    }
    std::printf("load average: %s before, %s after\n", loadBefore.c_str(), loadAverage().c_str());

    return 0;
}
