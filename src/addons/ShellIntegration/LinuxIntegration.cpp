/*
 * Installs the file-manager entries as pairs of files: a shell wrapper that starts the program
 * with one entry's options, and a desktop entry whose Exec line calls that wrapper. create() turns
 * the resolved command words into an integration, or into an unsupported one with a reason when
 * there are none. No record of the installed files is kept: enabling, disabling and the status
 * check each derive the paths again from entries() and dataHome(). Identifiers and the data folder
 * must therefore be the same when disabling as they were when enabling.
 */
#include "addons/ShellIntegration/LinuxIntegration.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "bases/I18n/I18nManager.h"
#include "bases/I18n/Language.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"

namespace fs = std::filesystem;

namespace pwk {

namespace {

// Words are quoted one by one, so a blank inside a word does not split it when sh reads the line.
std::string joinQuoted(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += shellDoubleQuote(w);
    }
    return out;
}

} // namespace

// An empty HOME counts as unset; the password database is then asked by the real user id, not the
// effective one.
fs::path userHome() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("~");
}

LinuxIntegration::LinuxIntegration(std::string execPath, std::vector<std::string> commandArgs)
    : BaseIntegration(MODE_LINUX, std::move(execPath), std::move(commandArgs), "Linux") {}

std::unique_ptr<ShellIntegration> LinuxIntegration::create(const IntegrationContext& context) {
    auto words = resolveCommandArgs(context);
    if (!words)
        return std::make_unique<UnsupportedIntegration>(
            addonText("Unable to locate the Parcelwick executable."));
    return std::make_unique<LinuxIntegration>(words->target, words->words);
}

// Options are paired with names by position, so the order must match shellEntryOptions(). The
// identifier is the file name of both installed files: after a change to it, disable() would no
// longer find the files written under the old one.
std::vector<LinuxEntry> LinuxIntegration::entries() {
    const auto& options = shellEntryOptions();
    return {
        {"parcelwick-share", addonText("Parcelwick Share"), options[0]},
        {"parcelwick-share-once", addonText("Parcelwick Share Once"), options[1]},
        {"parcelwick-share-encrypted", addonText("Parcelwick Share Encrypted"), options[2]},
        {"parcelwick-share-encrypted-once", addonText("Parcelwick Share Encrypted Once"),
         options[3]},
    };
}

fs::path LinuxIntegration::dataHome() {
    // A relative value is invalid by the base-directory rules: it would depend on the
    // current folder.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg);
    return userHome() / ".local" / "share";
}

// With /home/u/.local/share as data folder, "parcelwick-share" gives
// applications/parcelwick-share.desktop and parcelwick/parcelwick-share below it. The two folders
// do not depend on the identifier.
LinuxActionPaths LinuxIntegration::getActionPaths(const std::string& identifier) {
    fs::path home = dataHome();
    LinuxActionPaths p;
    p.applicationsDir = home / "applications";
    p.wrapperDir = home / "parcelwick";
    p.desktopFile = p.applicationsDir / (identifier + ".desktop");
    p.wrapperFile = p.wrapperDir / identifier;
    return p;
}

std::string LinuxIntegration::escapeDesktopExec(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\\')
            out += "\\\\";
        else if (c == ' ')
            out += "\\ ";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

std::string LinuxIntegration::escapeDesktopValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        // A raw line break would end the value and let the rest be read as another line of the
        // desktop entry.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string LinuxIntegration::wrapperContent(const LinuxEntry& entry) const {
    std::vector<std::string> words = commandArgs();
    words.insert(words.end(), entry.options.begin(), entry.options.end());
    // "$1" is added outside joinQuoted() because the shell must expand it when the wrapper runs.
    // exec replaces the shell with the program, and set -u ends the script with an error if no
    // path was passed.
    return "#!/bin/sh\nset -eu\nexec " + joinQuoted(words) + " \"$1\"\n";
}

std::string LinuxIntegration::desktopContent(const LinuxEntry& entry,
                                             const LinuxActionPaths& paths) const {
    std::string first = commandArgs().empty() ? std::string() : commandArgs().front();
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Version=1.0\n";
    out += "Name=" + entry.name + "\n";
    out += "Comment=" + addonText("Open the selected file or folder in Parcelwick") + "\n";
    // Keeps the entry out of application menus while its MimeType line still associates it with
    // files and folders.
    out += "NoDisplay=true\n";
    out += "Terminal=false\n";
    out += "Categories=Utility;\n";
    // %f stands for a single path, which matches the one argument the wrapper passes on.
    out += "Exec=" + escapeDesktopExec(paths.wrapperFile.string()) + " %f\n";
    // Names the program itself, not the wrapper, so that a desktop can ignore the entry once the
    // program is gone.
    out += "TryExec=" + escapeDesktopValue(first) + "\n";
    out += "MimeType=inode/directory;application/octet-stream;\n";
    out += "X-Parcelwick-Generated=true\n";
    return out;
}

void LinuxIntegration::enable() {
    auto list = entries();
    // The entries share both folders, so the first one's paths serve for creating them.
    LinuxActionPaths first = getActionPaths(list.front().identifier);
    settings_detail::makeDirectories(first.applicationsDir);
    settings_detail::makeDirectories(first.wrapperDir);
    for (const auto& entry : list) {
        LinuxActionPaths paths = getActionPaths(entry.identifier);
        // The wrapper is written and made executable before the desktop entry that points to it.
        writeTextFile(paths.wrapperFile, wrapperContent(entry));
        addExecutePermission(paths.wrapperFile);
        writeTextFile(paths.desktopFile, desktopContent(entry, paths));
    }
    // Refreshes the MIME type cache through which file managers find desktop entries.
    runIfAvailable("update-desktop-database", {first.applicationsDir.string()});
}

void LinuxIntegration::disable() {
    auto list = entries();
    for (const auto& entry : list) {
        LinuxActionPaths paths = getActionPaths(entry.identifier);
        // The desktop entry goes first, so it does not outlive the wrapper it calls.
        for (const auto& file : {paths.desktopFile, paths.wrapperFile}) {
            // remove() unlinks a link itself, never its target; a missing file is no error.
            std::error_code ec;
            fs::remove(file, ec);
            // Stops at the first failure and leaves the later entries in place; a repeated call
            // can finish the work, as files already gone are skipped.
            if (ec) throw fs::filesystem_error("cannot remove", file, ec);
        }
    }
    LinuxActionPaths first = getActionPaths(list.front().identifier);
    for (const auto& dir : {first.wrapperDir, first.applicationsDir}) {
        std::error_code ec;
        // symlink_status() does not follow links, so a folder that is itself a link is left alone,
        // as is a missing one.
        if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
        // Other programs keep their desktop entries in the applications folder too, so a folder
        // goes only when it is empty.
        if (!fs::is_empty(dir, ec) || ec) {
            getLogger("addons.ShellIntegration")
                .debug(fmt::format("Leaving folder in place: {}", dir.string()));
            continue;
        }
        // A folder that cannot be removed is only logged, because the entries themselves are
        // already gone.
        if (!fs::remove(dir, ec) || ec)
            getLogger("addons.ShellIntegration")
                .debug(fmt::format("Could not remove folder {}: {}", dir.string(), ec.message()));
    }
}

IntegrationStatus LinuxIntegration::status() const {
    IntegrationStatus s = baseStatus();
    LinuxActionPaths paths = getActionPaths(entries().front().identifier);
    std::error_code ec;
    // The first entry stands for all of them and needs both files; a failed check counts as a
    // missing file.
    s.enabled = fs::exists(paths.wrapperFile, ec) && fs::exists(paths.desktopFile, ec);
    s.desktopFile = paths.desktopFile.string();
    s.wrapperFile = paths.wrapperFile.string();
    return s;
}

} // namespace pwk
