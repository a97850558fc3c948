// Time from starting `pwk share` (a fixed-URL tunnel on this machine) to the printed link.
// Each run starts the real binary in a fresh folder, reads its output until the link line,
// then ends it with SIGINT.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ShareLaunch.h"
#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using pwkbench::LaunchedShare;

// Milliseconds until the link line appears, or a negative number when it never does.
double oneRun(const fs::path& dir) {
    LaunchedShare share(dir, {"source.bin", "--force-relay"}, pwk::getAvailablePort());
    double ms = share.waitForLink(30000) ? share.secondsToLink() * 1000 : -1;
    share.interrupt();
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-share-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "tunnels.json") << pwkbench::LOCAL_TUNNELS;
    std::ofstream(dir / "source.bin") << std::string(1024 * 1024, 'x');
    std::vector<double> times;
    oneRun(dir); // warm-up: first start writes the home storage folder
    for (int i = 0; i < runs; ++i) {
        double ms = oneRun(dir);
        if (ms < 0) {
            std::fprintf(stderr, "run %d: no link printed\n", i + 1);
            continue;
        }
        times.push_back(ms);
    }
    fs::remove_all(dir);
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf("pwk share start to printed link (fixed-URL tunnel, %zu runs): "
                "min %.1f ms, median %.1f ms, max %.1f ms\n",
                times.size(), times.front(), times[times.size() / 2], times.back());
    return 0;
}
