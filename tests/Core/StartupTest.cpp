/*
 * Checks how start-up decides where the program runs from and which certificate bundle it picks.
 * Most detection tests pass an ExecutionProbe whose file queries are answered from sets of paths
 * in memory, so whole install layouts can be described without touching the disk; one test runs
 * the detection on the real build tree. The certificate tests create real files in a temporary
 * folder, because that lookup is given plain paths and no probe.
 */
#include "Core/Startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace pwk {
namespace {

namespace fs = std::filesystem;

// A file tree that exists only as a set of paths.
struct FakeTree {
    // Paths match exactly and a child does not imply its parent, so each folder has to be listed
    // itself.
    std::set<fs::path> dirs;
    std::set<fs::path> files;

    ExecutionProbe probe(const fs::path& exe) const {
        ExecutionProbe p;
        p.runningExecutable = exe;
        // An ordinary Linux version string, kept by table cases with an empty osVersion so that
        // they are not taken for the portable build.
        p.osVersion = "#1 SMP PREEMPT_DYNAMIC";
        // Both lambdas capture this, so the tree must outlive the probe; calling probe on a
        // temporary tree would leave them dangling.
        p.isDirectory = [this](const fs::path& d) { return dirs.count(d) > 0; };
        p.isFile = [this](const fs::path& f) { return files.count(f) > 0; };
        return p;
    }
};

// The build folder has a locales folder of its own, yet the cases below expect its parent /src as
// the base.
FakeTree sourceTreeWithBuild() {
    FakeTree t;
    t.dirs = {"/src", "/src/static", "/src/locales", "/src/build", "/src/build/locales"};
    t.files = {"/src/build/pwk", "/src/build/CMakeCache.txt"};
    return t;
}

// The resources lie beside the executable and there is no CMakeCache.txt, which is expected to
// give EXECUTABLE mode with /opt/pwk as the base.
FakeTree installedPackage() {
    FakeTree t;
    t.dirs = {"/opt/pwk", "/opt/pwk/static", "/opt/pwk/locales", "/opt/pwk/certs"};
    t.files = {"/opt/pwk/pwk", "/opt/pwk/certs/cacert.pem"};
    return t;
}

// The table fixes the precedence. A package layout wins over a launcher path. In the build tree a
// launcher path switches the mode to EXECUTABLE and becomes exePath, but the base stays /src.
// EXE_PATH replaces exePath for the package and has no effect in the build tree.
TEST(ExecutionEnvironment, DetectionFollowsTheOrderOfRules) {
    struct Case {
        const char* what;
        FakeTree tree;
        fs::path exe;
        // An empty optional stands for an environment variable that is not set.
        std::optional<std::string> exePathEnv, launcherEnv;
        std::string osVersion;
        ExecutionMode mode;
        fs::path base, exePath;
    };
    std::vector<Case> cases{
        {"installed package",
         installedPackage(),
         "/opt/pwk/pwk",
         {},
         {},
         "",
         ExecutionMode::EXECUTABLE,
         "/opt/pwk",
         "/opt/pwk/pwk"},
        {"installed package with EXE_PATH",
         installedPackage(),
         "/opt/pwk/pwk",
         "/usr/bin/pwk",
         {},
         "",
         ExecutionMode::EXECUTABLE,
         "/opt/pwk",
         "/usr/bin/pwk"},
        {"package wins over LAUNCHER_PATH",
         installedPackage(),
         "/opt/pwk/pwk",
         {},
         "/app/run",
         "",
         ExecutionMode::EXECUTABLE,
         "/opt/pwk",
         "/opt/pwk/pwk"},
        {"build tree",
         sourceTreeWithBuild(),
         "/src/build/pwk",
         {},
         {},
         "",
         ExecutionMode::DEVELOPMENT,
         "/src",
         "/src/build/pwk"},
        {"build tree ignores EXE_PATH",
         sourceTreeWithBuild(),
         "/src/build/pwk",
         "/usr/bin/pwk",
         {},
         "",
         ExecutionMode::DEVELOPMENT,
         "/src",
         "/src/build/pwk"},
        {"launcher",
         sourceTreeWithBuild(),
         "/src/build/pwk",
         {},
         "/app/launcher",
         "",
         ExecutionMode::EXECUTABLE,
         "/src",
         "/app/launcher"},
        {"portable build",
         sourceTreeWithBuild(),
         "/src/build/pwk",
         {},
         {},
         "Cosmopolitan 3.2",
         ExecutionMode::COSMOPOLITAN_LIBC,
         "/src",
         "/src/build/pwk"},
        {"lone executable",
         FakeTree{},
         "/tmp/x/pwk",
         {},
         {},
         "",
         ExecutionMode::DEVELOPMENT,
         "/tmp/x",
         "/tmp/x/pwk"},
    };
    // Iterating by reference keeps the tree inside the vector, where it stays alive while the
    // probe points at it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExecutionProbe p = c.tree.probe(c.exe);
        p.exePathEnv = c.exePathEnv;
        p.launcherPathEnv = c.launcherEnv;
        if (!c.osVersion.empty()) p.osVersion = c.osVersion;
        ExecutionEnvironment env = detectExecutionEnvironment(p);
        EXPECT_EQ(env.mode, c.mode);
        EXPECT_EQ(env.baseDir, c.base);
        EXPECT_EQ(env.exePath, c.exePath);
    }
}

TEST(ExecutionEnvironment, PortableBuildUsesZipWhenItExists) {
    FakeTree t = sourceTreeWithBuild();
    // Without this folder the same tree gives /src as the base, as in the portable case of the
    // table.
    t.dirs.insert("/zip");
    ExecutionProbe p = t.probe("/src/build/pwk");
    // No version number follows here, so detection cannot depend on the full string used in the
    // table.
    p.osVersion = "Cosmopolitan";
    EXPECT_EQ(detectExecutionEnvironment(p).baseDir, fs::path("/zip"));
}

TEST(ExecutionEnvironment, ThisTestRunsFromTheBuildTree) {
    // Without an argument the real process is examined, so the result depends on where the test
    // binary lies.
    ExecutionEnvironment env = detectExecutionEnvironment();
    EXPECT_EQ(env.mode, ExecutionMode::DEVELOPMENT);
    EXPECT_TRUE(fs::is_directory(env.baseDir / "static"));
    EXPECT_TRUE(fs::is_directory(env.baseDir / "locales"));
}

class CertificateBundle : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run in parallel apart; the removal below clears
        // what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("pwk-certs-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "base");
        fs::create_directories(root_ / "bin");
    }
    void TearDown() override { fs::remove_all(root_); }
    // Parent folders come first because ofstream does not create them. The temporary stream closes
    // at the end of its statement, so the file is complete before a lookup runs.
    void put(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "-----BEGIN CERTIFICATE-----\n";
    }
    fs::path root_;
};

TEST_F(CertificateBundle, BaseFolderFirstThenBesideTheExecutable) {
    fs::path exe = root_ / "bin" / "pwk";
    EXPECT_FALSE(findCertificateBundle(root_ / "base", exe));

    put(root_ / "bin" / CERTIFICATE_BUNDLE_PATH);
    EXPECT_EQ(findCertificateBundle(root_ / "base", exe), root_ / "bin" / CERTIFICATE_BUNDLE_PATH);

    // Both files exist from here on, so the next check shows the order of the search and not mere
    // presence.
    put(root_ / "base" / CERTIFICATE_BUNDLE_PATH);
    EXPECT_EQ(findCertificateBundle(root_ / "base", exe), root_ / "base" / CERTIFICATE_BUNDLE_PATH);
}

TEST_F(CertificateBundle, AFolderInPlaceOfTheFileDoesNotCount) {
    // This makes a folder under the bundle's own name, which a plain existence check would accept.
    fs::create_directories(root_ / "base" / CERTIFICATE_BUNDLE_PATH);
    EXPECT_FALSE(findCertificateBundle(root_ / "base", root_ / "bin" / "pwk"));
}

TEST_F(CertificateBundle, TheBuildTreeShipsTheSystemBundle) {
    fs::path shipped = fs::path(PWK_BINARY_DIR) / CERTIFICATE_BUNDLE_PATH;
    ASSERT_TRUE(fs::is_regular_file(shipped));
    // Only the sizes are compared. A link to the system file passes as well, since both calls
    // follow links.
    EXPECT_EQ(fs::file_size(shipped), fs::file_size("/etc/ssl/certs/ca-certificates.crt"));
}

} // namespace
} // namespace pwk
