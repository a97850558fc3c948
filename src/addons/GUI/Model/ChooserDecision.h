#pragma once

// The decisions of the file-or-folder chooser, apart from its dialogs, so that every
// platform's rule runs and is tested on every system.
//
//   auto o = windowsDialogOptions(startDir, wildcard, magicName);    // never changes folder
//   std::string chosen = windowsPickResult(returned, magicName, probe);
//   ChooserOutcome c = chooseFile(shownFolder, selectedNames, singlePath, probe);
//   if (c.path) close(*c.path); else showTip(c.tip);

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pwk::gui {

// What the decisions may ask of the file system.
struct PathProbe {
    std::function<bool(const std::string&)> isDirectory;
    std::function<bool(const std::string&)> exists;
    std::function<bool(const std::string&)> isRegularFile;

    // The running system's answers.
    static PathProbe local();
};

// The settings of the Windows open-file dialog.
struct WindowsDialogOptions {
    std::string title;      // fixed, not translated
    std::string startDir;   // empty: the dialog's own choice
    std::string presetName; // the magic name the user confirms to pick a folder
    std::string filter;
    // The dialog may move the process's current folder. Always false: the window, and every
    // worker it starts, would then run (and read ".env" and tunnel settings) in whatever
    // folder the user browsed to.
    bool changeDir = false;
};

WindowsDialogOptions windowsDialogOptions(const std::string& startDir, const std::string& wildcard,
                                          const std::string& magicName);

// The path a Windows dialog returned, as the choice: an existing folder is itself; a path that
// does not exist, or whose last part is the magic name in any letter case, gives the folder
// that holds it; anything else is the file. Normalised the Windows way.
std::string windowsPickResult(const std::string& returned, const std::string& magicName,
                              const PathProbe& probe);

struct ChooserOutcome {
    std::optional<std::string> path; // set: the dialog closes with OK
    std::string tip;                 // otherwise: the text of the "Tip" box
};

// "Choose This Folder": the folder the control shows.
ChooserOutcome chooseThisFolder(const std::string& shownFolder);

// "Choose File": the selected names joined to the shown folder (or, without names, the
// control's single path); the first existing regular file.
ChooserOutcome chooseFile(const std::string& shownFolder, const std::vector<std::string>& names,
                          const std::string& singlePath, const PathProbe& probe);

} // namespace pwk::gui
