/*
 * Writes the Finder Services as Automator workflow bundles, each with an Info.plist, a workflow
 * document and a shell script. The workflow hands the chosen items to the script, which starts the
 * program with that bundle's options and the first item. create() decides whether the program is
 * an .app started through /usr/bin/open or, in development, a plain command. The first bundle also
 * holds a metadata file with the target, and status() compares it with the current target to tell
 * whether the Services are enabled.
 */
#include "addons/ShellIntegration/MacIntegration.h"

#include <system_error>

#include <fmt/format.h>

#include "addons/ShellIntegration/LinuxIntegration.h"
#include "bases/I18n/I18nManager.h"
#include "bases/I18n/Language.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"

namespace fs = std::filesystem;

namespace pwk {

namespace {

// enable() writes this file into the first bundle only, and status() looks for it there; under
// another name, existing registrations would no longer be recognized.
const char* METADATA_NAME = "pwk-service-metadata.plist";

} // namespace

MacIntegration::MacIntegration(std::string execPath, std::vector<std::string> commandArgs,
                               bool isAppBundle, std::string bundleIdPrefix)
    : BaseIntegration(MODE_MACOS, std::move(execPath), std::move(commandArgs), "Darwin"),
      isAppBundle_(isAppBundle), bundleIdPrefix_(std::move(bundleIdPrefix)) {}

// The App Store case is settled first, whatever the paths are. Otherwise only a development run
// may use plain command words; any other run needs an enclosing .app bundle.
std::unique_ptr<ShellIntegration> MacIntegration::create(const IntegrationContext& context) {
    if (context.appleStore)
        return std::make_unique<UnsupportedIntegration>(
            addonText("OS context menu integration is unavailable in sandboxed macOS builds."));
    if (!context.development) {
        std::optional<fs::path> bundle;
        // The configured path has priority; the running executable is tried only when that path is
        // absent, empty or not inside a bundle.
        if (context.exePath && !context.exePath->empty()) bundle = findAppBundle(*context.exePath);
        if (!bundle && !context.runningExecutable.empty())
            bundle = findAppBundle(context.runningExecutable);
        if (!bundle)
            return std::make_unique<UnsupportedIntegration>(addonText(
                "OS context menu integration on macOS requires the packaged .app bundle."));
        std::string target = bundle->string();
        // The bundle path is both the target that status() compares and the only command word,
        // which baseCommand() gives to open.
        return std::make_unique<MacIntegration>(target, std::vector<std::string>{target}, true);
    }
    auto words = resolveCommandArgs(context);
    if (!words)
        return std::make_unique<UnsupportedIntegration>(
            addonText("The Parcelwick program file was not found for shell integration."));
    return std::make_unique<MacIntegration>(words->target, words->words, false);
}

// Built once, on the first call. The names are not translated, unlike the Linux ones: they form
// the folder names by which disable() finds the bundles again, so they must not vary with the
// language.
const std::vector<MacBundle>& MacIntegration::bundles() {
    const auto& o = shellEntryOptions();
    static const std::vector<MacBundle> list{
        {"Parcelwick Share", o[0]},
        {"Parcelwick Share Once", o[1]},
        {"Parcelwick Share Encrypted", o[2]},
        {"Parcelwick Share Encrypted Once", o[3]},
    };
    return list;
}

// Climbs from the path towards the root: /Applications/Parcelwick.app/Contents/MacOS/parcelwick
// reaches /Applications/Parcelwick.app after three steps. With one bundle nested in another, the
// inner one is found.
std::optional<fs::path> MacIntegration::findAppBundle(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical() also accepts a path whose last parts do not exist.
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    // Without link resolution, "." and ".." are still removed, by text alone.
    if (ec) p = fs::absolute(path).lexically_normal();
    for (fs::path cur = p; !cur.empty(); cur = cur.parent_path()) {
        if (cur.filename().string().ends_with(".app")) return cur;
        // The parent of the root is the root itself, so the loop would not end without this check.
        if (cur == cur.parent_path()) break;
    }
    return std::nullopt;
}

MacBundlePaths MacIntegration::getBundlePaths(const std::string& bundleName) {
    MacBundlePaths p;
    p.bundle = userHome() / "Library" / "Services" / (bundleName + ".workflow");
    p.contents = p.bundle / "Contents";
    p.resources = p.contents / "Resources";
    p.infoPlist = p.contents / "Info.plist";
    p.document = p.contents / "document.wflow";
    p.script = p.resources / "pwk-context-menu.sh";
    p.metadata = p.contents / METADATA_NAME;
    return p;
}

// The identifier is the name in lower case with dots for blanks: "Parcelwick Share Once" gives
// "net.parcelwick.service.parcelwick.share.once" under the default prefix. Only ASCII letters are
// lowered.
PlistValue MacIntegration::buildInfoPlist(const std::string& bundleName) const {
    std::string service;
    for (char c : bundleName) {
        char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        service += lower == ' ' ? '.' : lower;
    }
    return PlistValue::dict({
        {"CFBundleIdentifier", bundleIdPrefix_ + "service." + service},
        {"CFBundleName", bundleName},
        {"CFBundlePackageType", "BNDL"},
        {"CFBundleVersion", "1"},
    });
}

PlistValue MacIntegration::buildWorkflowDocument(const fs::path& scriptPath) {
    // The script path needs quotes because the bundle names in it contain blanks. "$@" stays
    // outside the quoting call so that the shell expands it to the items passed in.
    std::string command = shellDoubleQuote(scriptPath.string()) + " \"$@\"";
    // Makes a new array for each use, as the same type list serves as the action's input and
    // output.
    auto pathTypes = [] { return PlistValue::array({"com.apple.cocoa.path"}); };
    PlistValue action = PlistValue::dict({
        {"ActionBundlePath", "/System/Library/Automator/Run Shell Script.action"},
        {"ActionName", "Run Shell Script"},
        {"ActionParameters", PlistValue::dict({
                                 {"COMMAND_STRING", command},
                                 {"CheckedForUserDefaultShell", true},
                                 {"inputMethod", 1},
                                 {"shell", "/bin/zsh"},
                                 {"source", command},
                             })},
        {"AMAccepts", PlistValue::dict({
                          {"Container", "List"},
                          {"Optional", false},
                          {"Types", pathTypes()},
                      })},
        {"AMProvides", PlistValue::dict({{"Container", "List"}, {"Types", pathTypes()}})},
        {"AMActionVersion", "2.4.1"},
        {"AMApplication", "Automator"},
    });
    return PlistValue::dict({
        {"AMApplicationBuild", "554"},
        {"AMApplicationVersion", "2.10"},
        {"actions",
         PlistValue::array({PlistValue::dict({{"action", action}, {"isViewVisible", false}})})},
        {"connectors", PlistValue::array({})},
        {"workflowMetaData",
         PlistValue::dict({
             {"serviceApplicationBundleIdentifier", "com.apple.finder"},
             {"serviceInputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
             {"serviceOutputTypeIdentifier", "com.apple.Automator.nothing"},
             {"serviceProcessesInput", 0},
         })},
    });
}

// For a bundle the result ends in --args, after which open passes everything to the program.
// scriptContent() must therefore append the options and the path behind it and put nothing in
// between.
std::string MacIntegration::baseCommand() const {
    if (isAppBundle_) {
        std::string bundle = commandArgs().empty() ? std::string() : commandArgs().front();
        return "/usr/bin/open -a " + shellDoubleQuote(bundle) + " --args";
    }
    std::string out;
    for (const auto& w : commandArgs()) {
        if (!out.empty()) out += ' ';
        out += shellDoubleQuote(w);
    }
    return out;
}

// For the bundle /Applications/Parcelwick.app and an option --x, the last line is: /usr/bin/open
// -a "/Applications/Parcelwick.app" --args "--x" "$1". The argument count is tested first because,
// under set -u, reading "$1" without an argument would be an error; an empty selection ends with
// status 0 instead.
std::string MacIntegration::scriptContent(const MacBundle& bundle) const {
    std::string command = baseCommand();
    for (const auto& o : bundle.options)
        command += " " + shellDoubleQuote(o);
    command += " \"$1\"";
    return "#!/bin/sh\nset -eu\nif [ \"$#\" -lt 1 ]; then\n  exit 0\nfi\n" + command + "\n";
}

void MacIntegration::enable() {
    bool first = true;
    for (const auto& b : bundles()) {
        MacBundlePaths p = getBundlePaths(b.name);
        // Resources lies inside Contents, so the folder for the two property lists exists after
        // this as well.
        settings_detail::makeDirectories(p.resources);
        writeTextFile(p.script, scriptContent(b));
        addExecutePermission(p.script);
        writeTextFile(p.infoPlist, writePropertyList(buildInfoPlist(b.name)));
        writeTextFile(p.document, writePropertyList(buildWorkflowDocument(p.script)));
        // Comes after the first bundle's other files: if one of those writes throws during a first
        // installation, no metadata exists and status() does not report the Services as enabled.
        if (first)
            writeTextFile(p.metadata, writePropertyList(PlistValue::dict({
                                          {"execPath", identity().target},
                                          {"mode", MODE_MACOS},
                                      })));
        first = false;
    }
}

void MacIntegration::disable() {
    for (const auto& b : bundles()) {
        std::error_code ec;
        // Takes the whole folder, so the first bundle's metadata goes with it; a bundle that is
        // already missing is no error.
        fs::remove_all(getBundlePaths(b.name).bundle, ec);
    }
}

IntegrationStatus MacIntegration::status() const {
    IntegrationStatus s = baseStatus();
    MacBundlePaths p = getBundlePaths(bundles().front().name);
    s.servicePath = p.bundle.string();
    std::error_code ec;
    // Without metadata the base status is returned with only the service path added.
    if (!fs::exists(p.metadata, ec)) return s;
    try {
        std::string doc = settings_detail::readFile(p.metadata);
        auto exec = readPlistString(doc, "execPath");
        // A file without execPath may name its target under appBundle, a key that enable() does
        // not write.
        if (!exec) exec = readPlistString(doc, "appBundle");
        // The recorded target must equal the current one, so after the program has moved the
        // Services count as not enabled until enable() writes them again.
        s.enabled = exec && *exec == identity().target;
    } catch (const std::exception& e) {
        getLogger("addons.ShellIntegration")
            .warning(fmt::format("Could not read {}: {}", p.metadata.string(), e.what()));
        // A file that cannot be read or parsed becomes a reason in the status instead of an
        // exception for the caller.
        s.reason = addonText("Parcelwick could not read the macOS Services registration.");
    }
    return s;
}

} // namespace pwk
