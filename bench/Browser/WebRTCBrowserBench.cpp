// The download page's speed in headless Chromium over loopback, against Chromium's own on the
// same roads (webrtc_bench.mjs beside this file measures and prints the figures): four shares
// of one 256 MiB file, peer to peer plain and --e2ee, and --force-relay plain and --e2ee.
// `PWK_BENCH_ROUNDS` sets the number of rounds (3), `PWK_BENCH_ONLY` (names, comma-separated)
// the measurements. It runs in a network namespace of its own whose only interface is loopback.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../tests/fixtures/PrivateNetwork.h"
#include "../Core/ShareLaunch.h"
#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using pwkbench::LaunchedShare;

// The shares print their progress for every download; reading it keeps them from blocking on a
// full pipe.
class Drain {
public:
    explicit Drain(std::vector<std::unique_ptr<LaunchedShare>>& shares) {
        for (auto& share : shares)
            threads_.emplace_back([this, s = share.get()] {
                while (!stop_) s->waitForLink(200);
            });
    }
    ~Drain() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace

int main() {
    // Everything below (the shares, both Chromium launches) sees only the loopback interface.
    if (!pwk::testing::enterPrivateLoopbackNetwork())
        std::fprintf(stderr, "bench_webrtc_browser: %s; peer connections may select other pairs, "
                             "which fails the run\n",
                     pwk::testing::PRIVATE_NETWORK_SKIP_REASON);
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "tunnels.json") << pwkbench::LOCAL_TUNNELS;
    {
        std::ofstream out(dir / "source.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int mib = 0; mib < 256; ++mib) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(mib) * 7) & 0xff);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const char* roundsText = std::getenv("PWK_BENCH_ROUNDS");
    std::string rounds = roundsText && *roundsText ? roundsText : "3";
    int code = 1;
    {
        // No STUN server (nothing outside this machine), host candidates on loopback only.
        const std::vector<std::string> env{"WEBRTC_STUN_SERVER=", "WEBRTC_LOCAL_ADDRESS=127.0.0.1"};
        std::vector<std::unique_ptr<LaunchedShare>> shares;
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"source.bin"},
              {"source.bin", "--e2ee"},
              {"source.bin", "--force-relay"},
              {"source.bin", "--e2ee", "--force-relay"}})
            shares.push_back(
                std::make_unique<LaunchedShare>(dir, words, pwk::getAvailablePort(), env));
        bool linked = true;
        for (auto& share : shares)
            linked = share->waitForLink(30000) && linked;
        if (!linked) {
            std::fprintf(stderr, "pwk share printed no link\n");
        } else {
            Drain drain(shares);
            fs::path script = fs::path(PWK_SOURCE_DIR) / "bench" / "Browser" / "webrtc_bench.mjs";
            // The script's own choice of measurements passes the cleared environment when it
            // holds only measurement names.
            std::string only;
            if (const char* o = std::getenv("PWK_BENCH_ONLY");
                o && std::string_view(o).find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyz0123456789,-") == std::string_view::npos)
                only = std::string(" PWK_BENCH_ONLY='") + o + "'";
            std::string command = "cd '" + dir.string() + "' && env -i HOME='" +
                                  (dir / "home").string() + "' PATH=/usr/bin:/bin" + only +
                                  " node '" +
                                  script.string() + "' '" + (dir / "source.bin").string() + "' '" +
                                  std::to_string(std::max(1, std::atoi(rounds.c_str()))) + "'";
            for (auto& share : shares)
                command += " '" + share->link() + "'";
            command += " < /dev/null";
            int status = std::system(command.c_str());
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        for (auto& share : shares)
            share->interrupt();
    }
    fs::remove_all(dir);
    return code;
}
