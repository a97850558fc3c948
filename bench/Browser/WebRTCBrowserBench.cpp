// Peer-to-peer speed into headless Chromium over loopback: `pwk share` of 256 MiB (its
// WebRTC sender) against a Chromium -> Chromium data channel measured in the same run
// (webrtc_bench.mjs beside this file prints both figures and their ratio).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../Core/ShareLaunch.h"
#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using pwkbench::LaunchedShare;

} // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-webrtc-" + std::to_string(::getpid()));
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
    int code = 1;
    {
        // No STUN server (nothing outside this machine), host candidates on loopback only.
        LaunchedShare share(dir, {"source.bin"}, pwk::getAvailablePort(),
                            {"WEBRTC_STUN_SERVER=", "WEBRTC_LOCAL_ADDRESS=127.0.0.1"});
        if (!share.waitForLink(30000)) {
            std::fprintf(stderr, "pwk share printed no link\n");
        } else {
            fs::path script = fs::path(PWK_SOURCE_DIR) / "bench" / "Browser" / "webrtc_bench.mjs";
            std::string command = "cd '" + dir.string() + "' && env -i HOME='" +
                                  (dir / "home").string() +
                                  "' PATH=/usr/bin:/bin WEBRTC_STUN_SERVER= "
                                  "WEBRTC_LOCAL_ADDRESS=127.0.0.1 node '" +
                                  script.string() + "' '" + (dir / "source.bin").string() + "' '" +
                                  share.link() + "' < /dev/null";
            int status = std::system(command.c_str());
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        share.interrupt();
    }
    fs::remove_all(dir);
    return code;
}
