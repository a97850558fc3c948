// Drives one Progress through a 10 MiB transfer with a clock of its own, for tests that look
// at the result from outside.
//
//   progress_demo bar SYNC_DIR DESCRIPTION   the bar on standard error; after each of its three
//                                            steps it creates SYNC_DIR/drawnN and waits for
//                                            SYNC_DIR/goN, so the test can look and resize
//   progress_demo text                       text lines on standard output

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bases/I18n/I18nManager.h"
#include "bases/Progress/Progress.h"

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

void signalAndWait(const std::filesystem::path& dir, int step) {
    std::ofstream(dir / ("drawn" + std::to_string(step))).put('\n');
    auto go = dir / ("go" + std::to_string(step));
    for (int i = 0; i < 6000 && !std::filesystem::exists(go); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace pwk;
    std::string mode = argc > 1 ? argv[1] : "text";
    CatalogI18nManager::getInstance().initialize(
        {std::filesystem::temp_directory_path() / "progress_demo_i18n.json",
         std::filesystem::path(PWK_BINARY_DIR) / "locales",
         {}});

    double now = 0;
    Clocks clocks{[&now] { return now; }, [] { return 0.0; }};
    ProgressOptions options;
    options.totalSize = 10 * MiB;
    options.clocks = clocks;

    if (mode == "text") {
        options.loggerCallback = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
        Progress progress(options);
        for (int k = 0; k <= 40; ++k) {
            now = 0.25 * k;
            progress.update(256 * 1024 * k);
        }
        return 0;
    }

    std::filesystem::path sync = argc > 2 ? argv[2] : ".";
    options.useBar = true;
    if (argc > 3) options.description = argv[3];
    Progress progress(options);
    now = 1;
    progress.update(5 * MiB);
    signalAndWait(sync, 1);
    now = 2;
    progress.update(6 * MiB, false, "peer");
    signalAndWait(sync, 2);
    now = 4;
    progress.update(10 * MiB);
    std::fprintf(stderr, "DONE\n");
    signalAndWait(sync, 3);
    return 0;
}
