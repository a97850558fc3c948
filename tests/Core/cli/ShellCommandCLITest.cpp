// The shell command of the real binary, with HOME and the data home in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "addons/ShellIntegration/ShellTestSupport.h"
#include "support/RunCommand.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using pwk::test::shellQuote;

// Drives the binary's shell subcommand through a real shell and checks its text, its exit code and
// the files it leaves under the data home. The fixture's shell() builds one command line with a
// controlled HOME, PATH and XDG_DATA_HOME, runs it and splits the captured text into a ShellRun;
// countFiles() then inspects the folders the run wrote to. Runs within one test share the
// temporary folder, so what one run installs is there for the next and the order of the calls
// matters.
struct ShellRun {
    int code;
    std::string out;
};

class ShellCommandCLI : public ::testing::Test {
protected:
    // `xdg` nullopt leaves XDG_DATA_HOME unset. PATH holds only the test's own folder.
    ShellRun shell(const std::vector<std::string>& words, const std::optional<std::string>& xdg,
                   const std::string& cwd = {}) {
        std::string cmd =
            "cd " + shellQuote(cwd.empty() ? dir_.str() : cwd) + " && env -u XDG_DATA_HOME";
        cmd += " HOME=" + shellQuote(dir_ / "home") + " PATH=" + shellQuote(bin_);
        if (xdg) cmd += " XDG_DATA_HOME=" + shellQuote(*xdg);
        cmd += " " + shellQuote(clitest::BINARY.string()) + " --cli shell";
        for (const auto& w : words)
            cmd += " " + shellQuote(w);
        // Standard error is merged into the captured text. The echo follows a semicolon, so it
        // reports a status even when the command, or the cd before it, failed.
        cmd += " 2>&1; echo \"exit=$?\"";
        auto r = pwk::test::runShell(cmd);
        // The last marker counts, so the same text in the program's own output does no harm:
        // "Done\nexit=2\n" gives code 2 and out "Done\n".
        auto at = r.out.rfind("exit=");
        if (at == std::string::npos) return {-1, r.out};
        return {std::stoi(r.out.substr(at + 5)), r.out.substr(0, at)};
    }
    // Counts the directory entries whose name ends in suffix; an empty suffix matches every name.
    // The error code keeps a missing folder from throwing, so 0 can mean either an empty folder or
    // none at all.
    std::size_t countFiles(const fs::path& folder, const std::string& suffix) const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().ends_with(suffix)) ++n;
        return n;
    }

    pwk::test::TempDir dir_{"pwk-shell-cli"};
    // Must stay below dir_: members are initialised in the order of their declaration, and this
    // one calls into it.
    std::string bin_ = dir_.mkdir("bin");
};

const char* NOT_INSTALLED =
    "OS Context Menu Integration\n"
    "  Platform: Linux (Open With)\n"
    "  Status:   Not installed\n"
    "\n"
    "Run 'pwk shell --install' to add Parcelwick to your OS context menu.\n";

TEST_F(ShellCommandCLI, StatusInstallAndRemoval) {
    std::string data = dir_ / "xdg home";
    ShellRun status = shell({}, data);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, NOT_INSTALLED);

    fs::path calls = dir_.path() / "udd-calls";
    clitest::writeFile(fs::path(bin_) / "update-desktop-database",
                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shellQuote(calls.string()) + "\n");
    fs::permissions(fs::path(bin_) / "update-desktop-database", fs::perms::owner_all);

    ShellRun install = shell({"--install"}, data);
    EXPECT_EQ(install.code, 0);
    EXPECT_EQ(install.out, "OS context menu integration installed.\n\n"
                           "OS Context Menu Integration\n"
                           "  Platform: Linux (Open With)\n"
                           "  Status:   Installed\n");
    EXPECT_EQ(countFiles(fs::path(data) / "applications", ".desktop"), 4u);
    EXPECT_EQ(countFiles(fs::path(data) / "parcelwick", ""), 4u);
    EXPECT_EQ(clitest::readFile(calls), data + "/applications\n");
    EXPECT_EQ(shell({}, data).out, "OS Context Menu Integration\n"
                                   "  Platform: Linux (Open With)\n"
                                   "  Status:   Installed\n");

    // A foreign entry in the same folder: removal must take away the four installed entries and
    // leave this one, hence the count of 1 below.
    std::string other = dir_.write("xdg home/applications/other.desktop", "[Desktop Entry]\n");
    // The second pass removes when nothing is installed any more and must give the same message
    // and exit code.
    for (int i = 0; i < 2; ++i) {
        ShellRun removed = shell({"--uninstall"}, data);
        EXPECT_EQ(removed.code, 0);
        EXPECT_EQ(removed.out, "OS context menu integration removed.\n");
    }
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(countFiles(fs::path(data) / "applications", ".desktop"), 1u);
    EXPECT_FALSE(fs::exists(fs::path(data) / "parcelwick"));
    EXPECT_EQ(clitest::readFile(calls), data + "/applications\n"); // none on removal
    EXPECT_EQ(shell({}, data).out, NOT_INSTALLED);
}

TEST_F(ShellCommandCLI, WithoutAnAbsoluteDataHomeTheEntriesGoUnderHome) {
    std::string cwd = dir_.mkdir("cwd");
    fs::path home = dir_.path() / "home" / ".local" / "share";
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>(), std::optional<std::string>("rel"),
          std::optional<std::string>("")}) {
        SCOPED_TRACE(xdg.value_or("(unset)"));
        ShellRun install = shell({"--install"}, xdg, cwd);
        EXPECT_EQ(install.code, 0) << install.out;
        EXPECT_EQ(countFiles(home / "applications", ".desktop"), 4u);
        // A relative value taken literally would have created a "rel" folder here, in the run's
        // working folder.
        EXPECT_TRUE(fs::is_empty(cwd));
        EXPECT_EQ(shell({"--uninstall"}, xdg, cwd).code, 0);
        EXPECT_EQ(countFiles(home / "applications", ".desktop"), 0u);
    }
}

TEST_F(ShellCommandCLI, RefusedAndFailedRuns) {
    ShellRun both = shell({"--install", "--uninstall"}, dir_ / "xdg");
    EXPECT_EQ(both.code, 2);
    EXPECT_NE(both.out.find("error: argument --uninstall: not allowed with argument "
                            "--install"),
              std::string::npos)
        << both.out;

    // A file where the data home should be: the entry point's error block, not a refusal.
    std::string blocker = dir_.write("xdg", "a file");
    ShellRun failed = shell({"--install"}, blocker);
    EXPECT_EQ(failed.code, 1);
    // rfind with position 0 looks only at the very start of the output, so this says that the text
    // does not begin with "Error: ", not that it lacks it.
    EXPECT_EQ(failed.out.rfind("Error: ", 0), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("Not a directory"), std::string::npos) << failed.out;
}

} // namespace
