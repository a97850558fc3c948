/*
 * Checks where stored files are found and where new ones go, against a real but temporary folder
 * tree. Each fixture test starts inside its own work folder with the override variable cleared,
 * plants files or folders, and compares the locator's answer with the expected place. Finding
 * tries the current folder before home, while creating starts at home, so the two orders are
 * tested apart. The remaining tests do without the fixture: they pass platform, environment and
 * home in as plain values, or compare with what the running process reports.
 */
#include "bases/Settings/StorageLocator.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <set>

#include "bases/Kernel/Errors.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/SettingsTestSupport.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;
using Location = StorageLocator::Location;

// The places in the tests' own terms: PROGRAM is what Location calls SOURCE_BASE, and OVERRIDE has
// no Location because the tests reach it through the environment variable.
enum class Place { CURRENT, HOME, PLATFORM, PROGRAM, OVERRIDE };

class StorageLocatorTest : public ::testing::Test {
protected:
    // Clearing the override keeps a value from the developer's shell from redirecting a test. The
    // comma expression creates the work folder before ScopedCwd enters it, since current_path
    // throws on a folder that does not exist.
    StorageLocatorTest()
        : noOverride_(StorageLocator::STORAGE_ENV, std::nullopt),
          cwdGuard_((fs::create_directories(root_.path() / "work"), root_.path() / "work")) {}

    // Gives out paths without creating anything, so a home or platform folder that turns up on
    // disk was made by the locator or by the test's own writeText.
    StorageLocator::Folders folders() const {
        return {root_.path() / "home" / ".parcelwick",
                root_.path() / "home" / ".config" / "parcelwick", root_.path() / "program"};
    }

    fs::path dirOf(Place place) const {
        switch (place) {
        case Place::CURRENT:
            return root_.path() / "work";
        case Place::HOME:
            return folders().home;
        case Place::PLATFORM:
            return folders().platform;
        case Place::PROGRAM:
            return folders().program;
        case Place::OVERRIDE:
            return root_.path() / "override";
        }
        return {};
    }

    // Declaration order matters: root_ must exist before the work folder is made in it, and
    // destruction runs backwards, so the process leaves the work folder before root_ goes away.
    TempDir root_;
    ScopedEnv noOverride_;
    ScopedCwd cwdGuard_;
};

// The order these rows pin down: an override that holds the file, the preferred place, current,
// home, platform, program. When none of them has the file, the answer is a valid override, or else
// home.
TEST_F(StorageLocatorTest, FindStorageFollowsOverridePreferAndReadOrder) {
    struct Case {
        const char* what;
        std::set<Place> present;
        std::optional<Location> prefer;
        // Points the variable at the override folder, which exists in every row; whether the file
        // lies in it is up to present.
        bool withOverride;
        Place expected;
    };
    // Traced for the last row: the file is in current and home, and the override folder is valid
    // but lacks it. The search moves on to the preference, HOME, which beats current, so the
    // answer is home.
    const Case cases[] = {
        {"nowhere goes to home", {}, {}, false, Place::HOME},
        {"nowhere goes to a valid override", {}, {}, true, Place::OVERRIDE},
        {"current beats home", {Place::CURRENT, Place::HOME}, {}, false, Place::CURRENT},
        {"prefer home", {Place::CURRENT, Place::HOME}, Location::HOME, false, Place::HOME},
        {"home beats platform", {Place::HOME, Place::PLATFORM}, {}, false, Place::HOME},
        {"platform beats program", {Place::PLATFORM, Place::PROGRAM}, {}, false, Place::PLATFORM},
        {"program last", {Place::PROGRAM}, {}, false, Place::PROGRAM},
        {"prefer source base",
         {Place::CURRENT, Place::PROGRAM},
         Location::SOURCE_BASE,
         false,
         Place::PROGRAM},
        {"missing preferred place falls back to order",
         {Place::CURRENT},
         Location::PLATFORM,
         false,
         Place::CURRENT},
        {"override holding the file comes first",
         {Place::OVERRIDE, Place::CURRENT},
         Location::HOME,
         true,
         Place::OVERRIDE},
        {"override without the file: current", {Place::CURRENT}, {}, true, Place::CURRENT},
        {"override without the file: prefer still counts",
         {Place::CURRENT, Place::HOME},
         Location::HOME,
         true,
         Place::HOME},
    };
    StorageLocator locator(folders());
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each row (file0.json, file1.json and so on), because the rows share one
        // tree and a file planted earlier would otherwise be found again.
        std::string name = "file" + std::to_string(n++) + ".json";
        fs::create_directories(dirOf(Place::OVERRIDE));
        for (Place p : c.present)
            writeText(dirOf(p) / name, "x");
        ScopedEnv env(StorageLocator::STORAGE_ENV,
                      c.withOverride ? std::optional<std::string>(dirOf(Place::OVERRIDE).string())
                                     : std::nullopt);
        EXPECT_EQ(locator.findStorage(name, c.prefer), dirOf(c.expected) / name) << c.what;
        // Without a folder argument findConfig must agree with findStorage; the third argument has
        // its own test below.
        EXPECT_EQ(locator.findConfig(name, c.prefer), dirOf(c.expected) / name) << c.what;
    }
}

TEST_F(StorageLocatorTest, OverrideCountsOnlyForAnExistingFolderAndIsReadEachCall) {
    StorageLocator locator(folders());
    writeText(root_.path() / "not-a-folder", "x");
    {
        // The path exists but is a regular file, so the override is ignored both for finding and
        // for creating.
        ScopedEnv env(StorageLocator::STORAGE_ENV, (root_.path() / "not-a-folder").string());
        EXPECT_EQ(locator.findStorage(".env"), folders().home / ".env");
        EXPECT_EQ(locator.ensureStorageDir(), folders().home);
    }
    {
        ScopedEnv env(StorageLocator::STORAGE_ENV, (root_.path() / "missing").string());
        EXPECT_EQ(locator.findStorage(".env"), folders().home / ".env");
    }
    // Set after the locator was made: still seen.
    fs::create_directories(root_.path() / "override");
    ScopedEnv env(StorageLocator::STORAGE_ENV, (root_.path() / "override").string());
    EXPECT_EQ(locator.findStorage(".env"), root_.path() / "override" / ".env");
}

TEST_F(StorageLocatorTest, FindConfigWithFolderCreatesItBesideTheFile) {
    StorageLocator locator(folders());
    // The file exists nowhere, so its path would be in home; the folder name then takes the place
    // of the file name, giving home/cache. Home itself is not there yet and has to be created on
    // the way.
    fs::path made = locator.findConfig("api_cache.json", std::nullopt, "cache");
    EXPECT_EQ(made, folders().home / "cache");
    EXPECT_TRUE(fs::is_directory(made));

    writeText(dirOf(Place::CURRENT) / "resume.json", "{}");
    EXPECT_EQ(locator.findConfig("resume.json", Location::CURRENT, "resume"),
              dirOf(Place::CURRENT) / "resume");

    // A file where the folder should be: the OS error reaches the caller.
    writeText(dirOf(Place::CURRENT) / "tunnel_prefetch.json", "{}");
    writeText(dirOf(Place::CURRENT) / "blocked", "x");
    // The search settles on current because tunnel_prefetch.json lies there, and creating
    // "blocked" then fails on the regular file of that name. There is no fallback to another
    // place.
    EXPECT_THROW(locator.findConfig("tunnel_prefetch.json", std::nullopt, "blocked"), OSError);
}

TEST_F(StorageLocatorTest, EnsureStorageDirCandidateOrders) {
    struct Case {
        std::optional<Location> prefer;
        Place expected;
    };
    // With no preference the answer is home even though the work folder exists, unlike finding,
    // where current comes first. A preferred place is used even if it has to be created, as
    // platform and program are here.
    const Case cases[] = {{std::nullopt, Place::HOME},
                          {Location::HOME, Place::HOME},
                          {Location::PLATFORM, Place::PLATFORM},
                          {Location::CURRENT, Place::CURRENT},
                          {Location::SOURCE_BASE, Place::PROGRAM}};
    StorageLocator locator(folders());
    for (const Case& c : cases) {
        fs::path dir = locator.ensureStorageDir(c.prefer);
        EXPECT_EQ(dir, dirOf(c.expected));
        EXPECT_TRUE(fs::is_directory(dir));
        // Trying out a folder must leave no trace, or the probe file would stay among the user's
        // settings.
        EXPECT_FALSE(fs::exists(dir / ".write_test")) << "probe file left in " << dir;
    }
}

TEST_F(StorageLocatorTest, EnsureStorageDirSkipsUnusableFoldersWithWarning) {
    // A regular file where the home folder should be: creating below it fails with ENOTDIR.
    writeText(root_.path() / "homefile", "x");
    StorageLocator::Folders f = folders();
    f.home = root_.path() / "homefile" / ".parcelwick";
    StorageLocator locator(f);

    LogCapture logs;
    // Home is tried first and fails, so the next candidate, platform, is created and returned.
    EXPECT_EQ(locator.ensureStorageDir(), f.platform);
    std::string expected =
        "[WARNING] bases.Settings.StorageLocator: Unable to use " + f.home.string() +
        " as storage directory => [Errno 20] Not a directory: '" + f.home.string() + "'.\n";
    // text() ends the capture, so output of the second locator below is not part of it. The second
    // call, in the failure message, returns the stored text.
    EXPECT_NE(logs.text().find(expected), std::string::npos) << logs.text();

    // Home and platform both unusable: the current folder.
    f.platform = root_.path() / "homefile" / "platform";
    StorageLocator worse(f);
    // The program folder could have been created here, so this also shows that current is taken
    // ahead of it.
    EXPECT_EQ(worse.ensureStorageDir(Location::PLATFORM), dirOf(Place::CURRENT));
}

TEST_F(StorageLocatorTest, EnsureStorageDirUsesOnlyTheOverride) {
    fs::create_directories(root_.path() / "override");
    ScopedEnv env(StorageLocator::STORAGE_ENV, (root_.path() / "override").string());
    StorageLocator locator(folders());
    LogCapture logs;
    // The preference for current loses: for creating, a valid override comes before it.
    EXPECT_EQ(locator.ensureStorageDir(Location::CURRENT), root_.path() / "override");
    EXPECT_NE(logs.text().find("[INFO] bases.Settings.StorageLocator: Using PWK_STORAGE_LOCATION "
                               "environment override: " +
                               (root_.path() / "override").string() + "\n"),
              std::string::npos)
        << logs.text();
    // Proves that the other candidates were not even tried, since trying home would have created
    // it.
    EXPECT_FALSE(fs::exists(folders().home));
}

TEST_F(StorageLocatorTest, ProbeErrorsCountAsNotThere) {
    StorageLocator locator(folders());
    // A symbolic-link loop in the current folder (ELOOP) is skipped, not thrown.
    fs::create_symlink(dirOf(Place::CURRENT) / "loop", dirOf(Place::CURRENT) / "loop");
    writeText(folders().home / "loop", "x");
    EXPECT_EQ(locator.findStorage("loop"), folders().home / "loop");

    // A working folder that vanished: no current candidate, no exception.
    fs::create_directories(root_.path() / "gone");
    // The folder must be entered before it is removed, because entering a missing one throws. On
    // leaving the scope, ScopedCwd goes back to the work folder, which still exists.
    ScopedCwd inGone(root_.path() / "gone");
    fs::remove(root_.path() / "gone");
    EXPECT_EQ(locator.findStorage(".env"), folders().home / ".env");
    EXPECT_EQ(locator.ensureStorageDir(Location::CURRENT), folders().home);
}

TEST(PlatformStorageFolder, IsAPureFunctionOfPlatformEnvironmentAndHome) {
    struct Case {
        const char* platform;
        std::map<std::string, std::string> env;
        const char* expected;
    };
    // An empty APPDATA counts as unset, so Windows falls back to the home folder. APPDATA means
    // nothing on Darwin, XDG_CONFIG_HOME is ignored on Linux, and FreeBSD shares the .config
    // layout with Linux.
    const Case cases[] = {
        {"Windows",
         {{"APPDATA", "/c/Users/ann/AppData/Roaming"}},
         "/c/Users/ann/AppData/Roaming/parcelwick"},
        {"Windows", {}, "/home/ann/parcelwick"},
        {"Windows", {{"APPDATA", ""}}, "/home/ann/parcelwick"},
        {"Darwin", {{"APPDATA", "/ignored"}}, "/home/ann/Library/Application Support/parcelwick"},
        {"Linux", {{"XDG_CONFIG_HOME", "/home/ann/xdg"}}, "/home/ann/.config/parcelwick"},
        {"FreeBSD", {}, "/home/ann/.config/parcelwick"},
    };
    for (const Case& c : cases) {
        auto env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(platformStorageFolder(c.platform, env, "/home/ann"), fs::path(c.expected))
            << c.platform;
    }
}

TEST(StorageLocatorInit, TakesHomeFromTheEnvironment) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    StorageLocator locator;
    // The folders are filled in here from the environment, so HOME has to be redirected before
    // this call.
    locator.initialize();
    EXPECT_EQ(locator.folders().home, home.path() / ".parcelwick");
    EXPECT_EQ(locator.folders().platform, home.path() / ".config" / "parcelwick");
    EXPECT_EQ(locator.folders().program, programFolder());
}

TEST(HomeFolder, HomeThenPasswordDatabase) {
    // An empty string is treated like a missing value in both arguments, and "/" is the last
    // resort when neither gives a folder.
    EXPECT_EQ(resolveHomeFolder("/h", "/pw"), fs::path("/h"));
    EXPECT_EQ(resolveHomeFolder("", "/pw"), fs::path("/pw"));
    EXPECT_EQ(resolveHomeFolder(std::nullopt, "/pw"), fs::path("/pw"));
    EXPECT_EQ(resolveHomeFolder(std::nullopt, std::nullopt), fs::path("/"));
    EXPECT_EQ(resolveHomeFolder("", ""), fs::path("/"));

    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // Repeats the rule on the real process: HOME empty, then HOME unset, must both lead to the
    // folder in the password entry of the current user.
    ScopedEnv empty("HOME", std::string());
    EXPECT_EQ(homeFolder(), fs::path(pw->pw_dir));
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(homeFolder(), fs::path(pw->pw_dir));
}

TEST(ProgramFolder, NearestFolderHoldingStaticAndLocales) {
    TempDir root;
    fs::create_directories(root.path() / "src/static");
    fs::create_directories(root.path() / "src/locales");
    fs::create_directories(root.path() / "src/build/bin");
    fs::create_directories(root.path() / "other/static");
    // The walk goes from bin through build up to src, the first folder with both static and
    // locales. The next line shows that the starting folder itself counts too.
    EXPECT_EQ(findProgramFolder(root.path() / "src/build/bin"), root.path() / "src");
    EXPECT_EQ(findProgramFolder(root.path() / "src"), root.path() / "src");
    // Only static/ is not enough; nothing up the tree: the executable's own folder.
    EXPECT_EQ(findProgramFolder(root.path() / "other"), root.path() / "other");
    // The build tree holds both data folders (static/ linked, locales/ compiled), wherever it is.
    EXPECT_EQ(fs::canonical(programFolder()), fs::canonical(PWK_BINARY_DIR));
}

} // namespace
} // namespace pwk
