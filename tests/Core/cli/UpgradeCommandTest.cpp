// `pwk upgrade` with the real binary against the loopback release stand-in: the printed lines,
// the replaced executable and what the install script saw; every road that must leave the
// executable as it was (integrity failures, failing scripts, bad version texts, no release
// page) and the fallback to the main branch.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Strings.h"
#include "fixtures/FixtureProcess.h"
#include "support/ClosedServicePort.h"
#include "support/WaitFor.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

const std::string OLD_BYTES = "old executable\n";
// The literal is split after "\x7f" because a hex escape takes every hex digit that follows, and
// the "E" of "ELF" is one.
const std::string NEW_BYTES = std::string("\x7f"
                                          "ELF new executable ") +
                              std::string(300, 'x');
// Only the start of the manual instruction. The address after it is not checked, so the tests hold
// for any script address.
const std::string HINT = "To install manually, run:\n  curl -fsSL ";

// The permission bits with setuid, setgid and sticky. A missing file gives 0, which fails a
// comparison with a real mode instead of throwing.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class UpgradeCommand : public BinaryTest {
protected:
    // The base class goes first, since every path here is built on its `dir_`.
    void SetUp() override {
        BinaryTest::SetUp();
        root_ = dir_ / "root";
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        dummy_ = bin_ / "pwk-dummy";
        writeFile(dummy_, OLD_BYTES);
        ::chmod(dummy_.c_str(), 0775);
        // The script's temporary folder on tmpfs, the executable on disk: the new program has
        // to cross file systems.
        fs::path shm = "/dev/shm";
        // The process id and test name keep parallel runs apart. Without /dev/shm the folder falls
        // back to `dir_`, and the upgrade then no longer has to cross file systems.
        tmp_ = (fs::is_directory(shm) ? shm : dir_) /
               ("pwk-upgrade-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process id could have left files here, and the tests check
        // this folder for leftovers.
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
    }
    void TearDown() override {
        standin_.reset();
        fs::remove_all(tmp_);
        BinaryTest::TearDown();
    }

    // Creates the folder as well as naming it. The slashes in `ref` become nested folders, so
    // "refs/tags/v9.9.9" ends up under raw/refs/tags/v9.9.9/dist.
    fs::path dist(const std::string& ref) {
        fs::path d = root_ / "raw" / ref / "dist";
        fs::create_directories(d);
        return d;
    }
    // A release under `ref` whose script runs `body` and whose variant file holds `payload`.
    void release(const std::string& ref, const std::string& body,
                 const std::string& payload = NEW_BYTES) {
        // No checksum list is written here. A test that needs a particular one plants it in the
        // same folder afterwards.
        fs::path d = dist(ref);
        writeFile(d / "pwk-linux-glibc2.28", payload);
        writeFile(d / "install.sh", body);
    }
    // The usual script: records what it saw, then writes the variant's file to PWK_TARGET.
    std::string recordingScript(const std::string& ref, const std::string& extra = "") {
        // The notes go to `dir_`, not to the temporary folder, which must end up empty. The "ran"
        // marker is written before `extra`, so it exists even when `extra` fails. The copy comes
        // last, so an `extra` that ends in `exit` replaces it. The folder is listed before
        // anything is written to it.
        fs::path seen = dir_ / "seen";
        return "echo \"fetching $PWK_VERSION\"\n"
               "env > '" +
               seen.string() +
               ".env'\n"
               "stat -c %a \"$(dirname \"$PWK_TARGET\")\" > '" +
               seen.string() +
               ".mode'\n"
               "ls -A \"$(dirname \"$PWK_TARGET\")\" > '" +
               seen.string() +
               ".ls'\n"
               "touch '" +
               (dir_ / "ran").string() + "'\n" + extra + "cp '" +
               (dist(ref) / "pwk-linux-glibc2.28").string() + "' \"$PWK_TARGET\"\n";
    }

    void startStandin(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", fixturePath("release/release_standin.py"),
                                      "--root", root_.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        standin_ = std::make_unique<FixtureProcess>(argv);
        std::string first = standin_->lines().at(0);
        auto at = first.find("\"key\": \"") + 8;
        key_ = first.substr(at, first.find('"', at) - at);
        base_ = "http://127.0.0.1:" + std::to_string(standin_->port());
    }

    std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> e{"TMPDIR=" + tmp_.string(), "PWK_UPGRADE_VARIANT=linux-2.28",
                                   "PWK_UPGRADE_RELEASE_URL=" + base_ + "/releases/latest",
                                   "PWK_UPGRADE_RAW_BASE=" + base_ + "/raw",
                                   "PWK_UPGRADE_PUBLIC_KEY=" + key_};
        // getenv takes the first entry of a name, so a test's own values go in front.
        e.insert(e.begin(), extra.begin(), extra.end());
        return e;
    }

    // `words` are the target file and, optionally, a version after it; with no words the program
    // upgrades itself. `extraEnv` overrides the defaults of `env()`.
    Outcome upgrade(const std::vector<std::string>& words,
                    const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> argv{BINARY.string(), "--cli", "upgrade"};
        argv.insert(argv.end(), words.begin(), words.end());
        return ProgramRun(dir_, argv, "upgrade", env(extraEnv)).wait(120s);
    }

    // The executable untouched, nothing left in the temporary folder, the script never run.
    void expectUntouched(const Outcome& o, bool scriptMayRun = false) {
        // `scriptMayRun` drops only the check on the "ran" marker. Content, mode, missing backup
        // and empty temporary folder are required even after a script that damaged the file.
        EXPECT_EQ(readFile(dummy_), OLD_BYTES) << o.out;
        EXPECT_EQ(modeOf(dummy_), 0775u);
        // Nor is a backup left beside it, whether it was restored or never needed.
        EXPECT_FALSE(fs::exists(bin_ / "pwk-dummy.old")) << o.out;
        EXPECT_TRUE(fs::is_empty(tmp_)) << o.out;
        if (!scriptMayRun) {
            EXPECT_FALSE(fs::exists(dir_ / "ran")) << o.out;
        }
    }

    // Until `startStandin` runs, `base_` is a placeholder address and `key_` is empty.
    fs::path root_, bin_, dummy_, tmp_;
    std::string key_, base_ = "http://127.0.0.1:1";
    std::unique_ptr<FixtureProcess> standin_;
};

TEST_F(UpgradeCommand, ReplacesTheExecutableAcrossFileSystems) {
    release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9"));
    startStandin();
    // Files planted in the shared temporary folder under the names another user could guess
    // (the program's own process id among them) are never used nor touched: bash plants the
    // second one under its own id and then becomes the program.
    writeFile(tmp_ / "install.sh", "echo planted\n");
    // bash receives the program as $0 and the target as $1. `exec` keeps the process id, so the $$
    // in the planted name is also the program's own id. That id is saved to "pid" in the working
    // folder for the checks below.
    std::vector<std::string> argv{
        "/bin/bash", "-c",
        "printf planted > \"$TMPDIR/pwk_upgrade_$$\" && chmod 666 \"$TMPDIR/pwk_upgrade_$$\" && "
        "echo $$ > pid && exec \"$0\" --cli upgrade \"$1\"",
        BINARY.string(), dummy_.string()};
    // These variables must not reach the install script: four name certificate stores, which could
    // break its downloads, and one holds a password.
    Outcome o = ProgramRun(dir_, argv, "upgrade",
                           env({"SSL_CERT_FILE=/x", "SSL_CERT_DIR=/x", "REQUESTS_CA_BUNDLE=/x",
                                "CURL_CA_BUNDLE=/x", "PWK_AUTH_PASSWORD=secret"}))
                    .wait(120s);
    // Trimming removes the newline that `echo` wrote. The view is copied into a string within the
    // same expression, while the text from `readFile` still exists.
    std::string planted = "pwk_upgrade_" + std::string(pwk::trimView(readFile(dir_ / "pid")));
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    std::string url = base_ + "/raw/refs/tags/v9.9.9/dist/install.sh";
    // The whole output is compared, so an extra or missing line fails too. "fetching v9.9.9" is
    // the script's own output, shown between the program's lines.
    EXPECT_EQ(o.out, "Current version: v3.9.11\n\n"
                     "Development mode: upgrading target binary " +
                         dummy_.string() +
                         "\n\n"
                         "Latest version available: 9.9.9\n\n"
                         "Upgrading to v9.9.9...\n\n"
                         "Platform: linux\n\n"
                         "Downloading install script from: " +
                         url +
                         "\n"
                         "install script downloaded successfully\n\n"
                         "Target executable: " +
                         dummy_.string() +
                         "\n"
                         "Using PWK_UPGRADE_VARIANT: linux-2.28\n"
                         "Upgrading to Linux native variant (glibc 2.28)\n\n"
                         "Executing install script...\n\n"
                         "fetching v9.9.9\n\n"
                         "✓ Successfully upgraded to v9.9.9!\n\n");
    EXPECT_EQ(readFile(dummy_), NEW_BYTES);
    // The new file takes over the mode of the one it replaced, whatever mode the script created it
    // with.
    EXPECT_EQ(modeOf(dummy_), 0775u);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(bin_))
        beside.push_back(e.path().filename().string());
    // Neither a backup nor a half-written copy is left beside the executable.
    EXPECT_EQ(beside, std::vector<std::string>{"pwk-dummy"});
    // The private folder is gone, the planted files are as they were.
    EXPECT_EQ(readFile(tmp_ / "install.sh"), "echo planted\n");
    EXPECT_EQ(readFile(tmp_ / planted), "planted");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_))
        left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"install.sh", planted}));

    std::string seen = readFile(dir_ / "seen.env");
    // Looks up one variable in the output of `env`. The leading newline keeps a name from matching
    // the tail of a longer one. The first line has no newline before it, so it gets its own prefix
    // test. An unset variable gives nullopt, which differs from one set to "".
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        auto at = seen.find("\n" + name + "=");
        if (at == std::string::npos && seen.rfind(name + "=", 0) == 0)
            at = 0;
        else if (at == std::string::npos)
            return std::nullopt;
        else
            ++at;
        // In both cases `at` is now at the first letter of the name, so adding its length and one
        // for the "=" reaches the value.
        auto start = at + name.size() + 1;
        return seen.substr(start, seen.find('\n', start) - start);
    };
    EXPECT_EQ(value("PWK_UPGRADE"), "true");
    // "linux-2.28" reaches the script as two settings, the native variant and the C library
    // version. PWK_APE stays unset.
    EXPECT_EQ(value("PWK_VARIANT"), "native");
    EXPECT_EQ(value("PWK_GLIBC"), "2.28");
    EXPECT_EQ(value("PWK_VERSION"), "v9.9.9");
    EXPECT_EQ(value("PWK_APE"), std::nullopt);
    for (const char* gone : {"SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE",
                             "CURL_CA_BUNDLE", "PWK_AUTH_PASSWORD"})
        EXPECT_EQ(value(gone), std::nullopt) << gone;
    auto target = value("PWK_TARGET");
    ASSERT_TRUE(target);
    // The script writes into a new folder directly below the temporary one. The file in it has the
    // same name as the planted file, but the extra folder level keeps the two apart.
    fs::path folder = fs::path(*target).parent_path();
    EXPECT_EQ(folder.parent_path(), tmp_);
    EXPECT_EQ(fs::path(*target).filename().string(), planted);
    // Only the owner may enter the folder, so other users cannot swap the script or the new
    // program.
    EXPECT_EQ(readFile(dir_ / "seen.mode"), "700\n");
    // Fresh: only the verified script was in it.
    EXPECT_EQ(readFile(dir_ / "seen.ls"), "install.sh\n");
}

// A script that picks the Linux build as the release's own does: PWK_GLIBC when it is given,
// else by the system's C library (the 2.39 build from 2.39 on, the 2.28 build below); a
// build that is not published ends it.
std::string pickingScript(const fs::path& dist, const fs::path& seen) {
    // `sort -V` puts the lower version first, so 2.39 leads exactly when the system has 2.39 or
    // later: 2.41 picks 2.39 and 2.31 picks 2.28. The script records what it was told, or "none",
    // and then its own pick, separated by a blank.
    return "own=$(getconf GNU_LIBC_VERSION | cut -d' ' -f2)\n"
           "if [ \"$(printf '%s\\n' 2.39 \"$own\" | sort -V | head -n1)\" = 2.39 ]; then "
           "own=2.39; else own=2.28; fi\n"
           "echo \"${PWK_GLIBC:-none} $own\" > '" +
           seen.string() +
           "'\n"
           "build='" +
           dist.string() +
           "'/pwk-linux-glibc\"${PWK_GLIBC:-$own}\"\n"
           "[ -f \"$build\" ] || { echo \"no published build $build\"; exit 4; }\n"
           "cp \"$build\" \"$PWK_TARGET\"\n";
}

TEST_F(UpgradeCommand, APlainUpgradeOfAnInstalledCopyFetchesTheBuildTheReleasePublishes) {
    // The program as a package installs it: its folder holds "static" and "locales".
    fs::path installed = dir_ / "installed";
    // These two folders are what makes the copy look like an installed one.
    fs::create_directories(installed / "static");
    fs::create_directories(installed / "locales");
    fs::path program = installed / "pwk";
    // A copy is used because this run replaces the very program that is running.
    fs::copy_file(BINARY, program);
    ::chmod(program.c_str(), 0750);
    fs::path d = dist("refs/tags/v9.9.9");
    // The two builds differ only in their ending, so the installed content tells which was
    // fetched.
    writeFile(d / "pwk-linux-glibc2.39", NEW_BYTES + "2.39");
    writeFile(d / "pwk-linux-glibc2.28", NEW_BYTES + "2.28");
    writeFile(d / "install.sh", pickingScript(d, dir_ / "picked"));
    startStandin();
    std::vector<std::string> vars = env();
    // Nothing names a variant: the running program finds its own.
    vars.erase(std::remove(vars.begin(), vars.end(), "PWK_UPGRADE_VARIANT=linux-2.28"), vars.end());
    // No target is given, so the program upgrades its own file.
    Outcome o =
        ProgramRun(dir_, {program.string(), "--cli", "upgrade"}, "upgrade", vars).wait(120s);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("✓ Successfully upgraded to v9.9.9!"), std::string::npos) << o.out;
    // The script was told the build it picks on its own, and that build is what now runs.
    std::string picked(pwk::trimView(readFile(dir_ / "picked")));
    // The file holds, for example, "2.39 2.39". Had the program passed no version, the first word
    // would be "none" and the comparison below would fail.
    auto space = picked.find(' ');
    ASSERT_NE(space, std::string::npos) << picked;
    std::string told = picked.substr(0, space), own = picked.substr(space + 1);
    EXPECT_EQ(told, own);
    EXPECT_NE(o.out.find("Release build for this system: pwk-linux-glibc" + own + "\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(readFile(program), NEW_BYTES + own);
    // 0750 differs from the mode the other tests use, so a fixed mode in the upgrade would show
    // here.
    EXPECT_EQ(modeOf(program), 0750u);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(installed))
        beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    // The two folders survive, and no backup stays beside the program.
    EXPECT_EQ(beside, (std::vector<std::string>{"locales", "pwk", "static"}));
    EXPECT_TRUE(fs::is_empty(tmp_)) << o.out;
}

TEST_F(UpgradeCommand, AHugeCandidateIsCheckedInPiecesAndRefused) {
    // 2 GiB of zeros that take no memory where they lie (a sparse file), not the variant's.
    release("refs/tags/v9.9.9",
            recordingScript("refs/tags/v9.9.9", "truncate -s 2G \"$PWK_TARGET\"; exit 0\n"));
    startStandin();
    // The largest resident size of the program, as its parent sees it once it has ended.
    fs::path peak = dir_ / "peak";
    // A small Python parent runs the upgrade, because peak memory can be read only once a child
    // has ended. RUSAGE_CHILDREN gives the largest single descendant that was waited for, not a
    // sum, and Linux counts it in KiB. The exit code is passed through.
    std::vector<std::string> argv{
        "/usr/bin/python3",
        "-c",
        "import resource, subprocess, sys\n"
        "code = subprocess.call(sys.argv[2:])\n"
        "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN)"
        ".ru_maxrss))\n"
        "sys.exit(code)\n",
        peak.string(),
        BINARY.string(),
        "--cli",
        "upgrade",
        dummy_.string()};
    Outcome o = ProgramRun(dir_, argv, "upgrade", env()).wait(300s);
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(o.out.find("The upgraded binary does not match the published checksum of "
                         "pwk-linux-glibc2.28"),
              std::string::npos)
        << o.out;
    // The leading "0" turns an empty file into 0 instead of an exception, and the check for more
    // than 0 then fails with a clear message. A figure such as 51200 is unchanged, as `stol` reads
    // decimal.
    long kib = std::stol("0" + readFile(peak));
    std::cout << "[ figure ] peak resident size " << kib / 1024 << " MiB" << std::endl;
    EXPECT_GT(kib, 0);
    // 100 MiB is about a twentieth of the 2 GiB candidate, so reading the file into memory whole
    // would break the limit.
    EXPECT_LT(kib, 100 * 1024) << "peak resident size in KiB";
    // The script did run here, so its marker is allowed.
    expectUntouched(o, true);
}

TEST_F(UpgradeCommand, AScriptThatHangsIsEndedAtItsLimitAndTheProgramKept) {
    // The script writes its own process id and that of its background child here, so the test can
    // look for both afterwards.
    fs::path pids = dir_ / "pids";
    // It damages the program first, then waits on a child that never ends.
    release("refs/tags/v9.9.9",
            recordingScript("refs/tags/v9.9.9", "echo damaged > '" + dummy_.string() +
                                                    "'\nsleep 100000 &\necho $$ $! > '" +
                                                    pids.string() + "'\nwait\n"));
    startStandin();
    // Three seconds leave the script time to do its damage and record the ids before it is ended.
    Outcome o = upgrade({dummy_.string()}, {"PWK_UPGRADE_SCRIPT_TIMEOUT=3"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(o.out.find("Oops, something went wrong: Unexpected error during installation: The "
                         "install script did not finish within 3 seconds"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(HINT), std::string::npos) << o.out;
    // The script overwrote the executable before hanging, so the old bytes can only come from a
    // restored backup.
    expectUntouched(o, true);
    // Neither the script nor what it started is left running.
    std::istringstream words(readFile(pids));
    // Splits the file at white space. The empty braces are the end iterator.
    std::vector<std::string> started{std::istream_iterator<std::string>(words), {}};
    ASSERT_EQ(started.size(), 2u) << readFile(pids);
    // In /proc/<pid>/stat the state letter is two characters after the closing parenthesis of the
    // name, as in "123 (sleep) S". The search runs from the back because a name may contain ")"
    // itself. An empty text means the process is gone, and a zombie (Z) has ended but not yet been
    // collected.
    auto alive = [](const std::string& pid) {
        std::string stat = readFile("/proc/" + pid + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    };
    // An ended process can take a moment to disappear, so each one gets up to ten seconds.
    for (const auto& pid : started)
        EXPECT_TRUE(pwk::test::waitFor([&] { return !alive(pid); }, 10s)) << pid << " lives on";
}

TEST_F(UpgradeCommand, ABuildWithoutAReleaseKeySaysSoPlainly) {
    release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9"));
    startStandin();
    std::vector<std::string> vars = env();
    // Only the key is removed. The release is complete and reachable, so the missing key is the
    // sole reason to refuse.
    vars.erase(std::remove_if(
                   vars.begin(), vars.end(),
                   [](const std::string& v) { return v.starts_with("PWK_UPGRADE_PUBLIC_KEY="); }),
               vars.end());
    Outcome o =
        ProgramRun(dir_, {BINARY.string(), "--cli", "upgrade", dummy_.string()}, "upgrade", vars)
            .wait(120s);
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(
        o.out.find("\nThis build has no release signing key, so it cannot upgrade itself\n\n" +
                   HINT),
        std::string::npos)
        << o.out;
    // This is an expected limit of the build, so it is not worded as an unexpected failure.
    EXPECT_EQ(o.out.find("Oops"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("contact"), std::string::npos) << o.out;
    EXPECT_EQ(standin_->count("\"method\""), 0u) << "asked before refusing";
    expectUntouched(o);
}

TEST_F(UpgradeCommand, NeverRunsAScriptThatFailsItsChecks) {
    struct Case {
        const char* name;
        // An empty `plant` marks a case that is refused for its addresses alone. The loop also
        // uses it to decide whether requests may have been made.
        std::function<void()> plant; // after the release is laid out
        std::vector<std::string> env;
        const char* message;
    };
    // As long as a SHA-256 digest in hex, so the line is well formed and fails only because the
    // digest is wrong.
    const std::string zeros(64, '0');
    std::vector<Case> cases{
        {"script differs from its entry",
         [&] { writeFile(dist("refs/tags/v9.9.9") / "SHA256SUMS", zeros + "  install.sh\n"); },
         {},
         "install.sh does not match its published checksum"},
        {"bad signature",
         [this] {
             // Only the signature is replaced. The checksum list stays as it was, so the failure
             // must come from checking the signature.
             writeFile(dist("refs/tags/v9.9.9") / "SHA256SUMS.sig",
                       "MGUCMQDt1cS7yFhU0rA4yq0f0J0hK3gWzZ2v8tYq3h5d2gk3y3X0Yf0Z4b9b1c2d3e4f5g6hAjB"
                       "xAJxP9f0k1k2l3m4n5o6p7q8r9s0t1u2v3w4x5y6z7A8B9C0D1E2F3G4H5I6J7K8L9M==\n");
         },
         {},
         "The release checksums do not carry a valid release signature"},
        {"missing SHA256SUMS",
         [this] { writeFile(dist("refs/tags/v9.9.9") / ".nosums", ""); },
         {},
         "Failed to download the release checksums: HTTP status 404"},
        {"another key for an address off this machine",
         nullptr,
         {"PWK_UPGRADE_RELEASE_URL=https://0.0.0.0:1/releases/latest",
          "PWK_UPGRADE_RAW_BASE=https://0.0.0.0:1/raw"},
         "Refusing a replaced release signing key for release addresses off this machine"},
        {"http off this machine",
         nullptr,
         {"PWK_UPGRADE_RAW_BASE=http://0.0.0.0:1/raw"},
         // Both addresses count: the loopback release page is refused with it.
         "Refusing release address http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a freshly laid release, or a file planted by the case before would decide
        // the result.
        fs::remove_all(root_);
        fs::remove(dir_ / "ran");
        release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9"));
        if (c.plant) c.plant();
        startStandin();
        Outcome o = upgrade({dummy_.string()}, c.env);
        EXPECT_EQ(o.code, 1) << o.out;
        EXPECT_NE(o.out.find(std::string("Oops, something went wrong: ") + c.message),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find(HINT), std::string::npos) << o.out;
        // The message alone would not prove that the script was held back. This check and the
        // "ran" marker in `expectUntouched` do.
        EXPECT_EQ(o.out.find("Executing install script"), std::string::npos) << o.out;
        expectUntouched(o);
        if (c.plant == nullptr) {
            EXPECT_EQ(standin_->count("\"method\""), 0u) << "asked before refusing";
        }
    }
}

// A ".env" in the working folder may not name the release key: with loopback release
// addresses from the environment, the key it names (the one that signed this release) is
// ignored with a warning, the upgrade refuses, and the script never runs.
TEST_F(UpgradeCommand, AnEnvFileCannotNameTheReleaseKey) {
    release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9"));
    startStandin();
    writeFile(dir_ / ".env", "PWK_UPGRADE_PUBLIC_KEY=" + key_ +
                                 "\nPWK_UPDATER_PATH=" + (dir_ / "updater").string() + "\n");
    // Built by hand because `env()` would supply the key, and the test needs ".env" to be the only
    // place that names it.
    std::vector<std::string> environment{"TMPDIR=" + tmp_.string(),
                                         "PWK_UPGRADE_VARIANT=linux-2.28",
                                         "PWK_UPGRADE_RELEASE_URL=" + base_ + "/releases/latest",
                                         "PWK_UPGRADE_RAW_BASE=" + base_ + "/raw"};
    Outcome o = ProgramRun(dir_, {BINARY.string(), "--cli", "upgrade", dummy_.string()}, "upgrade",
                           environment)
                    .wait(120s);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.out.find("Warning: .env line 1: PWK_UPGRADE_PUBLIC_KEY is read only from the "
                         "environment, ignored\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("Warning: .env line 2: PWK_UPDATER_PATH is read only from the "
                         "environment, ignored\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("This build has no release signing key, so it cannot upgrade itself\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("Executing install script"), std::string::npos) << o.out;
    expectUntouched(o);
}

TEST_F(UpgradeCommand, ScriptsThatProduceNothingUsableChangeNothing) {
    struct Case {
        const char* name;
        // Every tail ends in `exit`, so the copy that follows it in the script is not reached.
        std::string tail; // replaces the copy to PWK_TARGET
        const char* message;
    };
    std::vector<Case> cases{
        {"exit 0 and nothing written", "exit 0\n",
         "Unexpected error during installation: Install script completed, but upgraded binary "
         "was not created: "},
        {"bytes that are not the variant's", "echo other > \"$PWK_TARGET\"; exit 0\n",
         "Unexpected error during installation: The upgraded binary does not match the published "
         "checksum of pwk-linux-glibc2.28"},
        // The script damages the executable itself before failing: the backup comes back.
        {"exit 3", "echo damaged > '" + dummy_.string() + "'; exit 3\n",
         "Unexpected error during installation: Install script failed with exit code 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::remove(dir_ / "ran");
        // The executable and a possible backup are reset, so a case that went wrong cannot make
        // the next one fail as well.
        writeFile(dummy_, OLD_BYTES);
        fs::remove(bin_ / "pwk-dummy.old");
        release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9", c.tail));
        startStandin();
        Outcome o = upgrade({dummy_.string()});
        EXPECT_EQ(o.code, 1) << o.out;
        EXPECT_NE(o.out.find(std::string("Oops, something went wrong: ") + c.message),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find(HINT), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("Successfully"), std::string::npos) << o.out;
        // The scripts run in all three cases, so only the marker check is left out.
        expectUntouched(o, true);
    }
}

TEST_F(UpgradeCommand, DebugLevelKeepsOnlyTheFailedScript) {
    // The script leaves a partial program beside itself before failing, so the test can tell that
    // the program is deleted while the script is kept.
    release("refs/tags/v9.9.9",
            recordingScript("refs/tags/v9.9.9", "printf x > \"$PWK_TARGET\"; exit 3\n"));
    startStandin();
    Outcome o = upgrade({dummy_.string()}, {"PWK_LOGGING_LEVEL=DEBUG"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_EQ(readFile(dummy_), OLD_BYTES);
    std::vector<fs::path> kept;
    // The files lie one level down, in the private folder the upgrade made below `tmp_`.
    for (const auto& folder : fs::directory_iterator(tmp_))
        for (const auto& e : fs::directory_iterator(folder.path()))
            kept.push_back(e.path());
    // An ASSERT, because the lines below read `kept[0]`.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename(), "install.sh");
    // The kept script is byte for byte the published one, so it can be used to trace the failure.
    EXPECT_EQ(readFile(kept[0]), readFile(dist("refs/tags/v9.9.9") / "install.sh"));
    EXPECT_NE(o.err.find("Install script execute failed, keep script in " + kept[0].string()),
              std::string::npos)
        << o.err;
}

TEST_F(UpgradeCommand, FallsBackToTheMainBranchScriptAndItsOwnChecksums) {
    // Nothing is laid out for the tag, so the request for its script fails and the main branch is
    // tried next.
    release("refs/heads/main", recordingScript("refs/heads/main"));
    startStandin();
    Outcome o = upgrade({dummy_.string()});
    ASSERT_EQ(o.code, 0) << o.out;
    EXPECT_NE(
        o.out.find(
            "Downloading install script from: " + base_ +
            "/raw/refs/tags/v9.9.9/dist/install.sh\nDownloading install script from: " + base_ +
            "/raw/refs/heads/main/dist/install.sh\n"
            "install script downloaded successfully\n"),
        std::string::npos)
        << o.out;
    EXPECT_EQ(readFile(dummy_), NEW_BYTES);
    // The closing quote keeps "SHA256SUMS.sig" out of the count. The next line has no quote, so it
    // rules out both files for the tag: a script is checked only against the list of the branch it
    // came from.
    EXPECT_EQ(standin_->count("/raw/refs/heads/main/dist/SHA256SUMS\""), 1u);
    EXPECT_EQ(standin_->count("/raw/refs/tags/v9.9.9/dist/SHA256SUMS"), 0u);
}

TEST_F(UpgradeCommand, WithoutAReleasePage) {
    const std::string closedPage = pwk::test::closedServiceURL() + "/releases/latest";
    struct Case {
        const char* name;
        std::vector<std::string> standin;
        bool closed;
    };
    // The page either cannot be reached or redirects to a path that names no version. Both must
    // end in the same message.
    for (const Case& c : {Case{"closed port", {}, true},
                          Case{"redirect elsewhere", {"--latest", "/somewhere/else"}, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9"));
        startStandin(c.standin);
        std::vector<std::string> extra;
        if (c.closed) extra.push_back("PWK_UPGRADE_RELEASE_URL=" + closedPage);
        Outcome o = upgrade({dummy_.string()}, extra);
        EXPECT_EQ(o.code, 1) << o.out;
        EXPECT_NE(o.out.find("Oops, something went wrong: Could not determine latest version from "
                             "GitHub\n"),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find(HINT), std::string::npos) << o.out;
        expectUntouched(o);

        // A named version goes on without the release page.
        extra.push_back("PWK_LOGGING_LEVEL=WARNING");
        // The version is given, so the failed lookup becomes a warning and the upgrade goes
        // through. The log level above lets that warning reach the error output.
        Outcome named = upgrade({dummy_.string(), "v9.9.9"}, extra);
        EXPECT_EQ(named.code, 0) << named.out << named.err;
        EXPECT_NE(named.err.find("Could not check latest version from GitHub, proceeding with "
                                 "specified version"),
                  std::string::npos)
            << named.err;
        EXPECT_EQ(readFile(dummy_), NEW_BYTES);
        // The successful upgrade replaced the file and left the "ran" marker, and both would fail
        // the untouched check of the next case.
        writeFile(dummy_, OLD_BYTES);
        fs::remove(dir_ / "ran");
    }
}

TEST_F(UpgradeCommand, AlreadyLatestOrNewer) {
    // No release is laid out, because these runs stop after comparing versions.
    startStandin();
    struct Case {
        const char* version;
        std::vector<std::string> words;
        const char* line;
    };
    // The second case names an older version and still gets the same answer. The third needs a
    // comparison by number: as text, "10.0" would sort before "9.9.9".
    std::vector<Case> cases{
        {"9.9.9", {}, "✓ You are already running the latest version!\n"},
        {"9.9.9", {"v1.0"}, "✓ You are already running the latest version!\n"},
        {"10.0", {}, "✓ You are running a newer version (10.0) than the latest release (9.9.9)!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words{dummy_.string()};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Outcome o = upgrade(words, {std::string("PWK_PUBLIC_VERSION=") + c.version});
        // The exit code is 1 although nothing failed, so a caller can tell from it that no upgrade
        // took place. Neither the error wording nor the manual hint is printed.
        EXPECT_EQ(o.code, 1) << o.out;
        EXPECT_NE(o.out.find(std::string("Latest version available: 9.9.9\n\n") + c.line),
                  std::string::npos)
            << o.out;
        EXPECT_EQ(o.out.find("Oops"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find(HINT), std::string::npos) << o.out;
        expectUntouched(o);
    }
}

TEST_F(UpgradeCommand, RefusesBadVersionTextBeforeAnyRequest) {
    startStandin();
    // The texts cover climbing out of the folder, an empty part, characters that would change the
    // request address, a blank, ref paths outside tags and heads, and a version with five parts.
    for (const char* version : {"v1.2/../x", "1.2..3", "1.2?x", "1.2#x", "1.2%2e", "1.2 3",
                                "refs/tags/../x", "a/b", "refs/other/x", "1.2.3.4.5"}) {
        SCOPED_TRACE(version);
        Outcome o = upgrade({dummy_.string(), version});
        EXPECT_EQ(o.code, 1) << o.out;
        EXPECT_NE(
            o.out.find(std::string("Oops, something went wrong: Invalid version: ") + version),
            std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find(HINT), std::string::npos) << o.out;
        expectUntouched(o);
    }
    // Counted once after the loop, so it covers every text: none of them led to a request.
    EXPECT_EQ(standin_->count("\"method\""), 0u);
}

TEST_F(UpgradeCommand, VariantLines) {
    release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9"));
    startStandin();
    // An unknown name is reported with the list of accepted ones and without the general failure
    // wording.
    Outcome unknown = upgrade({dummy_.string()}, {"PWK_UPGRADE_VARIANT=foo"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.out.find("Using PWK_UPGRADE_VARIANT: foo\nError: Unknown variant 'foo'\n"
                               "Supported formats: pwk.com, pwko.com, windows, linux-2.39, "
                               "linux-2.28, darwin\n"),
              std::string::npos)
        << unknown.out;
    EXPECT_EQ(unknown.out.find("Oops"), std::string::npos) << unknown.out;
    expectUntouched(unknown);

    // An empty value counts as not set. The message then explains why a variant is needed and
    // gives an example with the actual target.
    Outcome missing = upgrade({dummy_.string()}, {"PWK_UPGRADE_VARIANT="});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(
        missing.out.find("Error: PWK_UPGRADE_VARIANT is required when upgrading a different "
                         "binary\n\nSupported formats:\n  APE variants: pwk.com, pwko.com\n"
                         "  Windows: windows\n  Linux: linux-2.39, linux-2.28 (glibc version)\n"
                         "  macOS: darwin\n\nExample: PWK_UPGRADE_VARIANT=pwk.com pwk --cli "
                         "upgrade " +
                         dummy_.string() + "\n"),
        std::string::npos)
        << missing.out;
    expectUntouched(missing);
}

TEST_F(UpgradeCommand, RunningExecutableNeedsAGlibcVersion) {
    // A packaged run whose executable is a text file: nothing tells its GLIBC version.
    fs::path fake = bin_ / "pwk-text";
    writeFile(fake, "just text\n");
    release("refs/tags/v9.9.9", recordingScript("refs/tags/v9.9.9"));
    startStandin();
    // LAUNCHER_PATH makes the text file count as the running executable, and no target is given.
    // The linux-2.28 variant from `env()` does not help here: the version has to come from the
    // file itself.
    Outcome o = upgrade({}, {"LAUNCHER_PATH=" + fake.string()});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(o.out.find("Oops, something went wrong: Unexpected error during installation: Failed "
                         "to detect glibc version from binary\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(readFile(fake), "just text\n");
    // The unrelated `dummy_` is checked too, along with the temporary folder and the marker, so
    // the refusal left nothing behind.
    expectUntouched(o);
}

} // namespace
