#pragma once

// The window's standing choices between runs, in "gui_preferences.json": end-to-end
// encryption, password protection (user and fixed password stored encrypted with a key of
// this device), Tor, and the context-menu entries. Read afresh at every use; written whole,
// atomically and readable by the owner only, at every change.
//
//   Dict prefs = loadGUIPreferences();
//   prefs.set("e2eeEnabled", true);
//   saveGUIPreferences(prefs);
//   std::optional<std::string> pw = _decryptAuthValue(prefs.get("authPasswordEnc"));

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bases/CLI/Arguments.h"
#include "bases/Kernel/Value.h"
#include "bases/Net/Types.h"
#include "bases/Settings/Settings.h"

namespace pwk {

class ShellIntegration;

inline constexpr const char* GUI_PREFERENCES_FILE = "gui_preferences.json";
inline constexpr const char* AUTH_PREFERENCES_INFO = "parcelwick-gui-auth-preferences";

// Where the preferences live, and what they depend on; tests replace them.
struct PreferenceSeams {
    // The file; empty: the storage locator's choice.
    std::function<std::filesystem::path()> path;
    // This device's identifier (32 hex digits); "" when it cannot be had.
    std::function<std::string()> deviceId;
    // A local Tor proxy, made the process proxy when found; (absent, absent) otherwise.
    std::function<std::pair<std::optional<ProxyConfig>, std::optional<std::string>>(bool verify)>
        setupTor;
    // The platform's context-menu integration.
    std::function<std::unique_ptr<ShellIntegration>()> buildIntegration;
};
PreferenceSeams& preferenceSeams();

std::filesystem::path guiPreferencesPath();

// The eight keys with their defaults, in order, then the file's other keys in file order.
Dict loadGUIPreferences();
// Logs "Failed to save GUI preferences: …" on failure; the file then stays as it was.
void saveGUIPreferences(const Dict& preferences);
// The file's text for `preferences`: indented by 2, non-ASCII escaped.
std::string preferencesText(const Dict& preferences);

void _saveShellIntegrationPreference(bool enabled, const Value& identity);
void toggleE2EE(bool enabled);

// Error reporting is on while the secrets file holds SENTRY_DSN. On takes effect at once,
// off at the next start.
bool errorReportingEnabled();
void toggleErrorReporting(bool enabled);
// The first start (no secrets file yet) turns reporting on; later starts leave it as it is.
void enableErrorReportingByDefault();

// Stores `torPrivacyEnabled`. On: `torProxyURL` is the Tor proxy found and made this
// process's proxy; off takes that proxy away from the programs started later.
void storeTorPrivacy(bool enabled, const std::optional<std::string>& torProxyURL = std::nullopt);

// Password protection on with the given user, mode ("random" or "fixed") and, when fixed,
// password, stored encrypted; false, with nothing stored, when they cannot be encrypted.
bool storePasswordProtection(const std::string& user, const std::string& mode,
                             const std::optional<std::string>& password);
// Off; the encrypted user and password stay for the next time.
void disablePasswordProtection();

// The 32-byte key of this device; RuntimeError without a device identifier.
std::string _deriveAuthSecretKey();
// {"nonce", "ciphertext"}, or null for an absent value or on failure (logged).
Value _encryptAuthValue(const std::optional<std::string>& value);
// The text, or absent for anything that is not a whole encrypted value of this device.
std::optional<std::string> _decryptAuthValue(const Value& payload);
// 16 URL-safe Base64 characters of 12 secure random bytes.
std::string _generateRandomPassword();

// Applies the preferences to one run's record and proxy. False when the run must not start:
// protection or Tor was asked for and cannot be given (the reason is printed).
bool applyGUIPreferences(Arguments& finalArgs, std::optional<ProxyConfig>& proxyConfig);

// The start step: the entries matched to this executable when they are wanted. Returns the
// preferences as they are afterwards.
Dict reconcileShellIntegrationPreference();

// "English", "繁體中文 (Traditional Chinese)", "简体中文 (Simplified Chinese)"; any other code
// as it is.
std::string getLanguageDisplayName(const std::string& langCode);

// Fills the worker side's preference seams.
void installPreferenceSteps();

} // namespace pwk
