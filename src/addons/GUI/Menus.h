#pragma once

// The window's menu list as plain data (the worker builds it too, with no toolkit): account,
// preferences, language, help and, when the service asks for it, the version menu. Items are
// {"type": "Link"|"Callback"|"CheckMenu", "menuTitle", "url"|"callback", ...}; a callback is
// named "module:function" and bound by the window.
//
//   List menus = createMenu(currentMenuContext());

#include <optional>
#include <string>

#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Value.h"

namespace pwk {

inline constexpr const char* MENU_ITEM_E2EE = N_ADDON("🔐 Enable End-to-End Encryption");
inline constexpr const char* MENU_ITEM_PASSWORD_PROTECTION =
    N_ADDON("🔒 Enable Password Protection");
inline constexpr const char* MENU_ITEM_TOR_ENHANCE = N_ADDON("🧅 Use Tor to Enhance Privacy");
inline constexpr const char* MENU_ITEM_ERROR_REPORTING = N_ADDON("📊 Enable Error Reporting");
inline constexpr const char* MENU_ITEM_OS_CONTEXT_MENU = N_ADDON("🖱️ Show in OS Context Menu");
inline constexpr const char* MENU_ITEM_OS_CONTEXT_MENU_UNAVAILABLE =
    N_ADDON("🖱️ Show in OS Context Menu (Unavailable)");

// What the menus are made from.
struct MenuContext {
    std::string serviceURL; // without a trailing "/"
    std::string supportURL;
    std::string version;
    // The signed-in account, if any.
    bool signedIn = false;
    std::optional<std::string> accountName;
    std::optional<std::string> accountEmail;
    bool canLogIn = false; // the feature manager can sign this device in
    bool appleStore = false;
    Dict preferences; // loadGUIPreferences()
    bool errorReporting = false;
    bool shellSupported = false;
    std::optional<std::string> shellReason;
    std::string language; // the current language code
    bool serviceIsNewer = false;
    bool compatible = true;
};

// The process's context (settings, account, preferences, integration, compatibility).
MenuContext currentMenuContext();
// Its account part alone: the service's addresses and the signed-in account.
MenuContext accountMenuContext();

// "👤 Account", or "👤 Account ({display})" for a signed-in account.
std::string getUserMenuBarLabel(const MenuContext& context);

List createMenu(const MenuContext& context);

// The GUI's store pages: nothing opens outside a store build.
struct GUIStoreHelper {
    static bool openUpdate();
};

} // namespace pwk
