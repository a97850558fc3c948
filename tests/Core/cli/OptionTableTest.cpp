// The real pwk binary over the command line's option combinations: help texts, usage errors,
// implied commands, global options on either side of the command and the share checks.
// Every share case ends before the tunnel step; the tunnel settings point at a closed local
// port anyway, so a case that slipped through would fail here and never leave the machine.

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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bases/Utils/Port.h"

namespace {

using namespace clitest;

const std::string MAIN_USAGE =
    "usage: pwk [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE]\n"
    "           [--proxy PROXY] [--hook URL_OR_FILE] [--enable-reporting]\n"
    "           {share,download,upgrade,keygen,login,register,logout,status,shell} ...\n";
const std::string MAIN_HELP_BODY = "Parcelwick makes file sharing fast, simple, and secure.\n\n"
                                   "positional arguments:\n"
                                   "  {share,download,upgrade,keygen,login,register,logout,status,shell}\n"
                                   "                        Available commands\n"
                                   "    share               Share a file (default command)\n"
                                   "    download            Download a file from Parcelwick URL\n";
const std::string SHARE_USAGE =
    "usage: pwk share [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE]\n";
const std::string SHARE_AUTH_GROUP =
    "\nrecipient verification:\n  --recipient-auth {pickup,pubkey,pubkey+pickup,email}\n";
const std::string LEVELS =
    "Invalid log level 'LOUD'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL";
const std::string DEBUG_LINE = "[DEBUG]";
const std::string DEAD_URL = "http://127.0.0.1:1/x";
// A link that nothing answers: what failed, and what to do, with no try-again block.
const std::string DOWNLOAD_FAILED = "Invalid download URL: ";
const std::string NOT_CONNECTED = "Failed to connect to 127.0.0.1 port 1";

// Runs pwk in `dir` with a clean environment and waits for it (killed after a minute).
Outcome runPwk(const fs::path& dir, std::vector<std::string> args,
               std::optional<std::string> disabledAddons = std::nullopt) {
    args.insert(args.begin(), {BINARY.string(), "--cli"});
    ProgramRun::ExactEnvironment env(
        {{"BUILTIN_TUNNEL", "127.0.0.1"},
         {"TUNNEL_TOKEN_SERVER_URL",
          "http://127.0.0.1:" + std::to_string(pwk::getAvailablePort())}});
    if (disabledAddons) env.env.emplace("DISABLE_ADDONS", *disabledAddons);
    return ProgramRun(dir, std::move(args), "", std::move(env)).wait(60s);
}

struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> outHas; // each must appear on standard output
    std::vector<std::string> errHas; // each must appear on standard error
    std::string outLacks;            // must not appear on standard output
};

// A usage error: nothing on standard output, the main usage and the message on standard error.
struct UsageCase {
    std::vector<std::string> args;
    std::string message;
};

class OptionTable : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        fs::create_directories(dir_ / "home");
        writeFile(dir_ / "a.txt", "hello\n");
    }

    static std::string words(const std::vector<std::string>& args) {
        std::string s = "pwk";
        for (const auto& a : args)
            s += " " + a;
        return s;
    }

    void check(const Case& c) {
        SCOPED_TRACE(words(c.args));
        Outcome o = runPwk(dir_, c.args);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        for (const auto& text : c.outHas)
            EXPECT_NE(o.out.find(text), std::string::npos) << "wanted: " << text << "\n" << o.out;
        for (const auto& text : c.errHas)
            EXPECT_NE(o.err.find(text), std::string::npos) << "wanted: " << text << "\n" << o.err;
        if (!c.outLacks.empty()) {
            EXPECT_EQ(o.out.find(c.outLacks), std::string::npos) << o.out;
        }
    }
};

TEST_F(OptionTable, HelpAndVersionEndWithCodeZero) {
    const std::vector<Case> cases{
        // Help of the implied share command.
        {{"--help"},
         0,
         {SHARE_USAGE, SHARE_AUTH_GROUP,
          // Both forms of the hook, and what --force-relay does for the recipient.
          "  --hook URL_OR_FILE    Where every event of the run goes: an http(s) URL\n",
          "a FILE gets each appended\n                        as one JSON line\n",
          "  --force-relay         Serve over HTTP only: the download page and pwk\n"},
         {},
         "Available commands"},
        {{"share", "--help"},
         0,
         {SHARE_USAGE, SHARE_AUTH_GROUP,
          "  --upload [DURATION]   Upload file to Parcelwick server to share it"},
         {},
         ""},
        {{"download", "--help"},
         0,
         {"usage: pwk download [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE]\n",
          "[--recipient-auth {pickup,pubkey,pubkey+pickup}]",
          "  URL                   Parcelwick URL to download from\n"},
         {},
         "pubkey+pickup,email}"},
        // Nothing to share: the full help.
        {{}, 0, {MAIN_USAGE + "\n" + MAIN_HELP_BODY}, {}, ""},
        {{"--cli"}, 0, {MAIN_USAGE + "\n" + MAIN_HELP_BODY}, {}, ""},
        {{"--log-level", "DEBUG"}, 0, {MAIN_USAGE + "\n" + MAIN_HELP_BODY}, {DEBUG_LINE}, ""},
        {{"--log-level=DEBUG"}, 0, {MAIN_USAGE + "\n" + MAIN_HELP_BODY}, {DEBUG_LINE}, ""},
        // --version wins over the command on either side of it; the missing file is never
        // looked at and the dead URL never tried.
        {{"--version"}, 0, {"Parcelwick v", "Support: "}, {}, ""},
        {{"--version", "share", "missing.txt"}, 0, {"Parcelwick v"}, {}, "file not found"},
        {{"share", "missing.txt", "--version"}, 0, {"Parcelwick v"}, {}, "file not found"},
        {{"missing.txt", "--version"}, 0, {"Parcelwick v"}, {}, "file not found"},
        {{"download", DEAD_URL, "--version"}, 0, {"Parcelwick v"}, {}, "Download failed"},
        {{DEAD_URL, "--version"}, 0, {"Parcelwick v"}, {}, "Download failed"},
        {{"share", "missing.txt", "--log-level", "DEBUG", "--version"},
         0,
         {"Parcelwick v"},
         {DEBUG_LINE},
         "file not found"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST_F(OptionTable, UsageErrorsExitTwoWithTheMainUsage) {
    const std::vector<UsageCase> cases{
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"share", "a.txt", "--bogus"}, "unrecognized arguments: --bogus"},
        {{"a.txt", "--bogus", "--worse=1"}, "unrecognized arguments: --bogus --worse=1"},
        {{"a.txt", "--recipient-auth", "magic"},
         "argument --recipient-auth: invalid choice: 'magic' (choose from 'pickup', 'pubkey', "
         "'pubkey+pickup', 'email')"},
        {{"download", DEAD_URL, "--recipient-auth", "email"},
         "argument --recipient-auth: invalid choice: 'email' (choose from 'pickup', 'pubkey', "
         "'pubkey+pickup')"},
        {{"a.txt", "--port", "80"}, "argument --port: Port 80 is out of valid range (1024-65535)"},
        {{"share", "a.txt", "--port=65536"},
         "argument --port: Port 65536 is out of valid range (1024-65535)"},
        {{"a.txt", "--port", "abc"}, "argument --port: Invalid port number: abc"},
        {{"a.txt", "--max-downloads", "-1"},
         "argument --max-downloads: Max downloads -1 cannot be negative"},
        {{"a.txt", "--max-downloads", "x"},
         "argument --max-downloads: Invalid max downloads value: x"},
        {{"a.txt", "--timeout", "-5"}, "argument --timeout: Timeout -5 cannot be negative"},
        {{"a.txt", "--timeout", "x"}, "argument --timeout: Invalid timeout value: x"},
        {{"a.txt", "--stdin-cache", "maybe"},
         "argument --stdin-cache: invalid choice: 'maybe' (choose from 'on', 'off')"},
        // The global option is checked on either side of the command.
        {{"--log-level", "LOUD", "a.txt"}, "argument --log-level: " + LEVELS},
        {{"share", "a.txt", "--log-level", "LOUD"}, "argument --log-level: " + LEVELS},
        {{"download"}, "the following arguments are required: URL"},
        {{"a.txt", "--cli=1"}, "argument --cli: ignored explicit argument '1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(words(c.args));
        Outcome o = runPwk(dir_, c.args);
        EXPECT_EQ(o.code, 2) << o.out << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, MAIN_USAGE + "pwk: error: " + c.message + "\n");
    }
}

// A bare path implies share, an http URL implies download; each reaches its own failure.
TEST_F(OptionTable, ImpliedCommandsAndGlobalOptionsOnEitherSide) {
    const std::string missing = "Error: file not found: " + (dir_ / "missing.txt").string() + "\n";
    const std::vector<Case> cases{
        {{"missing.txt"}, 1, {missing}, {}, "usage:"},
        {{"share", "missing.txt"}, 1, {missing}, {}, "usage:"},
        {{"--log-level", "DEBUG", "missing.txt"}, 1, {missing}, {DEBUG_LINE}, ""},
        {{"missing.txt", "--log-level", "DEBUG"}, 1, {missing}, {DEBUG_LINE}, ""},
        {{"share", "missing.txt", "--log-level=DEBUG"}, 1, {missing}, {DEBUG_LINE}, ""},
        {{"--log-level", "DEBUG", "share", "missing.txt"}, 1, {missing}, {DEBUG_LINE}, ""},
        // Without a log level the failure shows once, on standard output only.
        {{DEAD_URL}, 1, {DOWNLOAD_FAILED}, {}, "file not found"},
        {{"download", DEAD_URL}, 1, {DOWNLOAD_FAILED}, {}, ""},
        {{DEAD_URL, "--log-level", "DEBUG"},
         1,
         {DOWNLOAD_FAILED},
         {NOT_CONNECTED, DEBUG_LINE},
         "file not found"},
        {{"--log-level", "DEBUG", DEAD_URL},
         1,
         {DOWNLOAD_FAILED},
         {NOT_CONNECTED, DEBUG_LINE},
         "file not found"},
    };
    for (const auto& c : cases)
        check(c);
}

// The share checks that end the run with 1 before anything is served.
TEST_F(OptionTable, ShareChecksEndTheRunWithOne) {
    const std::vector<Case> cases{
        {{"a.txt", "--pause", "50"},
         1,
         {"Error: --pause requires --upload\nUse: --upload <duration> --pause <percentage>\n"},
         {},
         ""},
        {{"a.txt", "--resume"},
         1,
         {"Error: --resume flag can only be used with --upload\n"},
         {},
         ""},
        {{"a.txt", "--auth-user", "bob"},
         1,
         {"Error: --auth-user requires --auth-password\nUse --auth-password to enable "
          "authentication (username defaults to 'pwk' if not specified)\n"},
         {},
         ""},
        {{"a.txt", "--pickup-code", "12"},
         1,
         {"Error: --pickup-code must be exactly 6 digits\n"},
         {},
         ""},
        {{"a.txt", "--recipient-auth", "email"},
         1,
         {"Error: --recipient-email is required with --recipient-auth email\n"
          "Use: --recipient-auth email --recipient-email alice@example.com\n"},
         {},
         ""},
        {{"a.txt", "--recipient-auth", "pubkey"},
         1,
         {"Error: --recipient-public-key is required with --recipient-auth pubkey\n"
          "Use --recipient-public-key alice.pwkpub\n"},
         {},
         ""},
        {{"a.txt", "--recipient-auth", "pubkey", "--recipient-public-key", "k.pwkpub"},
         1,
         {"Error: public key file not found: k.pwkpub\n"},
         {},
         ""},
        {{"a.txt", "a.txt", "--vfs"},
         1,
         {"Error: --vfs does not support multiple files\n"
          "Please specify a single file or folder path for VFS mode\n"},
         {},
         ""},
        {{"-", "--vfs"},
         1,
         {"Error: --vfs does not support stdin input\n"
          "Please specify a file or folder path instead of \"-\"\n"},
         {},
         ""},
    };
    for (const auto& c : cases)
        check(c);
    // With the Upload addon switched off, --upload is refused before the share starts.
    Outcome o = runPwk(dir_, {"a.txt", "--upload"}, "Upload");
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.out.find("Error: --upload option requires Upload addon (addons/Upload)\n"),
              std::string::npos)
        << o.out;
}

} // namespace
