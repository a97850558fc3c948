/*
 * Turns parsed arguments into process set-up and an exit decision, and loads a .env file into the
 * environment. The global options are applied in a fixed order: logging, hook, proxy, then an
 * event whose observers may end the run. After that the command is dispatched: key generation and
 * upgrade go through the `cliServices()` table, while a share passes a chain of checks that
 * rewrite the arguments in place. Mistakes in the options are printed and become exit code 1, and
 * an absent code means that the program goes on.
 */
#include "bases/CLI/Processing.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bases/CLI/ArgumentParser.h"
#include "bases/CLI/CLIParser.h"
#include "bases/CLI/CLIServices.h"
#include "bases/CLI/Translate.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Settings/TrustSettings.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/EnvironmentBatch.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace fs = std::filesystem;

namespace pwk {

using cli::tr;

namespace {

Logger& cliLog() {
    static Logger& l = getLogger("bases.CLI");
    return l;
}

void printLine(const std::string& text) { flushPrint(text); }

// The translated text is known only at run time, so fmt checks its placeholders then: one that
// matches no argument throws. Named arguments let a translation change their order.
template <class... A> std::string trFormat(std::string_view msgid, A&&... args) {
    return fmt::format(fmt::runtime(tr(msgid)), std::forward<A>(args)...);
}

// An absolute, normalised path without a trailing separator.
std::string absolutePath(const std::string& p, const fs::path& base = fs::current_path()) {
    fs::path path(p);
    if (!path.is_absolute()) path = base / path;
    // Works on the text alone: links are not resolved and nothing need exist. With base "/home/u",
    // "docs/../a/" becomes "/home/u/a/", and the loop below drops the last slash but keeps a lone
    // "/".
    std::string s = path.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

bool pathExists(const std::string& p) {
    // With the error code the call does not throw for a path that cannot be examined; such a path
    // counts as missing, as does a link whose target is gone.
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Empty lines are kept, because `loadEnvFile` counts lines for its messages, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b". A carriage return stays on its line for the caller
// to trim.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(std::move(line));
            // A moved-from string has no specified content, so it is emptied before the next line
            // is gathered.
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// Empty items are dropped: "a, ,b," gives "a" and "b", and a text of commas alone gives an empty
// list.
std::vector<std::string> splitCommaList(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) {
        std::string t(trimView(item));
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// The HTTP client's connection lines and the error-reporting client are chatty at DEBUG.
void quietenNoisyLoggers() {
    // Each path through `configureLogging` calls this after its level or file is applied, so these
    // two levels hold even over ones the file names.
    getLogger("bases.Net.HttpSession").setLevel(LogLevel::INFO);
    getLogger("sentry").setLevel(LogLevel::INFO);
}

// The logging configuration of a JSON file; "version" and "root" are required.
void applyLoggingConfigFile(const std::string& path) {
    // The shape is checked before anything is applied, so a file without the required keys leaves
    // the logging as it was. The exceptions are caught in `configureLogging`, which then falls
    // back.
    Value config = parseJson(readFile(path));
    if (!config.isDict()) throw ValueError("the logging configuration is not a JSON object");
    for (const char* key : {"version", "root"})
        if (!config.asDict().contains(key)) throw KeyError(quoteForMessage(key));
    applyLoggingConfig(config.asDict());
}

std::string uname() {
    struct utsname u {};
    // The leading "::" names the system call; without it the name would find this function.
    if (::uname(&u) != 0) return "Architecture: unknown";
    // The processor name is not reported on Linux, so the parentheses stay empty.
    return trFormat("Architecture: {system} {release} {machine} - {version} ({processor})",
                  fmt::arg("system", u.sysname), fmt::arg("release", u.release),
                  fmt::arg("machine", u.machine), fmt::arg("version", u.version),
                  fmt::arg("processor", ""));
}

// Whatever stands at the found place counts, so that a FIFO or a link to a device there is
// refused by the reader with its name rather than passed over in silence.
std::optional<std::string> findEnvFile() {
    // The status is that of the entry itself, not of a link's target, so a link that leads nowhere
    // still counts as found.
    fs::path p = StorageLocator::getInstance().findConfig(".env");
    std::error_code ec;
    if (p.empty() || !fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
    return p.string();
}

} // namespace

CLIServices& cliServices() {
    // Created on the first call with its entries empty. Callers get a reference, so what the entry
    // point assigns is seen by later calls.
    static CLIServices services;
    return services;
}

// The option comes before PWK_LOGGING_LEVEL, and the chosen text is tried as a file before it is
// read as a level name. Returns the file's path or the name of the level applied, and nothing when
// neither source gives a value.
std::optional<std::string> configureLogging(const std::optional<std::string>& logLevel) {
    std::optional<std::string> value = logLevel;
    if (!value) value = getEnvRaw("PWK_LOGGING_LEVEL");
    if (!value) {
        quietenNoisyLoggers();
        return std::nullopt;
    }
    std::error_code ec;
    if (fs::is_regular_file(*value, ec)) {
        try {
            applyLoggingConfigFile(*value);
            cliLog().info("Logging configured from file: {}", *value);
            quietenNoisyLoggers();
            return value;
        } catch (const std::exception& e) {
            printLine(trFormat("Failed to load logging config from {logLevel}: {error}",
                             fmt::arg("logLevel", *value), fmt::arg("error", e.what())));
            // There is no return here: the same text goes on to be read as a level name. A path
            // such as "/etc/log.json" is none, so a broken file ends with WARNING.
            printLine(tr("Falling back to default logging level configuration"));
        }
    }
    LogLevel level;
    std::string applied;
    if (parseLevelName(*value, level)) {
        configureGlobalLogLevel(level);
        applied = levelName(level);
    } else {
        configureGlobalLogLevel(LogLevel::WARNING);
        cliLog().warning(trFormat("Invalid logging level '{logLevel}', using WARNING as default",
                                fmt::arg("logLevel", *value)));
        applied = "WARNING";
    }
    quietenNoisyLoggers();
    return applied;
}

// An absent or empty hook changes nothing. Failure to open one is thrown to the caller and not
// stored in `result`, which is returned as it came.
GlobalResult& handleHookArgument(const std::optional<std::string>& hook, GlobalResult& result,
                                 const std::function<ObserverPtr(ObserverPtr)>& wrapForwarder) {
    if (!hook || hook->empty()) return result;
    if (!cliServices().openHook) throw RuntimeError("Hook support is not available in this build");
    HookSink sink = cliServices().openHook(*hook);
    // The wrapper must be applied before subscribing, since the observer subscribed below is the
    // one that gets the events.
    if (wrapForwarder) sink.forwarder = wrapForwarder(sink.forwarder);
    EventService::getInstance().subscribe(EventService::WILDCARD, sink.forwarder);
    bool isUrl = hook->starts_with("http://") || hook->starts_with("https://");
    if (!isUrl && sink.close) {
        // An event's own observers run before the wildcard ones, and this one after the
        // forwarder: the shutdown event is in the file when it closes.
        auto closer = makeObserver([close = sink.close](const Payload& payload) {
            // A wildcard observer is called for other events too, so the name is compared and the
            // file stays open until shutdown.
            const Value* name = payload.find("eventName");
            if (name && name->isString() && name->asString() == PWKEvent::applicationShutdown.key())
                close();
        });
        EventService::getInstance().subscribe(EventService::WILDCARD, closer);
    }
    return result;
}

// A text that cannot be parsed sets exit code 1 and leaves the proxy environment untouched;
// `proxyConfig` is filled only after a successful parse.
GlobalResult& handleProxyArgument(const std::optional<std::string>& proxy, GlobalResult& result) {
    if (!proxy || proxy->empty()) return result;
    auto config = parseProxyString(*proxy);
    if (!config) {
        // The console text also reaches the window's console pane: never show credentials.
        printLine(trFormat("Error: Invalid proxy format: {proxy}",
                         fmt::arg("proxy", maskProxyCredentials(*proxy))));
        result.exitCode = 1;
        return result;
    }
    setupProxyEnvironment(config);
    result.proxyConfig = config;
    return result;
}

GlobalResult processGlobalArguments(const Arguments& globalArgs) {
    GlobalResult result;
    // Logging comes first so that the later steps already log at the chosen level. The hook is
    // subscribed before the event below is fired, so its forwarder is in place for it.
    configureLogging(globalArgs.str("logLevel"));
    handleHookArgument(globalArgs.str("hook"), result);
    handleProxyArgument(globalArgs.str("proxy"), result);
    // This dictionary is shared with the observers: one that wants to end the program puts a
    // number under "exitCode". It is read as soon as the trigger returns, so it must be set during
    // the call.
    auto policy = makeDict(Dict{{"exitCode", Value()}});
    PWKEvent::cliArgumentsGlobalOptionsStore.trigger(
        Payload{{"args", Value(globalArgs.dict())}, {"argPolicy", Value(policy)}});
    if (const Value* code = policy->find("exitCode"); code && !code->isNull()) {
        result.exitCode = static_cast<int>(code->asInt());
        return result;
    }
    // Reached only when no observer set a code; one that did suppresses the version text.
    if (globalArgs.flag("version")) {
        showVersion();
        result.exitCode = 0;
    }
    return result;
}

void showVersion() {
    const std::string& version = publicVersion();
    printLine(trFormat("Parcelwick v{version}", fmt::arg("version", version)));
    printLine("");
    std::optional<CompatibilityInfo> compat;
    // An empty entry and a check without a result are treated alike: no notice is printed.
    if (cliServices().checkCompatibility) compat = cliServices().checkCompatibility();
    // A notice appears in two cases: a newer server that still accepts this version, and one that
    // no longer does. A compatible server that is not newer prints nothing.
    if (compat && compat->compatible && compat->serverNewer) {
        printLine(tr("🔄 Update available!"));
        printLine(trFormat("   Your version: {version}", fmt::arg("version", version)));
        printLine(trFormat("   Latest version: {serverVersion}",
                         fmt::arg("serverVersion", compat->serverVersion)));
        printLine(tr("   Consider updating for the latest features and improvements."));
        printLine("");
    } else if (compat && !compat->compatible) {
        printLine(tr("⚠️ VERSION INCOMPATIBLE!"));
        printLine(trFormat("   Your version: {version}", fmt::arg("version", version)));
        printLine(trFormat("   Server Minimum required: {minimumVersion}",
                         fmt::arg("minimumVersion", compat->minimumVersion)));
        printLine(trFormat("   Latest version: {serverVersion}",
                         fmt::arg("serverVersion", compat->serverVersion)));
        printLine(tr("   Please update to continue using the service."));
        printLine("");
    }
    std::vector<AddonStatus> addons;
    if (cliServices().enabledAddons) addons = cliServices().enabledAddons();
    std::vector<std::string> lines;
    for (const auto& a : addons) {
        if (a.state == AddonState::FAILED && a.codeMissing) continue;
        std::string status = a.state == AddonState::LOADED   ? tr("[OK] Loaded")
                             : a.state == AddonState::FAILED ? tr("[FAIL] Failed to load")
                                                             : tr("[UNKNOWN] Not loaded");
        // The name is padded to 12 columns so that the states line up: "Upload" gets six spaces,
        // then the separating one. A longer name is not cut.
        lines.push_back(fmt::format("  {:<12} {}", a.name, status));
    }
    if (!addons.empty()) {
        printLine(tr("Enabled addons:"));
        for (const auto& l : lines)
            printLine(l);
    } else {
        printLine(tr("No addons available"));
    }
    printLine("");
    printLine(uname());
    std::string support = cliServices().supportURL ? cliServices().supportURL() : "";
    printLine(trFormat("Support: {supportURL}", fmt::arg("supportURL", support)));
}

// Returns the exit code that ends the program, or nothing to go on. `keygen` and `upgrade` return
// before the event is fired, so its observers do not see them.
std::optional<int> processArgumentsAndCommands(Arguments& args,
                                               const ArgumentParser* shareSubparser) {
    auto command = args.str("command");
    if (command == std::optional<std::string>("keygen")) {
        if (!cliServices().runKeygen) throw RuntimeError("No key generation is registered");
        return cliServices().runKeygen(args, shareSubparser);
    }
    if (command == std::optional<std::string>("upgrade")) {
        if (!cliServices().performUpgrade)
            throw RuntimeError("Upgrade is not available in this build");
        auto target = args.str("target");
        auto version = args.str("version");
        std::optional<std::string> executable;
        std::optional<std::string> wanted;
        // The first word may be a program or a version. A separator or an existing path makes it
        // the program: "./pwk" with version "1.2.0" upgrades that file to 1.2.0. Otherwise "1.2.0"
        // alone is the version wanted for the running program, and "latest" leaves both absent.
        if (target && (target->find('/') != std::string::npos ||
                       target->find('\\') != std::string::npos || pathExists(*target))) {
            executable = target;
            if (version && *version != "latest") wanted = version;
        } else if (target && *target != "latest") {
            wanted = target;
        }
        return cliServices().performUpgrade(executable, wanted) ? 0 : 1;
    }
    auto policy = makeDict(Dict{{"exitCode", Value()}});
    PWKEvent::cliArgumentsStore.trigger(
        Payload{{"args", Value(args.dict())}, {"argPolicy", Value(policy)}});
    if (const Value* code = policy->find("exitCode"); code && !code->isNull())
        return static_cast<int>(code->asInt());
    // An absent command is checked as a share. Other commands, such as `download`, go on without
    // the share checks.
    if (!command || *command == "share") {
        return validateShareArguments(args);
    }
    return std::nullopt;
}

namespace {

// Sets `file` to the absolute paths (a "@list" file expanded, "-" and vfs:// URIs kept) and
// checks that every local path exists.
std::optional<int> resolveSharePaths(Arguments& args) {
    std::vector<std::string> given = args.strings("file");
    std::vector<std::string> toCheck;
    if (given.empty()) {
        args.set("file", Value());
    } else if (given.size() == 1 && given[0].starts_with("@")) {
        // "@" marks a list only when it is the sole word; among several words it is part of an
        // ordinary path.
        std::string listPath = absolutePath(given[0].substr(1));
        std::error_code ec;
        if (!fs::is_regular_file(listPath, ec)) {
            printLine(trFormat("Error: file list not found: {path}", fmt::arg("path", listPath)));
            return 1;
        }
        std::string text = readFile(listPath);
        // A UTF-8 byte order mark would otherwise become part of the first path.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        // Relative lines are resolved from the list's own folder, not the current one: "b.txt" in
        // "/data/list.txt" means "/data/b.txt".
        fs::path folder = fs::path(listPath).parent_path();
        List paths;
        for (const auto& raw : splitLines(text)) {
            std::string line(trimView(raw));
            // A file whose name begins with "#" can still be listed as "./#name".
            if (line.empty() || line[0] == '#') continue;
            std::string p = absolutePath(line, folder);
            paths.emplace_back(p);
            toCheck.push_back(p);
        }
        if (paths.empty()) {
            printLine(trFormat("Error: file list is empty: {path}", fmt::arg("path", listPath)));
            return 1;
        }
        // Stays a list even for one entry, so readers of `file` must accept a list of one.
        args.set("file", Value(std::move(paths)));
    } else if (given.size() == 1 && (given[0] == "-" || given[0].starts_with("vfs://"))) {
        // Neither form is a local path, so it is not made absolute or added to `toCheck`. Among
        // several words "-" is an ordinary file name.
        args.set("file", Value(given[0]));
    } else if (given.size() == 1) {
        std::string p = absolutePath(given[0]);
        toCheck.push_back(p);
        args.set("file", Value(p));
    } else {
        List paths;
        for (const auto& g : given) {
            std::string p = absolutePath(g);
            paths.emplace_back(p);
            toCheck.push_back(p);
        }
        args.set("file", Value(std::move(paths)));
    }
    bool missing = false;
    // The loop does not stop at the first missing path, so the user sees all of them in one run.
    for (const auto& p : toCheck) {
        if (!pathExists(p)) {
            printLine(trFormat("Error: file not found: {path}", fmt::arg("path", p)));
            missing = true;
        }
    }
    if (missing) return 1;
    return std::nullopt;
}

// --upload needs its addon; --pause and --resume go only with --upload and not together.
std::optional<int> checkUploadOptions(Arguments& args) {
    bool upload = args.has("upload");
    // An empty table entry counts as an addon that is not loaded.
    if (upload && !(cliServices().isAddonLoaded && cliServices().isAddonLoaded("Upload"))) {
        printLine(tr("Error: --upload option requires Upload addon (addons/Upload)"));
        return 1;
    }
    auto pause = args.integer("pause");
    if (pause && !upload) {
        printLine(tr("Error: --pause requires --upload"));
        printLine(tr("Use: --upload <duration> --pause <percentage>"));
        return 1;
    }
    // Both ends are refused: 0 and 100 fail, 1 and 99 pass. Without --upload the check above has
    // already returned, so that message comes first.
    if (pause && (*pause < 1 || *pause > 99)) {
        printLine(tr("Error: --pause percentage must be between 1 and 99"));
        return 1;
    }
    bool resume = args.flag("resume");
    if (resume && !upload) {
        printLine(tr("Error: --resume flag can only be used with --upload"));
        return 1;
    }
    if (pause && resume) {
        printLine(tr("Error: --pause and --resume cannot be used together"));
        printLine(tr("Use --pause to pause a new upload, or --resume to continue a paused upload"));
        return 1;
    }
    return std::nullopt;
}

// A user name other than the default needs a password (option or PWK_AUTH_PASSWORD).
std::optional<int> checkAuthUser(Arguments& args) {
    auto envPassword = getEnvRaw("PWK_AUTH_PASSWORD");
    // An environment variable that is set but empty does not count as a password.
    bool hasPassword = args.has("authPassword") || (envPassword && !envPassword->empty());
    std::string user = args.strOr("authUser", DEFAULT_AUTH_USER_NAME);
    // Naming the default user explicitly is the same as leaving the option out, so it passes
    // without a password.
    if (user != DEFAULT_AUTH_USER_NAME && !hasPassword) {
        printLine(tr("Error: --auth-user requires --auth-password"));
        printLine(trFormat("Use --auth-password to enable authentication (username defaults to "
                         "'{defaultUser}' if not specified)",
                         fmt::arg("defaultUser", DEFAULT_AUTH_USER_NAME)));
        return 1;
    }
    return std::nullopt;
}

// Sets `recipientAuth` to the recipient mode and checks the options that mode needs.
std::optional<int> resolveRecipientAuth(Arguments& args) {
    // The mode named, else the one the pickup code, key files or addresses imply.
    auto explicitMode = args.str("recipientAuth");
    std::optional<std::string> mode = explicitMode;
    std::string pickup = args.strOr("pickupCode", "");
    std::string keys = args.strOr("recipientPublicKey", "");
    std::string emails = args.strOr("recipientEmail", "");
    if (!pickup.empty()) {
        // The length and each character are tested, so signs, spaces and non-ASCII digits are
        // refused. An empty code counts as not given.
        bool digits = pickup.size() == static_cast<std::size_t>(PICKUP_CODE_LENGTH);
        for (char c : pickup)
            digits = digits && c >= '0' && c <= '9';
        if (!digits) {
            printLine(trFormat("Error: --pickup-code must be exactly {n} digits",
                             fmt::arg("n", PICKUP_CODE_LENGTH)));
            return 1;
        }
        if (!mode) mode = "pickup";
    }
    // Tests `explicitMode` and not `mode`, which the pickup code may have just filled: a code and
    // a key file together give "pubkey+pickup", where testing `mode` would leave "pickup".
    if (!keys.empty() && !explicitMode) mode = pickup.empty() ? "pubkey" : "pubkey+pickup";
    // Addresses decide last, over a named mode too. Key files given along with them then fail the
    // key check below.
    if (!emails.empty()) mode = "email";
    // Stored before the checks, so `args` holds the resolved mode, or null when nothing asks for
    // one.
    args.set("recipientAuth", mode ? Value(*mode) : Value());

    // E-mail mode needs addresses and a server that sends the codes.
    if (mode == std::optional<std::string>("email")) {
        std::vector<std::string> addresses;
        for (const auto& a : splitCommaList(emails))
            addresses.push_back(asciiLower(a));
        // Tests the split list and not the raw text, so "," is refused as well as an empty option.
        if (addresses.empty()) {
            printLine(tr("Error: --recipient-email is required with --recipient-auth email"));
            printLine(tr("Use: --recipient-auth email --recipient-email alice@example.com"));
            return 1;
        }
        if (args.strOr("recipientOTPAPIBase", "").empty()) {
            printLine(tr("Error: --recipient-auth email requires an OTP API server"));
            printLine(tr("Use --recipient-otp-api-base to specify one"));
            return 1;
        }
    }

    // Key files go with the key modes only, and every one must exist.
    bool keyMode = mode == std::optional<std::string>("pubkey") ||
                   mode == std::optional<std::string>("pubkey+pickup");
    if (keyMode && keys.empty()) {
        printLine(trFormat("Error: --recipient-public-key is required with --recipient-auth {mode}",
                         fmt::arg("mode", *mode)));
        printLine(trFormat("Use --recipient-public-key {name}{ext}", fmt::arg("name", "alice"),
                         fmt::arg("ext", PUBLIC_KEY_EXTENSION)));
        return 1;
    }
    // Key files imply a key mode when none is named, so this is reached only when another mode was
    // named or addresses chose "email".
    if (!keyMode && !keys.empty()) {
        printLine(tr("Error: --recipient-public-key requires --recipient-auth pubkey or "
                     "pubkey+pickup"));
        return 1;
    }
    // Outside the key modes `keys` is empty by now and the loop does nothing. Relative names are
    // looked up from the current folder.
    for (const auto& key : splitCommaList(keys)) {
        if (!pathExists(key)) {
            printLine(trFormat("Error: public key file not found: {path}", fmt::arg("path", key)));
            return 1;
        }
    }
    return std::nullopt;
}

// VFS serves one local path over P2P only.
std::optional<int> checkVfsOptions(Arguments& args) {
    if (args.flag("vfs")) {
        Value file = args.get("file");
        if (args.has("upload")) {
            printLine(tr("Error: --vfs cannot be used with --upload"));
            printLine(tr("VFS mode is only for P2P sharing. Remove --upload to use --vfs"));
            return 1;
        }
        // A "@list" file with a single entry is a list of one and passes; two entries are refused.
        if (file.isList() && file.asList().size() > 1) {
            printLine(tr("Error: --vfs does not support multiple files"));
            printLine(tr("Please specify a single file or folder path for VFS mode"));
            return 1;
        }
        if (file.isString() && file.asString() == "-") {
            printLine(tr("Error: --vfs does not support stdin input"));
            printLine(tr("Please specify a file or folder path instead of \"-\""));
            return 1;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<int> validateShareArguments(Arguments& args) {
    // The order matters: `resolveSharePaths` must run before `checkVfsOptions`, which reads the
    // rewritten `file` and would otherwise not see how many paths a "@list" holds. The first check
    // that gives a code ends the chain, so one kind of mistake is reported at a time.
    for (auto* check : {resolveSharePaths, checkUploadOptions, checkAuthUser, resolveRecipientAuth,
                        checkVfsOptions}) {
        if (auto code = check(args)) return code;
    }
    return std::nullopt;
}

void loadEnvFile() {
    std::optional<std::string> path;
    try {
        path = findEnvFile();
    } catch (const std::exception&) {
        // A lookup that fails is treated as no file: nothing is printed and start-up goes on.
        path.reset();
    }
    if (!path) return;
    printLine(trFormat("Loading .env file from: {envFilePath}", fmt::arg("envFilePath", *path)));
    int loaded = 0;
    // One batch for the whole file: variables set one by one take quadratic time. Its
    // destructor commits what was read before a failure, so start-up keeps those.
    EnvironmentBatch environment;
    try {
        std::string text = readStoredFile(*path, StoredFile::ENV);
        // The mark would otherwise stick to the first variable's name.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        int lineNum = 0;
        for (const auto& raw : splitLines(text)) {
            // Counted before blank and comment lines are skipped, so the number in a message
            // matches the file.
            ++lineNum;
            // Ends the loading of the file, unlike a line with a missing "=" or an empty key,
            // which is skipped with a warning.
            if (!isValidUtf8(raw))
                throw ValueError(fmt::format("line {} is not valid UTF-8 text", lineNum));
            std::string line(trimView(raw));
            if (line.empty() || line[0] == '#') continue;
            // Only the first "=" separates, so "OPTS=a=b" gives the key "OPTS" and the value
            // "a=b".
            auto eq = line.find('=');
            if (eq == std::string::npos) {
                printLine(
                    trFormat("Warning: .env line {lineNum}: Invalid format (missing =): {line}",
                             fmt::arg("lineNum", lineNum), fmt::arg("line", line)));
                continue;
            }
            std::string key(trimView(std::string_view(line).substr(0, eq)));
            std::string value(trimView(std::string_view(line).substr(eq + 1)));
            if (key.empty()) {
                printLine(trFormat("Warning: .env line {lineNum}: Empty key",
                                 fmt::arg("lineNum", lineNum)));
                continue;
            }
            // One matching pair of quotes is removed, so spaces inside it survive the trimming;
            // there are no escapes. Unequal quotes stay as they are. A value of a single quote
            // character matches itself, hence the size test, and becomes empty.
            if (!value.empty() && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.size() >= 2 ? value.substr(1, value.size() - 2) : "";
            // As setenv would take it: the name ends at a NUL.
            key = key.c_str();
            // Comes after the name is cut at the NUL, so the name tested here is the one that
            // would be set.
            if (isTrustSetting(key)) {
                printLine(trFormat("Warning: .env line {lineNum}: {key} is read only from the "
                                   "environment, ignored",
                                   fmt::arg("lineNum", lineNum), fmt::arg("key", key)));
                continue;
            }
            // The environment takes precedence over the file, and variables passed over here are
            // not in the final count.
            if (environment.isSet(key)) {
                cliLog().debug("Environment variable {} already set, not overriding from .env",
                               key);
                continue;
            }
            if (!environment.set(key, value))
                throw OSError("cannot set the environment variable " + key);
            ++loaded;
        }
        environment.commit();
    } catch (const std::exception& e) {
        environment.commit();
        printLine(trFormat("Error: Unexpected error loading .env file: {error}",
                         fmt::arg("error", e.what())));
        cliLog().exception("Unexpected error loading .env file: {}", e.what());
        // Leaves before the closing count, so a failed load reports only its error.
        return;
    }
    printLine(trFormat("Loaded {loadedCount} environment variables from .env",
                     fmt::arg("loadedCount", loaded)));
}

} // namespace pwk
