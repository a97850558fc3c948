#pragma once

// What the window side of the form fills in: the steps of a start and of a run that need the
// window, its menus, its preferences or its dialogs. Every entry may stay empty; the worker
// side then does without it, as stated at each entry.
//
//   guiSeams().createMenu = [] { return buildMenus(); };
//   guiSeams().runWindow = [](const GUIForm& form) { return showForm(form); };

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "addons/GUI/Model/FormOptions.h"
#include "bases/CLI/ArgumentParser.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Value.h"
#include "bases/Net/Types.h"

namespace pwk {

// What the window is drawn with.
struct GUIForm {
    gui::FormOptions options;
    List menu; // createMenu's list
    // The parser whose fields the form shows (configureGUIParser has run on it).
    ArgumentParserPtr parser;
};

// A pending upload of a peer-to-peer share the user chose to move to the server.
struct PendingUpload {
    std::string filePath;
    std::string retention;
};

struct GUISeams {
    // Start steps: error reporting on at the first start; the context-menu entries matched to
    // the running executable. Empty: nothing to do.
    std::function<void()> enableErrorReportingByDefault;
    std::function<void()> reconcileShellIntegrationPreference;
    // In-process mode: replaces the form builder's process controller. Empty: runs stay
    // worker processes.
    std::function<void()> installInProcessController;
    // Whether the process controller in use runs each run on a thread of this process.
    std::function<bool()> usesInProcessController;
    // The menu list. Empty: no menus.
    std::function<List()> createMenu;
    // Shows the window and returns when it closes, with the window process's exit code.
    // Empty: this build has no window, and only worker runs are possible.
    std::function<int(const GUIForm& form)> runWindow;
    // The window's hook receiver; returns its URL. Empty: no events reach the window.
    std::function<std::string()> startHookServer;
    // In-process runs: the window's observer of the share link.
    ObserverPtr onShareLinkCreated;

    // Run steps. The compatibility notice (an error box); empty: printed to the console.
    std::function<void(const std::string& message)> showErrorDialog;
    // The recipient checks chosen in the window, applied to the run's record; false when the
    // run must not start (the checks asked for cannot be read).
    std::function<bool(Arguments& finalArgs)> applyRecipientConfig;
    // The pending upload, taken once.
    std::function<std::optional<PendingUpload>()> consumePendingUpload;
    // The preferences (encryption, password, Tor), applied to the run's record and proxy;
    // false when the run must not start (protection asked for and not available).
    std::function<bool(Arguments& finalArgs, std::optional<ProxyConfig>& proxyConfig)>
        applyPreferences;
    // Whether an interrupted upload of this file and retention should be resumed.
    std::function<bool(const std::string& file, const std::string& retention)> confirmResume;

    // Store detection; empty: not a store build.
    std::function<bool()> isAppleStore;
    std::function<bool()> isWindowsStore;
    std::function<std::string()> osRelease;
};

// The process-wide table, filled by the window side when it loads.
GUISeams& guiSeams();

} // namespace pwk
