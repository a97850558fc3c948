/*
 * Puts the password of a protected link within the user's reach and keeps a link's recipient check
 * for later. onLinkPreferences reads the stored choices for each new link and shows the Copy
 * Password button, while the click handler loads and decrypts the password anew, so the button
 * itself holds no copy. The hide function undoes the showing and lays the footer out again.
 */
#include "addons/GUI/Window/PasswordButton.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include "addons/GUI/GUIPreferences.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/RecipientVerificationController.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"

namespace pwk::gui {

namespace {

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// SetData takes ownership of the data object, so it is not deleted here. When the clipboard cannot
// be opened, nothing is copied and the caller shows its error box.
bool copyToClipboard(const std::string& text) {
    if (!wxTheClipboard->Open()) return false;
    bool done = wxTheClipboard->SetData(new wxTextDataObject(wx(text)));
    // The text stays available after the window has gone.
    wxTheClipboard->Flush();
    wxTheClipboard->Close();
    return done;
}

} // namespace

void _onCopyPasswordClick(FormWindow& window) {
    Dict prefs = loadGUIPreferences();
    std::optional<std::string> password = _decryptAuthValue(prefs.get("authPasswordEnc"));
    // A missing, undecryptable or empty password leaves the clipboard as it was.
    if (password && !password->empty() && copyToClipboard(*password)) {
        wxMessageBox(wx(addonText("Password copied to clipboard.")), wx(addonText("Copied")),
                     wxOK | wxICON_INFORMATION, window.frame());
        return;
    }
    getLogger("addons.GUI").warning("The share's password is not available to copy");
    wxMessageBox(wx(addonText("Password is unavailable.\n\nPlease share the download link "
                              "without password protection,\nor restart and try again.")),
                 wx(addonText("Error")), wxOK | wxICON_ERROR, window.frame());
}

void bindCopyPassword(FormWindow& window) {
    wxButton* copy = window.footer().button(COPY_PASSWORD_BUTTON);
    if (!copy) return;
    // The lambda keeps a plain pointer, so the window must outlive the button's binding.
    FormWindow* target = &window;
    copy->Bind(wxEVT_BUTTON, [target](wxCommandEvent&) { _onCopyPasswordClick(*target); });
}

void onLinkPreferences(FormWindow& window, const Dict& data) {
    Dict prefs = loadGUIPreferences();
    Value protectedLink = prefs.get("authEnabled");
    // The type is tested first, because a setting that was never stored need not be a bool.
    if (protectedLink.isBool() && protectedLink.asBool()) showCopyPassword(window);
    if (const Value* recipientAuth = data.find("recipientAuth"))
        RecipientVerificationController::syncFromRecipientAuth(*recipientAuth);
}

void _hideCopyPasswordButton(FormWindow& window) {
    window.footer().showButton(COPY_PASSWORD_BUTTON, false);
    window.footer().layout();
}

} // namespace pwk::gui
