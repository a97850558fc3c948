/*
 * Tests the start-up steps of the command line: loading .env, logging, global options, the event
 * hook, the version report, and then commands and the checks on a share. The argument steps answer
 * with an optional exit code, where an empty one lets the run go on and a number ends it. Services
 * are replaced by stubs through the table that cliServices() returns, and user-facing errors are
 * compared as text on standard output. That table, the environment, the working folder, the log
 * settings and the event stores belong to the whole process, so a test has to put back what it
 * changes before the next one runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "CLITestSupport.h"
#include "bases/CLI/CLIParser.h"
#include "bases/CLI/CLIServices.h"
#include "bases/CLI/Processing.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Utils/Process.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using test::captureStdout;
using test::ensureKernel;
using test::inFolder;
using test::TempDir;

// Restores the process-wide service table after a test.
struct ServicesGuard {
    // The copy is taken when the guard is built, so the guard must come before the first stub is
    // installed, or the stub itself would be saved and put back.
    CLIServices saved = cliServices();
    ~ServicesGuard() { cliServices() = saved; }
};

// A variable set for one scope only.
using EnvGuard = test::ScopedEnv;

// Gives each share test a fresh folder of small files and its own parsers. Tests name the files
// relative to that folder, so they parse and validate inside inFolder.
class ShareChecks : public testing::Test {
protected:
    void SetUp() override {
        ensureKernel();
        parsers = configureCLIParser();
        a = dir.write("a.txt", "a");
        b = dir.write("b.txt", "b");
        dir.write("lists/sub.txt", "s");
        // Covers what a list file may hold: a comment, a blank line, spaces around a name and a
        // CRLF ending. Names count from the list's own folder, so "../a.txt" means a.txt at the
        // top and "sub.txt" means lists/sub.txt.
        dir.write("lists/list.txt", "# shared today\n\n  ../a.txt  \r\nsub.txt\n");
        // The file has lines but no entry among them, which must be reported as an empty list, not
        // as a missing one.
        dir.write("empty.txt", "# nothing\n\n   \n");
        // The content is no real key. Rows using this file still pass, so this phase must not
        // depend on a parseable key.
        key = dir.write("k.pwkpub", "key");
    }

    TempDir dir{"pwk-cli"};
    CLIParsers parsers;
    std::string a, b, key;
};

// Every row is parsed and validated on its own. The order of the checks matters as well as their
// text: a row that breaks two rules pins which one is reported.
TEST_F(ShareChecks, EachCheckInOrderWithItsLines) {
    struct Row {
        std::vector<std::string> words;
        bool uploadAddon;
        // Empty means that the checks passed and the share may go on.
        std::optional<int> code;
        std::string output;
        std::function<Value(const TempDir&)> file = nullptr; // expected `file` when valid
        std::optional<std::string> mode = std::nullopt;      // expected `recipientAuth` when valid
    };
    // Builds the expectation as a function of the folder, to be called once the row has passed. It
    // expects an absolute path, although the rows give relative names.
    auto abs = [](const char* name) {
        return [name](const TempDir& d) { return Value((d.path() / name).string()); };
    };
    // Several files are expected as a List in the order given, while a single file is expected as
    // a plain string.
    auto absList = [](std::vector<const char*> names) {
        return [names](const TempDir& d) {
            List l;
            for (const char* n : names)
                l.emplace_back((d.path() / n).string());
            return Value(l);
        };
    };
    auto same = [](const char* text) { return [text](const TempDir&) { return Value(text); }; };
    const std::string P = dir.path().string() + "/";
    // Some rows pin an order or a limit. "nope --pause 500" reports only the missing file, so
    // files are checked before the pause rules; with two missing files both are named and the good
    // one between them is not. Pause accepts 99 and refuses 0 and 100. An --auth-user equal to the
    // default "pwk" needs no password, and an empty --auth-password still counts as given. The
    // pickup code starting with a two-byte digit must fail, as only ASCII digits count; its
    // literal is split so that "23456" is not read as part of the hex escape.
    const Row rows[] = {
        {{"a.txt"}, false, {}, "", abs("a.txt"), {}},
        {{"./a.txt/"}, false, {}, "", abs("a.txt"), {}},
        {{"a.txt", "b.txt"}, false, {}, "", absList({"a.txt", "b.txt"}), {}},
        {{"a.txt", "--json", "j.json", "b.txt"}, false, {}, "", absList({"a.txt", "b.txt"}), {}},
        {{"-"}, false, {}, "", same("-"), {}},
        {{"vfs://127.0.0.1:9/x"}, false, {}, "", same("vfs://127.0.0.1:9/x"), {}},
        {{"@lists/list.txt"}, false, {}, "", absList({"a.txt", "lists/sub.txt"}), {}},
        {{"nope1", "a.txt", "nope2"},
         false,
         1,
         "Error: file not found: " + P + "nope1\nError: file not found: " + P + "nope2\n"},
        {{"@nolist.txt"}, false, 1, "Error: file list not found: " + P + "nolist.txt\n"},
        {{"@empty.txt"}, false, 1, "Error: file list is empty: " + P + "empty.txt\n"},
        {{"nope", "--pause", "500"}, false, 1, "Error: file not found: " + P + "nope\n"},
        {{"a.txt", "--upload"},
         false,
         1,
         "Error: --upload option requires Upload addon (addons/Upload)\n"},
        {{"a.txt", "--upload", "3 days"}, true, {}, "", abs("a.txt"), {}},
        {{"a.txt", "--pause", "50"},
         true,
         1,
         "Error: --pause requires --upload\nUse: --upload <duration> --pause <percentage>\n"},
        {{"a.txt", "--upload", "--pause", "0"},
         true,
         1,
         "Error: --pause percentage must be between 1 and 99\n"},
        {{"a.txt", "--upload", "--pause", "100"},
         true,
         1,
         "Error: --pause percentage must be between 1 and 99\n"},
        {{"a.txt", "--upload", "--pause", "99"}, true, {}, "", abs("a.txt"), {}},
        {{"a.txt", "--resume"}, true, 1, "Error: --resume flag can only be used with --upload\n"},
        {{"a.txt", "--upload", "--pause", "5", "--resume"},
         true,
         1,
         "Error: --pause and --resume cannot be used together\nUse --pause to pause a new "
         "upload, or --resume to continue a paused upload\n"},
        {{"a.txt", "--auth-user", "bob"},
         false,
         1,
         "Error: --auth-user requires --auth-password\nUse --auth-password to enable "
         "authentication (username defaults to 'pwk' if not specified)\n"},
        {{"a.txt", "--auth-user", "bob", "--auth-password", ""}, false, {}, "", abs("a.txt"), {}},
        {{"a.txt", "--auth-user", "pwk"}, false, {}, "", abs("a.txt"), {}},
        {{"a.txt", "--pickup-code", "12345"},
         false,
         1,
         "Error: --pickup-code must be exactly 6 digits\n"},
        {{"a.txt", "--pickup-code", "12345a"},
         false,
         1,
         "Error: --pickup-code must be exactly 6 digits\n"},
        {{"a.txt", "--pickup-code",
          "\xd9\xa1"
          "23456"},
         false,
         1,
         "Error: --pickup-code must be exactly 6 digits\n"},
        {{"a.txt", "--pickup-code", "123456"}, false, {}, "", abs("a.txt"), "pickup"},
        {{"a.txt", "--recipient-public-key", "k.pwkpub"}, false, {}, "", abs("a.txt"), "pubkey"},
        {{"a.txt", "--recipient-public-key", "k.pwkpub", "--pickup-code", "654321"},
         false,
         {},
         "",
         abs("a.txt"),
         "pubkey+pickup"},
        {{"a.txt", "--recipient-auth", "pickup", "--recipient-email", "A@B.c",
          "--recipient-otp-api-base", "http://127.0.0.1:9"},
         false,
         {},
         "",
         abs("a.txt"),
         "email"},
        {{"a.txt", "--recipient-auth", "email"},
         false,
         1,
         "Error: --recipient-email is required with --recipient-auth email\nUse: "
         "--recipient-auth email --recipient-email alice@example.com\n"},
        {{"a.txt", "--recipient-auth", "email", "--recipient-email", " , "},
         false,
         1,
         "Error: --recipient-email is required with --recipient-auth email\nUse: "
         "--recipient-auth email --recipient-email alice@example.com\n"},
        {{"a.txt", "--recipient-email", "a@b.c"},
         false,
         1,
         "Error: --recipient-auth email requires an OTP API server\nUse "
         "--recipient-otp-api-base to specify one\n"},
        {{"a.txt", "--recipient-auth", "pubkey"},
         false,
         1,
         "Error: --recipient-public-key is required with --recipient-auth pubkey\nUse "
         "--recipient-public-key alice.pwkpub\n"},
        {{"a.txt", "--recipient-auth", "pubkey+pickup"},
         false,
         1,
         "Error: --recipient-public-key is required with --recipient-auth pubkey+pickup\nUse "
         "--recipient-public-key alice.pwkpub\n"},
        {{"a.txt", "--recipient-auth", "pickup", "--recipient-public-key", "k.pwkpub"},
         false,
         1,
         "Error: --recipient-public-key requires --recipient-auth pubkey or pubkey+pickup\n"},
        {{"a.txt", "--recipient-public-key", "k.pwkpub, nokey.pwkpub"},
         false,
         1,
         "Error: public key file not found: nokey.pwkpub\n"},
        {{"a.txt", "--vfs", "--upload"},
         true,
         1,
         "Error: --vfs cannot be used with --upload\nVFS mode is only for P2P sharing. Remove "
         "--upload to use --vfs\n"},
        {{"a.txt", "b.txt", "--vfs"},
         false,
         1,
         "Error: --vfs does not support multiple files\nPlease specify a single file or folder "
         "path for VFS mode\n"},
        {{"-", "--vfs"},
         false,
         1,
         "Error: --vfs does not support stdin input\nPlease specify a file or folder path "
         "instead of \"-\"\n"},
        {{"a.txt", "--vfs", "--port", "2000"}, false, {}, "", abs("a.txt"), {}},
    };
    ServicesGuard guard;
    // A password left in the tester's environment would let the "--auth-user bob" row pass, since
    // the variable counts as a password too.
    EnvGuard noPassword("PWK_AUTH_PASSWORD", nullptr);
    for (const auto& row : rows) {
        std::string name;
        for (const auto& w : row.words)
            name += w + " ";
        SCOPED_TRACE(name);
        // The stub holds a reference to the current row, so it is installed anew on each round and
        // must not be called after the loop.
        cliServices().isAddonLoaded = [&](const std::string& n) {
            return row.uploadAddon && n == "Upload";
        };
        // Parsing and validation both run inside the folder, because relative names and "@" lists
        // are looked up from the working folder.
        inFolder(dir.path(), [&] {
            Arguments args = parseCommandLine(parsers, row.words);
            std::optional<int> code;
            // The exit code leaves through the captured variable, because captureStdout returns
            // the printed text and drops the result of its function.
            std::string out = captureStdout([&] { code = validateShareArguments(args); });
            EXPECT_EQ(code, row.code);
            EXPECT_EQ(out, row.output);
            // Rows that fail leave the file function null, and calling it would throw, so the
            // arguments are compared only when the checks are expected to pass.
            if (!row.code) {
                // Validation writes its findings back into args: "file" is now the resolved path
                // or list, not the word that was typed.
                EXPECT_EQ(args.get("file"), row.file(dir)) << args.get("file").toString();
                // The mode is worked out from the options present. A public key together with a
                // pickup code gives "pubkey+pickup", and an email address gives "email" even where
                // "pickup" was asked for.
                EXPECT_EQ(args.str("recipientAuth"), row.mode);
            }
            return 0;
        });
    }
}

TEST_F(ShareChecks, PasswordFromTheEnvironmentCounts) {
    inFolder(dir.path(), [&] {
        // The arguments are parsed before either variable is set, so the password has to be looked
        // up during validation for the last check to pass.
        Arguments args = parseCommandLine(parsers, {"a.txt", "--auth-user", "bob"});
        {
            // An empty variable counts as no password, unlike an empty --auth-password on the
            // command line. The block ends this guard before the next one sets the same variable.
            EnvGuard empty("PWK_AUTH_PASSWORD", "");
            std::optional<int> code;
            captureStdout([&] { code = validateShareArguments(args); });
            EXPECT_EQ(code, 1);
        }
        EnvGuard set("PWK_AUTH_PASSWORD", "from-env");
        EXPECT_EQ(validateShareArguments(args), std::nullopt);
        return 0;
    });
}

// Follows one function through its stages: keygen and upgrade are handed to services, then the
// event goes out to observers, and only then do the share checks run.
TEST_F(ShareChecks, CommandPhaseRunsCommandsEventsThenChecks) {
    ServicesGuard guard;
    // One entry for each upgrade call, as executable and version, where an empty half means that
    // the user did not name it.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> upgrades;
    bool upgradeWorks = true;
    cliServices().performUpgrade = [&](const auto& exe, const auto& version) {
        upgrades.emplace_back(exe, version);
        return upgradeWorks;
    };
    int keygens = 0;
    // Plays both outcomes of keygen: with --share it returns empty so that the run goes on to
    // sharing, otherwise 0 to end it. It also checks that the share parser is passed through.
    cliServices().runKeygen = [&](const Arguments& args, const ArgumentParser* share) {
        ++keygens;
        EXPECT_EQ(share, parsers.shareSubparser.get());
        return args.flag("keypairShare") ? std::nullopt : std::optional<int>(0);
    };
    inFolder(dir.path(), [&] {
        // Parses and processes from the start each time, so no arguments carry over from one call
        // to the next.
        auto run = [&](std::vector<std::string> words) {
            Arguments args = parseCommandLine(parsers, words);
            return processArgumentsAndCommands(args, parsers.shareSubparser.get());
        };
        EXPECT_EQ(run({"keygen"}), 0);
        EXPECT_EQ(run({"keygen", "--share"}), std::nullopt);
        EXPECT_EQ(keygens, 2);

        // The upgrade calls sort out one or two free words. No word and "latest" both give an
        // empty version, a lone "v3.7.5" is a version, and with two words the first is the
        // executable.
        EXPECT_EQ(run({"upgrade"}), 0);
        EXPECT_EQ(run({"upgrade", "latest"}), 0);
        EXPECT_EQ(run({"upgrade", "v3.7.5"}), 0);
        EXPECT_EQ(run({"upgrade", "./pwk", "v1.0"}), 0);
        EXPECT_EQ(run({"upgrade", "a.txt", "latest"}), 0); // an existing path
        upgradeWorks = false;
        // No such file exists in the folder, yet the word is taken as an executable and not as a
        // version. The stub now reports failure, which must become exit code 1.
        EXPECT_EQ(run({"upgrade", "bin\\pwk.exe"}), 1);
        using U = std::pair<std::optional<std::string>, std::optional<std::string>>;
        // The six calls in order, the failed one included; "latest" shows up as an empty version
        // in the second and fifth.
        EXPECT_EQ(upgrades, (std::vector<U>{{{}, {}},
                                            {{}, {}},
                                            {{}, "v3.7.5"},
                                            {"./pwk", "v1.0"},
                                            {"a.txt", {}},
                                            {"bin\\pwk.exe", {}}}));

        // An addon's observer sees every option and may end the run.
        Value seenCommand;
        // The observer steers the run through the payload: an exitCode set in "argPolicy" is read
        // back by the caller after the event.
        auto obs = makeObserver([&](const Payload& p) {
            seenCommand = p.at("args").asDict().get("command");
            if (p.at("args").asDict().get("json") == Value("stop"))
                p.at("argPolicy").asDict().set("exitCode", 7);
        });
        PWKEvent::cliArgumentsStore.subscribe(obs);
        // The file does not exist, so the share checks would have given 1. Getting 7 shows that
        // the observer's code is honoured before them.
        EXPECT_EQ(run({"nope.txt", "--json", "stop"}), 7); // checks never ran
        std::optional<int> code;
        // Without "stop" the observer sets no code, so the run reaches the checks and fails on the
        // missing file. The capture keeps the error text out of the test log.
        captureStdout([&] { code = run({"nope.txt"}); });
        EXPECT_EQ(code, 1);
        // A download passes straight on, since the share checks do not apply to it, but observers
        // still see the command.
        EXPECT_EQ(run({"download", "http://127.0.0.1:9/x"}), std::nullopt);
        EXPECT_EQ(seenCommand, Value("download"));
        // The store outlives this test while the observer refers to a local variable, so it has to
        // be taken out before the test ends.
        PWKEvent::cliArgumentsStore.unsubscribe(obs);
        EXPECT_EQ(run({"a.txt"}), std::nullopt);
        return 0;
    });
}

// Walks the global options from a bad proxy to a good one and then to an addon's decision, reusing
// one result variable that each call overwrites.
TEST(GlobalPhase, InvalidProxyIsMaskedAndFailsUnlessVersionIsAsked) {
    ensureKernel();
    ServicesGuard guard;
    CLIParsers p = configureCLIParser();
    // Uses only the parser for the global options; words it does not know are tolerated and left
    // out of args.
    auto globals = [&](std::vector<std::string> words) {
        return p.globalsParent->parseKnownArgs(words).args;
    };
    GlobalResult r;
    // Standard error is captured as well, because log lines could carry the password just as the
    // printed message could.
    testing::internal::CaptureStderr();
    std::string out = captureStdout([&] {
        r = processGlobalArguments(
            globals({"--proxy", "ftp://u:secret@h:1", "--log-level", "ERROR"}));
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.proxyConfig);
    // User name and password are both masked, while scheme, host and port stay readable so that
    // the user can find the mistake.
    EXPECT_EQ(out, "Error: Invalid proxy format: ftp://***:***@h:1\n");
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;

    // With --version the same kind of bad proxy does not stop the run: the report is printed and
    // the code is 0, not 1.
    out = captureStdout([&] {
        r = processGlobalArguments(globals({"--proxy", "bad", "--version"}));
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(out.find("Parcelwick v"), std::string::npos);

    r = processGlobalArguments(globals({"--proxy", "socks5://127.0.0.1:9050"}));
    // No exit code means that start-up continues with the proxy in force.
    EXPECT_EQ(r.exitCode, std::nullopt);
    ASSERT_TRUE(r.proxyConfig);
    // The scheme becomes socks5h, which by the usual convention leaves host names for the proxy to
    // resolve, so that they are not looked up locally.
    EXPECT_EQ(r.proxyConfig->url, "socks5h://127.0.0.1:9050");
    {
        // A real child process shows that the proxy reaches programs started later, through
        // HTTPS_PROXY in their environment.
        ProcessOptions o;
        o.argv = {"printenv", "HTTPS_PROXY"};
        o.stdoutMode = StdioMode::PIPE;
        ChildProcess child(std::move(o));
        EXPECT_EQ(child.readLine(std::chrono::seconds(10)), "socks5h://127.0.0.1:9050");
    }
    // The proxy was set for the whole process, so without this call it would stay in force for
    // later tests.
    clearDefaultProxy();

    // An addon's global option decides before --version.
    auto obs = makeObserver([](const Payload& pl) {
        // The observer sees --version among the arguments before anything has acted on it.
        EXPECT_TRUE(pl.at("args").asDict().contains("version"));
        pl.at("argPolicy").asDict().set("exitCode", 5);
    });
    PWKEvent::cliArgumentsGlobalOptionsStore.subscribe(obs);
    out = captureStdout([&] { r = processGlobalArguments(globals({"--version"})); });
    PWKEvent::cliArgumentsGlobalOptionsStore.unsubscribe(obs);
    EXPECT_EQ(r.exitCode, 5);
    // Exit code 5 ended the step first, so not a line of the version report was printed.
    EXPECT_EQ(out, "");
    configureGlobalLogLevel(LogLevel::WARNING);
}

// Follows a hook from opening to shutdown with a stub sink that records events in memory, then
// checks that an error on opening reaches the caller.
TEST(GlobalPhase, HookTargetReceivesEveryLaterEventAndFileIsClosed) {
    ensureKernel();
    ServicesGuard guard;
    // forwardedAtClose is a copy of forwarded made at the moment of closing, which is how the test
    // proves that the last event came before the close.
    std::vector<std::string> opened, forwarded, forwardedAtClose;
    int closed = 0;
    cliServices().openHook = [&](const std::string& hook) {
        opened.push_back(hook);
        HookSink s;
        s.forwarder = makeObserver(
            [&](const Payload& pl) { forwarded.push_back(pl.get("eventName").toString()); });
        // Only a target that does not begin with "http" gets a close function, as a file must be
        // closed and a web address has nothing to close.
        if (hook.rfind("http", 0) != 0)
            s.close = [&] {
                ++closed;
                forwardedAtClose = forwarded;
            };
        return s;
    };
    GlobalResult r;
    // Without a hook nothing may be opened, so the list checked below holds just the name from the
    // second call.
    handleHookArgument(std::nullopt, r);
    handleHookArgument("events.jsonl", r);
    EXPECT_EQ(opened, std::vector<std::string>{"events.jsonl"});
    // The file outlives an interrupt, and closes only once the shutdown event is written.
    PWKEvent::applicationInterrupted.trigger();
    EXPECT_EQ(closed, 0);
    PWKEvent::applicationShutdown.trigger();
    EXPECT_EQ(closed, 1);
    const std::vector<std::string> both{"/application/interrupt", "/application/shutdown"};
    EXPECT_EQ(forwarded, both);
    // If the sink were closed before the shutdown event was forwarded, this copy would hold only
    // the interrupt.
    EXPECT_EQ(forwardedAtClose, both);
    cliServices().openHook = [](const std::string&) -> HookSink {
        throw ValueError("Invalid hook URL");
    };
    EXPECT_THROW(handleHookArgument("http://[bad", r), ValueError);
}

// Compares the whole report in three states: an update on offer, a version too old for the server,
// and nothing to say.
TEST(GlobalPhase, VersionReport) {
    ServicesGuard guard;
    // The system line is built from the running machine's own uname, so the exact comparison holds
    // on any host.
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const std::string arch = std::string("Architecture: ") + u.sysname + " " + u.release + " " +
                             u.machine + " - " + u.version + " ()\n";
    const std::string head = "Parcelwick v" + publicVersion() + "\n\n";
    cliServices().supportURL = [] { return std::string("https://support.example/help"); };

    // The first flag says that a newer version exists and the second that this one is still
    // accepted; then come the latest version and the minimum the server requires.
    cliServices().checkCompatibility = [] {
        return std::optional<CompatibilityInfo>({true, true, "9.9.9", "1.0.0"});
    };
    // Covers the three states. The GUI entry differs by its last flag, and it must be missing from
    // the report below although it failed.
    cliServices().enabledAddons = [] {
        return std::vector<AddonStatus>{{"API", AddonState::LOADED, false},
                                        {"Upload", AddonState::FAILED, false},
                                        {"GUI", AddonState::FAILED, true},
                                        {"Preview", AddonState::NOT_LOADED, false}};
    };
    EXPECT_EQ(captureStdout(showVersion),
              head + "🔄 Update available!\n   Your version: " + publicVersion() +
                  "\n   Latest version: 9.9.9\n   Consider updating for the latest features "
                  "and improvements.\n\n"
                  "Enabled addons:\n  API          [OK] Loaded\n  Upload       [FAIL] Failed to "
                  "load\n  Preview      [UNKNOWN] Not loaded\n\n" +
                  arch + "Support: https://support.example/help\n");

    // An update is on offer here too, but the refused version takes precedence: the
    // incompatibility notice replaces the update notice and names the minimum, 5.0.0.
    cliServices().checkCompatibility = [] {
        return std::optional<CompatibilityInfo>({true, false, "9.9.9", "5.0.0"});
    };
    cliServices().enabledAddons = [] { return std::vector<AddonStatus>{}; };
    EXPECT_EQ(captureStdout(showVersion),
              head + "⚠️ VERSION INCOMPATIBLE!\n   Your version: " + publicVersion() +
                  "\n   Server Minimum required: 5.0.0\n   Latest version: 9.9.9\n   Please "
                  "update to continue using the service.\n\n"
                  "No addons available\n\n" +
                  arch + "Support: https://support.example/help\n");

    // With neither notice due, the report goes from the heading straight to the addons.
    cliServices().checkCompatibility = [] {
        return std::optional<CompatibilityInfo>({false, true, "1.0.0", "1.0.0"});
    };
    EXPECT_EQ(captureStdout(showVersion),
              head + "No addons available\n\n" + arch + "Support: https://support.example/help\n");
}

// Goes through the sources of the log setting: an argument, the environment variable, then a JSON
// file. The result is the level or path in force, or empty when nothing was asked for.
TEST(GlobalPhase, LoggingLevelsFilesAndFallbacks) {
    TempDir dir("pwk-cli");
    EnvGuard noEnvLevel("PWK_LOGGING_LEVEL", nullptr);

    EXPECT_EQ(configureLogging(std::nullopt), std::nullopt);
    // Level names are accepted in any case and reported in capitals.
    EXPECT_EQ(configureLogging(std::string("debug")), "DEBUG");
    // The session logger stays at INFO even when DEBUG is asked for, so a debug run does not
    // include its debug lines.
    EXPECT_EQ(getLogger("bases.Net.HttpSession").effectiveLevel(), LogLevel::INFO);
    {
        EnvGuard envLevel("PWK_LOGGING_LEVEL", "ERROR");
        // The variable is used only because no argument was given.
        EXPECT_EQ(configureLogging(std::nullopt), "ERROR");
    }
    testing::internal::CaptureStderr();
    // CRITICAL is a familiar level name but not one accepted here, so it falls back to WARNING
    // with a message.
    EXPECT_EQ(configureLogging(std::string("CRITICAL")), "WARNING");
    // The path exists but is a folder, so it is treated as an invalid level name and not opened as
    // a configuration file.
    EXPECT_EQ(configureLogging(dir.path().string()), "WARNING");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid logging level 'CRITICAL', using WARNING as default"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Invalid logging level '" + dir.path().string() + "'"), std::string::npos);

    const std::string logFile = (dir.path() / "out.log").string();
    struct Row {
        std::string text;
        std::string error; // empty: valid
    };
    // Each of the first three rows fails one step later than the row before: the JSON cannot be
    // parsed, "version" is missing, then "root" is missing. The last row is complete and writes to
    // a real file.
    const Row rows[] = {
        {"{not json", "Invalid JSON"},
        {R"({"root": {"level": "INFO"}})", "'version'"},
        {R"({"version": 1})", "'root'"},
        // Loggers made before the file is applied keep logging only with this switch off.
        {R"({"version": 1, "disable_existing_loggers": false,
             "root": {"level": "INFO", "handlers": ["f"]},
             "formatters": {"plain": {
                 "format": "%(asctime)s [%(levelname)s] %(name)s: %(message)s"}},
             "handlers": {"f": {"class": "logging.FileHandler", "formatter": "plain",
                                "filename": ")" +
             logFile + R"("}}})",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Every row overwrites the same cfg.json, so the path in the messages stays the same.
        std::string path = dir.write("cfg.json", row.text);
        testing::internal::CaptureStderr();
        std::optional<std::string> result;
        // A failed load is reported on standard output; what goes to standard error is captured
        // only to keep the test log quiet.
        std::string out = captureStdout([&] { result = configureLogging(path); });
        testing::internal::GetCapturedStderr();
        if (row.error.empty()) {
            EXPECT_EQ(result, path);
            EXPECT_EQ(out, "");
            std::ifstream in(logFile);
            std::string line;
            // The first line must be the one announcing the configuration. Its timestamp changes
            // with each run and takes 23 characters, 10 for the date, a space and 12 for the time,
            // so the comparison starts after it. A short line is compared whole, which avoids a
            // substr past its end.
            std::getline(in, line);
            // "2026-12-16 10:01:02,345 [INFO] bases.CLI: Logging configured from file: ..."
            EXPECT_EQ(line.size() > 24 ? line.substr(23) : line,
                      " [INFO] bases.CLI: Logging configured from file: " + path);
        } else {
            // A bad file does not end the program: the level falls back to WARNING and the message
            // names both the file and the reason.
            EXPECT_EQ(result, "WARNING");
            EXPECT_EQ(out.rfind("Failed to load logging config from " + path + ": ", 0), 0u) << out;
            EXPECT_NE(out.find(row.error), std::string::npos) << out;
            EXPECT_NE(out.find("\nFalling back to default logging level configuration\n"),
                      std::string::npos);
        }
    }
    // Back to the console for the tests that follow.
    applyLoggingConfig(Dict{
        {"version", 1},
        {"root", Value(Dict{{"level", "WARNING"}, {"handlers", Value(List{"console"})}})},
        {"handlers", Value(Dict{{"console", Value(Dict{{"class", "logging.StreamHandler"}})}})}});
    configureGlobalLogLevel(LogLevel::WARNING);
}

// One file gathers the accepted and refused line forms, and the report and the resulting variables
// are checked together. Two further files then stop the loading halfway.
TEST(EnvFile, LoadsNewVariablesAndReportsBadLines) {
    TempDir dir("pwk-cli");
    EnvGuard noLocation("PWK_STORAGE_LOCATION", nullptr);
    // HOME points into the test folder, and the storage location is cleared, so that the tester's
    // own settings cannot supply another .env.
    EnvGuard home("HOME", (dir.path() / "home").c_str());
    // This variable has a value before loading starts, which the file must not replace.
    EnvGuard kept("PWK_T_KEPT", "original");
    // The guards clear the names first and restore them afterwards, since the loader changes the
    // real environment. The word "export" is part of g4's name because the loader keeps everything
    // before "=" as the key.
    EnvGuard g1("PWK_T_QUOTED", nullptr), g2("PWK_T_SINGLE", nullptr), g3("PWK_T_PLAIN", nullptr),
        g4("export PWK_T_EXP", nullptr), g5("PWK_T_HALF", nullptr), g6("PWK_T_EQ", nullptr),
        g7("PWK_T_FIRST", nullptr);
    ServicesGuard guard;

    // Nothing there: nothing printed.
    EXPECT_EQ(inFolder(dir.path(), [] { return captureStdout(loadEnvFile); }), "");

    std::string path = dir.write(".env", "\xEF\xBB\xBFPWK_T_FIRST=1\n"
                                         "# a comment\n"
                                         "\n"
                                         "PWK_T_QUOTED = \"  two words  \"\n"
                                         "PWK_T_SINGLE='x'\r\n"
                                         "PWK_T_PLAIN=a=b\n"
                                         "PWK_T_KEPT=changed\n"
                                         "not a pair\n"
                                         " = nokey\n"
                                         "export PWK_T_EXP=1\n"
                                         "PWK_T_HALF=\"open\n"
                                         "PWK_T_EQ=\n");
    std::string out = inFolder(dir.path(), [] { return captureStdout(loadEnvFile); });
    // Seven of the twelve lines count as loaded: the comment, the blank line, the two bad lines
    // and PWK_T_KEPT, which was already set, do not.
    EXPECT_EQ(out, "Loading .env file from: " + path +
                       "\n"
                       "Warning: .env line 8: Invalid format (missing =): not a pair\n"
                       "Warning: .env line 9: Empty key\n"
                       "Loaded 7 environment variables from .env\n");
    EXPECT_STREQ(std::getenv("PWK_T_FIRST"), "1");
    // Spaces around the key and outside the quotes are dropped, while those inside the quotes are
    // kept.
    EXPECT_STREQ(std::getenv("PWK_T_QUOTED"), "  two words  ");
    EXPECT_STREQ(std::getenv("PWK_T_SINGLE"), "x");
    // The line is split at the first "=", so the value may contain more of them.
    EXPECT_STREQ(std::getenv("PWK_T_PLAIN"), "a=b");
    EXPECT_STREQ(std::getenv("PWK_T_KEPT"), "original");
    EXPECT_STREQ(std::getenv("export PWK_T_EXP"), "1");
    // A quote without its partner is not stripped but stays in the value.
    EXPECT_STREQ(std::getenv("PWK_T_HALF"), "\"open");
    // An empty value sets the variable to an empty string; getenv returning null here would mean
    // that the line had been skipped.
    EXPECT_STREQ(std::getenv("PWK_T_EQ"), "");

    // A file that is not text stops the loading where it is, with the error.
    EnvGuard g8("PWK_T_BEFORE", nullptr), g9("PWK_T_AFTER", nullptr);
    dir.write(".env", "PWK_T_BEFORE=1\nPWK_T_BAD=\xff\xfe\nPWK_T_AFTER=1\n");
    out = inFolder(dir.path(), [] {
        testing::internal::CaptureStderr();
        std::string o = captureStdout(loadEnvFile);
        testing::internal::GetCapturedStderr();
        return o;
    });
    EXPECT_NE(out.find("Error: Unexpected error loading .env file: line 2 is not valid UTF-8"),
              std::string::npos)
        << out;
    // What was set before the bad line stays set; loading is not undone as a whole.
    EXPECT_STREQ(std::getenv("PWK_T_BEFORE"), "1");
    EXPECT_EQ(std::getenv("PWK_T_AFTER"), nullptr);

    // Overlong forms are not UTF-8 either.
    ::unsetenv("PWK_T_BEFORE");
    // C0 AF spells "/" (2F) in two bytes where one is enough, a form that UTF-8 forbids, so a
    // decoder that only looks at lead and continuation bytes would let it through.
    dir.write(".env", "PWK_T_BEFORE=1\nPWK_T_BAD=\xC0\xAF\nPWK_T_AFTER=1\n");
    out = inFolder(dir.path(), [] {
        testing::internal::CaptureStderr();
        std::string o = captureStdout(loadEnvFile);
        testing::internal::GetCapturedStderr();
        return o;
    });
    EXPECT_NE(out.find("line 2 is not valid UTF-8"), std::string::npos) << out;
    EXPECT_EQ(std::getenv("PWK_T_AFTER"), nullptr);
}

// Five names may come only from the process environment. The file tries to set all five, next to
// one ordinary variable that must still load.
TEST(EnvFile, NeverSetsWhatDecidesTrust) {
    TempDir dir("pwk-cli");
    EnvGuard noLocation("PWK_STORAGE_LOCATION", nullptr);
    EnvGuard home("HOME", (dir.path() / "home").c_str());
    // Four of the names start out unset and PWK_UPGRADE_RAW_BASE starts with a value, so both
    // cases are covered: nothing is added and nothing is replaced.
    EnvGuard g1("ENDORSEMENT_PUBLIC_KEY_B64", nullptr), g2("PWK_UPGRADE_PUBLIC_KEY", nullptr),
        g3("PWK_UPGRADE_RELEASE_URL", nullptr), g4("PWK_UPDATER_PATH", nullptr),
        g5("PWK_T_ORDINARY", nullptr), g6("PWK_UPGRADE_RAW_BASE", "http://127.0.0.1:1/raw");
    ServicesGuard guard;
    std::string path = dir.write(".env", "ENDORSEMENT_PUBLIC_KEY_B64=FOREIGN\n"
                                         "PWK_UPGRADE_PUBLIC_KEY=FOREIGN\n"
                                         "PWK_UPGRADE_RELEASE_URL=http://127.0.0.1:2/latest\n"
                                         "PWK_UPGRADE_RAW_BASE=http://127.0.0.1:2/raw\n"
                                         "PWK_UPDATER_PATH=/tmp/updater\n"
                                         "PWK_T_ORDINARY=1\n");
    std::string out = inFolder(dir.path(), [] { return captureStdout(loadEnvFile); });
    const std::string ignored = " is read only from the environment, ignored\n";
    // Each refused line is reported by number, even the one whose variable is already set, and
    // none of them enters the count, which is 1.
    EXPECT_EQ(out, "Loading .env file from: " + path + "\n" +
                       "Warning: .env line 1: ENDORSEMENT_PUBLIC_KEY_B64" + ignored +
                       "Warning: .env line 2: PWK_UPGRADE_PUBLIC_KEY" + ignored +
                       "Warning: .env line 3: PWK_UPGRADE_RELEASE_URL" + ignored +
                       "Warning: .env line 4: PWK_UPGRADE_RAW_BASE" + ignored +
                       "Warning: .env line 5: PWK_UPDATER_PATH" + ignored +
                       "Loaded 1 environment variables from .env\n");
    for (const char* name : {"ENDORSEMENT_PUBLIC_KEY_B64", "PWK_UPGRADE_PUBLIC_KEY",
                             "PWK_UPGRADE_RELEASE_URL", "PWK_UPDATER_PATH"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    // The process's own value stays the one in force.
    EXPECT_STREQ(std::getenv("PWK_UPGRADE_RAW_BASE"), "http://127.0.0.1:1/raw");
    EXPECT_STREQ(std::getenv("PWK_T_ORDINARY"), "1");
}

// Puts something other than a small regular file at the .env path in each case and expects an
// error that names the path, without start-up hanging on it.
TEST(EnvFile, AnEnvThatIsNoRegularFileIsRefusedAtOnceByName) {
    TempDir dir("pwk-cli");
    EnvGuard noLocation("PWK_STORAGE_LOCATION", nullptr);
    EnvGuard home("HOME", (dir.path() / "home").c_str());
    ServicesGuard guard;
    const std::string path = (dir.path() / ".env").string();
    struct Case {
        const char* name;
        // Creates the entry at the shared path. It returns void because ASSERT_EQ can be used only
        // in functions that do.
        std::function<void()> plant;
        std::string error;
    };
    // Reading /dev/zero never reaches an end, and opening a FIFO for reading waits for a writer,
    // so both must be refused by their type before any read.
    std::vector<Case> cases{
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         "Not a regular file: '" + path + "'"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "Not a regular file: '" + path + "'"},
        {"folder", [&] { std::filesystem::create_directory(path); },
         "[Errno 21] Is a directory: '" + path + "'"},
        {"oversized",
         [&] {
             dir.write(".env", "");
             // Stretches the empty file to 2 MiB without writing data, twice the 1 MiB limit.
             ASSERT_EQ(::truncate(path.c_str(), 2 * 1024 * 1024), 0);
         },
         "File too large (over 1 MiB): '" + path + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use one path, so the previous entry has to go first. For the link this removes
        // the link itself, not the device behind it.
        std::filesystem::remove_all(path);
        c.plant();
        // A FIFO with no writer must not hold the start-up: the guard only keeps a regression
        // from hanging the suite.
        auto loading = std::async(std::launch::async, [&] {
            // The working folder and the captured streams belong to the whole process, so the main
            // thread only waits while this one runs.
            return inFolder(dir.path(), [] {
                testing::internal::CaptureStderr();
                std::string o = captureStdout(loadEnvFile);
                testing::internal::GetCapturedStderr();
                return o;
            });
        });
        if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Opening the write end releases a reader stuck on the FIFO. O_NONBLOCK makes this
            // call fail at once if nobody is reading, so that it cannot hang in turn.
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // The end stays open until the loader has finished; the descriptor is closed after
            // that, and only if the open succeeded.
            loading.wait();
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "loading .env blocked";
        }
        // Collects the text printed on the other thread and rethrows here any exception that ended
        // it.
        std::string out = loading.get();
        EXPECT_NE(out.find("Error: Unexpected error loading .env file: " + c.error),
                  std::string::npos)
            << out;
    }
}

} // namespace
} // namespace pwk
