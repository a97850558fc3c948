/*
 * Builds a menu tree from a MenuContext and compares the result, as plain strings and values, with
 * what the menu bar should show. Each test starts from one known context, changes only the fields
 * it is about, and passes it to createMenu(), which returns a list of dictionaries. Two small
 * helpers flatten that tree into titles, so one comparison covers both wording and order. Menus
 * are then addressed by position, so the order checked in the first test is what the indexes in
 * the second rely on.
 */
#include "addons/GUI/Menus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addons/GUI/GUIPreferences.h"

namespace pwk {
namespace {

// The neutral starting point: signed out, English, with shell integration available. The tests
// leave the sign-in and version fields at the defaults of MenuContext, and those defaults must
// yield exactly four menus. The preference values mix true and false so that a check mark read
// from the wrong key can show up.
MenuContext baseContext() {
    MenuContext c;
    c.serviceURL = "https://svc.test";
    c.supportURL = "https://svc.test/support/";
    c.version = "1.2.3";
    c.language = "en";
    c.shellSupported = true;
    c.preferences = Dict{{"e2eeEnabled", true},
                         {"authEnabled", false},
                         {"torPrivacyEnabled", false},
                         {"shellIntegrationEnabled", true}};
    c.errorReporting = true;
    return c;
}

// Top-level menus keep their label under "name", while the items inside them use "menuTitle";
// hence two helpers.
std::vector<std::string> titles(const List& menus) {
    std::vector<std::string> out;
    for (const Value& m : menus)
        out.push_back(m.asDict().get("name").asString());
    return out;
}

std::vector<std::string> itemTitles(const Value& menu) {
    std::vector<std::string> out;
    for (const Value& item : menu.asDict().get("items").asList())
        out.push_back(item.asDict().get("menuTitle").asString());
    return out;
}

TEST(Menus, OrderLabelsAndTargets) {
    List menus = createMenu(baseContext());
    // A fatal assertion, because the lines below index menus 0 to 3 and would read past the end of
    // a shorter list.
    ASSERT_EQ(titles(menus), (std::vector<std::string>{"👤 Account", "🔧 Preferences", "🌐 Language",
                                                       "Help (v1.2.3)"}));
    const Dict settings = menus[0].asDict().get("items").asList()[0].asDict();
    EXPECT_EQ(settings.get("type"), Value("Link"));
    EXPECT_EQ(settings.get("url"), Value("https://svc.test/user/settings"));
    // The built-in feature manager cannot sign a device in: no activation item.
    EXPECT_EQ(menus[0].asDict().get("items").asList().size(), 1u);

    EXPECT_EQ(itemTitles(menus[1]),
              (std::vector<std::string>{MENU_ITEM_E2EE, MENU_ITEM_PASSWORD_PROTECTION,
                                        MENU_ITEM_TOR_ENHANCE, MENU_ITEM_ERROR_REPORTING,
                                        MENU_ITEM_OS_CONTEXT_MENU}));
    // The marks are gathered in item order and compared at once. The fourth comes from
    // errorReporting, a field of the context itself, and the others from the preferences
    // dictionary.
    std::vector<bool> checked;
    for (const Value& item : menus[1].asDict().get("items").asList()) {
        EXPECT_EQ(item.asDict().get("type"), Value("CheckMenu"));
        checked.push_back(item.asDict().get("checked").asBool());
    }
    EXPECT_EQ(checked, (std::vector<bool>{true, false, false, true, true}));

    // The current language carries a tick and a space; the others are padded with three spaces
    // instead. The padding is part of the title, so it must match exactly.
    EXPECT_EQ(itemTitles(menus[2]),
              (std::vector<std::string>{"✓ English", "   繁體中文 (Traditional Chinese)",
                                        "   简体中文 (Simplified Chinese)"}));
    EXPECT_EQ(itemTitles(menus[3]),
              (std::vector<std::string>{"🏠 Home Page", "🎓 Tutorial", "💬 Support",
                                        "🕵️\u200d♂️ Privacy Policy", "📜 Terms of Usage"}));
    // Home Page is the bare service address and the other pages append a path to it. Support is
    // the exception: supportURL is used as given, trailing slash included.
    std::vector<std::string> urls;
    for (const Value& item : menus[3].asDict().get("items").asList())
        urls.push_back(item.asDict().get("url").asString());
    EXPECT_EQ(urls, (std::vector<std::string>{"https://svc.test", "https://svc.test/tutorial",
                                              "https://svc.test/support/",
                                              "https://svc.test/static/Privacy.html",
                                              "https://svc.test/static/TermsOfUsage.html"}));
}

TEST(Menus, UnsupportedIntegrationAccountsLanguagesAndVersions) {
    MenuContext c = baseContext();
    // The preference itself stays true here, yet the fifth item turns from a CheckMenu into a
    // Callback that carries the reason: lack of support outranks the stored setting.
    c.shellSupported = false;
    c.shellReason = "No desktop entries on this system";
    c.language = "zh_Hans";
    List menus = createMenu(c);
    const List& prefs = menus[1].asDict().get("items").asList();
    ASSERT_EQ(prefs.size(), 5u);
    EXPECT_EQ(prefs[4].asDict().get("type"), Value("Callback"));
    EXPECT_EQ(prefs[4].asDict().get("menuTitle"), Value(MENU_ITEM_OS_CONTEXT_MENU_UNAVAILABLE));
    EXPECT_EQ(prefs[4].asDict().get("reason"), Value("No desktop entries on this system"));
    EXPECT_EQ(itemTitles(menus[2])[2], "✓ 简体中文 (Simplified Chinese)");
    EXPECT_EQ(itemTitles(menus[2])[0], "   English");

    struct Account {
        bool signedIn;
        std::optional<std::string> name, email;
        const char* title;
    };
    const Account accounts[] = {
        {false, std::nullopt, std::nullopt, "👤 Account"},
        {true, "Alice", "alice@x.io", "👤 Account (alice@x.io)"},
        {true, std::nullopt, "bob@x.io", "👤 Account (bob@x.io)"},
        {true, "", "", "👤 Account"},
    };
    for (const Account& a : accounts) {
        MenuContext ac = baseContext();
        ac.signedIn = a.signedIn;
        ac.accountName = a.name;
        ac.accountEmail = a.email;
        EXPECT_EQ(getUserMenuBarLabel(ac), a.title);
        // The label function and the finished menu must agree, so both are checked against the
        // same title.
        EXPECT_EQ(titles(createMenu(ac))[0], a.title);
    }

    struct Version {
        bool compatible, newer;
        const char* extra; // "" for none
    };
    // Incompatibility is decided first: with compatible false the warning appears whether or not
    // the service is newer. Only a compatible pair with a newer service gets the milder update
    // notice.
    const Version versions[] = {{true, false, ""},
                                {true, true, "✨ Update available!"},
                                {false, true, "⚠️ VERSION INCOMPATIBLE!"},
                                {false, false, "⚠️ VERSION INCOMPATIBLE!"}};
    for (const Version& v : versions) {
        MenuContext vc = baseContext();
        vc.compatible = v.compatible;
        vc.serviceIsNewer = v.newer;
        List vm = createMenu(vc);
        // Tests the first character, so "" means no fifth menu is expected. Comparing the pointer
        // with a literal would not be reliable.
        if (!*v.extra) {
            EXPECT_EQ(vm.size(), 4u);
            continue;
        }
        ASSERT_EQ(vm.size(), 5u);
        EXPECT_EQ(titles(vm)[4], v.extra);
        EXPECT_EQ(itemTitles(vm[4]), std::vector<std::string>{"⬇️ Download latest version"});
    }
    EXPECT_FALSE(GUIStoreHelper::openUpdate());
}

} // namespace
} // namespace pwk
