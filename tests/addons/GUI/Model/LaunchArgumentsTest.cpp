#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "addons/GUI/Model/LaunchArguments.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Kernel.h"

namespace pwk::gui {
namespace {

TEST(LaunchArguments, AContextMenuStartPreselectsItsFileAndKeepsItsShareOptions) {
    loadKernel();
    CLIParsers parsers = configureCLIParser();
    std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::vector<std::string> argv;
        LaunchArguments expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{"/tmp/f b.bin"}, {"/tmp/f b.bin", {}}},
        {{"--max-downloads", "1", "/tmp/x"}, {"/tmp/x", {"--max-downloads", "1"}}},
        {{"--e2ee", "/tmp/x"}, {"/tmp/x", {"--e2ee"}}},
        {{"--e2ee", "--max-downloads", "1", "/tmp/a/../f b.bin"},
         {"/tmp/f b.bin", {"--e2ee", "--max-downloads", "1"}}},
        {{"--max-downloads", "0", "rel.txt"}, {cwd + "/rel.txt", {}}},
        {{"--ignore-gui", "--e2ee", "--", "-dash.txt"}, {cwd + "/-dash.txt", {"--e2ee"}}},
        {{"--e2ee"}, {"", {"--e2ee"}}},
        {{"--max-downloads", "many", "/tmp/x"}, {}},
        {{"download", "https://x.example/a"}, {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.argv)
            shown += "[" + w + "]";
        LaunchArguments got = readLaunchArguments(parsers, c.argv);
        EXPECT_EQ(got.file, c.expected.file) << shown;
        EXPECT_EQ(got.fixedArguments, c.expected.fixedArguments) << shown;
    }
}

} // namespace
} // namespace pwk::gui
