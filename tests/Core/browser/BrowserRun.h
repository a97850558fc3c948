#pragma once

// What the headless-Chromium tests of the real pwk binary share: a scratch folder with the
// fixed-URL tunnel configuration and a source file, a running `pwk share` with its printed
// link, and a run of one of the scripts in tests/browser.

#include "Core/cli/CliTestSupport.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bases/Utils/Port.h"
#include "fixtures/BrowserScripts.h"

namespace browsertest {

namespace fs = std::filesystem;
using clitest::BINARY;
using clitest::Outcome;
using clitest::ProgramRun;
using namespace std::chrono_literals;

// The source file has `size` bytes in which every 4 KiB block differs, so that a misplaced
// chunk cannot go unnoticed.
struct Scratch {
    Scratch(const std::string& tag, std::uint64_t size)
        : dir(fs::temp_directory_path() / ("pwk-" + tag + "-" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        clitest::writeFile(dir / "tunnels.json", clitest::LOCAL_TUNNELS);
        std::ofstream out(dir / "source.bin", std::ios::binary);
        std::string block(4096, '\0');
        for (std::uint64_t at = 0; at < size; at += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>(((at + i) * 131 + (at >> 12) * 7) & 0xff);
            auto n = std::min<std::uint64_t>(block.size(), size - at);
            out.write(block.data(), static_cast<std::streamsize>(n));
        }
    }
    ~Scratch() { fs::remove_all(dir); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path source() const { return dir / "source.bin"; }
    fs::path dir;
};

// `pwk share source.bin` with `options`; `link` is the printed link, empty when none came.
inline std::unique_ptr<ProgramRun> share(const Scratch& s, const std::string& tag,
                                         const std::vector<std::string>& options, std::string& link,
                                         const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{BINARY.string(), "--cli",
                                  "share",         "source.bin",
                                  "--port",        std::to_string(pwk::getAvailablePort())};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> withPage = env;
    withPage.push_back(pwk::test::LOCAL_PAGE_SCRIPTS);
    auto run = std::make_unique<ProgramRun>(s.dir, argv, tag, withPage);
    link = run->waitForLine("http://127.0.0.1:");
    return run;
}

inline Outcome runScript(const Scratch& s, const std::string& script,
                         const std::vector<std::string>& args, const std::string& tag,
                         std::chrono::milliseconds limit) {
    std::vector<std::string> argv{"node", (pwk::testing::browserScriptsDir() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ProgramRun(s.dir, argv, tag).wait(limit);
}

} // namespace browsertest
