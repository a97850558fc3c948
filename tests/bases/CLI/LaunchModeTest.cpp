/*
 * Runs a table of command lines through argumentsOpenForm, with one set of parsers for all rows,
 * and checks which of them open the form and which stay on the command line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CLITestSupport.h"
#include "bases/CLI/CLIParser.h"
#include "bases/CLI/LaunchMode.h"

namespace pwk {
namespace {

TEST(LaunchMode, CommandsHelpAndTheVersionRunTheCommandLineEvenWithAWindowAtHand) {
    test::ensureKernel();
    CLIParsers parsers = configureCLIParser();
    struct Case {
        std::vector<std::string> argv;
        bool form;
    };
    // The same word can go either way: "download" is a command after --log-level DEBUG, but the
    // value of --name in one row and a file name behind "--" in another. Likewise --version alone
    // stays on the command line, yet opens the form behind --ignore-gui.
    const Case cases[] = {
        {{}, true},
        {{"report.pdf"}, true},
        {{"--e2ee", "--max-downloads", "1", "/tmp/f b.bin"}, true},
        {{"--max-downloads", "1", "share"}, true}, // a file named "share" after a value
        {{"--name", "download", "a.txt"}, true},
        {{"--log-level", "DEBUG"}, true},
        {{"--ignore-gui", "--no-upload", "--", "a.txt"}, true},
        {{"--ignore-gui", "--version"}, true},
        {{"--", "download"}, true},
        {{"--version"}, false},
        {{"-h"}, false},
        {{"--help"}, false},
        {{"report.pdf", "--help"}, false},
        {{"share", "DIR", "--vfs"}, false},
        {{"download", "https://x.example/abc", "--stdout"}, false},
        {{"download", "--help"}, false},
        {{"keygen", "--help"}, false},
        {{"upgrade"}, false},
        {{"https://x.example/abc"}, false},
        {{"--log-level", "DEBUG", "download", "http://x.example/abc"}, false},
        {{"--proxy=socks5://127.0.0.1:9050", "keygen"}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.argv)
            shown += "[" + w + "]";
        // The bracketed words show where each argument begins and ends, even one with a space in
        // it.
        EXPECT_EQ(argumentsOpenForm(parsers, c.argv), c.form) << shown;
    }
}

} // namespace
} // namespace pwk
