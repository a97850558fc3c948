/*
 * Turns the window's standing choices into the arguments and proxy of a run, and writes changes
 * back. A change loads the stored preferences over the defaults, sets its keys and saves the whole
 * Dict, so nothing is cached between calls. User name and password go through _encryptAuthValue on
 * the way in and _decryptAuthValue on the way out, both with a key derived afresh from the device
 * identifier. applyGUIPreferences reads the result when a run starts, and its false stops that
 * run. installPreferenceSteps puts the start and run steps into the table of guiSeams(), through
 * which the worker side reaches them.
 */
#include "addons/GUI/GUIPreferences.h"

#include <mutex>

#include "addons/GUI/GUISeams.h"
#include "addons/GUI/Menus.h"
#include "addons/ShellIntegration/ShellIntegration.h"
#include "addons/auth/Device.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/SecretGetter.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Tor/TorProxy.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.GUIPreferences");
    return logger;
}

// Null stands for "nothing stored" in the encrypted values and the identity. The mode starts as
// "random", which needs no stored password, so protection can be switched on without one.
Dict defaultPreferences() {
    return Dict{
        {"e2eeEnabled", false},
        {"torPrivacyEnabled", false},
        {"authEnabled", false},
        {"authMode", "random"},
        {"authUserEnc", Value()},
        {"authPasswordEnc", Value()},
        {"shellIntegrationEnabled", ShellIntegration::PREFERENCE_DEFAULTS.shellIntegrationEnabled},
        {"shellIntegrationIdentity", Value()}};
}

Value identityValue(const std::optional<IntegrationIdentity>& identity) {
    if (!identity) return Value();
    return Value(Dict{{"mode", identity->mode}, {"target", identity->target}});
}

// A missing or malformed stored identity counts as different, which makes the caller install
// again. Paths are compared as normalized text without touching the disk: "/opt/x/../app" equals
// "/opt/app", but a symbolic link does not equal its target.
bool sameIdentity(const Value& stored, const std::optional<IntegrationIdentity>& current) {
    if (!current || !stored.isDict()) return false;
    const Dict& d = stored.asDict();
    Value mode = d.get("mode");
    Value target = d.get("target");
    if (!mode.isString() || !target.isString()) return false;
    return mode.asString() == current->mode && fs::path(target.asString()).lexically_normal() ==
                                                   fs::path(current->target).lexically_normal();
}

// A value that is not a boolean, as a file edited by hand may hold, is judged by its truthiness
// instead of being passed to asBool.
bool flag(const Dict& prefs, std::string_view key) {
    Value v = prefs.get(key);
    return v.isBool() ? v.asBool() : v.truthy();
}

// The backends are registered before the first CryptoInterface is built, once even when two
// threads arrive together. The object is never deleted, so it stays usable while other statics are
// destroyed at exit.
CryptoInterface& crypto() {
    static std::once_flag once;
    std::call_once(once, registerCryptoBackends);
    static auto* interface = new CryptoInterface();
    return *interface;
}

} // namespace

PreferenceSeams& preferenceSeams() {
    static auto* seams = new PreferenceSeams();
    return *seams;
}

fs::path guiPreferencesPath() {
    const PreferenceSeams& seams = preferenceSeams();
    if (seams.path) return seams.path();
    return StorageLocator::getInstance().findConfig(GUI_PREFERENCES_FILE);
}

// Keys of the file replace the defaults one by one. A file with just "e2eeEnabled": true gives
// that value and seven defaults, and a key unknown here is carried along, so the next save keeps
// it.
Dict loadGUIPreferences() {
    Dict prefs = defaultPreferences();
    fs::path path = guiPreferencesPath();
    if (!settings_detail::pathExists(path)) return prefs;
    try {
        Value content = parseJson(readStoredFile(path, StoredFile::PREFERENCES));
        // Thrown into the handler below, so valid JSON of another kind, such as a list, ends in
        // the defaults just like broken JSON.
        if (!content.isDict()) throw ValueError("not a JSON object");
        for (const auto& [key, value] : content.asDict())
            prefs.set(key, value);
    } catch (const std::exception& e) {
        log().debug(std::string("Could not read GUI preferences, using defaults: ") + e.what());
        // A fresh set rather than prefs, which may already hold part of the file's values when the
        // exception comes.
        return defaultPreferences();
    }
    return prefs;
}

std::string preferencesText(const Dict& preferences) {
    return toJson(preferences, JSON_INDENT2_ASCII);
}

// Finding the path and building the text happen inside the try as well, so their failures also end
// as a log line and no exception reaches the caller.
void saveGUIPreferences(const Dict& preferences) {
    try {
        // The file holds values that decrypt with a key anyone on this machine can derive:
        // it is the owner's alone, and a failed write never leaves half a file.
        writeFileAtomic(guiPreferencesPath(), preferencesText(preferences), 0600);
    } catch (const std::exception& e) {
        log().warning(addonText("Failed to save GUI preferences: ") + e.what());
    }
}

// Flag and identity go out in one write, so the file does not hold a new flag beside an old
// identity. Switching off passes a null identity, which erases the stored one.
void _saveShellIntegrationPreference(bool enabled, const Value& identity) {
    Dict prefs = loadGUIPreferences();
    prefs.set("shellIntegrationEnabled", enabled);
    prefs.set("shellIntegrationIdentity", identity);
    saveGUIPreferences(prefs);
}

void toggleE2EE(bool enabled) {
    Dict prefs = loadGUIPreferences();
    prefs.set("e2eeEnabled", enabled);
    saveGUIPreferences(prefs);
}

// The presence of the entry decides, not its content. Secrets that cannot be read count as
// reporting off.
bool errorReportingEnabled() {
    try {
        return SecretGetter::getInstance().get("SENTRY_DSN").has_value();
    } catch (const std::exception&) {
        return false;
    }
}

void toggleErrorReporting(bool enabled) {
    SecretGetter& secrets = SecretGetter::getInstance();
    try {
        if (enabled) {
            secrets.add("SENTRY_DSN", serviceReportingDsn());
            // Reports start now, not at the next start.
            getLogger("addons.GUI", publicVersion(), true);
        } else {
            secrets.remove("SENTRY_DSN");
        }
    } catch (const std::exception& e) {
        log().warning(std::string("Could not change error reporting: ") + e.what());
    }
}

void enableErrorReportingByDefault() {
    SecretGetter& secrets = SecretGetter::getInstance();
    try {
        // A secrets file without SENTRY_DSN is left alone: it may mean that the user switched
        // reporting off, and adding the entry again would undo that choice at every start.
        if (settings_detail::pathExists(secrets.getPath())) return;
        secrets.add("SENTRY_DSN", serviceReportingDsn());
    } catch (const std::exception& e) {
        log().debug(std::string("Error reporting stays off: ") + e.what());
    }
}

void storeTorPrivacy(bool enabled, const std::optional<std::string>& torProxyURL) {
    static std::mutex mutex;
    static std::optional<std::string> found; // the proxy Tor mode brought into this process
    Dict prefs = loadGUIPreferences();
    prefs.set("torPrivacyEnabled", enabled);
    saveGUIPreferences(prefs);
    // Guards `found` and keeps the comparison and the clearing below together. The preference
    // itself is already written by then.
    std::lock_guard<std::mutex> lock(mutex);
    if (enabled) {
        // Switching on without a URL keeps the one remembered earlier, so a later switch-off can
        // still recognize that proxy.
        if (torProxyURL) found = torProxyURL;
        return;
    }
    // Only that proxy goes; one the user configured stays.
    if (auto current = defaultProxy(); found && current && current->url == *found)
        clearDefaultProxy();
    // Forgotten after each switch-off. Otherwise a second one could clear a proxy the user has
    // since configured with the same URL.
    found.reset();
}

// Both values are encrypted before the preferences are loaded, so a failure returns with the file
// untouched. In "fixed" mode an absent password encrypts to null and is refused too. In "random"
// mode passwordSealed stays null and erases an earlier password; applyGUIPreferences stores a new
// one at each run.
bool storePasswordProtection(const std::string& user, const std::string& mode,
                             const std::optional<std::string>& password) {
    Value userSealed = _encryptAuthValue(user);
    if (userSealed.isNull()) return false;
    Value passwordSealed;
    if (mode == "fixed") {
        passwordSealed = _encryptAuthValue(password);
        if (passwordSealed.isNull()) return false;
    }
    Dict prefs = loadGUIPreferences();
    prefs.set("authEnabled", true);
    prefs.set("authMode", mode);
    prefs.set("authUserEnc", userSealed);
    prefs.set("authPasswordEnc", passwordSealed);
    saveGUIPreferences(prefs);
    return true;
}

void disablePasswordProtection() {
    Dict prefs = loadGUIPreferences();
    prefs.set("authEnabled", false);
    saveGUIPreferences(prefs);
}

// The key is recomputed at each use and never stored. It depends on the device identifier, the
// length 32 and AUTH_PREFERENCES_INFO; changing one of them makes the values already stored
// undecryptable.
std::string _deriveAuthSecretKey() {
    const PreferenceSeams& seams = preferenceSeams();
    std::string id = seams.deviceId ? seams.deviceId() : Device::generateId();
    // An empty identifier would give the same key on every device without one. Both callers catch
    // this and report null or absent.
    if (id.empty()) throw RuntimeError("Failed to resolve device id for auth preferences");
    Bytes key = crypto().deriveKey(std::string_view(id), 32, asBytes(AUTH_PREFERENCES_INFO));
    return std::string(key.begin(), key.end());
}

// A null result for a present value means failure, which storePasswordProtection relies on. An
// empty string counts as present and is encrypted. The nonce is stored beside the ciphertext
// because decryption needs the same one, and both are Base64 because JSON holds text.
Value _encryptAuthValue(const std::optional<std::string>& value) {
    if (!value) return Value();
    try {
        std::string key = _deriveAuthSecretKey();
        AESGCMResult sealed = crypto().encryptAESGCM(asBytes(key), std::string_view(*value));
        return Value(Dict{{"nonce", base64Encode(sealed.nonce)},
                          {"ciphertext", base64Encode(sealed.ciphertext)}});
    } catch (const std::exception& e) {
        log().warning(addonText("Failed to encrypt auth preference: ") + e.what());
        return Value();
    }
}

std::optional<std::string> _decryptAuthValue(const Value& payload) {
    // Null is the normal state before anything is stored, so this returns without a warning.
    if (!payload.isDict() || payload.asDict().empty()) return std::nullopt;
    const Dict& d = payload.asDict();
    Value nonceText = d.get("nonce");
    Value sealedText = d.get("ciphertext");
    if (!nonceText.isString() || !sealedText.isString() || nonceText.asString().empty() ||
        sealedText.asString().empty())
        return std::nullopt;
    try {
        Bytes nonce = base64Decode(nonceText.asString());
        Bytes sealed = base64Decode(sealedText.asString());
        if (nonce.empty() || sealed.empty()) return std::nullopt;
        std::string key = _deriveAuthSecretKey();
        // AES-GCM authenticates what it decrypts: altered data, or data encrypted on another
        // device, fails here instead of yielding wrong text.
        Bytes plain = crypto().decryptAESGCM(asBytes(key), nonce, sealed);
        return std::string(plain.begin(), plain.end());
    } catch (const std::exception& e) {
        log().warning(addonText("Failed to decrypt auth preference: ") + e.what());
        return std::nullopt;
    }
}

// 12 bytes are 96 random bits. As 12 is a multiple of 3, they encode to 12 / 3 * 4 = 16 characters
// with nothing to pad.
std::string _generateRandomPassword() { return base64UrlEncodeNoPad(randomBytes(12)); }

// Preferences that are off leave finalArgs as it came. On false the record may already be partly
// changed, for example with "e2ee" set before the password proved unreadable, so the caller must
// not run with it.
bool applyGUIPreferences(Arguments& finalArgs, std::optional<ProxyConfig>& proxyConfig) {
    Dict prefs = loadGUIPreferences();
    if (flag(prefs, "e2eeEnabled")) finalArgs.set("e2ee", true);
    if (flag(prefs, "authEnabled")) {
        // An unreadable or empty user name falls back to the default, whereas an unreadable fixed
        // password below stops the run.
        std::string user =
            _decryptAuthValue(prefs.get("authUserEnc")).value_or(DEFAULT_AUTH_USER_NAME);
        if (user.empty()) user = DEFAULT_AUTH_USER_NAME;
        Value mode = prefs.get("authMode");
        // A missing or unknown mode takes the random branch, so the share still gets a password.
        if (mode.isString() && mode.asString() == "fixed") {
            auto password = _decryptAuthValue(prefs.get("authPasswordEnc"));
            if (!password || password->empty()) {
                // The window shows the share as protected: it never goes out unprotected.
                flushPrint(addonText("Password protection is on, but its password cannot be read "
                                     "on this computer, so nothing is shared. Set the password "
                                     "again under Preferences."));
                return false;
            }
            finalArgs.set("authUser", user);
            finalArgs.set("authPassword", *password);
        } else {
            std::string password = _generateRandomPassword();
            // If encryption fails, sealed is null and the run goes on, still protected by the
            // plain password in finalArgs.
            Value sealed = _encryptAuthValue(password);
            finalArgs.set("authUser", user);
            finalArgs.set("authPassword", password);
            // Loaded again so that a change saved since the start of this method is not
            // overwritten by the older prefs.
            Dict fresh = loadGUIPreferences();
            fresh.set("authPasswordEnc", sealed);
            saveGUIPreferences(fresh);
        }
    }
    if (flag(prefs, "torPrivacyEnabled")) {
        const PreferenceSeams& seams = preferenceSeams();
        auto [config, url] = seams.setupTor ? seams.setupTor(false) : setupTorProxy(false);
        if (!config) {
            flushPrint(addonText("⚠️ Warning: Tor privacy mode enabled but Tor not running. "
                                 "Please start Tor Browser or Tor service."));
            return false;
        }
        // A proxy the caller already has takes precedence, but the relay is forced either way.
        // Without a Tor proxy the run has stopped above, even if the caller brought one.
        if (!proxyConfig) proxyConfig = config;
        finalArgs.set("forceRelay", true);
    }
    return true;
}

// Does nothing when the preference is off. Otherwise an unsupported build switches it off, entries
// that still match stay, and the rest are installed again.
Dict reconcileShellIntegrationPreference() {
    Dict prefs = loadGUIPreferences();
    if (!flag(prefs, "shellIntegrationEnabled")) return prefs;
    const PreferenceSeams& seams = preferenceSeams();
    auto integration =
        seams.buildIntegration ? seams.buildIntegration() : ShellIntegration::build();
    IntegrationStatus status = integration->status();
    if (!integration->supported()) {
        _saveShellIntegrationPreference(false, Value());
        log().info("Disabled OS context menu preference on unsupported build: " +
                   status.reason.value_or(""));
        return loadGUIPreferences();
    }
    // Both parts count: entries that are gone, or a stored identity that differs from the reported
    // one, as after the program has moved, lead to a new installation.
    if (status.enabled && sameIdentity(prefs.get("shellIntegrationIdentity"), status.identity))
        return prefs;
    try {
        IntegrationStatus installed = integration->setEnabled(true);
        _saveShellIntegrationPreference(true, identityValue(installed.identity));
        log().info("Reconciled OS context menu integration with current executable");
    } catch (const std::exception& e) {
        log().warning(addonText("Failed to reconcile OS context menu integration: ") + e.what());
        // After a failure the preference is off, so later starts return early until the user
        // switches it on again.
        _saveShellIntegrationPreference(false, Value());
    }
    return loadGUIPreferences();
}

std::string getLanguageDisplayName(const std::string& langCode) {
    if (langCode == "en") return "English";
    if (langCode == "zh_Hant") return "繁體中文 (Traditional Chinese)";
    if (langCode == "zh_Hans") return "简体中文 (Simplified Chinese)";
    return langCode;
}

void installPreferenceSteps() {
    GUISeams& seams = guiSeams();
    seams.enableErrorReportingByDefault = enableErrorReportingByDefault;
    seams.reconcileShellIntegrationPreference = [] { reconcileShellIntegrationPreference(); };
    seams.applyPreferences = applyGUIPreferences;
    // The context is fetched at each call, so the menu follows the state at that moment, not the
    // one at installation.
    seams.createMenu = [] { return createMenu(currentMenuContext()); };
}

} // namespace pwk
