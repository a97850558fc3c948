// The real pwk binary of this build tree: start-up order, ".env", certificates, exit codes
// and Ctrl+C.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bases/Utils/Port.h"

namespace {

using namespace clitest;

// Runs the built program as a child process with a controlled environment and judges it by its
// exit status, its two output streams and the files it leaves. BinaryRun turns arguments and
// variables into a process; PwkBinary supplies the folder with a file to share, and its run()
// starts a process and waits for its end. Tests of a live share hold on to the BinaryRun instead:
// they write tunnels.json before the start, wait for "Press Ctrl+C", and only then send a signal
// or fetch the link.
const fs::path SHIPPED_BUNDLE = fs::path(PWK_BINARY_DIR) / "certs" / "cacert.pem";

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// The binary (this build's unless another is named) with only HOME, PATH and `env` in its
// environment, output going to ".out" and ".err" in the test's folder.
class BinaryRun : public ProgramRun {
public:
    // The arguments exclude the program itself: {"--version"} runs as the binary followed by --cli
    // --version. The empty name passed to the base gives every run in a folder the same two output
    // files.
    BinaryRun(const fs::path& workDir, std::vector<std::string> args,
              std::map<std::string, std::string> env, const fs::path& binary = BINARY,
              std::vector<std::string> without = {})
        : ProgramRun(workDir, withBinary(binary, std::move(args)), "",
                     exactEnvironment(std::move(env), std::move(without))) {}

    Outcome wait(std::chrono::milliseconds limit = 60s) { return ProgramRun::wait(limit); }

private:
    // Static, because it runs in the initialiser list before the base exists. It is a function of
    // its own since the excluded names are set on the object after its construction.
    static ExactEnvironment exactEnvironment(std::map<std::string, std::string> env,
                                             std::vector<std::string> without) {
        ExactEnvironment exact(std::move(env));
        exact.without = std::move(without);
        return exact;
    }
    static std::vector<std::string> withBinary(const fs::path& binary,
                                               std::vector<std::string> args) {
        args.insert(args.begin(), {binary.string(), "--cli"});
        return args;
    }
};

class PwkBinary : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "a.txt", "hello\n");
    }

    // Meant for commands that end by themselves, as it waits for the end before returning; a share
    // that comes up would use the whole 60 s limit.
    Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::vector<std::string> without = {}) {
        return BinaryRun(dir_, std::move(args), std::move(env), BINARY, std::move(without)).wait();
    }
};

TEST_F(PwkBinary, ExitCodesAndMessages) {
    // Nothing in this test listens on the port, so the token server address below leads nowhere
    // and the "tunnel down" case fails.
    int port = pwk::getAvailablePort();
    std::map<std::string, std::string> tunnelDown{
        {"BUILTIN_TUNNEL", "127.0.0.1"},
        {"TUNNEL_TOKEN_SERVER_URL", "http://127.0.0.1:" + std::to_string(port)}};
    // An empty inOut, inErr or notInOut means that this text is not checked.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int code;
        std::string inOut, inErr, notInOut;
    };
    // The codes fall into three groups: 0 for help and version, 2 for a command line that is
    // refused, and 1 for a failure while carrying out a valid one. Refusals are looked for in
    // standard error, failures in standard output. The --version cases show that it wins over a
    // missing path and over a command. BinaryRun adds --cli itself, so the "only --cli" case
    // passes it twice.
    std::vector<Case> cases{
        {"no arguments", {}, {}, 0, "usage: pwk", "", "GUI support not available"},
        {"only --cli", {"--cli"}, {}, 0, "Available commands", "", ""},
        {"only a global option", {"--log-level", "DEBUG"}, {}, 0, "usage: pwk", "[DEBUG]", ""},
        {"--version after a path",
         {"missing.txt", "--version"},
         {},
         0,
         "Parcelwick v",
         "",
         "file not found"},
        {"--version before a command",
         {"--version", "share", "a.txt"},
         {},
         0,
         "Parcelwick v",
         "",
         "share the link"},
        {"unknown options",
         {"--bogus", "a.txt", "--worse"},
         {},
         2,
         "",
         "pwk: error: unrecognized arguments: --bogus --worse",
         ""},
        {"bad validator value",
         {"a.txt", "--port", "80"},
         {},
         2,
         "",
         "Port 80 is out of valid range (1024-65535)",
         ""},
        {"missing file", {"missing.txt"}, {}, 1, "Error: file not found:", "", ""},
        {"tunnel down",
         {"a.txt"},
         tunnelDown,
         1,
         "Oops, something went wrong: Tunnel server temporarily unavailable.",
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.args, c.env);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        if (!c.inOut.empty()) {
            EXPECT_NE(o.out.find(c.inOut), std::string::npos) << o.out;
        }
        if (!c.inErr.empty()) {
            EXPECT_NE(o.err.find(c.inErr), std::string::npos) << o.err;
        }
        // The guard is needed: an empty string is found at position 0 of any text, so an unset
        // notInOut would fail the check.
        if (!c.notInOut.empty()) {
            EXPECT_EQ(o.out.find(c.notInOut), std::string::npos) << o.out;
        }
    }
}

TEST_F(PwkBinary, EnvFileCannotChangeSettingsReadAtLoad) {
    // The line logged when neither setting is changed; 262144 is 256 * 1024 bytes.
    const std::string defaults =
        "Settings read at load: STATIC_SERVER=., TRANSFER_CHUNK_SIZE=262144";
    std::map<std::string, std::string> debug{{"PWK_LOGGING_LEVEL", "DEBUG"}};

    writeFile(dir_ / ".env", "STATIC_SERVER=http://example.invalid\nTRANSFER_CHUNK_SIZE=4096\n");
    // The file is read and both of its lines are counted as loaded, yet the logged settings stay
    // at their defaults.
    Outcome fromFile = run({"--version"}, debug, {"STATIC_SERVER"}); // only the file names it
    EXPECT_EQ(fromFile.code, 0);
    EXPECT_NE(fromFile.out.find("Loaded 2 environment variables from .env"), std::string::npos)
        << fromFile.out;
    EXPECT_NE(fromFile.err.find(defaults), std::string::npos) << fromFile.err;

    // The same values from the real environment do count.
    std::filesystem::remove(dir_ / ".env");
    auto env = debug;
    env["STATIC_SERVER"] = "http://static.test";
    env["TRANSFER_CHUNK_SIZE"] = "4096";
    Outcome fromEnv = run({"--version"}, env);
    EXPECT_NE(fromEnv.err.find("STATIC_SERVER=http://static.test, TRANSFER_CHUNK_SIZE=4096"),
              std::string::npos)
        << fromEnv.err;
}

TEST_F(PwkBinary, EnvFileSetsAddonsAndLanguageButNeverOverridesTheEnvironment) {
    const std::string tunnelsLine = "  Tunnels      [OK] ";
    // Shows that the line is there without a .env file, so that its absence in the next run can be
    // put down to DISABLE_ADDONS.
    EXPECT_NE(run({"--version"}).out.find(tunnelsLine), std::string::npos);

    writeFile(dir_ / ".env", "DISABLE_ADDONS=Tunnels\nPWK_LANGUAGE=\"zh_Hant\"\n");
    EXPECT_EQ(run({"--version"}).out.find(tunnelsLine), std::string::npos);

    // An error block: its fixed lines come from the message catalogue.
    std::vector<std::string> failing{"--hook", (dir_ / "no-such-folder" / "events.jsonl").string(),
                                     "a.txt"};
    Outcome chinese = run(failing);
    EXPECT_EQ(chinese.code, 1);
    EXPECT_NE(chinese.out.find("請重試或稍後再試。"), std::string::npos) << chinese.out;

    // A variable that is set but empty still counts as set: DISABLE_ADDONS="" keeps the file's
    // value out just as PWK_LANGUAGE=en does, so the count of loaded variables is 0 instead of 2.
    Outcome english = run(failing, {{"PWK_LANGUAGE", "en"}, {"DISABLE_ADDONS", ""}});
    EXPECT_EQ(english.code, 1);
    EXPECT_NE(english.out.find("Please try again or try later."), std::string::npos) << english.out;
    EXPECT_NE(english.out.find("Loaded 0 environment variables from .env"), std::string::npos);
}

TEST_F(PwkBinary, SslCertFileNamesTheShippedBundleForChildrenToo) {
    ASSERT_TRUE(fs::is_regular_file(SHIPPED_BUNDLE));
    // Ties the test to a system that keeps its certificates at this path; the shipped bundle must
    // match that file byte for byte.
    EXPECT_EQ(readFile(SHIPPED_BUNDLE), readFile("/etc/ssl/certs/ca-certificates.crt"));

    // The invite page opens through BROWSER: a child that records what it was given.
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    fs::path browser = dir_ / "browser.sh";
    writeFile(browser,
              "#!/bin/sh\nprintenv SSL_CERT_FILE > \"" + (dir_ / "seen").string() + "\"\n");
    fs::permissions(browser, fs::perms::owner_all);
    // The run starts with another SSL_CERT_FILE, so the check on the child's record proves that
    // the program replaces a value it was given and hands the new one on.
    BinaryRun share(dir_, {"a.txt", "--invite"},
                    {{"SSL_CERT_FILE", "/etc/ssl/other.pem"},
                     {"BROWSER", browser.string()},
                     {"PWK_LOGGING_LEVEL", "DEBUG"}});
    ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out() << share.err();
    // Waits up to 500 * 20 ms = 10 s for the browser script to run, since a Ctrl+C sent earlier
    // could end the share before the page is opened.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "seen"); ++i)
        std::this_thread::sleep_for(20ms);
    ::kill(share.pid(), SIGINT);
    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.err.find("SSL_CERT_FILE set to " + SHIPPED_BUNDLE.string()), std::string::npos)
        << o.err;
    // The newline comes from printenv.
    EXPECT_EQ(readFile(dir_ / "seen"), SHIPPED_BUNDLE.string() + "\n");
}

TEST_F(PwkBinary, StubLogFileIsAcceptedAndNothingIsWritten) {
    fs::path log = dir_ / "stub.log";
    Outcome o = run({"--version"}, {{"STUB_LOG_FILE", log.string()}});
    EXPECT_EQ(o.code, 0);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(PwkBinary, ModeDetectionHonoursLauncherPath) {
    // EXE_PATH has no effect in the build tree: the mode stays DEVELOPMENT and the real binary is
    // named. The paths go through canonical because the log shows them with symbolic links
    // resolved.
    Outcome dev =
        run({"--version"}, {{"PWK_LOGGING_LEVEL", "DEBUG"}, {"EXE_PATH", "/elsewhere/pwk"}});
    EXPECT_NE(dev.err.find("Execution mode: DEVELOPMENT, base folder: " +
                           fs::canonical(PWK_BINARY_DIR).string() +
                           ", executable: " + fs::canonical(BINARY).string()),
              std::string::npos)
        << dev.err;
    // LAUNCHER_PATH alone switches the mode to EXECUTABLE and is reported as given, while the base
    // folder stays the build folder.
    Outcome launched = run(
        {"--version"}, {{"PWK_LOGGING_LEVEL", "DEBUG"}, {"LAUNCHER_PATH", "/apps/pwk-launcher"}});
    EXPECT_NE(launched.err.find("Execution mode: EXECUTABLE, base folder: " +
                                fs::canonical(PWK_BINARY_DIR).string() +
                                ", executable: /apps/pwk-launcher"),
              std::string::npos)
        << launched.err;
}

// Installs this build under a temporary prefix and runs the copy. Unlike in the build tree,
// EXE_PATH is now reported as the executable, and the base folder is lib/parcelwick although the
// binary lies in bin.
TEST_F(PwkBinary, InstalledPackageRunsAsExecutableWithItsOwnBundle) {
    fs::path prefix = dir_ / "inst";
    // The output of the install step goes to a log file, which the assertion below prints if the
    // step fails.
    std::string command = "cmake --install '" + std::string(PWK_BINARY_DIR) + "' --prefix '" +
                          prefix.string() + "' > '" + (dir_ / "install.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir_ / "install.log");
    fs::path package = prefix / "lib" / "parcelwick";
    fs::path bundle = package / "certs" / "cacert.pem";
    ASSERT_TRUE(fs::is_regular_file(bundle));
    EXPECT_TRUE(fs::is_directory(package / "static"));
    EXPECT_TRUE(fs::exists(package / "locales" / "zh_Hant" / "LC_MESSAGES" / "messages.mo"));

    Outcome o = BinaryRun(dir_, {"--version"},
                          {{"PWK_LOGGING_LEVEL", "DEBUG"}, {"EXE_PATH", "/usr/local/bin/pwk"}},
                          prefix / "bin" / "pwk")
                    .wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("Execution mode: EXECUTABLE, base folder: " + package.string() +
                         ", executable: /usr/local/bin/pwk"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("SSL_CERT_FILE set to " + bundle.string()), std::string::npos) << o.err;
}

TEST_F(PwkBinary, CtrlCEndsTheShareWithTheExitLineAndOneShutdownEvent) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    BinaryRun share(dir_, {"a.txt"}, {{"PWK_LOGGING_LEVEL", "DEBUG"}});
    ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out() << share.err();
    ::kill(share.pid(), SIGINT);
    Outcome o = share.wait();
    // A signal of 0 means that the process caught the Ctrl+C and exited through its own code; the
    // default action of SIGINT would show up here as the ending signal.
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(count(o.out, "\n\nExiting on user request (Ctrl+C)...\n"), 1) << o.out;
    // An exact count, so both a shutdown event that never fires and one that fires twice fail the
    // test.
    EXPECT_EQ(count(o.err, "Firing application shutdown event"), 1) << o.err;
}

// The second signal ends the process at once, yet the shutdown event (which deletes the caches
// of the shared data) still fires, once.
TEST_F(PwkBinary, SecondCtrlCEndsAtOnceAfterOneShutdownEvent) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    BinaryRun share(dir_, {"a.txt"}, {{"PWK_LOGGING_LEVEL", "DEBUG"}});
    ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out() << share.err();
    ::kill(share.pid(), SIGINT);
    // Two signals that are pending together count as one: let the first be taken.
    for (int i = 0; i < 1000 && share.interruptPending(); ++i)
        std::this_thread::sleep_for(1ms);
    ::kill(share.pid(), SIGINT);
    Outcome o = share.wait();
    // Even the forced end is an ordinary exit with code 0, not a death by the second SIGINT.
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(count(o.err, "Firing application shutdown event"), 1) << o.err;
}

TEST_F(PwkBinary, ReadersThatHangUpDoNotEndTheShare) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    // 10 MiB, far more than a reader that stops after 1000 bytes takes, so the sender still has
    // data to write when the connection closes.
    std::string content(10 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes (0, 131, 11, ...). As 251 is a prime, blocks of a
    // power-of-two size start at different points of it, so a lost or swapped block changes the
    // content.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 251);
    writeFile(dir_ / "big.bin", content);
    BinaryRun share(dir_, {"big.bin"}, {});
    ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out() << share.err();
    std::string out = share.out();
    auto start = out.find("http://127.0.0.1:");
    ASSERT_NE(start, std::string::npos);
    // Takes the link from its scheme up to the end of its line.
    std::string link = out.substr(start, out.find('\n', start) - start);

    // Runs a command through bash, because pipefail and PIPESTATUS are not features of every sh
    // that std::system may use. The command sits inside single quotes, so it must not contain one
    // itself. Returns the exit code, or -1 when the shell did not exit normally.
    auto shell = [&](const std::string& command) {
        std::string full = "bash -c 'set -o pipefail; " + command + "'";
        int status = std::system(full.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // A browser or curl cut off mid-body: the sender must stay up and serve the next one whole.
    shell("curl -s " + link + " | head -c 1000 > /dev/null");
    ASSERT_EQ(::kill(share.pid(), 0), 0) << share.err();
    ASSERT_EQ(shell("curl -s -o " + (dir_ / "got.bin").string() + " " + link), 0);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 10 MiB.
    EXPECT_TRUE(readFile(dir_ / "got.bin") == content);
    // The download command writing into a closed pipe ends normally, not with SIGPIPE (141).
    EXPECT_NE(shell(BINARY.string() + " --cli download " + link +
                    " --stdout 2>/dev/null | head -c 1000 "
                    "> /dev/null; exit ${PIPESTATUS[0]}"),
              128 + SIGPIPE);

    ::kill(share.pid(), SIGINT);
    // After both broken-off readers the share must still react to Ctrl+C and end with code 0.
    EXPECT_EQ(share.wait().code, 0);
}

} // namespace
