/*
 * Carries out the clicks on the preference, language, activation and update items. The toolkit has
 * already flipped a check item's mark when its handler runs, so a toggle reads the new state from
 * the event, does its work, and puts the mark back through the bar when the work fails or is
 * cancelled. Choices are stored through the GUIPreferences functions. The device activation splits
 * in two: a worker waits for the login while a modal dialog runs, and a state shared by both
 * decides which of them reports the outcome.
 */
#include "addons/GUI/Window/PreferenceHandlers.h"

#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>
#include <regex>
#include <tuple>

#include "addons/GUI/GUIPreferences.h"
#include "addons/GUI/Menus.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/PasswordButton.h"
#include "addons/ShellIntegration/ShellIntegration.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Tor/TorProxy.h"

namespace pwk::gui {

namespace {

// An OS error ("[Errno 20] Not a directory: '/x/y'") in words a user reads: the path it is
// about and why; any other text as it is.
std::string plainReason(const std::string& text) {
    // Compiled once, on the first call. "[Errno 13] Permission denied: '/home/a/x'" gives
    // "Permission denied" as group 1 and "/home/a/x" as group 2, which the sentence names in the
    // reverse order. The whole text must match, so a message with anything before or after this
    // form is passed on unchanged.
    static const std::regex form(R"(^\[Errno [0-9]+\] (.+): '(.+)'$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return text;
    return formatAddonText("Cannot write {path}: {reason}.", fmt::arg("path", m.str(2)),
                           fmt::arg("reason", m.str(1)));
}

// These prefixes serve both the registration and the setChecked calls on other items. They must
// agree with the callback names in the menu list, because setChecked does nothing for a name no
// item has.
const char* const PREFERENCES = "addons.GUI.GUIPreferences:";
const char* const MENUS = "addons.GUI.Menus:";
const char* const TOR_PROJECT_URL = "https://www.torproject.org/";

Logger& logger() { return getLogger("addons.GUI.Window"); }

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

void inform(wxWindow* parent, const std::string& title, const std::string& message,
            long icon = wxICON_INFORMATION) {
    wxMessageBox(wx(message), wx(title), wxOK | icon, parent);
}

wxWindow* parentOf(FormMenuBar& bar) { return bar.window().frame(); }

// White space as a Python text's strip() sees it.
bool isSpace(wxUniChar c) {
    unsigned v = c.GetValue();
    return (v >= 0x09 && v <= 0x0D) || (v >= 0x1C && v <= 0x20) || v == 0x85 || v == 0xA0 ||
           v == 0x1680 || (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 ||
           v == 0x202F || v == 0x205F || v == 0x3000;
}

// For "  ab " the loops stop at begin 2 and end 4, and Mid(2, 2) gives "ab". Text of white space
// alone brings begin up to end and gives an empty string.
std::string stripped(const wxString& text) {
    size_t begin = 0;
    size_t end = text.length();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.Mid(begin, end - begin).utf8_string();
}

// The search goes down through nested windows, so it also finds the controls inside the static
// box. The result is null both for an unknown name and for a window of another type, which is why
// callers test it.
template <class T> T* child(wxWindow* dialog, const char* name) {
    return dynamic_cast<T*>(wxWindow::FindWindowByName(name, dialog));
}

// The clicked item's own name, used to set its mark back. It is empty when the item's callback is
// no text.
std::string callbackName(const Dict& item) {
    Value v = item.get("callback");
    return v.isString() ? v.asString() : std::string();
}

// Asks for the user name, the password mode and, in the fixed mode, the password. The controls
// carry window names because the reading and checking functions get only a wxWindow pointer and
// look them up by name; renaming one here breaks them without a compile error.
class PasswordDialog : public wxDialog {
public:
    PasswordDialog(wxWindow* parent, const std::string& user, const std::string& mode,
                   const std::optional<std::string>& password)
        : wxDialog(parent, wxID_ANY, wx(addonText("🔒 Enable Password Protection")),
                   wxDefaultPosition, wxSize(540, 420), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                   PASSWORD_DIALOG_NAME) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* info = new wxPanel(this);
        info->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
        auto* infoText = new wxStaticText(
            info, wxID_ANY,
            wx(addonText("Require recipients to enter a username and password before "
                         "downloading.\nThis adds an additional layer of access control to "
                         "your shared files.")));
        infoText->SetName("info");
        // The tooltip colours come as a pair: the theme's text colour on them can be unreadable.
        infoText->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT));
        // The wrap width follows from the dialog's: 540 less a margin of 10 on both sides of the
        // panel and 10 on both sides of the text leaves 500.
        infoText->Wrap(500);
        auto* infoSizer = new wxBoxSizer(wxVERTICAL);
        infoSizer->Add(infoText, 0, wxALL, 10);
        info->SetSizer(infoSizer);
        column->Add(info, 0, wxEXPAND | wxALL, 10);

        column->Add(new wxStaticText(this, wxID_ANY, wx(addonText("Username:"))), 0,
                    wxLEFT | wxRIGHT, 10);
        // The field is prefilled with the default name when no user name is given, so OK can be
        // pressed without typing one.
        user_ =
            new wxTextCtrl(this, wxID_ANY, wx(user.empty() ? DEFAULT_AUTH_USER_NAME : user),
                           wxDefaultPosition, wxSize(400, -1), 0, wxDefaultValidator, "username");
        column->Add(user_, 0, wxALL, 10);

        auto* box = new wxStaticBoxSizer(wxVERTICAL, this, wx(addonText("Password Mode")));
        // The controls of this group are children of the box itself, as the toolkit advises for
        // static box sizers.
        wxWindow* boxParent = box->GetStaticBox();
        // wxRB_GROUP opens a new radio group. The fixed button below lacks the style and so joins
        // this group, which makes the two exclude each other.
        random_ = new wxRadioButton(
            boxParent, wxID_ANY, wx(addonText("🎲 Generate Random Password (Recommended)")),
            wxDefaultPosition, wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "random");
        box->Add(random_, 0, wxALL, 5);
        box->Add(hint(boxParent, addonText("    A secure random password will be generated "
                                           "automatically.")),
                 0, wxLEFT | wxRIGHT, 5);
        fixed_ =
            new wxRadioButton(boxParent, wxID_ANY, wx(addonText("🔑 Use Fixed Password")),
                              wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "fixed");
        box->Add(fixed_, 0, wxALL, 5);
        box->Add(hint(boxParent, addonText("    Enter a custom password that you can remember "
                                           "and share.")),
                 0, wxLEFT | wxRIGHT, 5);
        passwordLabel_ = new wxStaticText(boxParent, wxID_ANY, wx(addonText("    Password:")));
        box->Add(passwordLabel_, 0, wxLEFT | wxRIGHT | wxTOP, 5);
        // A password passed in is shown only in the fixed mode. In any other mode the field starts
        // empty, and a user who switches to fixed has to type one.
        password_ = new wxTextCtrl(
            boxParent, wxID_ANY, wx(mode == "fixed" ? password.value_or("") : std::string()),
            wxDefaultPosition, wxSize(350, -1), wxTE_PASSWORD, wxDefaultValidator, "password");
        box->Add(password_, 0, wxALL, 5);
        column->Add(box, 0, wxEXPAND | wxALL, 10);

        auto* buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL);
        column->Add(buttons, 0, wxEXPAND | wxALL, 10);
        SetSizer(column);
        // The button sizer made the OK button, so it is found by its id. The handler bound here
        // does not skip the event, so the dialog's own OK handling does not run and the dialog
        // stays open until the check succeeds.
        if (auto* ok = FindWindow(wxID_OK)) {
            static_cast<wxButton*>(ok)->SetDefault();
            ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
                if (validatePasswordDialog(this)) EndModal(wxID_OK);
            });
        }
        (mode == "fixed" ? fixed_ : random_)->SetValue(true);
        // Both buttons are bound, so the password field follows a change in either direction.
        random_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { followMode(); });
        fixed_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { followMode(); });
        // SetValue sends no radio button event, so the first state of the password field has to be
        // set by hand.
        followMode();
        CentreOnParent();
    }

private:
    static wxStaticText* hint(wxWindow* parent, const std::string& text) {
        auto* t = new wxStaticText(parent, wxID_ANY, wx(text));
        t->SetForegroundColour(wxColour(128, 128, 128));
        return t;
    }

    // Hiding a control does not move its neighbours, hence the Layout call. The hidden field keeps
    // its text, so a reader has to look at the mode before using it.
    void followMode() {
        bool fixed = fixed_->GetValue();
        passwordLabel_->Show(fixed);
        password_->Show(fixed);
        password_->Enable(fixed);
        Layout();
    }

    wxTextCtrl* user_ = nullptr;
    wxRadioButton* random_ = nullptr;
    wxRadioButton* fixed_ = nullptr;
    wxStaticText* passwordLabel_ = nullptr;
    wxTextCtrl* password_ = nullptr;
};

// The activation dialog; the login's result is dropped once it has been closed.
class ActivationDialog : public wxDialog {
public:
    // Shows a text and one button. The button needs no handler: with the id wxID_CANCEL, wxDialog
    // itself ends the modal loop and ShowModal returns that id.
    explicit ActivationDialog(wxWindow* parent)
        : wxDialog(parent, wxID_ANY, wx(addonText("Complete Activation in Browser")),
                   wxDefaultPosition, wxSize(550, 140), wxDEFAULT_DIALOG_STYLE,
                   DEVICE_ACTIVATION_DIALOG_NAME) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* text = new wxStaticText(
            this, wxID_ANY,
            wx(addonText("🌐 Your browser has been opened to complete login and activate this "
                         "device. 🌐\nIf you'd like to cancel, click below.")),
            wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
        column->Add(text, 1, wxEXPAND | wxALL, 10);
        auto* cancel = new wxButton(this, wxID_CANCEL, wx(addonText("Cancel")));
        column->Add(cancel, 0, wxALIGN_CENTRE | wxBOTTOM, 10);
        SetSizer(column);
        CentreOnParent();
    }
};

} // namespace

// Only switching on brings up the notice. The message box is modal, so the choice is stored after
// the user has closed it.
void handleE2EEToggle(FormMenuBar& bar, const Dict&, wxCommandEvent& event) {
    bool on = event.IsChecked();
    if (on)
        inform(parentOf(bar), addonText("End-to-End Encryption"),
               addonText("End-to-end encryption protects your files with strong encryption.\n\n"
                         "Recipients can download using:\n  • Any web browser (recommended)\n"
                         "  • Parcelwick CLI\n\nNote: Basic tools like curl/wget won't work "
                         "with encrypted files."));
    toggleE2EE(on);
}

// Both directions have a notice of their own, and the new state is stored once it is closed.
void handleErrorReportingToggle(FormMenuBar& bar, const Dict&, wxCommandEvent& event) {
    bool on = event.IsChecked();
    if (on)
        inform(parentOf(bar), addonText("Error Reporting"),
               addonText("Error reporting helps improve Parcelwick by sending crash reports and "
                         "errors.\n\nWhat is sent:\n  • Error messages and stack traces\n  • "
                         "Application version\n\nWhat is NOT sent:\n  • Your files or file "
                         "contents\n  • Personal information\n\nYou can disable this anytime "
                         "in Preferences."));
    else
        inform(parentOf(bar), addonText("Error Reporting Disabled"),
               addonText("Error reporting has been disabled.\n\nThis change will take effect "
                         "after you restart Parcelwick."));
    toggleErrorReporting(on);
}

// Switching on depends on a running Tor: detection comes first, and nothing is stored or changed
// in other preferences until it has succeeded. Switching off only stores the mode; the encryption
// and error reporting choices made when it was switched on stay as they are.
void handleTorPrivacyToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event) {
    wxWindow* parent = parentOf(bar);
    if (!event.IsChecked()) {
        inform(parent, addonText("Tor Privacy Mode Disabled"),
               addonText("Tor Privacy Mode has been disabled.\n\nYour connections will no longer "
                         "be routed through Tor.\nDirect P2P connections (WebRTC) will be "
                         "allowed again."));
        storeTorPrivacy(false);
        return;
    }
    // Declared outside the block below, because the results are needed after the busy window has
    // gone.
    std::optional<ProxyConfig> proxy;
    std::optional<std::string> url;
    {
        // The busy window lives as long as this object. The block ends it before a message box
        // opens, which it could otherwise cover.
        wxBusyInfo busy(wx(addonText("🔍 Detecting Tor connection, please wait...")), parent);
        // A detection function set in the seams takes the place of the real one.
        const PreferenceSeams& seams = preferenceSeams();
        std::tie(proxy, url) = seams.setupTor ? seams.setupTor(true) : setupTorProxy(true);
    }
    // Both values are required: the url goes into the notice and the proxy's own url into the
    // stored preference.
    if (!proxy || !url) {
        inform(
            parent, addonText("Tor Not Detected"),
            formatAddonText(
                "⚠️ Tor not detected!\n\nTo use Tor privacy mode, you need to:\n  1. Install "
                "and start Tor Browser ({address})\n     OR install Tor service\n  2. Keep Tor "
                "running in the background\n\nTor Browser typically runs on port 9150\nTor "
                "service typically runs on port 9050\n\nAfter starting Tor, try enabling "
                "this option again.",
                fmt::arg("address", TOR_PROJECT_URL)),
            wxICON_WARNING);
        // The mark was set by the click, so it is taken off again to agree with the unchanged
        // preference.
        bar.setChecked(callbackName(item), false);
        return;
    }
    // These are the functions the two items' own handlers call, used directly so that their
    // notices do not appear. The marks are then set separately, since the user did not click those
    // items.
    toggleErrorReporting(false);
    toggleE2EE(true);
    bar.setChecked(std::string(PREFERENCES) + "handleE2EEToggle", true);
    bar.setChecked(std::string(PREFERENCES) + "handleErrorReportingToggle", false);
    inform(
        parent, addonText("Tor Privacy Mode"),
        formatAddonText(
            "🧅 Tor Privacy Mode Enabled\n\nThis mode enhances your privacy by:\n  • Routing "
            "all connections through Tor network\n  • Completely disabling WebRTC "
            "(server-side enforcement)\n  • Hiding your IP address from recipients\n  • "
            "Forcing all transfers to use HTTP-over-Tor\n  • End-to-end encryption (E2EE) "
            "enabled automatically\n  • Error reporting disabled for better privacy\n\n⚠️ "
            "Important Notes:\n  • Tor must remain running while sharing files\n  • File "
            "transfers may be slower through Tor\n  • E2EE is enabled: curl/wget and tools "
            "without decryption cannot download\n    (You can disable E2EE in Preferences if "
            "needed)\n\n💡 Recommendation:\n  Consider enabling password protection in "
            "Preferences\n  for additional access control.\n\nDetected proxy: {proxy}",
            fmt::arg("proxy", *url)));
    // Stored last, after the notice has been closed, together with the address of the proxy that
    // was found.
    storeTorPrivacy(true, proxy->url);
}

// Switching off takes effect at once and also hides the Copy Password button. Switching on opens
// the dialog with the earlier choices filled in and stores what it returns. The button is not
// shown from here; onLinkPreferences does that when a new link arrives.
void handlePasswordProtectionToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event) {
    FormWindow& window = bar.window();
    if (!event.IsChecked()) {
        disablePasswordProtection();
        _hideCopyPasswordButton(window);
        return;
    }
    Dict prefs = loadGUIPreferences();
    // The fallback here covers a name that is absent or cannot be decrypted. The line after it
    // covers a name that was decrypted but is empty.
    std::string user = _decryptAuthValue(prefs.get("authUserEnc")).value_or(DEFAULT_AUTH_USER_NAME);
    if (user.empty()) user = DEFAULT_AUTH_USER_NAME;
    Value modeValue = prefs.get("authMode");
    std::string mode = modeValue.isString() ? modeValue.asString() : "random";
    std::optional<std::string> password;
    // The password is decrypted for the fixed mode alone, so one stored under the random mode
    // never reaches the dialog.
    if (mode == "fixed") password = _decryptAuthValue(prefs.get("authPasswordEnc"));
    auto choice = showPasswordProtectionDialog(window.frame(), user, mode, password);
    // Cancelling stores nothing, so only the mark has to go back.
    if (!choice) {
        bar.setChecked(callbackName(item), false);
        return;
    }
    // A false result means the settings were not secured. The user is told and the mark is
    // cleared, so the menu does not claim a protection that failed to be stored.
    if (!storePasswordProtection(choice->username, choice->mode, choice->password)) {
        inform(window.frame(), addonText("Error"),
               addonText("Failed to secure your password settings. Please try again."),
               wxICON_ERROR);
        bar.setChecked(callbackName(item), false);
    }
}

// The system entries are changed first and the preference is saved after that. An exception from
// building, switching or saving lands in the one handler below.
void handleShellIntegrationToggle(FormMenuBar& bar, const Dict& item, wxCommandEvent& event) {
    bool on = event.IsChecked();
    const PreferenceSeams& seams = preferenceSeams();
    try {
        auto integration =
            seams.buildIntegration ? seams.buildIntegration() : ShellIntegration::build();
        IntegrationStatus status = integration->setEnabled(on);
        // Keeps its default value when switching off, or when the status names no identity;
        // otherwise it records the mode and target that the integration reported.
        Value identity;
        if (on && status.identity)
            identity =
                Value(Dict{{"mode", status.identity->mode}, {"target", status.identity->target}});
        _saveShellIntegrationPreference(on, identity);
    } catch (const std::exception& e) {
        logger().warning("Failed to update OS context menu integration: {}", e.what());
        // This can fail in both directions, so the mark returns to the opposite of the clicked
        // state: a failed removal is checked again, a failed installation unchecked.
        bar.setChecked(callbackName(item), !on);
        inform(parentOf(bar), addonText("Error"),
               formatAddonText("Failed to update OS context menu integration.\n\n{error}",
                               fmt::arg("error", plainReason(e.what()))),
               wxICON_ERROR);
    }
}

// Stands in for the toggle where the feature cannot be used. It stores nothing and shows the
// reason carried by the menu item, or a general sentence when that is missing or empty.
void handleShellIntegrationUnavailable(FormMenuBar& bar, const Dict& item, wxCommandEvent&) {
    Value reason = item.get("reason");
    inform(parentOf(bar), addonText("OS Context Menu"),
           reason.isString() && !reason.asString().empty()
               ? reason.asString()
               : addonText("This feature is unavailable on this build."));
}

// The code is captured by value, because the handler outlives the argument. A callback named
// "addons.GUI.GUIPreferences:createLanguageChangeHandler:de" arrives here with "de".
MenuCallback createLanguageChangeHandler(const std::string& langCode) {
    return [langCode](FormMenuBar& bar, const Dict&, wxCommandEvent&) {
        I18nManager::getInstance().setLanguage(langCode);
        inform(parentOf(bar), addonText("Language Changed"),
               formatAddonText("Language has been changed to {language}.\n\nPlease restart "
                               "Parcelwick for the change to take effect.",
                               fmt::arg("language", getLanguageDisplayName(langCode))));
    };
}

// Returns a reference, so assigning to the result replaces the login for later activations. The
// function object is created on the first call and deliberately never deleted, so no destructor
// runs for it at exit.
DeviceLogin& deviceLogin() {
    static auto* login = new DeviceLogin([](std::stop_token stop) {
        SettingsGetter* settings = SettingsGetter::peek();
        auto manager = settings ? settings->getFeatureManager() : nullptr;
        // Without settings or a feature manager the login counts as failed.
        if (!manager) return false;
        // The window's close ends the wait for the browser instead of waiting it out.
        std::stop_callback cancel(stop, [manager] { manager->cancelLogin(); });
        // The stop callback above is set up before this blocking call. If the stop was requested
        // earlier, its constructor calls cancelLogin at once; when the login returns, the callback
        // is removed again.
        return manager->login(std::nullopt, "web");
    });
    return *login;
}

// The worker posts its result to the toolkit's thread, where ShowModal's event loop lets it run
// while the dialog is open. Whichever comes first, the result or the user's cancel, sets `settled`
// and shows its message; the other stays silent.
void handleDeviceRegister(FormMenuBar& bar, const Dict&, wxCommandEvent&) {
    FormWindow& window = bar.window();
    auto* dialog = new ActivationDialog(window.frame());
    // `closed`: the dialog has gone; `settled`: cancelled or answered, a later result is
    // dropped. Both live on the toolkit's thread only.
    struct State {
        bool closed = false;
        bool settled = false;
    };
    // Shared, because the posted result may run after this function has returned.
    auto state = std::make_shared<State>();
    FormWindow::Poster post = window.poster();
    FormMenuBar* target = &bar;
    // A copy, so the worker is unaffected when deviceLogin() is assigned again meanwhile.
    DeviceLogin login = deviceLogin();
    bool started = bar.startWork([login, post, target, dialog, state](std::stop_token stop) {
        bool ok = false;
        try {
            // An empty function gives false, and an exception leaves ok at false, so both are
            // reported as a failed activation.
            ok = login && login(stop);
        } catch (const std::exception& e) {
            logger().warning("Device activation failed: {}", e.what());
        }
        // The worker itself touches no window; it hands everything that does to the toolkit's
        // thread.
        post([ok, target, dialog, state] {
            if (state->settled) return;
            // Set before any message box opens, because a box runs an event loop of its own in
            // which other calls can arrive.
            state->settled = true;
            // `closed` is tested first: once it is set the dialog may already be deleted, and even
            // IsModal must not be called on it.
            if (!state->closed && dialog->IsModal()) dialog->EndModal(wxID_OK);
            wxWindow* parent = target->window().frame();
            if (ok) {
                // The title is renewed before the success box, so the menu already shows the
                // account while the box is open.
                refreshAccountMenu(*target);
                inform(parent, addonText("Success"), addonText("Device activation successful!"));
            } else {
                inform(parent, addonText("Login Error"), addonText("Device activation failed."),
                       wxICON_ERROR);
            }
        });
    });
    // Cancelling the dialog does not stop the login that is running, so another click can end here
    // until that one has finished.
    if (!started) {
        logger().info("A device activation is still running");
        // The dialog was never shown, but it was created on the heap and has to be destroyed on
        // this path too.
        dialog->Destroy();
        return;
    }
    int answer = dialog->ShowModal();
    // Set before Destroy, so a result arriving later leaves the dialog alone.
    state->closed = true;
    dialog->Destroy();
    // Cancel gives wxID_CANCEL with `settled` still false, and the notice appears. If the result
    // came first, `settled` is true and it has already shown its own message.
    if (!state->settled && answer != wxID_OK) {
        state->settled = true;
        inform(window.frame(), addonText("Canceled"), addonText("Device activation canceled."),
               wxICON_WARNING);
    }
}

// The store helper goes first, and true from it ends the work. Otherwise the user's update address
// is opened in the browser. With no settings, manager or user, nothing opens; a browser that does
// not open or an exception is only logged, without a message box.
void handleStoreUpdate(FormMenuBar&, const Dict&, wxCommandEvent&) {
    if (GUIStoreHelper::openUpdate()) return;
    try {
        SettingsGetter* settings = SettingsGetter::peek();
        auto manager = settings ? settings->getFeatureManager() : nullptr;
        auto user = manager ? manager->user() : nullptr;
        if (user && !openInBrowser(user->updateURL()))
            logger().warning("No browser opened the update page");
    } catch (const std::exception& e) {
        logger().warning("The update page could not be opened: {}", e.what());
    }
}

// wxID_OK is returned only after the OK button's check has passed, so a choice handed back has a
// user name and, in the fixed mode, a password. The dialog lives on the stack, and its fields are
// copied out before it goes.
std::optional<PasswordChoice>
showPasswordProtectionDialog(wxWindow* parent, const std::string& existingUser,
                             const std::string& existingMode,
                             const std::optional<std::string>& existingPassword) {
    PasswordDialog dialog(parent, existingUser, existingMode, existingPassword);
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    return readPasswordDialog(&dialog);
}

// A control that is not found counts as an empty name or as the random mode.
PasswordChoice readPasswordDialog(wxWindow* dialog) {
    PasswordChoice choice;
    auto* user = child<wxTextCtrl>(dialog, "username");
    auto* fixed = child<wxRadioButton>(dialog, "fixed");
    auto* password = child<wxTextCtrl>(dialog, "password");
    choice.username = user ? stripped(user->GetValue()) : std::string();
    choice.mode = fixed && fixed->GetValue() ? "fixed" : "random";
    // In the random mode the password stays absent even if the hidden field holds text. Only the
    // ends are trimmed: " my pass " becomes "my pass".
    if (choice.mode == "fixed" && password) choice.password = stripped(password->GetValue());
    return choice;
}

// Reads through the same function as the final result, so it judges the trimmed values: a user
// name of three blanks is empty here as well.
bool validatePasswordDialog(wxWindow* dialog) {
    PasswordChoice choice = readPasswordDialog(dialog);
    const char* problem = nullptr;
    // The user name comes first and only one problem is reported at a time. The texts are merely
    // marked for translation here and translated when the box is shown.
    if (choice.username.empty())
        problem = N_ADDON("Username cannot be empty.");
    else if (choice.mode == "fixed" && choice.password.value_or("").empty())
        problem = N_ADDON("Password cannot be empty.");
    if (!problem) return true;
    inform(dialog, addonText("Validation Error"), addonText(problem), wxICON_WARNING);
    return false;
}

// The names must match the callbacks in the menu list exactly, since resolveCallback raises
// ValueError for an unknown one while the menus are built. A new handler therefore needs its line
// here before a menu item may name it.
void addMenuHandlers(MenuCallbacks& callbacks) {
    std::string prefs = PREFERENCES;
    callbacks.add(prefs + "handleE2EEToggle", handleE2EEToggle);
    callbacks.add(prefs + "handleErrorReportingToggle", handleErrorReportingToggle);
    callbacks.add(prefs + "handleTorPrivacyToggle", handleTorPrivacyToggle);
    callbacks.add(prefs + "handlePasswordProtectionToggle", handlePasswordProtectionToggle);
    callbacks.add(prefs + "handleShellIntegrationToggle", handleShellIntegrationToggle);
    callbacks.add(prefs + "handleShellIntegrationUnavailable", handleShellIntegrationUnavailable);
    // Registered as a factory, because each language item needs a handler of its own, made from
    // the code after the second colon.
    callbacks.addFactory(prefs + "createLanguageChangeHandler", createLanguageChangeHandler);
    std::string menus = MENUS;
    callbacks.add(menus + "handleDeviceRegister", handleDeviceRegister);
    callbacks.add(menus + "handleStoreUpdate", handleStoreUpdate);
}

} // namespace pwk::gui
