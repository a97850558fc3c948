// A folder of 10,000 small files and 20 files of 10 MiB: time from starting `pwk share DIR`
// to the printed link, then the stored-ZIP download over loopback with curl, beside bsdtar and
// zip writing a stored archive of the same folder to /dev/null.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ShareLaunch.h"
#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pwkbench::LaunchedShare;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double timed(const std::string& command) {
    auto t = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return secondsSince(t);
}

void makeFolder(const fs::path& root) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 10000; ++i) {
        fs::path p = root / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "small file " << i << " " << rng() << "\n";
    }
    std::vector<char> buf(10 << 20);
    for (int i = 0; i < 20; ++i) {
        for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
            std::uint64_t v = rng();
            std::memcpy(buf.data() + k, &v, 8);
        }
        std::ofstream(root / ("big" + std::to_string(i) + ".bin"), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
}

} // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("pwk-folder-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    makeFolder(dir / "folder");
    std::ofstream(dir / "tunnels.json") << pwkbench::LOCAL_TUNNELS;
    // Warm the page cache so every contender reads from memory.
    timed("cat $(find '" + (dir / "folder").string() + "' -type f) > /dev/null");

    // The checksum sidecar goes into the benchmark's folder, which goes at the end.
    fs::create_directories(dir / "sidecar");
    LaunchedShare share(dir, {"folder", "--force-relay", "--max-downloads", "1"},
                        pwk::getAvailablePort(),
                        {"READER_CRC_MANIFEST_DIR=" + (dir / "sidecar").string()});
    if (!share.waitForLink(60000)) {
        std::fprintf(stderr, "no link\n%s", share.output().c_str());
        return 1;
    }
    const std::string& link = share.link();
    double toLink = share.secondsToLink();
    double curl = timed("curl -fsS -o /dev/null '" + link + "'");
    share.interrupt();
    std::string folder = "'" + (dir / "folder").string() + "'";
    double bsdtar =
        timed("cd '" + dir.string() +
              "' && bsdtar --format zip --options zip:compression=store -cf - folder > /dev/null");
    double zip = timed("cd '" + dir.string() + "' && zip -0 -r -q - folder > /dev/null");
    (void)folder;

    std::printf("folder: 10000 small files + 20 x 10 MiB\n");
    std::printf("start to printed link     %8.3f s (target <= 0.5 s)\n", toLink);
    std::printf("stored ZIP via curl       %8.3f s\n", curl);
    std::printf("bsdtar store to /dev/null %8.3f s\n", bsdtar);
    std::printf("zip -0 to /dev/null       %8.3f s\n", zip);
    std::printf("curl / bsdtar             %8.2f (target <= 1.25)\n", curl / bsdtar);
    std::printf("curl / zip                %8.2f\n", curl / zip);
    fs::remove_all(dir);
    return 0;
}
