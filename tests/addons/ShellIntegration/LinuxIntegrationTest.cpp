/*
 * Runs the Linux shell integration against a temporary home and checks the desktop entries and
 * wrapper scripts it writes and removes. The fixture points HOME, XDG_DATA_HOME and PATH into one
 * temporary folder, and integration() builds the object under test around a stub program there.
 * Tests call setEnabled and then look at the disk. To see what a launch passes on, a recorder
 * script takes the place of the program: the test starts a wrapper or entry, waits for the record
 * and splits it into arguments. The record has to be removed between launches, since the wait asks
 * only whether the file exists.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addons/ShellIntegration/LinuxIntegration.h"
#include "addons/ShellIntegration/ShellTestSupport.h"
#include "bases/Kernel/Errors.h"
#include "support/RunCommand.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace pwk {
namespace {

using shelltest::slurp;
using shelltest::writeExecutable;
using test::shellQuote;

// Each NUL closes one item, so an empty argument is kept as an empty string: "a", NUL, NUL gives
// "a" and "". Text after the last NUL is dropped; the recorder ends every argument with one.
std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// A program that records its arguments NUL-separated in `out` (written whole, then renamed).
std::string recorderScript(const fs::path& out) {
    // The rename makes the record appear complete or not at all, so a reader that sees the file
    // can read it at once. The script needs mv, so whoever launches it must put the system folders
    // on PATH.
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
           shellQuote(out.string() + ".tmp") + "\nmv " + shellQuote(out.string() + ".tmp") + " " +
           shellQuote(out.string()) + "\n";
}

// Waits until the launched program has written its record; bounded by a generous cap, since
// the launcher runs it in the background.
bool waitForFile(const fs::path& p) {
    // 6000 rounds of 10 ms give up after about a minute; a program that is done sooner ends the
    // wait within one round.
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class LinuxIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This folder becomes the whole of PATH, so a tool looked up by name is found only if a
        // test plants it here. The tests call system tools by absolute path or set PATH for the
        // one command.
        bin_ = dir_.mkdir("bin");
        env_ = std::make_unique<test::ScopedEnv>(test::ScopedEnv::Changes{
            {"HOME", dir_ / "home"},
            {"XDG_DATA_HOME", dir_ / "xdg home"},
            {"PATH", bin_},
        });
        program_ = dir_.path() / "app" / "pwk";
        writeExecutable(program_, "#!/bin/sh\nexit 0\n");
    }
    // The blank in the folder name is deliberate: entries written here show whether paths are
    // escaped.
    fs::path dataHome() const { return dir_.path() / "xdg home"; }
    LinuxIntegration integration() const {
        return LinuxIntegration(program_.string(), {program_.string()});
    }

    // Members are destroyed in reverse order, so env_ ends while the folder its variables name
    // still exists.
    test::TempDir dir_{"pwk-shell-linux"};
    std::string bin_;
    std::unique_ptr<test::ScopedEnv> env_;
    fs::path program_;
};

TEST_F(LinuxIntegrationTest, InstallWritesFourEntriesWithExactContent) {
    LinuxIntegration li = integration();
    EXPECT_FALSE(li.status().enabled);
    IntegrationStatus s = li.setEnabled(true);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.mode, std::optional<std::string>(MODE_LINUX));
    ASSERT_TRUE(s.identity);
    EXPECT_EQ(s.identity->target, program_.string());
    EXPECT_EQ(s.desktopFile, (dataHome() / "applications" / "parcelwick-share.desktop").string());
    EXPECT_EQ(s.wrapperFile, (dataHome() / "parcelwick" / "parcelwick-share").string());

    // A folder is listed in no fixed order, hence the sorting below. Comparing complete lists also
    // catches a file too many, such as a leftover temporary one.
    std::vector<std::string> desktop, wrappers;
    for (const auto& e : fs::directory_iterator(dataHome() / "applications"))
        desktop.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(dataHome() / "parcelwick"))
        wrappers.push_back(e.path().filename().string());
    std::sort(desktop.begin(), desktop.end());
    std::sort(wrappers.begin(), wrappers.end());
    EXPECT_EQ(desktop, (std::vector<std::string>{"parcelwick-share-encrypted-once.desktop",
                                                 "parcelwick-share-encrypted.desktop",
                                                 "parcelwick-share-once.desktop",
                                                 "parcelwick-share.desktop"}));
    EXPECT_EQ(wrappers, (std::vector<std::string>{"parcelwick-share", "parcelwick-share-encrypted",
                                                  "parcelwick-share-encrypted-once",
                                                  "parcelwick-share-once"}));

    fs::path wrapper = dataHome() / "parcelwick" / "parcelwick-share-encrypted-once";
    // With "set -u" a call without a path stops with an error instead of passing an empty
    // argument. The quotes around $1 keep a path with blanks in one piece, and exec puts the
    // program in place of the shell.
    EXPECT_EQ(slurp(wrapper), "#!/bin/sh\nset -eu\nexec \"" + program_.string() +
                                  "\" \"--e2ee\" \"--max-downloads\" \"1\" \"$1\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(wrapper.c_str(), &st), 0);
    // All three execute bits are wanted: owner, group and others.
    EXPECT_EQ(st.st_mode & 0111, 0111u);

    std::string root = dataHome().string();
    std::string escapedRoot;
    for (char c : root)
        escapedRoot += c == ' ' ? std::string("\\ ") : std::string(1, c);
    EXPECT_EQ(slurp(dataHome() / "applications" / "parcelwick-share-once.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Parcelwick Share Once\n"
              "Comment=Open the selected file or folder in Parcelwick\n"
              "NoDisplay=true\n"
              "Terminal=false\n"
              "Categories=Utility;\n"
              "Exec=" +
                  escapedRoot +
                  "/parcelwick/parcelwick-share-once %f\n"
                  "TryExec=" +
                  program_.string() +
                  "\n"
                  "MimeType=inode/directory;application/octet-stream;\n"
                  "X-Parcelwick-Generated=true\n");

    // The optional validator comes last, so the exact comparisons have already been made when it
    // is missing.
    if (::access("/usr/bin/desktop-file-validate", X_OK) != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed (scripts/install-deps)";
    for (const auto& name : desktop) {
        auto r =
            test::runShell("/usr/bin/desktop-file-validate " +
                           shellQuote((dataHome() / "applications" / name).string()) + " 2>&1");
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    }
}

TEST_F(LinuxIntegrationTest, EntriesReachAnOddProgramPathUnchanged) {
    // Blanks, "$HOME", backquotes and double quotes in the folder name must reach the program
    // as they are, and nothing in them may run.
    fs::path record = dir_.path() / "argv";
    // The name has to survive two layers, the quoting inside the wrapper script and the escaping
    // in the desktop entry.
    fs::path odd = dir_.path() / "we $HOME `pwned` \"q\"" / "pwk";
    writeExecutable(odd, recorderScript(record));
    fs::path marker = dir_.path() / "pwned-ran";
    // If a shell evaluated the backquotes, it would find this program on PATH and the marker would
    // appear. The test looks for the marker after the last launch.
    writeExecutable(fs::path(bin_) / "pwned",
                    "#!/bin/sh\ntouch " + shellQuote(marker.string()) + "\n");

    LinuxIntegration li(odd.string(), {odd.string()});
    li.setEnabled(true);
    std::string file = dir_.write("a b.txt", "x");

    // Straight through a wrapper: only the first path is passed on.
    auto r = test::runShell(
        "PATH=" + shellQuote(bin_ + ":/usr/bin:/bin") + " " +
        shellQuote((dataHome() / "parcelwick" / "parcelwick-share-encrypted-once").string()) +
        " 'a b.txt' second");
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(waitForFile(record));
    // The path arrives as it was typed, still relative, and after the options.
    EXPECT_EQ(splitNul(slurp(record)),
              (std::vector<std::string>{"--e2ee", "--max-downloads", "1", "a b.txt"}));
    fs::remove(record);

    if (::access("/usr/bin/gio", X_OK) != 0)
        GTEST_SKIP() << "gio is not installed (scripts/install-deps)";
    const std::vector<std::pair<std::string, std::vector<std::string>>> table{
        {"parcelwick-share", {}},
        {"parcelwick-share-once", {"--max-downloads", "1"}},
        {"parcelwick-share-encrypted", {"--e2ee"}},
        {"parcelwick-share-encrypted-once", {"--e2ee", "--max-downloads", "1"}},
    };
    for (const auto& [id, options] : table) {
        SCOPED_TRACE(id);
        // This goes the whole way: gio reads the Exec line, puts the file in for %f and starts the
        // wrapper, which starts the recorder. gio may return before the recorder is done, so a
        // status of 0 alone does not mean that there is a record.
        auto launched =
            test::runShell("PATH=" + shellQuote(bin_ + ":/usr/bin:/bin") + " /usr/bin/gio launch " +
                           shellQuote((dataHome() / "applications" / (id + ".desktop")).string()) +
                           " " + shellQuote(file) + " 2>&1");
        ASSERT_EQ(launched.status, 0) << launched.out;
        ASSERT_TRUE(waitForFile(record));
        std::vector<std::string> expected = options;
        expected.push_back(file);
        EXPECT_EQ(splitNul(slurp(record)), expected);
        // Without this the next round would find the old record at once and compare the wrong
        // arguments.
        fs::remove(record);
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LinuxIntegrationTest, DesktopDatabaseIsUpdatedOnInstallOnly) {
    fs::path calls = dir_.path() / "udd-calls";
    writeExecutable(fs::path(bin_) / "update-desktop-database",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shellQuote(calls.string()) + "\n");
    LinuxIntegration li = integration();
    li.setEnabled(true);
    li.setEnabled(true);
    li.setEnabled(false);
    std::string folder = (dataHome() / "applications").string();
    // Two installs and one removal leave two lines: installing again over an existing install
    // updates the database too, and removal does not.
    EXPECT_EQ(slurp(calls), folder + "\n" + folder + "\n");

    // Not on PATH: the install still succeeds.
    fs::remove(fs::path(bin_) / "update-desktop-database");
    // The earlier record must go, or the last check could not show that nothing was called.
    fs::remove(calls);
    EXPECT_TRUE(li.setEnabled(true).enabled);
    EXPECT_FALSE(fs::exists(calls));
}

TEST_F(LinuxIntegrationTest, RemovalLeavesForeignFilesAndIsRepeatable) {
    LinuxIntegration li = integration();
    li.setEnabled(true);
    // The foreign entry sits in the same folder as the generated ones, so that folder has to stay
    // while the wrapper folder, which holds nothing else, goes.
    std::string other = dir_.write("xdg home/applications/other.desktop", "[Desktop Entry]\n");
    EXPECT_FALSE(li.setEnabled(false).enabled);
    // A second removal finds nothing to delete and must still report the disabled state without
    // throwing.
    EXPECT_FALSE(li.setEnabled(false).enabled);
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(dataHome() / "parcelwick"));
    EXPECT_FALSE(fs::exists(dataHome() / "applications" / "parcelwick-share.desktop"));

    // With nothing else in them, both folders go.
    fs::remove(other);
    li.setEnabled(true);
    li.setEnabled(false);
    EXPECT_FALSE(fs::exists(dataHome() / "applications"));
    // Cleaning up stops below the data home, which other programs share.
    EXPECT_TRUE(fs::exists(dataHome()));
}

TEST_F(LinuxIntegrationTest, PlantedLinksAreReplacedAndRemovedNotFollowed) {
    std::string victim = dir_.write("victim.txt", "keep me");
    fs::create_directories(dataHome() / "applications");
    fs::path link = dataHome() / "applications" / "parcelwick-share.desktop";
    // Opening this path for writing would follow the link and overwrite the victim, so the install
    // has to put a new file in the link's place.
    fs::create_symlink(victim, link);
    LinuxIntegration li = integration();
    li.setEnabled(true);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(victim), "keep me");

    fs::remove(link);
    fs::create_symlink(victim, link);
    li.setEnabled(false);
    // symlink_status looks at the link itself. A plain exists follows it, and would also answer
    // false for a link left behind whose target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(slurp(victim), "keep me");
}

TEST_F(LinuxIntegrationTest, DataHomeFollowsOnlyAnAbsoluteVariable) {
    fs::path cwd = dir_.mkdir("cwd");
    fs::path old = fs::current_path();
    // A relative value would be resolved against the current folder. Working in an empty one lets
    // the check after the loop see anything written there by mistake.
    fs::current_path(cwd);
    const std::vector<std::pair<std::optional<std::string>, fs::path>> table{
        {std::nullopt, dir_.path() / "home" / ".local" / "share"},
        {"", dir_.path() / "home" / ".local" / "share"},
        {"rel", dir_.path() / "home" / ".local" / "share"},
        {dir_ / "abs", dir_.path() / "abs"},
    };
    for (const auto& [value, expected] : table) {
        SCOPED_TRACE(value.value_or("(unset)"));
        test::ScopedEnv xdg("XDG_DATA_HOME", value);
        EXPECT_EQ(LinuxIntegration::dataHome(), expected);
        LinuxIntegration li = integration();
        li.setEnabled(true);
        EXPECT_TRUE(fs::exists(expected / "applications" / "parcelwick-share.desktop"));
        // The first three rows share one folder, so each must remove its entry; otherwise the next
        // row would find it there without having installed anything.
        li.setEnabled(false);
    }
    EXPECT_TRUE(fs::is_empty(cwd));
    // The current folder belongs to the whole process, and the temporary one goes away with the
    // fixture.
    fs::current_path(old);
}

TEST_F(LinuxIntegrationTest, AFileInPlaceOfTheDataHomeIsAFileSystemError) {
    dir_.write("xdg home", "not a folder");
    LinuxIntegration li = integration();
    try {
        li.setEnabled(true);
        FAIL() << "installed over a file";
    } catch (const ShellIntegrationError& e) {
        FAIL() << "a file-system error was turned into a refusal: " << e.what();
    } catch (const std::exception&) {
    }
}

TEST(LinuxDesktopEscaping, ExecAndValueForms) {
    // A percent sign starts a field code such as %f in an Exec line, so it is doubled there and
    // left alone in a plain value: "/100%/x" becomes "/100%%/x" in the first form only. A
    // backslash is doubled in both. A value ends with its line, so its line breaks turn into
    // blanks.
    const std::vector<std::tuple<std::string, std::string, std::string>> table{
        // input, Exec= form, value form
        {"/usr/bin/pwk", "/usr/bin/pwk", "/usr/bin/pwk"},
        {"/a b/c", "/a\\ b/c", "/a b/c"},
        {"/a\\b", "/a\\\\b", "/a\\\\b"},
        {"/100%/x", "/100%%/x", "/100%/x"},
        {"/a\nb\rc", "/a\nb\rc", "/a b c"},
    };
    for (const auto& [in, exec, value] : table) {
        EXPECT_EQ(LinuxIntegration::escapeDesktopExec(in), exec) << in;
        EXPECT_EQ(LinuxIntegration::escapeDesktopValue(in), value) << in;
    }
}

} // namespace
} // namespace pwk
