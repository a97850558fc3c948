/*
 * Builds the parsers for the pwk command line, turns words into an Arguments record and reads that
 * record into option structs. configureCLIParser must run first: it returns the globals parser,
 * the main parser with its commands, the share parser and the command names, which the parsing
 * functions take. parseGlobalArguments reads just the global options from raw words, while
 * parseCommandLine first lets preprocessArguments add a missing command word and upload duration.
 * Addons join in through events that hand them a parser, or a registry of commands, while the
 * parsers are being built.
 */
#include "bases/CLI/CLIParser.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "bases/CLI/Translate.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {

using cli::tr;

namespace {

// The empty test is needed because all_of is true for an empty range.
bool isAsciiDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with an optional sign, as a number; nullopt for anything else (no blanks, no
// underscores, no non-ASCII digits). Saturates far beyond any sensible option value.
std::optional<std::int64_t> parseSignedInt(const std::string& s) {
    std::string digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    // One sign at most has been removed, so "+-5" fails here, and a lone "-" fails because nothing
    // is left.
    if (!isAsciiDigits(digits)) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        // Stopping above 10^17 keeps the next multiplication inside 64 bits: the largest v that
        // goes on is 10^17, giving at most 10^18 + 9. Further digits are dropped, so twenty nines
        // end as eighteen. Range checks on the result therefore still see a huge number and not a
        // wrapped one.
        if (v > 100000000000000000LL) break;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

// The same option for sharing and downloading.
void addAuthUserOption(ArgumentParser& p) {
    // The format text comes from tr at run time, so fmt::runtime is needed and the compiler can't
    // check it. Named arguments let a translation move the placeholders, but a name that isn't
    // passed makes fmt throw while the parsers are being built.
    p.addValue({"--auth-user"}, "authUser", "USERNAME",
               fmt::format(fmt::runtime(tr("Username for HTTP Basic Authentication (default: "
                                           "'{default}')")),
                           fmt::arg("default", DEFAULT_AUTH_USER_NAME)),
               Value(DEFAULT_AUTH_USER_NAME));
}

// Takes any OptionAdder, so the options can go into a parser or a group; share and keygen both
// pass a group. withEmail governs just the "email" choice of the mode. The three basic modes are
// stored and shown as the same untranslated words.
void addRecipientOptions(OptionAdder& g, bool withEmail) {
    Option& mode = g.addValue({"--recipient-auth"}, "recipientAuth", "",
                              tr("Recipient verification mode. 'pickup': 6-digit code required "
                                 "to download; 'pubkey': RSA public-key challenge required; "
                                 "'pubkey+pickup': both required; 'email': one-time code sent "
                                 "to recipient's email"));
    mode.choices = {{"pickup", "pickup"}, {"pubkey", "pubkey"}, {"pubkey+pickup", "pubkey+pickup"}};
    if (withEmail) mode.choices.push_back({"email", "email"});
    mode.hints["widget"] = "Dropdown";
    g.addValue({"--pickup-code"}, "pickupCode", "CODE",
               fmt::format(fmt::runtime(tr("Custom {n}-digit pickup code (use with "
                                           "--recipient-auth pickup or pubkey+pickup)")),
                           fmt::arg("n", PICKUP_CODE_LENGTH)));
    g.addValue({"--recipient-public-key"}, "recipientPublicKey", "FILE",
               fmt::format(fmt::runtime(tr("Path to recipient RSA public key file ({ext}), or a "
                                           "comma-separated list of paths (implies "
                                           "--recipient-auth pubkey; with --pickup-code, implies "
                                           "pubkey+pickup)")),
                           fmt::arg("ext", PUBLIC_KEY_EXTENSION)))
        .hints["widget"] = "FileChooser";
    g.addValue({"--recipient-email"}, "recipientEmail", "EMAILS",
               tr("Recipient email address, or a comma-separated list of email addresses, for "
                  "OTP verification (implies --recipient-auth email)"));
    g.addValue({"--recipient-otp-api-base"}, "recipientOTPAPIBase", "URL",
               tr("Base URL of the one-time-code email service (required for --recipient-auth "
                  "email)"));
}

void addShareOptions(ArgumentParser& p) {
    // The empty list as default means that sharing without a path gives an empty list, not null.
    Option& file = p.addPositional(
        "file", Nargs::ZERO_OR_MORE, "FILE_OR_FOLDER",
        tr("File(s) or folder to share. Use '-' for stdin, '@filelist.txt' to read paths from a "
           "file. Multiple files can be specified: file1 file2 file3"),
        Value(List{}));
    file.hints["widget"] = "FileChooser";
    p.addValue({"--name", "-n"}, "fileName", "FILENAME",
               tr("Specify custom download filename (default: original filename for files, the "
                  "folder's name with .zip for a folder, archive.zip for several paths, "
                  "stdin-YYYYMMDD-HHMMSS.bin for stdin)"));
    p.addValue({"--exclude"}, "exclude", "PATTERNS",
               tr("Comma-separated name patterns of files and folders to exclude, at any depth; "
                  "prefix a pattern with 're:' for a regular expression"));
    p.addValue({"--json"}, "json", "JSON_FILE", tr("Output link and settings to a JSON file"));
    // Three states result: null without the option, the default duration for a bare --upload, and
    // otherwise the chosen label.
    Option& upload = p.addOptionalValue(
        {"--upload"}, "upload", "DURATION", Value(DEFAULT_UPLOAD_DURATION),
        fmt::format(fmt::runtime(tr("Upload file to Parcelwick server to share it (Share "
                                    "duration after upload). Default: {default}")),
                    fmt::arg("default", tr(DEFAULT_UPLOAD_DURATION))));
    // The stored value is the untranslated label and only the display text is translated.
    // preprocessArguments compares words with the stored value, so what the user types is the same
    // in every language.
    for (const auto& r : retentionTimes())
        upload.choices.push_back({r.label, tr(r.label)});
    upload.hints["widget"] = "Dropdown";
    p.addSwitch({"--resume"}, "resume",
                tr("Resume a previously interrupted upload (requires previous upload session to "
                   "exist)"));
    p.addValue({"--pause"}, "pause", "PERCENTAGE",
               tr("Pause upload at specified percentage (1-99, requires --upload)"))
        .type = convertInt;
    p.addValue({"--max-downloads"}, "maxDownloads", "MAX_DOWNLOADS",
               tr("Maximum number of downloads before the server automatically shuts down (P2P "
                  "mode only). 0 means unlimited."),
               Value(0))
        .type = convertMaxDownloads;
    p.addValue({"--timeout"}, "timeout", "TIMEOUT",
               tr("Timeout in seconds before the server automatically shuts down (P2P mode "
                  "only). 0 means no timeout."),
               Value(0))
        .type = convertTimeout;
    p.addValue({"--port"}, "port", "PORT",
               tr("Port number for local server (1024-65535, default: auto-detect available "
                  "port)"))
        .type = convertPort;
    addAuthUserOption(p);
    p.addValue({"--auth-password"}, "authPassword", "PASSWORD",
               tr("Password for HTTP Basic Authentication (enables auth protection)"));
    addRecipientOptions(p.addArgumentGroup(tr("recipient verification")), true);
    p.addSwitch({"--force-relay"}, "forceRelay",
                tr("Serve over HTTP only: the download page and pwk download do not try a "
                   "peer-to-peer (WebRTC) connection first (the page still tries for a link "
                   "with ?webrtc=on)"));
    p.addSwitch({"--e2ee"}, "e2ee",
                tr("Enable end-to-end encryption for file sharing (both HTTP and WebRTC)"));
    p.addSwitch({"--invite"}, "invite", tr("Open invite page in browser with the sharing link"));
    // This dest holds mixed kinds: false when not given, true for a bare --qr and a text for --qr
    // qr.png. shareOptionsFrom relies on that to tell the terminal from a file.
    p.addOptionalValue({"--qr"}, "qr", "FILE", Value(true),
                       tr("Display QR code in terminal (default) or save to FILE (e.g., qr.png)"),
                       Value(false));
    p.addSwitch({"--vfs"}, "vfs",
                tr("Start VFS server and provide vfs:// URI instead of HTTPS link (P2P mode "
                   "only, works with --port)"));
    Option& cache = p.addValue(
        {"--stdin-cache"}, "stdinCache", "",
        tr("Enable or disable stdin caching ('off' means a second read raises an error)"),
        Value("on"));
    cache.choices = {{"on", tr("on")}, {"off", tr("off")}};
    cache.hints["widget"] = "Dropdown";
}

// Dests such as resume, authPassword and pickupCode are the same as for share, though the help
// texts differ. The choices leave out "email", so that mode is not accepted when downloading.
void addDownloadOptions(ArgumentParser& p) {
    p.addPositional("url", Nargs::ONE, "URL", tr("Parcelwick URL to download from"));
    p.addValue({"--output", "-o"}, "output", "PATH",
               tr("Output file path (default: the name from the server, which never replaces an "
                  "existing file: the download is saved as \"name (1).ext\" instead)"));
    p.addSwitch({"--resume"}, "resume",
                tr("Continue an interrupted download from its NAME.part file (like curl -C); "
                   "without it the download starts again, and a file given with -o is replaced "
                   "once the download is complete"));
    addAuthUserOption(p);
    p.addValue({"--auth-password"}, "authPassword", "PASSWORD",
               tr("Password for HTTP Basic Authentication (sent whenever given)"));
    Option& mode = p.addValue({"--recipient-auth"}, "recipientAuth", "",
                              tr("Recipient verification mode when downloading a protected file "
                                 "(not needed: --pickup-code and --recipient-private-key imply "
                                 "their checks)"));
    mode.choices = {{"pickup", "pickup"}, {"pubkey", "pubkey"}, {"pubkey+pickup", "pubkey+pickup"}};
    p.addValue({"--pickup-code"}, "pickupCode", "CODE",
               tr("Pickup code to present when downloading (implies --recipient-auth pickup)"));
    p.addValue({"--recipient-private-key"}, "recipientPrivateKey", "FILE",
               fmt::format(fmt::runtime(tr("Path to recipient's RSA private key file ({ext}) for "
                                           "pubkey auth (implies --recipient-auth pubkey)")),
                           fmt::arg("ext", PRIVATE_KEY_EXTENSION)));
    p.addSwitch({"--stdout"}, "stdout",
                tr("Write downloaded content to stdout instead of a file (useful for piping; a "
                   "shared folder arrives as a ZIP archive, e.g. | bsdtar -xf -)"));
}

// The dest of --name is keypairName here, not the fileName of the share command. The json and
// recipient dests do match those of share, so shareOptionsFrom can read them from a keygen record.
void addKeygenOptions(ArgumentParser& p) {
    p.addValue({"--name"}, "keypairName", "NAME",
               fmt::format(fmt::runtime(tr("Base name for keypair files (default: recipient → "
                                           "recipient{pub} + recipient{priv})")),
                           fmt::arg("pub", PUBLIC_KEY_EXTENSION),
                           fmt::arg("priv", PRIVATE_KEY_EXTENSION)),
               Value("recipient"));
    p.addSwitch({"--share"}, "keypairShare",
                tr("Share the generated private key immediately after generation (private key "
                   "can only be downloaded once, then auto-deleted; recommended: add "
                   "--recipient-auth pickup or --recipient-auth pubkey)"));
    p.addValue({"--json"}, "json", "JSON_FILE",
               tr("Output link and settings to a JSON file (use with --share)"));
    addRecipientOptions(p.addArgumentGroup(tr("recipient verification")), true);
}

// Including the globals lets them stand after the command word as well as before it. The option
// objects are shared and not copied, so changing a global option through one parser changes it for
// all. A command option that reuses a global flag throws ValueError.
ArgumentParser& addCommandParser(ArgumentParser& main, const ArgumentParser& globals,
                                 const std::string& name, const std::string& help) {
    ArgumentParser& p = main.addCommand(name, help);
    p.includeParent(globals);
    return p;
}

// The payload holds the shared pointer itself, under the key and type that parserFromPayload looks
// for; change both together.
Payload parserPayload(const ArgumentParserPtr& p) {
    return Payload{{"parser", Value::object(p, "ArgumentParser")}};
}

} // namespace

// Gives nullptr when the key is missing or holds something other than an ArgumentParserPtr, so
// event handlers must test the result. The returned pointer doesn't own the parser and must not be
// kept beyond the life of its shared owners.
ArgumentParser* parserFromPayload(const Payload& payload) {
    const Value* v = payload.find("parser");
    if (!v) return nullptr;
    const auto* p = v->objectAs<ArgumentParserPtr>();
    return p ? p->get() : nullptr;
}

// Only bare digits pass, so "+8080" is invalid even though parseSignedInt would take it; this also
// guarantees that the number below is set. "1023" and "65536" are numbers but fail the range test,
// which has its own message. An overlong number stays huge and fails there too.
Value convertPort(const std::string& text) {
    if (!isAsciiDigits(text))
        throw ArgumentTypeError(fmt::format(fmt::runtime(tr("Invalid port number: {portStr}")),
                                            fmt::arg("portStr", text)));
    auto port = parseSignedInt(text);
    if (*port < 1024 || *port > 65535)
        throw ArgumentTypeError(
            fmt::format(fmt::runtime(tr("Port {port} is out of valid range (1024-65535)")),
                        fmt::arg("port", *port)));
    return Value(*port);
}

// A sign is parsed first so that "-1" gets the message about negative values and "10s" the one
// about invalid text. "0" is valid and means no timeout.
Value convertTimeout(const std::string& text) {
    auto v = parseSignedInt(text);
    if (!v)
        throw ArgumentTypeError(fmt::format(fmt::runtime(tr("Invalid timeout value: {valueStr}")),
                                            fmt::arg("valueStr", text)));
    if (*v < 0)
        throw ArgumentTypeError(fmt::format(fmt::runtime(tr("Timeout {value} cannot be negative")),
                                            fmt::arg("value", *v)));
    return Value(*v);
}

// Works as convertTimeout does: "-1" and "many" fail with different messages, and "0" passes as
// unlimited.
Value convertMaxDownloads(const std::string& text) {
    auto v = parseSignedInt(text);
    if (!v)
        throw ArgumentTypeError(
            fmt::format(fmt::runtime(tr("Invalid max downloads value: {valueStr}")),
                        fmt::arg("valueStr", text)));
    if (*v < 0)
        throw ArgumentTypeError(fmt::format(
            fmt::runtime(tr("Max downloads {value} cannot be negative")), fmt::arg("value", *v)));
    return Value(*v);
}

// An existing path wins over a level name: with a file called "debug" in the working directory,
// "debug" is returned as that path. Otherwise "debug" becomes "DEBUG". The error_code form of
// exists keeps a failed lookup from throwing, and the word is then tried as a level.
Value convertLogLevel(const std::string& text) {
    std::error_code ec;
    if (!text.empty() && std::filesystem::exists(text, ec)) return Value(text);
    static const std::vector<std::string> levels{"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    std::string up = text;
    // Changes ASCII letters only, so the result doesn't depend on the locale.
    for (auto& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(levels.begin(), levels.end(), up) != levels.end()) return Value(up);
    std::string valid;
    for (std::size_t i = 0; i < levels.size(); ++i)
        valid += (i ? ", " : "") + levels[i];
    throw ArgumentTypeError(
        fmt::format(fmt::runtime(tr("Invalid log level '{logLevel}'. Valid levels are: "
                                    "{validLevels}")),
                    fmt::arg("logLevel", text), fmt::arg("validLevels", valid)));
}

// Takes any signed number and checks no range, so "-5" and "500" both convert.
Value convertInt(const std::string& text) {
    auto v = parseSignedInt(text);
    if (!v) throw ArgumentTypeError(tr("invalid int value: ") + quoteForMessage(text));
    return Value(*v);
}

// The order of steps matters. Global options must be complete before any parser includes them, the
// built-in commands come before those of addons, and the names are collected last.
CLIParsers configureCLIParser() {
    CLIParsers out;
    // The false leaves out the help option, which mainParser keeps by default.
    out.globalsParent = std::make_shared<ArgumentParser>("pwk", "", false);
    ArgumentParser& g = *out.globalsParent;
    g.addSwitch({"--version"}, "version", tr("Show version information and enabled addons"));
    g.addSwitch({"--cli"}, "cli", tr("Run in CLI mode without GUI (optional)"));
    g.addValue({"--log-level"}, "logLevel", "LEVEL_OR_FILE",
               tr("Set logging level (DEBUG, INFO, WARNING, ERROR) or path to logging config "
                  "JSON file (default: WARNING)"))
        .type = convertLogLevel;
    g.addValue({"--proxy"}, "proxy", "PROXY",
               tr("Proxy server for all outbound connections. Formats: [user:pass@]host:port "
                  "(defaults to SOCKS5), socks5[h]://[user:pass@]host:port, "
                  "http[s]://[user:pass@]host:port. SOCKS5 proxies work for both tunnel and HTTP "
                  "requests. HTTP proxies only work for HTTP requests (not tunnel)"));
    g.addValue({"--hook"}, "hook", "URL_OR_FILE",
               tr("Where every event of the run goes: an http(s) URL receives each as JSON "
                  "(format: http://[user:pass@]host:port/path; credentials optional but "
                  "recommended), a FILE gets each appended as one JSON line"));
    // Handlers must add their global options now: the main parser and each command take over what
    // the globals parser holds when includeParent runs.
    PWKEvent::cliArgumentsGlobalOptionsRegister.trigger(parserPayload(out.globalsParent));

    out.mainParser = std::make_shared<ArgumentParser>(
        "pwk", tr("Parcelwick makes file sharing fast, simple, and secure."));
    ArgumentParser& main = *out.mainParser;
    main.includeParent(g);
    // Handlers and this function share this dictionary. It is filled during the trigger below but
    // read only after the built-in commands exist.
    auto registry = makeDict();
    Payload commandsPayload = parserPayload(out.mainParser);
    commandsPayload.set("commandRegistry", Value(registry));
    PWKEvent::cliArgumentsCommandsRegister.trigger(commandsPayload);

    main.enableCommands("command", tr("Available commands"));
    ArgumentParser& share =
        addCommandParser(main, g, "share", tr("Share a file (default command)"));
    addShareOptions(share);
    // addCommand returns a plain reference, so the owning pointer is fetched from the command
    // list. The result then keeps the share parser alive and the payload below can carry it.
    for (const auto& c : main.commands())
        if (c.name == "share") out.shareSubparser = c.parser;
    // Fired after the built-in share options are in place, so a handler can find and adjust them
    // as well as add its own.
    PWKEvent::cliArgumentsShareOptionsRegister.trigger(parserPayload(out.shareSubparser));

    addDownloadOptions(
        addCommandParser(main, g, "download", tr("Download a file from Parcelwick URL")));
    ArgumentParser& upgrade =
        addCommandParser(main, g, "upgrade", tr("Upgrade to latest version or specified version"));
    // Both words are optional and filled in order, so a lone "v3.7.5" lands in target.
    upgrade.addPositional("target", Nargs::OPTIONAL, "",
                          tr("Target binary path to upgrade (for development mode), or version "
                             "(e.g., v3.7.5)"));
    upgrade.addPositional("version", Nargs::OPTIONAL, "",
                          tr("Target version when binary path is specified (default: latest)"));
    addKeygenOptions(addCommandParser(main, g, "keygen",
                                      tr("Generate an RSA-2048 keypair for --recipient-auth "
                                         "pubkey")));

    // An entry is expected to be a dictionary with "help" and "setupFunction", both optional. Any
    // other kind of entry still creates a command, with an empty help and no options beyond the
    // global ones.
    for (const auto& [name, entry] : *registry) {
        std::string help;
        const CommandSetup* setup = nullptr;
        if (entry.isDict()) {
            help = entry.asDict().get("help", Value("")).toString();
            if (const Value* f = entry.asDict().find("setupFunction"))
                setup = f->objectAs<CommandSetup>();
        }
        ArgumentParser& p = addCommandParser(main, g, name, help);
        // The first test covers an absent or wrongly typed setup, the second an empty function,
        // which would throw if called. Globals are already included at this point, so a setup
        // can't reuse their flags.
        if (setup && *setup) (*setup)(p);
    }
    // Addon commands must be in this list, or preprocessArguments would take their names for paths
    // and put "share" in front.
    for (const auto& c : main.commands())
        out.commandNames.push_back(c.name);
    return out;
}

// Works on a copy of the words in two steps: find the first word that isn't a global option or its
// value and put a command before it if needed, then keep --upload from taking a path as its
// duration. For example, "--proxy p:1080 a.txt" becomes "--proxy p:1080 share a.txt".
std::vector<std::string> preprocessArguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& commandNames,
                                             const ArgumentParser& shareSubparser,
                                             const ArgumentParser& globalsParent) {
    std::vector<std::string> out = argv;
    std::size_t i = 0;
    while (i < out.size()) {
        const std::string& w = out[i];
        auto eq = w.find('=');
        // In the "--proxy=p:1080" form the value is part of the word, so only one word is skipped.
        if (eq != std::string::npos && globalsParent.findFlag(w.substr(0, eq))) {
            ++i;
            continue;
        }
        const Option* o = globalsParent.findFlag(w);
        if (!o) break;
        // The value is skipped along with its option, or it would be taken for the first path. A
        // following word that starts with "-" is not skipped as a value; a missing value is left
        // for the parser to report.
        if (o->takesValue() && i + 1 < out.size() && out[i + 1].rfind("-", 0) != 0)
            i += 2;
        else
            i += 1;
    }
    // With no words, or only global options, i reaches the end and no command is added. An unknown
    // option also counts as the first word: "--port 8080 a.txt" becomes "share --port 8080 a.txt".
    // Addresses are recognised by a lower-case http or https prefix.
    if (i < out.size() &&
        std::find(commandNames.begin(), commandNames.end(), out[i]) == commandNames.end()) {
        bool isUrl = out[i].rfind("https://", 0) == 0 || out[i].rfind("http://", 0) == 0;
        out.insert(out.begin() + static_cast<long>(i), isUrl ? "download" : "share");
    }
    // An optional value takes the next word unless it looks like an option, so "--upload a.txt"
    // would try a.txt as the duration. When the next word is neither a known duration nor an
    // option, the default is put between them and a.txt stays a path. Nothing is needed when
    // --upload is last.
    auto up = std::find(out.begin(), out.end(), "--upload");
    const Option* uploadOpt = shareSubparser.findFlag("--upload");
    if (up != out.end() && uploadOpt && up + 1 != out.end()) {
        const std::string& next = *(up + 1);
        bool allowed = false;
        for (const auto& c : uploadOpt->choices)
            allowed = allowed || c.value == next;
        if (!allowed && next.rfind("-", 0) != 0)
            out.insert(up + 1, uploadOpt->constValue.toString());
    }
    return out;
}

// Takes the raw words without preprocessing: command words and command options are leftovers for
// this parser and are ignored. A bad global value is thrown again through mainParser, so the usage
// shown is that of the whole program and not of the globals alone.
Arguments parseGlobalArguments(const CLIParsers& parsers, const std::vector<std::string>& argv) {
    try {
        return parsers.globalsParent->parseKnownArgs(argv).args;
    } catch (const UsageError& e) {
        throw parsers.mainParser->makeError(e.message());
    }
}

// Leftover words are split by their first character. Options among them are errors, all named in
// one message, while plain words may be further paths to share.
Arguments parseCommandLine(const CLIParsers& parsers, const std::vector<std::string>& argv) {
    auto words = preprocessArguments(argv, parsers.commandNames, *parsers.shareSubparser,
                                     *parsers.globalsParent);
    ParseOutcome out = parsers.mainParser->parseKnownArgs(words);
    std::vector<std::string> options, paths;
    for (const auto& w : out.extras)
        (w.rfind("-", 0) == 0 ? options : paths).push_back(w);
    if (!options.empty()) {
        std::string joinedOptions;
        for (std::size_t k = 0; k < options.size(); ++k)
            joinedOptions += (k ? " " : "") + options[k];
        throw parsers.mainParser->makeError(tr("unrecognized arguments: ") + joinedOptions);
    }
    // The file positional takes only its first run of words. In "share a.txt --e2ee b.txt" it gets
    // a.txt and b.txt is left over; appending it here gives both, in the order typed.
    if (!paths.empty() && out.args.str("command") == std::optional<std::string>("share")) {
        List files;
        // The existing paths go into a new list that then replaces the field, so the previous list
        // isn't changed in place.
        Value current = out.args.get("file");
        if (current.isString())
            files.emplace_back(current);
        else if (current.isList())
            files = current.asList();
        for (const auto& p : paths)
            files.emplace_back(p);
        out.args.set("file", Value(std::move(files)));
    }
    return out.args;
}

namespace {

// Unlike Arguments::str, this turns a value that isn't text into text instead of throwing
// TypeError. An empty text still counts as given; only null and missing give nullopt.
std::optional<std::string> optStr(const Arguments& a, const char* dest) {
    const Value v = a.get(dest);
    if (v.isNull()) return std::nullopt;
    return v.toString();
}

} // namespace

// Fields the record lacks get defaults instead of errors, so records of other commands can be read
// too. The file field is passed on as a raw Value, and port stays optional because an absent port
// means choosing one automatically.
ShareOptions shareOptionsFrom(const Arguments& a) {
    ShareOptions s;
    s.command = a.strOr("command", "");
    s.file = a.get("file");
    s.fileName = optStr(a, "fileName");
    s.exclude = optStr(a, "exclude");
    s.json = optStr(a, "json");
    s.upload = optStr(a, "upload");
    s.resume = a.flag("resume");
    s.pause = a.integer("pause");
    s.maxDownloads = a.integer("maxDownloads").value_or(0);
    s.timeout = a.integer("timeout").value_or(0);
    s.port = a.integer("port");
    s.authUser = a.strOr("authUser", DEFAULT_AUTH_USER_NAME);
    s.authPassword = optStr(a, "authPassword");
    s.recipientAuth = optStr(a, "recipientAuth");
    s.pickupCode = optStr(a, "pickupCode");
    s.recipientPublicKey = optStr(a, "recipientPublicKey");
    s.recipientEmail = optStr(a, "recipientEmail");
    s.recipientOTPAPIBase = optStr(a, "recipientOTPAPIBase");
    s.forceRelay = a.flag("forceRelay");
    s.e2ee = a.flag("e2ee");
    s.invite = a.flag("invite");
    // A bare --qr gives qr true and no qrFile, "--qr qr.png" sets both, and without the option qr
    // is false.
    Value qr = a.get("qr");
    s.qr = qr.truthy();
    if (qr.isString()) s.qrFile = qr.asString();
    s.vfs = a.flag("vfs");
    s.stdinCache = a.strOr("stdinCache", "on");
    s.version = a.flag("version");
    s.cli = a.flag("cli");
    s.logLevel = optStr(a, "logLevel");
    s.proxy = optStr(a, "proxy");
    s.hook = optStr(a, "hook");
    return s;
}

// Follows the rules of shareOptionsFrom for absent fields: a missing url becomes an empty text,
// switches become false and the other texts stay unset, except authUser, which falls back to the
// default name.
DownloadOptions downloadOptionsFrom(const Arguments& a) {
    DownloadOptions d;
    d.url = a.strOr("url", "");
    d.output = optStr(a, "output");
    d.resume = a.flag("resume");
    d.authUser = a.strOr("authUser", DEFAULT_AUTH_USER_NAME);
    d.authPassword = optStr(a, "authPassword");
    d.recipientAuth = optStr(a, "recipientAuth");
    d.pickupCode = optStr(a, "pickupCode");
    d.recipientPrivateKey = optStr(a, "recipientPrivateKey");
    d.stdoutOutput = a.flag("stdout");
    return d;
}

} // namespace pwk
