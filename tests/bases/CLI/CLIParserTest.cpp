/*
 * Checks the command line parser from outside: which options each parser declares, how bare words
 * gain an implied command, and what records, errors and help texts come out. Expected options are
 * held as rows of plain data and compared by position with the live parsers. The parsing tests
 * feed word lists to parseCommandLine and compare the resulting records, or the text and exit code
 * of the exception thrown. A last group covers the global-only parse and parsers extended through
 * creation events. Observers have to be subscribed before the parsers are configured and removed
 * before the test ends.
 */
#include <gtest/gtest.h>

#include "CLITestSupport.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {
namespace {

using test::ensureKernel;

// Gives each test freshly configured parsers. The main parser and the command parsers are set to a
// width of 80, because the help tests compare text with its line breaks and those depend on the
// width.
CLIParsers parsers() {
    // Comes before configureCLIParser, which fires the creation events while it builds the
    // parsers.
    ensureKernel();
    CLIParsers p = configureCLIParser();
    p.mainParser->setWidth(80);
    for (const auto& c : p.mainParser->commands())
        c.parser->setWidth(80);
    return p;
}

// One option as the tables of the option reference give it.
struct OptionRow {
    // Spellings in declaration order, compared as a list, so {"--name", "-n"} and {"-n", "--name"}
    // differ. The order shows in messages too: "argument --name/-n". Empty for a positional.
    std::vector<std::string> flags;
    // Key under which the parsed value is stored in the Arguments. Two options may share one: the
    // global --version switch and the second positional of upgrade both use "version".
    std::string dest;
    // The text toString gives for the option's kind, such as "switch" or "optionalValue"; compared
    // as a C string, not as a pointer.
    const char* kind;
    // Value when the option is absent. An empty Value, false, 0 and an empty List are different
    // expectations here, so {} must not stand in for one of the others.
    Value defaultValue;
    // Value when an optionalValue option is given without its argument: "6 hours" for --upload,
    // true for --qr.
    Value constValue;
    // Accepted words in the order they are declared, which is also the order the "choose from"
    // message lists them. Empty when the option has no fixed choices.
    std::vector<std::string> choices;
    // Placeholder for the argument in help. When it is empty and there are choices, help shows the
    // choices in braces instead, as for --recipient-auth.
    std::string metavar;
    std::string help;
};

// Durations --upload accepts. The order counts, since expectOptions compares the lists element by
// element and the usage error for "2 days" repeats them in this sequence.
const std::vector<std::string> RETENTION = {"3 hours", "6 hours", "12 hours", "1 day",
                                            "3 days",  "7 days",  "14 days",  "30 days"};

// Options shared by the parsers, in declaration order. expectOptions puts these five rows in front
// of a command's own, and the tests that count dictionary entries rely on there being five.
const std::vector<OptionRow> GLOBAL_ROWS = {
    {{"--version"},
     "version",
     "switch",
     false,
     {},
     {},
     "",
     "Show version information and enabled addons"},
    {{"--cli"}, "cli", "switch", false, {}, {}, "", "Run in CLI mode without GUI (optional)"},
    {{"--log-level"},
     "logLevel",
     "value",
     {},
     {},
     {},
     "LEVEL_OR_FILE",
     "Set logging level (DEBUG, INFO, WARNING, ERROR) or path to logging config JSON file "
     "(default: WARNING)"},
    {{"--proxy"},
     "proxy",
     "value",
     {},
     {},
     {},
     "PROXY",
     "Proxy server for all outbound connections. Formats: [user:pass@]host:port (defaults to "
     "SOCKS5), socks5[h]://[user:pass@]host:port, http[s]://[user:pass@]host:port. SOCKS5 proxies "
     "work for both tunnel and HTTP requests. HTTP proxies only work for HTTP requests (not "
     "tunnel)"},
    {{"--hook"},
     "hook",
     "value",
     {},
     {},
     {},
     "URL_OR_FILE",
     "Where every event of the run goes: an http(s) URL receives each as JSON (format: "
     "http://[user:pass@]host:port/path; credentials optional but recommended), a FILE gets "
     "each appended as one JSON line"},
};

// Rows for the recipient options that share and keygen have in common. Download does not use them:
// it has its own --recipient-auth row with three modes and takes a private key where these take a
// public one.
std::vector<OptionRow> recipientRows(bool withEmail) {
    std::vector<std::string> modes{"pickup", "pubkey", "pubkey+pickup"};
    // Appended last because choices are compared in order: pickup, pubkey, pubkey+pickup, email.
    if (withEmail) modes.push_back("email");
    return {
        {{"--recipient-auth"},
         "recipientAuth",
         "value",
         {},
         {},
         modes,
         "",
         "Recipient verification mode. 'pickup': 6-digit code required to download; 'pubkey': "
         "RSA public-key challenge required; 'pubkey+pickup': both required; 'email': one-time "
         "code sent to recipient's email"},
        {{"--pickup-code"},
         "pickupCode",
         "value",
         {},
         {},
         {},
         "CODE",
         "Custom 6-digit pickup code (use with --recipient-auth pickup or pubkey+pickup)"},
        {{"--recipient-public-key"},
         "recipientPublicKey",
         "value",
         {},
         {},
         {},
         "FILE",
         "Path to recipient RSA public key file (.pwkpub), or a comma-separated list of paths "
         "(implies --recipient-auth pubkey; with --pickup-code, implies pubkey+pickup)"},
        {{"--recipient-email"},
         "recipientEmail",
         "value",
         {},
         {},
         {},
         "EMAILS",
         "Recipient email address, or a comma-separated list of email addresses, for OTP "
         "verification (implies --recipient-auth email)"},
        {{"--recipient-otp-api-base"},
         "recipientOTPAPIBase",
         "value",
         {},
         {},
         {},
         "URL",
         "Base URL of the one-time-code email service (required for --recipient-auth email)"},
    };
}

// Builds the 23 share rows in three pieces, 12 + 5 + 6, so that the recipient options land between
// --auth-password and --force-relay, where the parser declares them.
std::vector<OptionRow> shareRows() {
    std::vector<OptionRow> rows = {
        {{},
         "file",
         "positional",
         Value(List{}),
         {},
         {},
         "FILE_OR_FOLDER",
         "File(s) or folder to share. Use '-' for stdin, '@filelist.txt' to read paths from a "
         "file. Multiple files can be specified: file1 file2 file3"},
        {{"--name", "-n"},
         "fileName",
         "value",
         {},
         {},
         {},
         "FILENAME",
         "Specify custom download filename (default: original filename for files, the "
         "folder's name with .zip for a folder, archive.zip for several paths, "
         "stdin-YYYYMMDD-HHMMSS.bin for stdin)"},
        {{"--exclude"},
         "exclude",
         "value",
         {},
         {},
         {},
         "PATTERNS",
         "Comma-separated name patterns of files and folders to exclude, at any depth; prefix a "
         "pattern with 're:' for a regular expression"},
        {{"--json"},
         "json",
         "value",
         {},
         {},
         {},
         "JSON_FILE",
         "Output link and settings to a JSON file"},
        {{"--upload"},
         "upload",
         "optionalValue",
         {},
         "6 hours",
         RETENTION,
         "DURATION",
         "Upload file to Parcelwick server to share it (Share duration after upload). Default: "
         "6 hours"},
        {{"--resume"},
         "resume",
         "switch",
         false,
         {},
         {},
         "",
         "Resume a previously interrupted upload (requires previous upload session to exist)"},
        {{"--pause"},
         "pause",
         "value",
         {},
         {},
         {},
         "PERCENTAGE",
         "Pause upload at specified percentage (1-99, requires --upload)"},
        {{"--max-downloads"},
         "maxDownloads",
         "value",
         0,
         {},
         {},
         "MAX_DOWNLOADS",
         "Maximum number of downloads before the server automatically shuts down (P2P mode "
         "only). 0 means unlimited."},
        {{"--timeout"},
         "timeout",
         "value",
         0,
         {},
         {},
         "TIMEOUT",
         "Timeout in seconds before the server automatically shuts down (P2P mode only). 0 "
         "means no timeout."},
        {{"--port"},
         "port",
         "value",
         {},
         {},
         {},
         "PORT",
         "Port number for local server (1024-65535, default: auto-detect available port)"},
        {{"--auth-user"},
         "authUser",
         "value",
         "pwk",
         {},
         {},
         "USERNAME",
         "Username for HTTP Basic Authentication (default: 'pwk')"},
        {{"--auth-password"},
         "authPassword",
         "value",
         {},
         {},
         {},
         "PASSWORD",
         "Password for HTTP Basic Authentication (enables auth protection)"},
    };
    // The position of this step matters: rows are matched with options by index, so adding the
    // recipient rows after the tail would make both groups mismatch.
    for (auto& r : recipientRows(true))
        rows.push_back(r);
    // In this group --qr has three outcomes: absent gives false, a bare --qr gives true, and --qr
    // with an argument gives that file name.
    std::vector<OptionRow> tail = {
        {{"--force-relay"},
         "forceRelay",
         "switch",
         false,
         {},
         {},
         "",
         "Serve over HTTP only: the download page and pwk download do not try a peer-to-peer "
         "(WebRTC) connection first (the page still tries for a link with ?webrtc=on)"},
        {{"--e2ee"},
         "e2ee",
         "switch",
         false,
         {},
         {},
         "",
         "Enable end-to-end encryption for file sharing (both HTTP and WebRTC)"},
        {{"--invite"},
         "invite",
         "switch",
         false,
         {},
         {},
         "",
         "Open invite page in browser with the sharing link"},
        {{"--qr"},
         "qr",
         "optionalValue",
         false,
         true,
         {},
         "FILE",
         "Display QR code in terminal (default) or save to FILE (e.g., qr.png)"},
        {{"--vfs"},
         "vfs",
         "switch",
         false,
         {},
         {},
         "",
         "Start VFS server and provide vfs:// URI instead of HTTPS link (P2P mode only, works "
         "with --port)"},
        {{"--stdin-cache"},
         "stdinCache",
         "value",
         "on",
         {},
         {"on", "off"},
         "",
         "Enable or disable stdin caching ('off' means a second read raises an error)"},
    };
    // Keeps the tail behind the recipient rows, which completes the declaration order.
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
}

// Rows for download. The URL is a positional with an empty default, unlike the empty list of
// share, and leaving it out is a usage error. There is no email mode here, which the usage error
// test confirms by passing "email" and expecting it to be refused.
std::vector<OptionRow> downloadRows() {
    return {
        {{}, "url", "positional", {}, {}, {}, "URL", "Parcelwick URL to download from"},
        {{"--output", "-o"},
         "output",
         "value",
         {},
         {},
         {},
         "PATH",
         "Output file path (default: the name from the server, which never replaces an "
         "existing file: the download is saved as \"name (1).ext\" instead)"},
        {{"--resume"},
         "resume",
         "switch",
         false,
         {},
         {},
         "",
         "Continue an interrupted download from its NAME.part file (like curl -C); "
         "without it the download starts again, and a file given with -o is replaced "
         "once the download is complete"},
        {{"--auth-user"},
         "authUser",
         "value",
         "pwk",
         {},
         {},
         "USERNAME",
         "Username for HTTP Basic Authentication (default: 'pwk')"},
        {{"--auth-password"},
         "authPassword",
         "value",
         {},
         {},
         {},
         "PASSWORD",
         "Password for HTTP Basic Authentication (sent whenever given)"},
        {{"--recipient-auth"},
         "recipientAuth",
         "value",
         {},
         {},
         {"pickup", "pubkey", "pubkey+pickup"},
         "",
         "Recipient verification mode when downloading a protected file (not needed: "
         "--pickup-code and --recipient-private-key imply their checks)"},
        {{"--pickup-code"},
         "pickupCode",
         "value",
         {},
         {},
         {},
         "CODE",
         "Pickup code to present when downloading (implies --recipient-auth pickup)"},
        {{"--recipient-private-key"},
         "recipientPrivateKey",
         "value",
         {},
         {},
         {},
         "FILE",
         "Path to recipient's RSA private key file (.pwkkey) for pubkey auth (implies "
         "--recipient-auth pubkey)"},
        {{"--stdout"},
         "stdout",
         "switch",
         false,
         {},
         {},
         "",
         "Write downloaded content to stdout instead of a file (useful for piping; a shared "
         "folder arrives as a ZIP archive, e.g. | bsdtar -xf -)"},
    };
}

// Rows for keygen. Its --name and --share are stored under keypairName and keypairShare, so --name
// here does not fill the fileName field that --name fills for share.
std::vector<OptionRow> keygenRows() {
    std::vector<OptionRow> rows = {
        {{"--name"},
         "keypairName",
         "value",
         "recipient",
         {},
         {},
         "NAME",
         "Base name for keypair files (default: recipient → recipient.pwkpub + "
         "recipient.pwkkey)"},
        {{"--share"},
         "keypairShare",
         "switch",
         false,
         {},
         {},
         "",
         "Share the generated private key immediately after generation (private key can only be "
         "downloaded once, then auto-deleted; recommended: add --recipient-auth pickup or "
         "--recipient-auth pubkey)"},
        {{"--json"},
         "json",
         "value",
         {},
         {},
         {},
         "JSON_FILE",
         "Output link and settings to a JSON file (use with --share)"},
    };
    // The recipient options close the keygen list, so they can simply be appended.
    for (auto& r : recipientRows(true))
        rows.push_back(r);
    return rows;
}

// Rows for two optional positionals. Unlike the URL of download, both may be left out: "upgrade"
// alone parses.
std::vector<OptionRow> upgradeRows() {
    return {
        {{},
         "target",
         "positional",
         {},
         {},
         {},
         "",
         "Target binary path to upgrade (for development mode), or version (e.g., v3.7.5)"},
        {{},
         "version",
         "positional",
         {},
         {},
         {},
         "",
         "Target version when binary path is specified (default: latest)"},
    };
}

// Every option of the parser except help, in order, compared with the rows: the globals
// first, as every parser includes them.
void expectOptions(const ArgumentParser& parser, std::vector<OptionRow> rows, bool withGlobals) {
    // The rows are taken by value so that this insertion changes a private copy and leaves the
    // caller's list and GLOBAL_ROWS as they were.
    if (withGlobals) rows.insert(rows.begin(), GLOBAL_ROWS.begin(), GLOBAL_ROWS.end());
    // Borrowed pointers into the parser's own options; they are used only while the parser passed
    // in is alive.
    std::vector<const Option*> opts;
    for (const auto& o : parser.options())
        if (o->kind != OptionKind::HELP) opts.push_back(o.get());
    // Fatal on purpose of the loop below, which indexes both lists with the same i: with unequal
    // lengths it would read past the end of one. ASSERT_EQ returns from this function only, so the
    // calling test goes on to its next parser.
    ASSERT_EQ(opts.size(), rows.size()) << parser.prog();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Option& o = *opts[i];
        const OptionRow& r = rows[i];
        // Adds the parser and the dest to each failure message, since the checks below are the
        // same lines for each option.
        SCOPED_TRACE(parser.prog() + " " + r.dest);
        EXPECT_EQ(o.flags, r.flags);
        EXPECT_EQ(o.dest, r.dest);
        EXPECT_STREQ(toString(o.kind), r.kind);
        EXPECT_EQ(o.defaultValue, r.defaultValue);
        EXPECT_EQ(o.constValue, r.constValue);
        // Only the value of each choice is compared, so the choices are first reduced to plain
        // strings.
        std::vector<std::string> choices;
        for (const auto& c : o.choices)
            choices.push_back(c.value);
        EXPECT_EQ(choices, r.choices);
        EXPECT_EQ(o.metavar, r.metavar);
        EXPECT_EQ(o.help, r.help);
    }
}

// Compares the declared options of each built-in parser with the rows above. A new, removed,
// reordered or reworded option makes this test fail until its row is changed to match.
TEST(CLIParser, OptionTablesMatchTheReference) {
    CLIParsers p = parsers();
    // With no rows of its own and the globals switched on, this expects exactly the five global
    // options.
    expectOptions(*p.globalsParent, {}, true);
    expectOptions(*p.shareSubparser, shareRows(), true);
    expectOptions(*p.mainParser->findCommand("download"), downloadRows(), true);
    expectOptions(*p.mainParser->findCommand("keygen"), keygenRows(), true);
    expectOptions(*p.mainParser->findCommand("upgrade"), upgradeRows(), true);
    // The order is part of the contract: the command list in the main help shows the same
    // sequence, and addon commands are expected after these four.
    EXPECT_EQ(p.commandNames, (std::vector<std::string>{"share", "download", "upgrade", "keygen"}));
    EXPECT_EQ(p.mainParser->description(),
              "Parcelwick makes file sharing fast, simple, and secure.");
    EXPECT_EQ(p.mainParser->commandsOption()->help, "Available commands");
    // Collected in command order, so the third text belongs to upgrade and the fourth to keygen.
    std::vector<std::string> helps;
    for (const auto& c : p.mainParser->commands())
        helps.push_back(c.help);
    EXPECT_EQ(helps, (std::vector<std::string>{
                         "Share a file (default command)", "Download a file from Parcelwick URL",
                         "Upgrade to latest version or specified version",
                         "Generate an RSA-2048 keypair for --recipient-auth pubkey"}));
    // The globals parser has no help of its own; every other parser has.
    EXPECT_EQ(p.globalsParent->findFlag("-h"), nullptr);
    // This lookup goes by flag because expectOptions leaves HELP options out of its comparison.
    EXPECT_NE(p.shareSubparser->findFlag("-h"), nullptr);
}

TEST(CLIParser, PreprocessingInsertsTheImpliedWords) {
    CLIParsers p = parsers();
    using Words = std::vector<std::string>;
    struct Row {
        Words in, out;
    };
    // In "--log-level DEBUG file" the value is skipped along with its option, so share goes before
    // file. In "--log-level -x" the dashed word is not taken as the value, and share lands between
    // them. Globals alone, or no words, gain no command. A bare --upload gets "6 hours" only when
    // the next word is neither a duration nor an option: "--upload file" would otherwise take file
    // as its duration.
    const Row rows[] = {
        {{"file.txt"}, {"share", "file.txt"}},
        {{"https://h/x"}, {"download", "https://h/x"}},
        {{"http://h/x"}, {"download", "http://h/x"}},
        {{"ftp://h/x"}, {"share", "ftp://h/x"}},
        {{"--log-level", "DEBUG", "file"}, {"--log-level", "DEBUG", "share", "file"}},
        {{"--log-level=DEBUG", "file"}, {"--log-level=DEBUG", "share", "file"}},
        {{"--cli", "--proxy", "h:1", "file"}, {"--cli", "--proxy", "h:1", "share", "file"}},
        {{"--log-level", "-x"}, {"--log-level", "share", "-x"}},
        {{"--cli"}, {"--cli"}},
        {{"download", "x"}, {"download", "x"}},
        {{"keygen"}, {"keygen"}},
        {{"--e2ee", "f"}, {"share", "--e2ee", "f"}},
        {{"--upload", "file"}, {"share", "--upload", "6 hours", "file"}},
        {{"--upload", "7 days", "file"}, {"share", "--upload", "7 days", "file"}},
        {{"file", "--upload"}, {"share", "file", "--upload"}},
        {{"file", "--upload", "--e2ee"}, {"share", "file", "--upload", "--e2ee"}},
        {{"file", "--upload=3 days"}, {"share", "file", "--upload=3 days"}},
        {{}, {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(preprocessArguments(r.in, p.commandNames, *p.shareSubparser, *p.globalsParent),
                  r.out);
}

// The record fields a row changes from the share defaults.
ShareOptions shareWith(std::function<void(ShareOptions&)> change) {
    // Starts from the defaults of the record, then sets what a parse without paths yields. The
    // file field is an empty List and not an empty Value, matching the default in the share row,
    // so a row that names no path still compares equal.
    ShareOptions s;
    s.command = "share";
    s.file = Value(List{});
    change(s);
    return s;
}

// Each row names only the fields that differ from the defaults, but all the fields listed in the
// loop are compared, so an option that also disturbs another field is caught.
TEST(CLIParser, ShareCombinationsGiveTheRecordFieldByField) {
    CLIParsers p = parsers();
    struct Row {
        std::vector<std::string> words;
        ShareOptions expected;
    };
    // Builds the expected paths as a Value holding a List, the form the positional produces even
    // for a single path.
    auto files = [](std::initializer_list<const char*> l) {
        List out;
        for (const char* s : l)
            out.emplace_back(s);
        return Value(out);
    };
    const Row rows[] = {
        {{"a.txt"}, shareWith([&](auto& s) { s.file = files({"a.txt"}); })},
        {{"share", "a", "b"}, shareWith([&](auto& s) {
             s.file = files({"a", "b"});
         })},
        {{"-"}, shareWith([&](auto& s) { s.file = files({"-"}); })},
        // Globals before the command keep their values; after it they are the command's.
        {{"--log-level", "debug", "a"}, shareWith([&](auto& s) {
             // The level is normalised to upper case: "debug" before the command gives "DEBUG",
             // and "Info" after it gives "INFO".
             s.logLevel = "DEBUG";
             s.file = files({"a"});
         })},
        {{"a", "--log-level", "Info"}, shareWith([&](auto& s) {
             s.logLevel = "INFO";
             s.file = files({"a"});
         })},
        {{"--cli", "share", "a", "--proxy", "h:1", "--hook", "ev.log"}, shareWith([&](auto& s) {
             s.cli = true;
             s.proxy = "h:1";
             s.hook = "ev.log";
             s.file = files({"a"});
         })},
        {{"--version", "a"}, shareWith([&](auto& s) {
             // --version is an ordinary switch to the parser: it does not end the parse, and the
             // path that follows is still recorded.
             s.version = true;
             s.file = files({"a"});
         })},
        {{"--upload", "a"}, shareWith([&](auto& s) {
             // Preprocessing turns these words into share --upload "6 hours" a, so a remains a
             // path. --qr gets no such help and takes the next word, as a later row shows.
             s.upload = "6 hours";
             s.file = files({"a"});
         })},
        {{"--upload", "7 days", "a"}, shareWith([&](auto& s) {
             s.upload = "7 days";
             s.file = files({"a"});
         })},
        {{"a", "--upload"}, shareWith([&](auto& s) {
             // Nothing is inserted when --upload comes last; the value comes from the option's
             // constValue instead, with the same result as the inserted words.
             s.upload = "6 hours";
             s.file = files({"a"});
         })},
        {{"a", "--upload", "--pause", "40", "--resume"}, shareWith([&](auto& s) {
             s.upload = "6 hours";
             s.pause = 40;
             s.resume = true;
             s.file = files({"a"});
         })},
        // Paths after an option that follows the first path are leftovers, appended.
        {{"a", "--json", "out.json", "b", "c"}, shareWith([&](auto& s) {
             s.json = "out.json";
             s.file = files({"a", "b", "c"});
         })},
        // An optional value takes the next word: no path is left.
        {{"share", "--qr", "a.txt"}, shareWith([&](auto& s) {
             // The single parsed value of --qr is split into two fields: qr says that a code is
             // wanted and qrFile holds the path, if one was given. The file field keeps the empty
             // list from shareWith.
             s.qr = true;
             s.qrFile = "a.txt";
         })},
        {{"a", "--qr"}, shareWith([&](auto& s) {
             s.qr = true;
             s.file = files({"a"});
         })},
        {{"--qr=x.png", "a"}, shareWith([&](auto& s) {
             // The attached form settles what belongs to the option, so the following word is free
             // to be a path.
             s.qr = true;
             s.qrFile = "x.png";
             s.file = files({"a"});
         })},
        {{"a", "--port=8080", "--timeout", "+5", "--max-downloads", "3"}, shareWith([&](auto& s) {
             s.port = 8080;
             // A leading plus sign is accepted and "+5" becomes 5, while " 5" with a space is
             // refused in the usage error test.
             s.timeout = 5;
             s.maxDownloads = 3;
             s.file = files({"a"});
         })},
        {{"a", "--", "-b"}, shareWith([&](auto& s) {
             // After "--" a word with a leading dash is a path, not an option.
             s.file = files({"a", "-b"});
         })},
        {{"a", "-n", "x.bin", "--exclude", "*.tmp,re:^\\.", "--stdin-cache", "off"},
         shareWith([&](auto& s) {
             // The patterns stay one string, comma and re: prefix included; splitting them is not
             // part of the parse.
             s.fileName = "x.bin";
             s.exclude = "*.tmp,re:^\\.";
             s.stdinCache = "off";
             s.file = files({"a"});
         })},
        {{"a", "-nx.bin", "--auth-user", "bob", "--auth-password", ""}, shareWith([&](auto& s) {
             // A short flag may carry its value without a space: -nx.bin equals -n x.bin.
             s.fileName = "x.bin";
             s.authUser = "bob";
             s.authPassword = "";
             s.file = files({"a"});
         })},
        {{"a", "--recipient-auth", "pubkey+pickup", "--pickup-code", "123456",
          "--recipient-public-key", "k.pwkpub", "--recipient-email", "a@b.c",
          "--recipient-otp-api-base", "http://127.0.0.1:1"},
         shareWith([&](auto& s) {
             // The parser records these options independently. It accepts an email address next to
             // the pubkey+pickup mode and does not derive or correct the mode from the other
             // options.
             s.recipientAuth = "pubkey+pickup";
             s.pickupCode = "123456";
             s.recipientPublicKey = "k.pwkpub";
             s.recipientEmail = "a@b.c";
             s.recipientOTPAPIBase = "http://127.0.0.1:1";
             s.file = files({"a"});
         })},
        {{"a", "--force-relay", "--e2ee", "--invite", "--vfs"}, shareWith([&](auto& s) {
             s.forceRelay = s.e2ee = s.invite = s.vfs = true;
             s.file = files({"a"});
         })},
    };
    for (const auto& row : rows) {
        // Labels failures with the first word and, if there is one, the second. Reading front()
        // requires each row to have at least one word.
        SCOPED_TRACE(row.words.front() + (row.words.size() > 1 ? " " + row.words[1] : ""));
        try {
            // Runs the whole path: preprocessing, parsing, then conversion to the record. This is
            // why rows may leave out the share command.
            ShareOptions got = shareOptionsFrom(parseCommandLine(p, row.words));
            // Comparing field by field makes a failure name the field at fault. A field added to
            // ShareOptions needs its own line here, or this loop will not look at it.
            EXPECT_EQ(got.command, row.expected.command);
            EXPECT_EQ(got.file, row.expected.file) << got.file.toString();
            EXPECT_EQ(got.fileName, row.expected.fileName);
            EXPECT_EQ(got.exclude, row.expected.exclude);
            EXPECT_EQ(got.json, row.expected.json);
            EXPECT_EQ(got.upload, row.expected.upload);
            EXPECT_EQ(got.resume, row.expected.resume);
            EXPECT_EQ(got.pause, row.expected.pause);
            EXPECT_EQ(got.maxDownloads, row.expected.maxDownloads);
            EXPECT_EQ(got.timeout, row.expected.timeout);
            EXPECT_EQ(got.port, row.expected.port);
            EXPECT_EQ(got.authUser, row.expected.authUser);
            EXPECT_EQ(got.authPassword, row.expected.authPassword);
            EXPECT_EQ(got.recipientAuth, row.expected.recipientAuth);
            EXPECT_EQ(got.pickupCode, row.expected.pickupCode);
            EXPECT_EQ(got.recipientPublicKey, row.expected.recipientPublicKey);
            EXPECT_EQ(got.recipientEmail, row.expected.recipientEmail);
            EXPECT_EQ(got.recipientOTPAPIBase, row.expected.recipientOTPAPIBase);
            EXPECT_EQ(got.forceRelay, row.expected.forceRelay);
            EXPECT_EQ(got.e2ee, row.expected.e2ee);
            EXPECT_EQ(got.invite, row.expected.invite);
            EXPECT_EQ(got.qr, row.expected.qr);
            EXPECT_EQ(got.qrFile, row.expected.qrFile);
            EXPECT_EQ(got.vfs, row.expected.vfs);
            EXPECT_EQ(got.stdinCache, row.expected.stdinCache);
            EXPECT_EQ(got.version, row.expected.version);
            EXPECT_EQ(got.cli, row.expected.cli);
            EXPECT_EQ(got.logLevel, row.expected.logLevel);
            EXPECT_EQ(got.proxy, row.expected.proxy);
            EXPECT_EQ(got.hook, row.expected.hook);
        } catch (const ParserExit& e) {
            // Caught inside the loop, so a row that is wrongly refused is reported with the
            // parser's text and the remaining rows still run.
            ADD_FAILURE() << e.text();
        }
    }
}

// Covers download, keygen and upgrade, then the defaults of the share parser used directly.
TEST(CLIParser, OtherCommandsGiveTheirRecords) {
    CLIParsers p = parsers();
    Arguments d = parseCommandLine(p, {"https://h/abc", "-o", "out.bin", "--stdout", "--resume",
                                       "--pickup-code", "123456", "--recipient-auth", "pickup",
                                       "--recipient-private-key", "me.pwkkey", "--cli"});
    // Fields not set here must equal what the parser gives for absent options, since the whole
    // record is compared at once.
    DownloadOptions want;
    want.url = "https://h/abc";
    want.output = "out.bin";
    want.stdoutOutput = true;
    want.resume = true;
    want.pickupCode = "123456";
    want.recipientAuth = "pickup";
    want.recipientPrivateKey = "me.pwkkey";
    EXPECT_EQ(downloadOptionsFrom(d), want);
    // The command and the global switch are read from the Arguments, because the comparison above
    // covers just the download record.
    EXPECT_EQ(d.str("command"), "download");
    EXPECT_TRUE(d.flag("cli"));
    // Extra words are ignored for commands other than share.
    EXPECT_NO_THROW(parseCommandLine(p, {"download", "http://h/x", "extra"}));

    Arguments k =
        parseCommandLine(p, {"keygen", "--name", "bob", "--share", "--recipient-auth", "email"});
    EXPECT_EQ(k.str("keypairName"), "bob");
    EXPECT_TRUE(k.flag("keypairShare"));
    // Email is a valid mode for keygen, though download refuses it.
    EXPECT_EQ(k.str("recipientAuth"), "email");
    EXPECT_EQ(parseCommandLine(p, {"keygen"}).str("keypairName"), "recipient");

    Arguments u = parseCommandLine(p, {"upgrade", "./pwk", "v3.7.5"});
    EXPECT_EQ(u.str("target"), "./pwk");
    // The positional wins over the global switch of the same dest: the stored value is the string
    // "v3.7.5", not the switch's false.
    EXPECT_EQ(u.str("version"), "v3.7.5");
    Arguments u0 = parseCommandLine(p, {"upgrade"});
    EXPECT_FALSE(u0.has("target"));
    // Only the presence of the key is checked, because the global --version switch and the
    // optional positional share it.
    EXPECT_TRUE(u0.contains("version"));

    // Without words the share parser gives the defaults the window starts from.
    ParseOutcome defaults = p.shareSubparser->parseKnownArgs({});
    EXPECT_EQ(shareOptionsFrom(defaults.args), shareWith([](auto& s) { s.command = ""; }));
    EXPECT_EQ(defaults.args.dict()->size(), 28u); // 5 global and 23 share fields
}

// Checks refused input: the exact message, exit code 2, output to stderr, and the usage text in
// front of the message.
TEST(CLIParser, UsageErrorsNameTheOptionAndExitTwo) {
    CLIParsers p = parsers();
    struct Row {
        std::vector<std::string> words;
        std::string message;
    };
    // Shared by two rows, because a bad level must give the same message whether it stands before
    // or after the command.
    const std::string levels =
        "Invalid log level 'LOUD'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL";
    // The rows probe limits and near misses. Port 80 lies below 1024 and 65536 one above the top.
    // "--port -5" is an invalid number, whereas "--timeout -5" is read as a number and then
    // refused as negative. "--tim" shows that shortened option names are not matched. "--upload=2
    // days" uses the attached form, which preprocessing leaves alone, so the bad duration reaches
    // the choice check. "--json --e2ee" shows that an option is not taken as another option's
    // argument. Unknown options are gathered into one message.
    const Row rows[] = {
        {{"share", "f", "--zzz"}, "unrecognized arguments: --zzz"},
        {{"f", "--e2ee", "--zzz", "--yyy=1"}, "unrecognized arguments: --zzz --yyy=1"},
        {{"f", "--tim", "5"}, "unrecognized arguments: --tim"},
        {{"share", "f", "--port", "80"},
         "argument --port: Port 80 is out of valid range (1024-65535)"},
        {{"f", "--port=65536"}, "argument --port: Port 65536 is out of valid range (1024-65535)"},
        {{"f", "--port", "8o8o"}, "argument --port: Invalid port number: 8o8o"},
        {{"f", "--port", "-5"}, "argument --port: Invalid port number: -5"},
        {{"f", "--timeout", "-5"}, "argument --timeout: Timeout -5 cannot be negative"},
        {{"f", "--timeout", "x"}, "argument --timeout: Invalid timeout value: x"},
        {{"f", "--timeout", " 5"}, "argument --timeout: Invalid timeout value:  5"},
        {{"f", "--timeout", "\xc2\xb2"}, "argument --timeout: Invalid timeout value: \xc2\xb2"},
        {{"f", "--max-downloads", "-1"},
         "argument --max-downloads: Max downloads -1 cannot be negative"},
        {{"f", "--max-downloads", "5_0"},
         "argument --max-downloads: Invalid max downloads value: 5_0"},
        {{"--log-level", "LOUD", "f"}, "argument --log-level: " + levels},
        {{"f", "--log-level", "LOUD"}, "argument --log-level: " + levels},
        {{"f", "--stdin-cache", "maybe"},
         "argument --stdin-cache: invalid choice: 'maybe' (choose from 'on', 'off')"},
        {{"f", "--upload=2 days"},
         "argument --upload: invalid choice: '2 days' (choose from '3 hours', '6 hours', "
         "'12 hours', '1 day', '3 days', '7 days', '14 days', '30 days')"},
        {{"f", "--recipient-auth", "magic"},
         "argument --recipient-auth: invalid choice: 'magic' (choose from 'pickup', 'pubkey', "
         "'pubkey+pickup', 'email')"},
        {{"download", "http://x", "--recipient-auth", "email"},
         "argument --recipient-auth: invalid choice: 'email' (choose from 'pickup', 'pubkey', "
         "'pubkey+pickup')"},
        {{"download"}, "the following arguments are required: URL"},
        {{"f", "--cli=1"}, "argument --cli: ignored explicit argument '1'"},
        {{"f", "--pause", "x"}, "argument --pause: invalid int value: 'x'"},
        {{"f", "--name"}, "argument --name/-n: expected one argument"},
        {{"f", "--json", "--e2ee"}, "argument --json: expected one argument"},
        {{"--proxy"}, "argument --proxy: expected one argument"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            parseCommandLine(p, row.words);
            // Reached only when the parse returns normally, so words that should be refused cannot
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            // message() is the bare sentence; text() below is the full output built around it.
            EXPECT_EQ(e.message(), row.message);
            EXPECT_EQ(e.code(), 2);
            EXPECT_TRUE(e.toStderr());
            // The usage shown is that of the main parser, even when the error arose in a command
            // such as share or download.
            EXPECT_EQ(e.text(), p.mainParser->formatUsage() + "pwk: error: " + row.message + "\n");
        } catch (const ParserExit& e) {
            // Any other parser exit, such as a help request, counts as a failure for these rows.
            ADD_FAILURE() << e.text();
        }
    }
}

// Help leaves the parser as an exception too, but with code 0 and the help of the command
// concerned. The second half checks fragments of the formatted text.
TEST(CLIParser, HelpTextsEndWithCodeZero) {
    CLIParsers p = parsers();
    struct Row {
        std::vector<std::string> words;
        // Borrowed from the parsers held in p, which is declared before the rows and therefore
        // outlives them.
        const ArgumentParser* parser;
    };
    const Row rows[] = {
        {{"-h"}, p.shareSubparser.get()}, // the implied command is share
        {{"--cli", "--help"}, p.shareSubparser.get()},
        {{"share", "-h"}, p.shareSubparser.get()},
        {{"download", "--help"}, p.mainParser->findCommand("download")},
        {{"keygen", "-h"}, p.mainParser->findCommand("keygen")},
        {{"upgrade", "-h"}, p.mainParser->findCommand("upgrade")},
    };
    for (const auto& row : rows) {
        try {
            parseCommandLine(p, row.words);
            // Reached if the help flag was parsed without raising HelpRequested.
            ADD_FAILURE() << "no help for " << row.words.front();
        } catch (const HelpRequested& h) {
            EXPECT_EQ(h.code(), 0);
            EXPECT_EQ(h.text(), row.parser->formatHelp());
        }
    }
    std::string main = p.mainParser->formatHelp();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The expected line ends after 63 columns, a break that depends on the width of 80 set
    // in parsers().
    EXPECT_EQ(main.rfind("usage: pwk [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE]\n", 0),
              0u)
        << main;
    EXPECT_NE(main.find("Parcelwick makes file sharing fast, simple, and secure.\n"),
              std::string::npos);
    // Descriptions start after 24 columns. The command list in braces takes 33 with its indent, so
    // its text moves to the next line, while "share" is short enough to keep its text beside it.
    EXPECT_NE(main.find("  {share,download,upgrade,keygen}\n"
                        "                        Available commands\n"
                        "    share               Share a file (default command)\n"
                        "    download            Download a file from Parcelwick URL\n"),
              std::string::npos)
        << main;
    std::string share = p.shareSubparser->formatHelp();
    EXPECT_EQ(share.rfind("usage: pwk share [-h]", 0), 0u);
    // The recipient options have a heading of their own, and the choices appear in braces because
    // this option has no metavar.
    EXPECT_NE(share.find("\nrecipient verification:\n  --recipient-auth "
                         "{pickup,pubkey,pubkey+pickup,email}\n"),
              std::string::npos)
        << share;
    // The brackets mark the argument as optional. Option and argument fill 21 columns, so the text
    // fits on the same line from column 24 on.
    EXPECT_NE(share.find("  --upload [DURATION]   Upload file to Parcelwick server to share it"),
              std::string::npos)
        << share;
}

// parseGlobalArguments picks out the global options wherever they stand and leaves the rest
// unjudged.
TEST(CLIParser, GlobalOptionsAloneFromAnywhere) {
    CLIParsers p = parsers();
    Arguments g = parseGlobalArguments(
        p, {"share", "f", "--log-level", "debug", "--port", "80", "--version", "--zzz", "-h"});
    EXPECT_EQ(g.str("logLevel"), "DEBUG");
    EXPECT_TRUE(g.flag("version"));
    EXPECT_FALSE(g.flag("cli"));
    // Just the five global fields: no command and no share options are mixed in.
    EXPECT_EQ(g.dict()->size(), 5u);
    // Faults in a global option itself are still errors, both a missing value and an unknown
    // level.
    for (auto words : {std::vector<std::string>{"f", "--log-level"},
                       std::vector<std::string>{"--log-level", "LOUD", "f"}}) {
        try {
            parseGlobalArguments(p, words);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.code(), 2);
            EXPECT_EQ(e.text(), p.mainParser->formatUsage() + "pwk: error: " + e.message() + "\n");
            // Only the beginning is compared, as the two cases fail for different reasons and
            // their messages end differently.
            EXPECT_EQ(e.message().rfind("argument --log-level: ", 0), 0u);
        }
    }
}

// Addons extend the parsers through the creation events.
TEST(CLIParser, AddonsAddOptionsAndCommandsThroughEvents) {
    // Called directly because parsers() would configure the parsers at once, before the observers
    // below are subscribed.
    ensureKernel();
    // Records the order in which the events arrive. The observers capture it by reference, so they
    // must not stay subscribed after this test returns.
    std::vector<std::string> fired;
    auto globalObs = makeObserver([&](const Payload& pl) {
        fired.push_back("global");
        parserFromPayload(pl)->addSwitch({"--enable-reporting"}, "enableReporting", "Report");
    });
    auto commandsObs = makeObserver([&](const Payload& pl) {
        fired.push_back("commands");
        // The commands event comes after the global one, so the option added by the first observer
        // is already on the parser handed to this one.
        EXPECT_NE(parserFromPayload(pl)->findFlag("--enable-reporting"), nullptr);
        // Taken by reference: commands are registered by writing into the dictionary carried by
        // the payload, and a copy would lose them.
        Dict& registry = pl.at("commandRegistry").asDict();
        // The registry starts empty; the built-in commands are not listed in it.
        EXPECT_TRUE(registry.empty());
        // Declared as a CommandSetup so that Value::object receives that type and not the lambda's
        // own unnamed type.
        CommandSetup setupLogin = [](ArgumentParser& sub) {
            sub.addValue({"--email"}, "loginEmail", "EMAIL", "Account e-mail");
        };
        registry.set("login", Value(Dict{{"help", "Sign in"},
                                         {"setupFunction", Value::object(setupLogin)}}));
        // An entry without a setupFunction is enough for a command that has no options of its own.
        registry.set("status", Value(Dict{{"help", "Show account status"}}));
    });
    auto shareObs = makeObserver([&](const Payload& pl) {
        fired.push_back("share");
        parserFromPayload(pl)->addValue({"--alias"}, "alias", "ALIAS", "Alias of the link");
    });
    PWKEvent::cliArgumentsGlobalOptionsRegister.subscribe(globalObs);
    PWKEvent::cliArgumentsCommandsRegister.subscribe(commandsObs);
    PWKEvent::cliArgumentsShareOptionsRegister.subscribe(shareObs);
    // The events fire during this call, so subscribing any later would miss them. The width is
    // left alone because this test compares no formatted text.
    CLIParsers p = configureCLIParser();
    // The events outlive the test. An observer left behind would add its options to parsers
    // configured by later tests, upsetting the option tables, and would write to the local list
    // after it is gone.
    PWKEvent::cliArgumentsGlobalOptionsRegister.unsubscribe(globalObs);
    PWKEvent::cliArgumentsCommandsRegister.unsubscribe(commandsObs);
    PWKEvent::cliArgumentsShareOptionsRegister.unsubscribe(shareObs);

    // Addons may rely on this order: global options first, then commands, then the options of
    // share.
    EXPECT_EQ(fired, (std::vector<std::string>{"global", "commands", "share"}));
    EXPECT_EQ(p.commandNames, (std::vector<std::string>{"share", "download", "upgrade", "keygen",
                                                        "login", "status"}));
    // The word f still implies share when an addon's global switch precedes it, which is what
    // makes the share-only --alias available.
    Arguments a = parseCommandLine(p, {"--enable-reporting", "f", "--alias", "my"});
    EXPECT_TRUE(a.flag("enableReporting"));
    EXPECT_EQ(a.str("alias"), "my");
    // A command from an addon receives the global options as well, including one that another
    // observer added.
    Arguments l = parseCommandLine(p, {"login", "--email", "a@b.c", "--enable-reporting"});
    EXPECT_EQ(l.str("command"), "login");
    EXPECT_EQ(l.str("loginEmail"), "a@b.c");
    EXPECT_TRUE(l.flag("enableReporting"));
    EXPECT_EQ(parseCommandLine(p, {"status"}).str("command"), "status");
    // The download parser got the global option too, but not the share option.
    EXPECT_NE(p.mainParser->findCommand("download")->findFlag("--enable-reporting"), nullptr);
    // Paired with the check above it, this shows the reach of each event: a global option spreads
    // to other commands, a share option does not.
    EXPECT_EQ(p.mainParser->findCommand("download")->findFlag("--alias"), nullptr);
}

} // namespace
} // namespace pwk
