#pragma once

// The form's entry: the start steps, the body every run executes (window process, worker
// process or in-process thread), and the preparation of one run's arguments for the share
// driver.
//
//   int code = runGUIMain(processSharing);          // the GUI addon's "runGUI"
//
// A worker process is the program started again with "--ignore-gui" and GUI_WORKER set; its
// body parses the form's values from its own arguments and runs the share driver.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "addons/GUI/GUISeams.h"
#include "bases/CLI/Arguments.h"
#include "bases/Net/Types.h"

namespace pwk {

inline constexpr const char* WORKER_FLAG = "--ignore-gui";

// The entry point's types (Core/Application.h), declared here as well because the entry point
// sits above the addons; both name the same types.
using ShareDriverFn = std::function<int(Arguments&, const std::optional<ProxyConfig>&)>;
using GUIEntryFn = std::function<int(ShareDriverFn)>;

// What one start reads from the process; tests give their own.
struct GUIRunContext {
    std::vector<std::string> argv; // without the program name
    std::optional<std::filesystem::path> exePath;
    bool packaged = false;     // runs as a packaged executable
    bool inProcessRun = false; // the body runs on an in-process worker thread
    // The process's, read at each use.
    static GUIRunContext current();
};

int runGUIMain(ShareDriverFn processFileSharing);
int runGUIMain(ShareDriverFn processFileSharing, const GUIRunContext& context);

// The body of one run (the form's decorated entry function).
int _runGUIMainInternal(const GUIRunContext& context, const GUIForm& form,
                        ShareDriverFn processFileSharing,
                        const std::optional<ProxyConfig>& proxyConfig);

int _processGUIArguments(const Arguments& args, const std::optional<std::filesystem::path>& exePath,
                         const ShareDriverFn& processFileSharing,
                         std::optional<ProxyConfig> proxyConfig);

// GUI_FORK beats GUI_NO_FORK; then a Mac App Store build; then a Microsoft Store package on
// release "10" only.
bool shouldRunInProcess(bool guiFork, bool guiNoFork, bool appleStore, bool windowsStore,
                        const std::string& osRelease);
bool shouldRunInProcess();

// The file a packaged program preselects: the one data file beside the executable, not
// counting the program's own files; "" otherwise.
std::string getDefaultSharingFile(const std::optional<std::filesystem::path>& exePath,
                                  bool packaged);

// `path` with "/usr/bin" and "/usr/local/bin" appended, each unless already one of its
// elements (the search path of a program started from the macOS desktop lacks them).
std::string withDesktopSearchFolders(const std::string& path, char separator = ':');

// The form builder's language name for the current language.
std::string getFormLanguage();

// The launcher's splash screen and the console encoding: nothing to do on Linux.
void removeSplash();
void forceUtf8Stdout();

} // namespace pwk
