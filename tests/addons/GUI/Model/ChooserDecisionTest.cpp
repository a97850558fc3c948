/*
 * Checks how a raw answer from a file dialog becomes one chosen path, without opening a dialog.
 * The decision functions ask about the disk only through a PathProbe, so the Windows rules run
 * against a made-up disk on any system, while the Unix rules run against a real temporary folder.
 * An outcome holds either a path or a tip for the user.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "addons/GUI/Model/ChooserDecision.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

// The character before the text is spelled as UTF-8 bytes. The last hex escape ends at the "S"
// because that is no hex digit; a following digit or a letter from a to f would be absorbed into
// it.
const std::string MAGIC = "\xF0\x9F\x93\x81Select Folder";

// A Windows disk as the dialog would see it.
PathProbe windowsDisk() {
    // Static, so the lambdas need no capture and stay valid after this function returns. Lookups
    // match whole strings, so a path with forward slashes or dots is found only once it has been
    // normalised.
    static const std::set<std::string> folders = {"C:\\Users\\me", "C:\\Users\\me\\docs", "C:\\"};
    static const std::set<std::string> files = {"C:\\Users\\me\\report.pdf",
                                                "C:\\Users\\me\\docs\\a.txt"};
    return {
        [](const std::string& p) { return folders.count(p) > 0; },
        [](const std::string& p) { return folders.count(p) > 0 || files.count(p) > 0; },
        [](const std::string& p) { return files.count(p) > 0; },
    };
}

TEST(WindowsPickResult, APresetNameOrAMissingPathPicksItsFolderAndAFileItself) {
    struct Case {
        std::string returned;
        std::string expected;
    };
    // A name that does not exist gives way to its parent, which covers the preset name in any
    // letter case as well as a typing error. The drive root keeps its backslash, since "C:" alone
    // means the current folder of that drive.
    const Case cases[] = {
        {"C:\\Users\\me\\" + MAGIC, "C:\\Users\\me"},
        {"C:\\Users\\me\\docs\\\xF0\x9F\x93\x81select folder", "C:\\Users\\me\\docs"},
        {"C:\\Users\\me\\docs\\\xF0\x9F\x93\x81SELECT FOLDER", "C:\\Users\\me\\docs"},
        {"C:\\Users\\me\\typed but missing.txt", "C:\\Users\\me"},
        {"C:\\Users\\me\\docs", "C:\\Users\\me\\docs"},
        {"C:\\Users\\me\\docs\\", "C:\\Users\\me\\docs"},
        {"C:/Users/me/./docs/../report.pdf", "C:\\Users\\me\\report.pdf"},
        {"C:\\Users\\me\\report.pdf", "C:\\Users\\me\\report.pdf"},
        {"C:\\" + MAGIC, "C:\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windowsPickResult(c.returned, MAGIC, windowsDisk()), c.expected) << c.returned;
}

TEST(WindowsDialogOptions, TheDialogNeverMovesTheCurrentFolder) {
    struct Case {
        std::string startDir;
        std::string wildcard;
    };
    const Case cases[] = {
        {"", "All files (*.*)|*.*"},
        {"C:\\Users\\me", "All files (*.*)|*.*"},
        {"\\\\server\\share\\x", "Text (*.txt)|*.txt"},
    };
    for (const auto& c : cases) {
        WindowsDialogOptions o = windowsDialogOptions(c.startDir, c.wildcard, MAGIC);
        // The current folder belongs to the whole process, so a dialog that moved it would change
        // what relative paths mean everywhere else.
        EXPECT_FALSE(o.changeDir) << c.startDir;
        EXPECT_EQ(o.title, "Choose a file or folder");
        EXPECT_EQ(o.presetName, MAGIC);
        EXPECT_EQ(o.startDir, c.startDir);
        EXPECT_EQ(o.filter, c.wildcard);
    }
}

TEST(UnixChooser, ChooseThisFolderTakesTheShownFolderAndChooseFileOnlyAnExistingFile) {
    test::TempDir dir("pwk-chooser");
    std::string file = dir.write("sub/a b.txt", "x");
    std::filesystem::create_directories(dir.path() / "folder");
    std::string shown = (dir.path() / "sub").string();
    PathProbe probe = PathProbe::local();

    // The trailing slash is dropped, so the same folder always gives the same string.
    EXPECT_EQ(chooseThisFolder(shown + "/").path, shown);
    ChooserOutcome none = chooseThisFolder("");
    EXPECT_FALSE(none.path);
    EXPECT_EQ(none.tip, "No folder selected.");

    EXPECT_EQ(chooseFile(shown, {"a b.txt"}, "", probe).path, file);
    // Names are tried relative to the shown folder. "folder" exists but is no file, so it is
    // skipped and the next name wins.
    EXPECT_EQ(chooseFile(dir.str(), {"folder", "sub/a b.txt"}, "", probe).path, file);
    // With no names selected, the third argument serves as the fallback.
    EXPECT_EQ(chooseFile(shown, {}, file, probe).path, file);
    // Three ways to end without a file: a name that leads to an existing folder, one that leads
    // nowhere, and no name with an empty fallback.
    for (const auto& names :
         {std::vector<std::string>{"../folder"}, std::vector<std::string>{"missing.txt"},
          std::vector<std::string>{}}) {
        ChooserOutcome outcome = chooseFile(shown, names, "", probe);
        EXPECT_FALSE(outcome.path);
        EXPECT_EQ(outcome.tip, "Please select a file first.");
    }
}

} // namespace
} // namespace pwk::gui
