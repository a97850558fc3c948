/*
 * Holds what the platform integrations share: choosing one, enabling and verifying it, and helpers
 * for paths, files and child programs. IntegrationContext gathers facts about the running program,
 * and ShellIntegration::build picks the class from the platform name. BaseIntegration::setEnabled
 * calls the platform's enable or disable and then reads status() again, so a platform class
 * supplies those three. Identities and command words both pass through normalizePath, which keeps
 * their targets comparable.
 */
#include "addons/ShellIntegration/ShellIntegration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "addons/ShellIntegration/LinuxIntegration.h"
#include "addons/ShellIntegration/MacIntegration.h"
#include "addons/ShellIntegration/WindowsIntegration.h"
#include "bases/I18n/I18nManager.h"
#include "bases/I18n/Language.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Process.h"
#include "bases/Utils/Strings.h"

namespace fs = std::filesystem;

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("addons.ShellIntegration");
    return l;
}

// Written by hand because std::filesystem on a POSIX system does not see "C:\x" as absolute. A
// drive without a slash, as in "C:x", is relative to that drive's current folder and so does not
// count.
bool isWindowsAbsolute(const std::string& p) {
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
        (p[2] == '/' || p[2] == '\\'))
        return true;
    return p.starts_with("\\\\") || p.starts_with("//");
}

// The C library's Unicode case table, whatever the user's locale; null where the system has no
// C.UTF-8 locale (then only ASCII letters are lowered).
locale_t unicodeLocale() {
    // Created once and kept for the life of the process; a failed lookup is remembered as null
    // too.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return locale;
}

// Lower case letter by letter, as Windows compares paths; bytes of no well-formed sequence stay
// as they are. The C library's table rather than a Unicode library: linking one costs every
// start of the program for a step that only Windows paths take.
std::string unicodeLower(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        bool valid = true;
        // nextCodePoint moves `at` past what it read, so start to `at` is the exact run of bytes
        // to copy when the sequence is malformed.
        auto cp = static_cast<char32_t>(nextCodePoint(text, at, &valid));
        if (!valid) {
            out.append(text, start, at - start);
            continue;
        }
        // With the locale, "É" becomes "é"; without it, "É" stays and only A to Z change.
        if (locale_t locale = unicodeLocale())
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
        else if (cp < 0x80)
            cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
        appendUtf8(out, cp);
    }
    return out;
}

} // namespace

const ShellPreferenceDefaults ShellIntegration::PREFERENCE_DEFAULTS{};

// Each option and its value are separate words, ready to be appended to a command line. The list
// is built once, so the reference stays valid.
const std::vector<std::vector<std::string>>& shellEntryOptions() {
    static const std::vector<std::vector<std::string>> options{
        {},
        {"--max-downloads", "1"},
        {"--e2ee"},
        {"--e2ee", "--max-downloads", "1"},
    };
    return options;
}

// An unknown platform becomes "", which build() answers with UnsupportedIntegration. The store
// flags keep their false defaults.
IntegrationContext IntegrationContext::fromSettings(const SettingsGetter& settings) {
    IntegrationContext c;
    c.platform = settings.platform().value_or("");
    c.development = settings.isRunOnDevelopment();
    c.exePath = settings.exePath();
    c.runningExecutable = executablePath().value_or(fs::path());
    return c;
}

IntegrationContext IntegrationContext::current() {
    return fromSettings(SettingsGetter::getInstance());
}

// The names must match exactly, including case. Any other name gives an object that carries its
// reason, so callers need no null check for an unknown platform.
std::unique_ptr<ShellIntegration> ShellIntegration::build(const IntegrationContext& context) {
    if (context.platform == "Windows") return WindowsIntegration::create(context);
    if (context.platform == "Darwin") return MacIntegration::create(context);
    if (context.platform == "Linux") return LinuxIntegration::create(context);
    return std::make_unique<UnsupportedIntegration>(
        addonText("OS context menu integration is not available on this platform."));
}

std::unique_ptr<ShellIntegration> ShellIntegration::build() {
    return build(IntegrationContext::current());
}

IntegrationStatus UnsupportedIntegration::status() const {
    IntegrationStatus s;
    s.reason = reason_;
    return s;
}

// Refuses removal as well as installation.
IntegrationStatus UnsupportedIntegration::setEnabled(bool) { throw ShellIntegrationError(reason_); }

BaseIntegration::BaseIntegration(std::string mode, std::string execPath,
                                 std::vector<std::string> commandArgs, std::string platform)
    : mode_(std::move(mode)), execPath_(std::move(execPath)), commandArgs_(std::move(commandArgs)),
      platform_(std::move(platform)) {}

// The path is normalised on each call, not in the constructor. An empty path gives an empty
// target.
IntegrationIdentity BaseIntegration::identity() const {
    return IntegrationIdentity{mode_, normalizePath(execPath_, platform_).value_or("")};
}

IntegrationStatus BaseIntegration::baseStatus() const {
    IntegrationStatus s;
    s.supported = true;
    s.mode = mode_;
    s.identity = identity();
    return s;
}

// Only enabling is verified. A failed check throws without calling disable(), so whatever enable()
// wrote stays in place.
IntegrationStatus BaseIntegration::setEnabled(bool enabled) {
    if (enabled)
        enable();
    else
        disable();
    IntegrationStatus s = status();
    if (enabled && !s.enabled)
        throw ShellIntegrationError(
            addonText("Parcelwick could not verify OS context menu registration."));
    return s;
}

// For Windows, "C:/Apps/Tool.EXE" becomes "c:\apps\tool.exe". Elsewhere case is kept and dot
// segments are folded, so "/opt/a/../b" becomes "/opt/b"; symbolic links are not resolved.
std::optional<std::string> BaseIntegration::normalizePath(const std::string& path,
                                                          std::string_view platform) {
    if (path.empty()) return std::nullopt;
    if (platform == "Windows") {
        std::string p = path;
        if (!isWindowsAbsolute(p)) p = fs::absolute(p).string();
        for (auto& c : p)
            if (c == '/') c = '\\';
        return unicodeLower(p);
    }
    return fs::absolute(path).lexically_normal().string();
}

std::optional<CommandWords> BaseIntegration::resolveCommandArgs(const IntegrationContext& context) {
    // A build-tree run has no separate interpreter: the built program itself, kept in CLI mode.
    fs::path program =
        context.exePath && !context.exePath->empty() ? *context.exePath : context.runningExecutable;
    // A context with neither path leaves program empty, and normalizePath then returns nothing.
    auto target = normalizePath(program.string(), context.platform);
    if (!target) return std::nullopt;
    std::error_code ec;
    // A Windows path can only be checked where it runs.
#ifndef _WIN32
    if (context.platform != "Windows")
#endif
        if (!fs::is_regular_file(*target, ec)) return std::nullopt;
    // The target is also the first word, so words can be used directly as an argument list.
    CommandWords out{*target, {*target}};
    if (context.development) out.words.push_back("--cli");
    return out;
}

void BaseIntegration::writeTextFile(const fs::path& path, std::string_view content) {
    // The mode a plain create would give; a planted link at `path` is replaced, never written
    // through.
    mode_t mask = ::umask(0);
    ::umask(mask);
    writeFileAtomic(path, content, 0666 & ~mask);
}

void BaseIntegration::addExecutePermission(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw OSError(settings_detail::osErrorText(errno, path));
    // The mask 07777 drops the file-type bits and keeps the permission and special bits, so 0644
    // becomes 0755.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0)
        throw OSError(settings_detail::osErrorText(errno, path));
}

// Best effort: an exception from starting or waiting is logged at debug level and goes no further,
// so callers cannot tell whether the program ran.
void BaseIntegration::runIfAvailable(const std::string& program,
                                     const std::vector<std::string>& args) {
    // Only a name looked up on PATH; never a path a caller could plant.
    if (program.find('/') != std::string::npos) return;
    auto found = settings_detail::findExecutable(program);
    if (!found) return;
    try {
        ProcessOptions o;
        o.argv.push_back(*found);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdoutMode = StdioMode::DEVNULL;
        o.stderrMode = StdioMode::DEVNULL;
        ChildProcess child(std::move(o));
        // Waits in one-second steps until the child has ended, so the caller is blocked for as
        // long as the program runs.
        while (!child.wait(std::chrono::seconds(1))) {
        }
    } catch (const std::exception& e) {
        log().debug(fmt::format("Could not run {}: {}", program, e.what()));
    }
}

// These four characters keep a special meaning inside POSIX double quotes. The word a$b comes out
// as "a\$b", with the quotes included.
std::string shellDoubleQuote(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace pwk
