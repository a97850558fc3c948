/*
 * Gathers a snapshot of settings, account, preferences, shell integration and version state, and
 * turns it into the window's menu list as plain dictionaries. accountMenuContext fills the address
 * and account fields, currentMenuContext adds the rest to its result, and createMenu lays the
 * menus out from the finished context. Nothing is kept between calls, so a changed preference or
 * sign-in shows only in a list built from a new context. Callbacks are strings here, so each name
 * must match a function that the window can bind.
 */
#include "addons/GUI/Menus.h"

#include "addons/GUI/GUIPreferences.h"
#include "addons/ShellIntegration/ShellIntegration.h"
#include "bases/I18n/I18nManager.h"
#include "bases/I18n/Language.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Settings/StoreHelper.h"
#include "bases/Utils/Version.h"

namespace pwk {

namespace {

Dict link(const std::string& title, const std::string& url) {
    return Dict{{"type", "Link"}, {"menuTitle", title}, {"url", url}};
}

Dict callback(const std::string& title, const std::string& name) {
    return Dict{{"type", "Callback"}, {"menuTitle", title}, {"callback", name}};
}

// The check mark is fixed when the list is built; the item holds no link to the preference behind
// it.
Dict check(const std::string& title, const std::string& name, bool checked) {
    return Dict{
        {"type", "CheckMenu"}, {"menuTitle", title}, {"callback", name}, {"checked", checked}};
}

Value menu(const std::string& name, List items) {
    return Value(Dict{{"name", name}, {"items", Value(std::move(items))}});
}

// A value that is not a boolean reads as off, so a stored "true" string or a number 1 leaves the
// item unchecked and never reaches asBool.
bool preference(const Dict& prefs, std::string_view key) {
    Value v = prefs.get(key);
    return v.isBool() && v.asBool();
}

// The closing colon matters: handler names are appended directly, giving for example
// "addons.GUI.GUIPreferences:handleE2EEToggle".
const char* const PREFERENCES_MODULE = "addons.GUI.GUIPreferences:";

} // namespace

// The email is preferred to the name, and an empty string counts as missing. With email "" and
// name "Ann" the label ends in "(Ann)"; with both empty, even a signed-in account gets the bare
// title.
std::string getUserMenuBarLabel(const MenuContext& context) {
    std::string title = addonText("👤 Account");
    if (!context.signedIn) return title;
    std::optional<std::string> display = context.accountEmail;
    if (!display || display->empty()) display = context.accountName;
    if (!display || display->empty()) return title;
    return title + " (" + *display + ")";
}

List createMenu(const MenuContext& context) {
    List menus;
    // Account.
    List account{Value(link(addonText("🔐 User Settings"), context.serviceURL + "/user/settings"))};
    // Activation needs all three conditions. canLogIn stays false when there are no settings or no
    // feature manager, so the item is then absent too.
    if (!context.signedIn && !context.appleStore && context.canLogIn)
        account.push_back(Value(callback(addonText("📲 Activate This Device"),
                                         "addons.GUI.Menus:handleDeviceRegister")));
    menus.push_back(menu(getUserMenuBarLabel(context), std::move(account)));
    // Preferences.
    const Dict& prefs = context.preferences;
    // Copied into a std::string because the "+" below could not join two C strings.
    std::string module = PREFERENCES_MODULE;
    // Error reporting has its own context field, filled from errorReportingEnabled(); the other
    // check items read the preferences dictionary.
    List preferences{
        Value(check(addonText(MENU_ITEM_E2EE), module + "handleE2EEToggle",
                    preference(prefs, "e2eeEnabled"))),
        Value(check(addonText(MENU_ITEM_PASSWORD_PROTECTION),
                    module + "handlePasswordProtectionToggle", preference(prefs, "authEnabled"))),
        Value(check(addonText(MENU_ITEM_TOR_ENHANCE), module + "handleTorPrivacyToggle",
                    preference(prefs, "torPrivacyEnabled"))),
        Value(check(addonText(MENU_ITEM_ERROR_REPORTING), module + "handleErrorReportingToggle",
                    context.errorReporting))};
    if (context.shellSupported) {
        preferences.push_back(Value(check(addonText(MENU_ITEM_OS_CONTEXT_MENU),
                                          module + "handleShellIntegrationToggle",
                                          preference(prefs, "shellIntegrationEnabled"))));
    } else {
        Dict unavailable = callback(addonText(MENU_ITEM_OS_CONTEXT_MENU_UNAVAILABLE),
                                    module + "handleShellIntegrationUnavailable");
        // The key is set in either case, with an empty Value when no reason is known, so a reader
        // can rely on finding "reason".
        unavailable.set("reason", context.shellReason ? Value(*context.shellReason) : Value());
        preferences.push_back(Value(std::move(unavailable)));
    }
    menus.push_back(menu(addonText("🔧 Preferences"), std::move(preferences)));
    // Languages, by their own names.
    List languages;
    for (const std::string& code : supportedLanguages()) {
        // The current language gets a tick and the others get spaces of similar width, which keeps
        // the names roughly aligned.
        std::string mark = code == context.language ? "✓ " : "   ";
        // This callback has a third part: code "en" gives
        // "addons.GUI.GUIPreferences:createLanguageChangeHandler:en", so binding it means passing
        // the code to the named function.
        languages.push_back(Value(callback(mark + getLanguageDisplayName(code),
                                           module + "createLanguageChangeHandler:" + code)));
    }
    menus.push_back(menu(addonText("🌐 Language"), std::move(languages)));
    // Help.
    const std::string& base = context.serviceURL;
    // Paths are appended with their own leading slash, which is why serviceURL must not end in
    // one. The support link uses its own address, which stays empty when no settings exist.
    menus.push_back(
        menu(formatAddonText("Help (v{version})", fmt::arg("version", context.version)),
             List{Value(link(addonText("🏠 Home Page"), base)),
                  Value(link(addonText("🎓 Tutorial"), base + "/tutorial")),
                  Value(link(addonText("💬 Support"), context.supportURL)),
                  Value(link(addonText("🕵️\u200d♂️ Privacy Policy"),
                             base + "/static/Privacy.html")),
                  Value(link(addonText("📜 Terms of Usage"), base + "/static/TermsOfUsage.html"))}));
    // The version menu, only when the service asks for an update.
    if (!context.compatible || context.serviceIsNewer) {
        // Incompatibility takes precedence when both conditions hold; only the title differs, as
        // both lead to the same callback.
        std::string title = !context.compatible ? addonText("⚠️ VERSION INCOMPATIBLE!")
                                                : addonText("✨ Update available!");
        menus.push_back(menu(title, List{Value(callback(addonText("⬇️ Download latest version"),
                                                        "addons.GUI.Menus:handleStoreUpdate"))}));
    }
    return menus;
}

// The service address and version are filled first, so they are present even without settings or
// an account. An exception from the account lookup is logged and leaves the fields set before it.
MenuContext accountMenuContext() {
    MenuContext context;
    context.serviceURL = PUBLIC_SERVICE_URL;
    context.version = publicVersion();
    if (SettingsGetter* settings = SettingsGetter::peek()) {
        context.supportURL = settings->getSupportURL();
        try {
            if (auto manager = settings->getFeatureManager()) {
                context.canLogIn = manager->canLogIn();
                if (auto user = manager->user()) {
                    context.accountName = user->name();
                    context.accountEmail = user->email();
                    // This tests presence, not content: an account whose email is an empty string
                    // still counts as signed in, which hides the activation item.
                    context.signedIn = context.accountEmail || context.accountName;
                }
            }
        } catch (const std::exception& e) {
            getLogger("addons.GUI").debug(std::string("No account for the menus: ") + e.what());
        }
    }
    return context;
}

MenuContext currentMenuContext() {
    MenuContext context = accountMenuContext();
    context.language = I18nManager::getInstance().getLanguage();
    context.preferences = loadGUIPreferences();
    context.errorReporting = errorReportingEnabled();
    context.appleStore = StoreHelper::isAppleStore();
    // The integration is built anew on each call, so support and reason reflect the system at that
    // moment.
    auto integration = ShellIntegration::build();
    IntegrationStatus status = integration->status();
    context.shellSupported = integration->supported();
    context.shellReason = status.reason;
    VersionCompatibility version = checkVersionCompatibility();
    context.compatible = version.compatible;
    context.serviceIsNewer = version.serviceIsNewer;
    return context;
}

bool GUIStoreHelper::openUpdate() {
    // Store builds open their store's pages; this build is never one.
    return false;
}

} // namespace pwk
