/*
 * Works out which path a file or folder dialog yields, without showing any dialog itself. On
 * Windows, one function prepares the options and another interprets the returned path; the other
 * two choosers give either a path or a tip to show. Questions about existing files go through
 * PathProbe, so a caller can supply its own answers.
 */
#include "addons/GUI/Model/ChooserDecision.h"

#include <filesystem>
#include <system_error>

#include "bases/FileSystems/PathAccess.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Utils/Strings.h"

namespace pwk::gui {

namespace fs = std::filesystem;

// The error_code overloads make a failed query, such as one on an unreadable path, answer false
// instead of throwing.
PathProbe PathProbe::local() {
    return {
        [](const std::string& p) {
            std::error_code ec;
            return fs::is_directory(p, ec);
        },
        [](const std::string& p) {
            std::error_code ec;
            return fs::exists(p, ec);
        },
        [](const std::string& p) {
            std::error_code ec;
            return fs::is_regular_file(p, ec);
        },
    };
}

WindowsDialogOptions windowsDialogOptions(const std::string& startDir, const std::string& wildcard,
                                          const std::string& magicName) {
    WindowsDialogOptions options;
    options.title = "Choose a file or folder";
    options.startDir = startDir;
    options.presetName = magicName;
    options.filter = wildcard;
    options.changeDir = false;
    return options;
}

std::string windowsPickResult(const std::string& returned, const std::string& magicName,
                              const PathProbe& probe) {
    std::string path = WindowsLocalPathAccess::normpath(returned);
    auto cut = path.find_last_of("\\/");
    std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    // Asked before the name test, so an existing folder that bears the magic name is returned as
    // itself.
    bool folder = probe.isDirectory(path);
    if (folder) return path;
    // With magic name "Pick", a missing "C:\data\pick" gives "C:\data". A real file of that name
    // gives its folder too.
    if (!probe.exists(path) || asciiLower(last) == asciiLower(magicName)) {
        auto [drive, rest] = WindowsLocalPathAccess::splitDrive(path);
        auto restCut = rest.find_last_of("\\/");
        std::string parent = restCut == std::string::npos ? "" : rest.substr(0, restCut);
        // For "C:\Pick" the last separator is at index 0, so the parent would be empty. Keeping
        // the separator gives the root "C:\" and not "C:", which means the drive's current folder.
        if (parent.empty() && restCut != std::string::npos) parent = rest.substr(0, 1);
        return WindowsLocalPathAccess::normpath(drive + parent);
    }
    return path;
}

ChooserOutcome chooseThisFolder(const std::string& shownFolder) {
    if (shownFolder.empty()) return {std::nullopt, addonText("No folder selected.")};
    return {LocalPathAccess::normpath(shownFolder), {}};
}

ChooserOutcome chooseFile(const std::string& shownFolder, const std::vector<std::string>& names,
                          const std::string& singlePath, const PathProbe& probe) {
    std::vector<std::string> candidates;
    // Names take precedence: once the list has an entry, singlePath is ignored, even if each name
    // is empty.
    if (!names.empty()) {
        for (const auto& name : names) {
            if (name.empty()) continue;
            candidates.push_back(
                fs::path(name).is_absolute() ? name : (fs::path(shownFolder) / name).string());
        }
    } else if (!singlePath.empty()) {
        candidates.push_back(singlePath);
    }
    for (const auto& candidate : candidates) {
        if (probe.isRegularFile(candidate)) return {LocalPathAccess::normpath(candidate), {}};
    }
    return {std::nullopt, addonText("Please select a file first.")};
}

} // namespace pwk::gui
