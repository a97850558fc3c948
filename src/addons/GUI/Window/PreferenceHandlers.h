#pragma once

// The handlers of the window's menus: the preference toggles (encryption, password
// protection, Tor, error reporting, context-menu entries), the languages, the device
// activation and the update item. Each is registered under the name createMenu gives it.
//
//   addMenuHandlers(MenuCallbacks::getInstance());        // done by the registry itself
//   auto choice = showPasswordProtectionDialog(frame, "pwk", "random", std::nullopt);
//
// Everything here runs on the toolkit's thread; the device login alone runs on a thread of
// its own and hands its result back through the window's deferred calls.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "addons/GUI/Window/MenuBar.h"

class wxWindow;

namespace pwk::gui {

inline constexpr const char* PASSWORD_DIALOG_NAME = "PasswordProtection";
inline constexpr const char* DEVICE_ACTIVATION_DIALOG_NAME = "DeviceActivation";

void addMenuHandlers(MenuCallbacks& callbacks);

void handleE2EEToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);
void handleErrorReportingToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);
void handleTorPrivacyToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);
void handlePasswordProtectionToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);
void handleShellIntegrationToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);
void handleShellIntegrationUnavailable(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);
MenuCallback createLanguageChangeHandler(const std::string& langCode);
void handleDeviceRegister(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);
void handleStoreUpdate(FormMenuBar& bar, const Dict& item, wxCommandEvent& event);

struct PasswordChoice {
    std::string username;
    std::string mode; // "random" or "fixed"
    std::optional<std::string> password;
};

// The password dialog (named PASSWORD_DIALOG_NAME; fields "username", "random", "fixed",
// "password"); absent when cancelled.
std::optional<PasswordChoice>
showPasswordProtectionDialog(wxWindow* parent, const std::string& existingUser,
                             const std::string& existingMode = "random",
                             const std::optional<std::string>& existingPassword = std::nullopt);
// OK's check: the "Validation Error" box and false for an empty user name, or an empty
// password in the fixed mode.
bool validatePasswordDialog(wxWindow* dialog);
// What the dialog holds, trimmed of white space.
PasswordChoice readPasswordDialog(wxWindow* dialog);

// The device login of the activation item; tests replace it. Gets the stop request of the
// window's close.
using DeviceLogin = std::function<bool(std::stop_token)>;
DeviceLogin& deviceLogin();

} // namespace pwk::gui
