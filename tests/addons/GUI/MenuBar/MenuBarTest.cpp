/*
 * Drives a form window through its menu bar and checks what the items show, store and switch on or
 * off. A global environment first points storage, language and working folder at a scratch
 * directory; the MenuWindow fixture then builds a window whose preferences lie in a scratch file.
 * Tests build the menus from a MenuContext, send the toolkit's menu events, answer the dialogs
 * with prepared replies, and compare check marks, stored preferences and message texts. Language,
 * proxy, secrets and the replaceable seams belong to the whole process, so what a test changes
 * there has to be put back, partly in the test and partly in TearDown.
 */
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "addons/GUI/GUIFields.h"
#include "addons/GUI/GUIMain.h"
#include "addons/GUI/GUIPreferences.h"
#include "addons/GUI/GUISeams.h"
#include "addons/GUI/Menus.h"
#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/MenuBar.h"
#include "addons/GUI/Window/PreferenceHandlers.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "addons/ShellIntegration/ShellIntegration.h"
#include "bases/CLI/ArgumentParser.h"
#include "bases/CLI/CLIServices.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/SecretGetter.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Tor/TorProxy.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"
#include "bases/Utils/Version.h"
#include "fixtures/FixtureProcess.h"
#include "support/ClosedServicePort.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace pwk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joined with a handler's name, this gives the callback string by which the menu bar finds a check
// item, such as "addons.GUI.GUIPreferences:handleE2EEToggle".
const char* const PREFS = "addons.GUI.GUIPreferences:";
// Storing the password settings needs a device id, and the password test shows that an empty one
// makes it fail. A fixed id keeps the tests independent of the machine.
const char* const DEVICE = "00112233445566778899aabbccddeeff";

// The program's storage (".secret" among it) in a scratch folder for the whole program.
class StorageEnvironment : public ::testing::Environment {
public:
    // The environment variables are set before the settings and language singletons are created,
    // so that whatever these read from the environment already points into the scratch folder.
    void SetUp() override {
        ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
        fs::create_directories(dir_.path() / "home");
        ::setenv("PWK_STORAGE_LOCATION", dir_.path().c_str(), 1);
        ::setenv("PWK_REPORTING_DSN", "http://k@127.0.0.1:9/0", 1);
        // Files opened by a relative path land in the scratch folder too. FAIL also returns from
        // SetUp, so the singletons below are not created in the wrong place.
        if (::chdir(dir_.path().c_str()) != 0) FAIL() << "no scratch folder";
        ::setenv("PWK_LANGUAGE", "en", 1);
        // An inherited proxy would reach child processes and spoil the Tor test, which expects an
        // empty HTTPS_PROXY once Tor is off.
        for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
            ::unsetenv(name);
        SettingsGetter::instance(SettingsGetterOptions{}); // no addons registered: none load
        CatalogI18nManager::instance(
            I18nPaths{dir_.path() / "i18n.json", fs::path(PWK_BINARY_DIR) / "locales", {}});
        installUtilsTranslator();
    }
    // The error reporting test searches this file for the key that switches reporting on.
    fs::path secretFile() const { return SecretGetter::getInstance().getPath(); }

private:
    test::TempDir dir_{"pwk-menubar-home"};
};
// Registered while static variables are initialised, hence before the tests are run. googletest
// takes ownership of the object; this pointer only lets tests reach secretFile and must not be
// deleted.
auto* const storage =
    static_cast<StorageEnvironment*>(::testing::AddGlobalTestEnvironment(new StorageEnvironment));

// The common starting point: versions compatible, nobody signed in, all four preferences off.
// Tests change just the fields they are about before building the menus.
MenuContext context() {
    MenuContext c;
    c.serviceURL = "https://svc.test";
    c.supportURL = "https://svc.test/support/";
    c.version = "1.2.3";
    c.language = "en";
    c.shellSupported = true;
    c.preferences = Dict{{"e2eeEnabled", false},
                         {"authEnabled", false},
                         {"torPrivacyEnabled", false},
                         {"shellIntegrationEnabled", false}};
    return c;
}

// Labels hold emoji and Chinese, which a conversion through the current locale could lose, so they
// are compared as UTF-8.
std::string label(const wxString& text) { return text.utf8_string(); }

// The items of one menu as the toolkit holds them: label, and "[x]"/"[ ]" for check items.
std::vector<std::string> items(wxMenu* menu) {
    std::vector<std::string> out;
    for (wxMenuItem* item : menu->GetMenuItems()) {
        // The label is read without mnemonic marks and shortcuts, so the result is what a user
        // sees.
        std::string text = label(item->GetItemLabelText());
        if (item->IsCheckable()) text = (item->IsChecked() ? "[x] " : "[ ] ") + text;
        out.push_back(text);
    }
    return out;
}

// A window with its menu bar, its preferences in a scratch file of a fixed device.
class MenuWindow : public ::testing::Test {
protected:
    // The seams are replaced before the window is built, so that nothing in its construction can
    // read or write the user's own preferences.
    void SetUp() override {
        PreferenceSeams& seams = preferenceSeams();
        seams.path = [this] { return dir_.path() / GUI_PREFERENCES_FILE; };
        seams.deviceId = [] { return std::string(DEVICE); };
        auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
        parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
        FormWindow::Setup setup;
        setup.options =
            formOptions(fs::path(PWK_SOURCE_DIR), fs::path(PWK_SOURCE_DIR) / "static", "en");
        setup.parser = parser;
        setup.controller = std::make_shared<WorkerProcessController>(std::nullopt);
        // A command that does nothing and succeeds, should a run be started from the window.
        setup.commandPrefix = {"true"};
        // buildApp returns a pair, of which only the window is kept. The toolkit owns it, and
        // TearDown ends it through its frame.
        window_ = buildApp(std::move(setup), wxTheApp).second;
        installLinkButtons(*window_, {});
    }
    void TearDown() override {
        // Destroy only schedules the deletion of a top-level window. The event loop has to run for
        // a moment to carry it out while the seams are still in place.
        window_->frame()->Destroy();
        guitest::pumpFor(50ms);
        // The replaced functions capture the fixture or local variables of a test by reference.
        // Left installed, they would refer to objects that are gone.
        preferenceSeams() = PreferenceSeams();
        deviceLogin() = {};
    }

    FormMenuBar& build(const MenuContext& c) {
        // Can be called again on the same window, in which case the new menus replace the old
        // ones.
        installMenuBar(*window_, createMenu(c));
        FormMenuBar* bar = FormMenuBar::of(*window_);
        EXPECT_NE(bar, nullptr);
        // The check items are bound through the window's deferred calls.
        guitest::pumpFor(30ms);
        return *bar;
    }
    wxMenuBar* menus() { return window_->frame()->GetMenuBar(); }

    // Sends the toolkit's menu event of an item, as a click would, and records the boxes it
    // shows (each answered with OK).
    std::vector<guitest::SeenMessage> click(int id, bool checked = false, int boxes = 1) {
        std::vector<guitest::SeenMessage> seen(1);
        auto send = [&] {
            wxCommandEvent event(wxEVT_MENU, id);
            // The event carries the state the item is to have, and the handler reads it from
            // there. Sending an event by hand does not flip the item's own mark, so a mark seen
            // afterwards was set by the program.
            event.SetInt(checked ? 1 : 0);
            event.SetEventObject(menus());
            window_->frame()->ProcessWindowEvent(event);
        };
        // With no box expected, the event is sent without a prepared answer, so a box that appears
        // anyway fails the test as unexpected.
        if (boxes == 0) {
            send();
        } else {
            wxTEST_DIALOG(send(), guitest::recordMessage(seen[0]));
        }
        // Just one message is recorded, so callers pass 0 or 1. With 0 the result is empty and
        // must not be indexed.
        seen.resize(boxes);
        return seen;
    }
    int checkId(const std::string& handler) {
        return FormMenuBar::of(*window_)->checkItemId(PREFS + handler);
    }
    bool checked(const std::string& handler) { return menus()->IsChecked(checkId(handler)); }
    // Read from the file again on each call, so tests compare what was stored and not what the
    // menu shows.
    Dict prefs() { return loadGUIPreferences(); }
    bool pref(const char* key) { return prefs().get(key).truthy(); }

    test::TempDir dir_{"pwk-menubar"};
    FormWindow* window_ = nullptr;
};

// Also covers the account title, which shows the address and not the name, and the marks, which
// follow the stored preferences and the reporting flag.
TEST_F(MenuWindow, TheToolkitShowsTheMenusInOrderWithTheUnavailableItemAboveTheChecks) {
    MenuContext c = context();
    c.shellSupported = false;
    c.shellReason = "No desktop entries on this system";
    c.preferences.set("e2eeEnabled", true);
    c.errorReporting = true;
    // Outside texts keep their "&": no mnemonic is made of it.
    c.signedIn = true;
    c.accountName = "R&D";
    c.accountEmail = "r&d@example.com";
    build(c);
    ASSERT_EQ(menus()->GetMenuCount(), 4u);
    EXPECT_EQ(label(menus()->GetMenuLabelText(0)), "👤 Account (r&d@example.com)");
    EXPECT_EQ(label(menus()->GetMenuLabelText(1)), "🔧 Preferences");
    EXPECT_EQ(label(menus()->GetMenuLabelText(2)), "🌐 Language");
    EXPECT_EQ(label(menus()->GetMenuLabelText(3)), "Help (v1.2.3)");
    // Signed in: no activation item.
    EXPECT_EQ(items(menus()->GetMenu(0)), (std::vector<std::string>{"🔐 User Settings"}));
    EXPECT_EQ(items(menus()->GetMenu(1)),
              (std::vector<std::string>{
                  "🖱️ Show in OS Context Menu (Unavailable)",
                  "[x] 🔐 Enable End-to-End Encryption", "[ ] 🔒 Enable Password Protection",
                  "[ ] 🧅 Use Tor to Enhance Privacy", "[x] 📊 Enable Error Reporting"}));
    // The chosen language has a tick and a space, the others three spaces. These spaces belong to
    // the label, so a lookup by label must include them.
    EXPECT_EQ(items(menus()->GetMenu(2)),
              (std::vector<std::string>{"✓ English", "   繁體中文 (Traditional Chinese)",
                                        "   简体中文 (Simplified Chinese)"}));
    EXPECT_EQ(items(menus()->GetMenu(3)),
              (std::vector<std::string>{"🏠 Home Page", "🎓 Tutorial", "💬 Support",
                                        "🕵️\u200d♂️ Privacy Policy", "📜 Terms of Usage"}));

    // The unavailable item tells its reason.
    auto seen = click(menus()->GetMenu(1)->FindItemByPosition(0)->GetId());
    // The item was clicked by its position, 0, which also confirms that it stands above the check
    // items.
    EXPECT_EQ(seen[0].title, "OS Context Menu");
    EXPECT_EQ(seen[0].message, "No desktop entries on this system");
}

TEST_F(MenuWindow, TheVersionMenuFollowsTheServicesAnswer) {
    struct Case {
        const char* name;
        bool compatible;
        bool newer;
        const char* title; // "" for no version menu
    };
    // The three cases rebuild the menus of one window. The last again expects five menus, not six,
    // which shows that the earlier version menu was replaced. It is also newer and incompatible at
    // once, and the incompatible title wins.
    for (const Case& k :
         {Case{"equal", true, false, ""}, Case{"newer", true, true, "✨ Update available!"},
          Case{"incompatible", false, true, "⚠️ VERSION INCOMPATIBLE!"}}) {
        SCOPED_TRACE(k.name);
        MenuContext c = context();
        c.compatible = k.compatible;
        c.serviceIsNewer = k.newer;
        build(c);
        if (!*k.title) {
            EXPECT_EQ(menus()->GetMenuCount(), 4u);
            continue;
        }
        ASSERT_EQ(menus()->GetMenuCount(), 5u);
        EXPECT_EQ(label(menus()->GetMenuLabelText(4)), k.title);
        EXPECT_EQ(items(menus()->GetMenu(4)),
                  (std::vector<std::string>{"⬇️ Download latest version"}));
    }
}

TEST_F(MenuWindow, DownloadLatestVersionOpensTheAccountsUpdatePage) {
    fs::path record = dir_.path() / "opened.txt";
    fs::path browser = dir_.path() / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    // Without the execute permission the script could not be started.
    fs::permissions(browser, fs::perms::owner_all);
    ::setenv("BROWSER", browser.c_str(), 1);
    MenuContext c = context();
    c.serviceIsNewer = true;
    build(c);
    int id = menus()->FindMenuItem(wxString::FromUTF8("✨ Update available!"),
                                   wxString::FromUTF8("⬇️ Download latest version"));
    ASSERT_NE(id, wxNOT_FOUND);
    // Opening the page shows no box.
    click(id, false, 0);
    const std::string expected =
        SettingsGetter::getInstance().getFeatureManager()->user()->updateURL();
    ASSERT_FALSE(expected.empty());
    // The browser runs as a separate process, so its effect has to be waited for. The shell
    // creates the file before printf fills it, hence a first wait for the file and a second for
    // its full content. As the script appends, a second opening would add a line and break the
    // equality.
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(record); }));
    EXPECT_TRUE(test::waitFor([&] { return test::readAll(record) == expected + "\n"; }))
        << test::readAll(record);
    ::unsetenv("BROWSER");
}

// Menu items name their handlers as strings, which the compiler cannot check. Walking the menus of
// two differing contexts catches a handler that was renamed on one side only.
TEST(MenuCallbacks, EveryNameTheMenusUseResolves) {
    std::vector<MenuContext> contexts(2, context());
    contexts[0].canLogIn = true;
    contexts[0].serviceIsNewer = true;
    contexts[1].shellSupported = false;
    int resolved = 0;
    for (const MenuContext& c : contexts)
        for (const Value& menu : createMenu(c))
            for (const Value& item : menu.asDict().get("items").asList()) {
                // Items without a callback, such as the Help links, are skipped.
                Value name = item.asDict().get("callback");
                if (name.isNull()) continue;
                EXPECT_TRUE(resolveCallback(name)) << name.asString();
                ++resolved;
            }
    // Account activation, five preferences twice, three languages twice, the update item.
    EXPECT_EQ(resolved, 1 + 10 + 6 + 1);
    // A value that is not a string gives an empty result, while a string that names no known
    // handler, or lacks the module part before the colon, throws.
    EXPECT_FALSE(resolveCallback(Value(3)));
    EXPECT_THROW(resolveCallback(Value("addons.GUI.Menus:handleNothing")), ValueError);
    EXPECT_THROW(resolveCallback(Value("handleE2EEToggle")), ValueError);
}

TEST_F(MenuWindow, EncryptionAndReportingToggleByTheirIdsWithTheirBoxes) {
    build(context());
    // Switching on warns the user about the consequences; the preference on disk and the mark in
    // the menu must both follow.
    auto seen = click(checkId("handleE2EEToggle"), true);
    EXPECT_EQ(seen[0].title, "End-to-End Encryption");
    EXPECT_NE(seen[0].message.find("curl/wget won't work"), std::string::npos);
    EXPECT_TRUE(pref("e2eeEnabled"));
    EXPECT_TRUE(checked("handleE2EEToggle"));
    click(checkId("handleE2EEToggle"), false, 0); // off shows nothing
    EXPECT_FALSE(pref("e2eeEnabled"));
    EXPECT_FALSE(checked("handleE2EEToggle"));

    seen = click(checkId("handleErrorReportingToggle"), true);
    EXPECT_EQ(seen[0].title, "Error Reporting");
    EXPECT_TRUE(errorReportingEnabled());
    // Reporting counts as on when the secret file holds this key. The search after switching off
    // leaves out the quotes, so no trace of the name may remain in any form.
    EXPECT_NE(test::readAll(storage->secretFile()).find("\"SENTRY_DSN\""), std::string::npos);
    seen = click(checkId("handleErrorReportingToggle"), false);
    EXPECT_EQ(seen[0].title, "Error Reporting Disabled");
    EXPECT_EQ(test::readAll(storage->secretFile()).find("SENTRY_DSN"), std::string::npos);
    // The file stays, so the next start does not turn reporting on again.
    enableErrorReportingByDefault();
    EXPECT_FALSE(errorReportingEnabled());
}

// The proxy a program started now would be given.
std::string childProxy() {
    // The variable is expanded by the child's own shell, so the output shows the environment the
    // child received. Without a proxy the result is a single newline.
    ProcessOptions o;
    o.argv = {"sh", "-c", "printf '%s\\n' \"$HTTPS_PROXY\""};
    o.stdoutMode = StdioMode::PIPE;
    ChildProcess child(o);
    std::string out = child.readAll(std::chrono::seconds(20));
    child.wait(std::chrono::seconds(20));
    return out;
}

// The first half has no proxy to find and must leave preferences, marks and reporting as they
// were. The second half runs a real SOCKS proxy and a local check page, and expects the linked
// settings to change together.
TEST_F(MenuWindow, TorNotFoundChangesNothingFoundTurnsEncryptionOnAndReportingOff) {
    build(context());
    toggleErrorReporting(true);
    // Reporting was switched on directly, not through the menu, so the mark is set by hand to
    // match. Check sends no event and so runs no handler.
    menus()->Check(checkId("handleErrorReportingToggle"), true);
    preferenceSeams().setupTor = [](bool verify) {
        EXPECT_TRUE(verify);
        // No proxy on a port nobody listens on.
        return setupTorProxy(verify, {getAvailablePort()});
    };
    auto seen = click(checkId("handleTorPrivacyToggle"), true);
    EXPECT_EQ(seen[0].title, "Tor Not Detected");
    EXPECT_NE(seen[0].message.find("Install and start Tor Browser (https://www.torproject.org/)"),
              std::string::npos);
    EXPECT_FALSE(checked("handleTorPrivacyToggle"));
    EXPECT_FALSE(pref("torPrivacyEnabled"));
    EXPECT_FALSE(pref("e2eeEnabled"));
    EXPECT_TRUE(errorReportingEnabled());
    EXPECT_TRUE(checked("handleErrorReportingToggle"));

    // The first half has already been checked at this point; only the part that needs the proxy
    // program is skipped.
    if (!fs::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
    testing::FixtureProcess services({"python3", testing::fixturePath("tor/tor_services.py")});
    // The Tor check looks at the page it gets through the proxy. This fixture plays that page and
    // answers as if the request had come through Tor.
    services.send(R"({"route": "/check", "status": 200, "body": "Congratulations. This )"
                  R"(browser is configured to use Tor."})");
    // The answer must be in place before the toggle asks for it.
    ASSERT_TRUE(services.waitFor("\"configured\""));
    int port = getAvailablePort();
    testing::FixtureProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)},
                                  false, port);
    ::setenv("TOR_CHECK_URL",
             ("http://127.0.0.1:" + std::to_string(services.port()) + "/check").c_str(), 1);
    // The real detection runs, limited to the port where the proxy above listens.
    preferenceSeams().setupTor = [port](bool verify) { return setupTorProxy(verify, {port}); };
    const std::string proxy = "socks5://127.0.0.1:" + std::to_string(port);
    seen = click(checkId("handleTorPrivacyToggle"), true);
    EXPECT_EQ(seen[0].title, "Tor Privacy Mode");
    EXPECT_TRUE(seen[0].message.ends_with("Detected proxy: " + proxy)) << seen[0].message;
    EXPECT_TRUE(pref("torPrivacyEnabled"));
    // Tor mode switches encryption on and error reporting off by itself, and the marks of those
    // two items must follow although nobody clicked them.
    EXPECT_TRUE(pref("e2eeEnabled"));
    EXPECT_FALSE(errorReportingEnabled());
    EXPECT_TRUE(checked("handleE2EEToggle"));
    EXPECT_FALSE(checked("handleErrorReportingToggle"));
    // Tor's proxy is this process's, and the later workers', until Tor mode is off.
    ASSERT_TRUE(defaultProxy());
    EXPECT_EQ(defaultProxy()->port, port);
    EXPECT_EQ(childProxy(), defaultProxy()->url + "\n");

    // Switched off, later workers no longer get Tor's proxy.
    seen = click(checkId("handleTorPrivacyToggle"), false);
    EXPECT_EQ(seen[0].title, "Tor Privacy Mode Disabled");
    EXPECT_FALSE(pref("torPrivacyEnabled"));
    EXPECT_FALSE(defaultProxy());
    EXPECT_EQ(childProxy(), "\n");
    // Leaving Tor mode does not undo the encryption it switched on.
    EXPECT_TRUE(pref("e2eeEnabled"));
    ::unsetenv("TOR_CHECK_URL");
    test::setClosedServiceEnv();
}

// Fills the password dialog and presses OK: the dialog's own check decides the answer.
guitest::Answer<wxDialog> fillPassword(const std::string& user, const std::string& mode,
                                       const std::string& password,
                                       std::vector<std::string>* shown = nullptr) {
    // Captured by copy, because the answer is used after this function has returned. The pointer
    // "shown" is copied as well and still writes to the caller's list.
    return guitest::Answer<wxDialog>([=](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetName(), PASSWORD_DIALOG_NAME);
        EXPECT_EQ(dialog->GetSize(), wxSize(540, 420));
        // The cast gives null when the field is missing or of another kind. The test then fails
        // with a message and the dialog closes with Cancel instead of a null pointer being used.
        auto* userField = dynamic_cast<wxTextCtrl*>(dialog->FindWindowByName("username", dialog));
        auto* passwordField =
            dynamic_cast<wxTextCtrl*>(dialog->FindWindowByName("password", dialog));
        auto* choice = dynamic_cast<wxRadioButton*>(dialog->FindWindowByName(mode, dialog));
        if (!userField || !passwordField || !choice) {
            ADD_FAILURE() << "the dialog lacks its fields";
            // The explicit int gives all return statements of the lambda the same type.
            return int(wxID_CANCEL);
        }
        // Recorded before the fields are overwritten, so the list holds what the dialog was filled
        // with when it opened: user name first, then password.
        if (shown) {
            shown->push_back(userField->GetValue().utf8_string());
            shown->push_back(passwordField->GetValue().utf8_string());
        }
        userField->ChangeValue(wxString::FromUTF8(user));
        choice->SetValue(true);
        passwordField->ChangeValue(wxString::FromUTF8(password));
        // The program's own validation decides. On bad input it shows its message box, which needs
        // an answer of its own, and the dialog ends as cancelled.
        return validatePasswordDialog(dialog) ? int(wxID_OK) : int(wxID_CANCEL);
    });
}

// The steps build on each other: each one finds the values stored by the previous one, so their
// order cannot be changed freely.
TEST_F(MenuWindow, PasswordProtectionStoresTheDialogsTrimmedChoiceEncrypted) {
    build(context());
    const int id = checkId("handlePasswordProtectionToggle");
    // Sends the event without preparing answers, unlike click, because the callers have one, two
    // or no dialogs to answer.
    auto send = [&](bool on) {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetInt(on ? 1 : 0);
        window_->frame()->ProcessWindowEvent(event);
    };
    // The empty user name and the empty fixed password are refused; the mark goes.
    struct Refusal {
        const char* user;
        const char* mode;
        const char* password;
        const char* message;
    };
    // An ideographic space and a no-break space are not ASCII, so trimming has to know Unicode
    // blanks for these inputs to count as empty.
    for (const Refusal& r : {Refusal{" \u3000\t", "random", "", "Username cannot be empty."},
                             Refusal{"bob", "fixed", " \u00a0", "Password cannot be empty."}}) {
        guitest::SeenMessage problem;
        // Answers are used in the order the dialogs appear: the password dialog first, then the
        // box its validation raises.
        wxTEST_DIALOG(send(true), fillPassword(r.user, r.mode, r.password),
                      guitest::recordMessage(problem));
        EXPECT_EQ(problem.title, "Validation Error");
        EXPECT_EQ(problem.message, r.message);
        EXPECT_FALSE(checked("handlePasswordProtectionToggle"));
        EXPECT_FALSE(pref("authEnabled"));
    }

    std::vector<std::string> shown;
    // Blanks around both values are removed, the em space and the line break included, but the
    // space inside "open sesame" belongs to the password and stays.
    wxTEST_DIALOG(send(true), fillPassword("\u2003alice ", "fixed", " open sesame\n", &shown));
    // The dialog opens with the defaults, which shows that the two refused attempts stored
    // nothing.
    EXPECT_EQ(shown, (std::vector<std::string>{"pwk", ""}));
    EXPECT_TRUE(checked("handlePasswordProtectionToggle"));
    Dict stored = prefs();
    EXPECT_EQ(stored.get("authEnabled"), Value(true));
    EXPECT_EQ(stored.get("authMode"), Value("fixed"));
    EXPECT_EQ(_decryptAuthValue(stored.get("authUserEnc")), "alice");
    EXPECT_EQ(_decryptAuthValue(stored.get("authPasswordEnc")), "open sesame");
    // The password must not appear in the file in readable form; the decrypted values above show
    // that it is there nevertheless.
    EXPECT_EQ(test::readAll(dir_.path() / GUI_PREFERENCES_FILE).find("sesame"), std::string::npos);

    // Off hides Copy Password and keeps the values, which fill the dialog next time.
    showCopyPassword(*window_);
    // The button was made visible just before, so finding it hidden afterwards can be put down to
    // this event.
    send(false);
    EXPECT_FALSE(pref("authEnabled"));
    EXPECT_FALSE(window_->footer().button(COPY_PASSWORD_BUTTON)->IsShown());
    shown.clear();
    wxTEST_DIALOG(send(true), fillPassword("alice", "random", "", &shown));
    EXPECT_EQ(shown, (std::vector<std::string>{"alice", "open sesame"}));
    stored = prefs();
    EXPECT_EQ(stored.get("authMode"), Value("random"));
    // A random password is not kept, so the fixed one stored earlier is dropped.
    EXPECT_TRUE(stored.get("authPasswordEnc").isNull());

    // Cancel takes the mark back and changes nothing.
    send(false);
    wxTEST_DIALOG(send(true), guitest::Answer<wxDialog>([](wxDialog*) { return wxID_CANCEL; }));
    EXPECT_FALSE(checked("handlePasswordProtectionToggle"));
    EXPECT_FALSE(pref("authEnabled"));

    // Without a device id nothing can be secured.
    preferenceSeams().deviceId = [] { return std::string(); };
    guitest::SeenMessage failure;
    // The dialog itself succeeds here. Encryption fails afterwards, so the second answer meets the
    // error box, and the mark has to go although the user pressed OK.
    wxTEST_DIALOG(send(true), fillPassword("carol", "random", ""), guitest::recordMessage(failure));
    EXPECT_EQ(failure.title, "Error");
    EXPECT_EQ(failure.message, "Failed to secure your password settings. Please try again.");
    EXPECT_FALSE(checked("handlePasswordProtectionToggle"));
    EXPECT_FALSE(pref("authEnabled"));
}

// The login runs on another thread while the activation dialog is open, and its result comes back
// through the event loop. The test covers success, failure, and a result that arrives after the
// user has given up.
TEST_F(MenuWindow, DeviceActivationReportsItsResultAndIgnoresOneAfterCancel) {
    MenuContext c = context();
    c.canLogIn = true;
    build(c);
    int id = menus()->FindMenuItem(wxString::FromUTF8("👤 Account"),
                                   wxString::FromUTF8("📲 Activate This Device"));
    ASSERT_NE(id, wxNOT_FOUND);
    // Checks the dialog and closes it with the given answer, so one helper serves both the normal
    // and the cancelled course.
    auto activationDialog = [](int answer) {
        return guitest::Answer<wxDialog>([answer](wxDialog* dialog) {
            EXPECT_EQ(dialog->GetName(), DEVICE_ACTIVATION_DIALOG_NAME);
            EXPECT_EQ(dialog->GetSize(), wxSize(550, 140));
            return answer;
        });
    };
    struct Case {
        bool succeeds;
        const char* title;
        const char* message;
    };
    for (const Case& k : {Case{true, "Success", "Device activation successful!"},
                          Case{false, "Login Error", "Device activation failed."}}) {
        SCOPED_TRACE(k.title);
        // Atomic because the login writes it on its own thread. The login refers to variables of
        // this loop pass, which is why the pass waits for the result box before it ends.
        std::atomic<bool> done{false};
        deviceLogin() = [&](std::stop_token) {
            done = true;
            return k.succeeds;
        };
        guitest::SeenMessage seen;
        // The result box can appear after click has returned. The event loop therefore runs inside
        // the macro, while the prepared answers are still in force.
        wxTEST_DIALOG(
            {
                click(id, false, 0);
                ASSERT_TRUE(guitest::pumpUntil([&] { return seen.count == 1; }));
            },
            activationDialog(wxID_OK), guitest::recordMessage(seen));
        EXPECT_TRUE(done);
        EXPECT_EQ(seen.title, k.title);
        EXPECT_EQ(seen.message, k.message);
    }

    // Cancel: the box at once; the login's later result shows nothing.
    std::promise<void> release;
    // std::function needs something it can copy, and a plain future can only be moved, so the
    // login captures a shared one.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    // Held back until release is set, so the login is certain to be unfinished when the user
    // cancels.
    deviceLogin() = [&, released](std::stop_token) {
        released.wait();
        finished = true;
        return true;
    };
    guitest::SeenMessage cancelled;
    wxTEST_DIALOG(click(id, false, 0), activationDialog(wxID_CANCEL),
                  guitest::recordMessage(cancelled));
    EXPECT_EQ(cancelled.title, "Canceled");
    EXPECT_EQ(cancelled.message, "Device activation canceled.");
    // Only now may the login end, with success. Waiting for "finished" makes sure that its late
    // result really had a chance to show a box.
    release.set_value();
    ASSERT_TRUE(guitest::pumpUntil([&] { return finished.load(); }));
    // Any box now would fail the test as unexpected.
    guitest::pumpFor(100ms);
}

TEST_F(MenuWindow, ALanguageItemStoresTheLanguageAndNamesIt) {
    build(context());
    // The language applies to the whole process, so it is restored right after the value is read
    // and before the remaining checks.
    std::string before = I18nManager::getInstance().getLanguage();
    int id = menus()->FindMenuItem(wxString::FromUTF8("🌐 Language"),
                                   wxString::FromUTF8("   简体中文 (Simplified Chinese)"));
    ASSERT_NE(id, wxNOT_FOUND);
    auto seen = click(id);
    EXPECT_EQ(I18nManager::getInstance().getLanguage(), "zh_Hans");
    I18nManager::getInstance().setLanguage(before);
    // The box speaks the new language already.
    EXPECT_EQ(seen[0].title, "语言已更改");
    EXPECT_EQ(seen[0].message, "语言已更改为 简体中文 (Simplified Chinese)。\n\n"
                               "请重新启动 Parcelwick 以使更改生效。");
}

// Entries that install where they are told to, or refuse.
class ScratchIntegration : public ShellIntegration {
public:
    explicit ScratchIntegration(bool refuse) : refuse_(refuse) {}
    bool supported() const override { return true; }
    // Reports nothing installed; the tests look only at the result of setEnabled.
    IntegrationStatus status() const override { return IntegrationStatus{}; }
    IntegrationStatus setEnabled(bool enabled) override {
        if (refuse_) throw ShellIntegrationError("permission denied");
        IntegrationStatus st;
        st.supported = true;
        st.enabled = enabled;
        // The identity is filled in only when the entry is enabled. After switching off it stays
        // empty, and the stored identity becomes null.
        if (enabled) st.identity = IntegrationIdentity{MODE_LINUX, "/opt/pwk/pwk"};
        return st;
    }

private:
    bool refuse_;
};

// On success the preference and the identity of the installed entry are stored together. On
// refusal the error's own text is added to the message, and neither the mark nor the preference
// may stay on.
TEST_F(MenuWindow, TheContextMenuItemStoresTheEntriesIdentityOrTakesItsMarkBack) {
    MenuContext c = context();
    build(c);
    const int id = checkId("handleShellIntegrationToggle");
    ASSERT_NE(id, -1);
    // The factory captures this by reference, so changing it below makes the next integration
    // refuse without installing the seam again.
    bool refuse = false;
    preferenceSeams().buildIntegration = [&refuse]() -> std::unique_ptr<ShellIntegration> {
        return std::make_unique<ScratchIntegration>(refuse);
    };
    click(id, true, 0);
    EXPECT_TRUE(pref("shellIntegrationEnabled"));
    EXPECT_EQ(prefs().get("shellIntegrationIdentity"),
              Value(Dict{{"mode", MODE_LINUX}, {"target", "/opt/pwk/pwk"}}));
    click(id, false, 0);
    EXPECT_FALSE(pref("shellIntegrationEnabled"));
    EXPECT_TRUE(prefs().get("shellIntegrationIdentity").isNull());

    refuse = true;
    auto seen = click(id, true);
    EXPECT_EQ(seen[0].title, "Error");
    EXPECT_EQ(seen[0].message,
              "Failed to update OS context menu integration.\n\npermission denied");
    EXPECT_FALSE(checked("handleShellIntegrationToggle"));
    EXPECT_FALSE(pref("shellIntegrationEnabled"));
}

// The contrast ratio of two colours (1 to 21), as readability guidelines measure it.
double contrast(const wxColour& a, const wxColour& b) {
    // Relative luminance, from 0 for black to 1 for white.
    auto luminance = [](const wxColour& c) {
        auto channel = [](unsigned char v) {
            double s = v / 255.0;
            // Undoes the sRGB curve: dark values lie on a straight segment, the others on a power
            // curve. The weights below add up to 1, with green counting most.
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.Red()) + 0.7152 * channel(c.Green()) + 0.0722 * channel(c.Blue());
    };
    double x = luminance(a), y = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White on
    // black gives 1.05 / 0.05 = 21, equal colours give 1, and the added 0.05 keeps the divisor
    // above zero.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST_F(MenuWindow, ThePasswordDialogsInformationIsReadableOnItsPanel) {
    // Stays 0 when the text is not found, so the comparison at the end fails as well.
    double ratio = 0;
    wxTEST_DIALOG(showPasswordProtectionDialog(window_->frame(), "pwk", "random", std::nullopt),
                  guitest::Answer<wxDialog>([&](wxDialog* dialog) {
                      wxWindow* info = dialog->FindWindowByName("info", dialog);
                      if (!info) {
                          ADD_FAILURE() << "no information text";
                          return int(wxID_CANCEL);
                      }
                      // The text is measured against its parent's background, the panel it is
                      // drawn on.
                      ratio = contrast(info->GetForegroundColour(),
                                       info->GetParent()->GetBackgroundColour());
                      return int(wxID_CANCEL);
                  }));
    EXPECT_GE(ratio, 4.5) << "text and panel colours too close";
}

// Entries whose folder cannot be written, as the file layer reports it.
class UnwritableIntegration : public ScratchIntegration {
public:
    UnwritableIntegration() : ScratchIntegration(false) {}
    // Throws the file layer's error and not ShellIntegrationError, so the handler is tested on its
    // other path.
    IntegrationStatus setEnabled(bool) override {
        throw OSError(
            settings_detail::osErrorText(ENOTDIR, "/home/u/.local/share/applications/pwk.desktop"));
    }
};

// The system error carries an error number meant for programmers. The message has to name the path
// and the cause but leave the number out.
TEST_F(MenuWindow, AContextMenuEntryThatCannotBeWrittenIsExplainedInPlainWords) {
    build(context());
    const int id = checkId("handleShellIntegrationToggle");
    ASSERT_NE(id, -1);
    preferenceSeams().buildIntegration = []() -> std::unique_ptr<ShellIntegration> {
        return std::make_unique<UnwritableIntegration>();
    };
    auto seen = click(id, true);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].message, "Failed to update OS context menu integration.\n\nCannot write "
                               "/home/u/.local/share/applications/pwk.desktop: Not a directory.");
    EXPECT_EQ(seen[0].message.find("Errno"), std::string::npos);
    EXPECT_FALSE(checked("handleShellIntegrationToggle"));
}

// A language chosen in the menu translates the next start's parser, while this window's form
// still hands over its English retention values: the run takes them as they are.
TEST_F(MenuWindow, AfterALanguageChangeAnUploadRunGetsItsRetention) {
    // The fixture's window knows only the "file" argument. This test needs the full GUI form with
    // its upload choice, so it builds another one and lets the first be deleted beforehand.
    window_->frame()->Destroy();
    guitest::pumpFor(30ms);
    auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
    // Configured while the language is still English, which is why the form keeps English
    // retention values after the change.
    configureGUIParser(*parser, "");
    FormWindow::Setup setup;
    setup.options =
        formOptions(fs::path(PWK_SOURCE_DIR), fs::path(PWK_SOURCE_DIR) / "static", "en");
    setup.parser = parser;
    setup.controller = std::make_shared<WorkerProcessController>(std::nullopt);
    window_ = buildApp(std::move(setup), wxTheApp).second;
    build(context());

    int id = menus()->FindMenuItem(wxString::FromUTF8("🌐 Language"),
                                   wxString::FromUTF8("   简体中文 (Simplified Chinese)"));
    ASSERT_NE(id, wxNOT_FOUND);
    click(id);
    ASSERT_EQ(I18nManager::getInstance().getLanguage(), "zh_Hans");
    // The window still shows its English labels; "3 hours" is chosen.
    auto* radio = dynamic_cast<wxRadioButton*>(window_->frame()->FindWindow("upload"));
    auto* combo = dynamic_cast<wxComboBox*>(window_->widget("upload"));
    ASSERT_TRUE(radio && combo);
    // SetValue sends no event, so one is sent by hand for the form to react as it does to a click.
    // It then picks "3 hours" in the list by itself.
    radio->SetValue(true);
    wxCommandEvent pick(wxEVT_RADIOBUTTON, radio->GetId());
    pick.SetEventObject(radio);
    radio->ProcessWindowEvent(pick);
    EXPECT_EQ(combo->GetStringSelection().utf8_string(), "3 hours");
    fs::path file = dir_.path() / "a.bin";
    std::ofstream(file) << "a";
    window_->setFieldText("file", file.string());
    // The words the form would hand to a run, kept here and passed to the program entry below.
    std::vector<std::string> words = window_->runArguments();
    ASSERT_NE(std::find(words.begin(), words.end(), "3 hours"), words.end());
    // Makes sure the new language really has another word for this value; otherwise the test would
    // prove nothing.
    ASSERT_NE(translateRetentionTime("3 hours"), "3 hours");

    // The next run, in the new language.
    loadKernel();
    guiSeams() = GUISeams{};
    // A copy to put back later, since the replaced functions are shared by the whole process.
    CLIServices saved = cliServices();
    cliServices().isAddonLoaded = [](const std::string& name) { return name == "Upload"; };
    // Both versions are the same and compatible, so the run goes on without asking a service.
    setCompatibilityChecker([] {
        return CompatibilityAnswer{true, publicVersion(), publicVersion()};
    });
    int calls = 0;
    std::string retention;
    // Takes the place of the real sharing and notes how often it was called and which retention
    // arrived.
    ShareDriverFn driver = [&](Arguments& a, const std::optional<ProxyConfig>&) {
        ++calls;
        retention = a.str("upload").value_or("");
        return 0;
    };
    int code = runGUIMain(driver, GUIRunContext{words, dir_.path() / "pwk", false, true});
    // Restored before the checks, so a failing one leaves no changed state behind.
    cliServices() = saved;
    setCompatibilityChecker({});
    I18nManager::getInstance().setLanguage("en");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls, 1);
    // The English value got through although the parser was set up in Chinese.
    EXPECT_EQ(retention, "3 hours");
}

} // namespace
} // namespace pwk::gui
