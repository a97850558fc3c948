/*
 * Lets the sender choose how a recipient must prove themselves before a download, through a
 * resizable dialog and a checkbox with a summary link placed beside a window's file chooser. Data
 * runs in a loop: the stored config fills the dialog, the dialog checks its fields and returns a
 * new config, that is saved, and the checkbox and link are redrawn from what loadConfig then
 * returns. A map shared by the static controller methods holds the state of each frame from its
 * registration until the frame is destroyed. Installing is deferred and guarded: a frame is marked
 * pending first, and the controls are built later, once the chooser sits in a sizer.
 */
#include "addons/GUI/Window/RecipientVerificationController.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcscreen.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <filesystem>
#include <map>

#include "addons/GUI/RecipientConfig.h"
#include "addons/GUI/Window/FormWindow.h"
#include "bases/Auth/RecipientAuth.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"

namespace pwk::gui {

namespace {

Logger& logger() { return getLogger("addons.GUI.RecipientVerification"); }

// The program keeps text as UTF-8 std::string and wxWidgets keeps wxString, so text crosses
// between them through this pair. The length is passed along, so the conversion doesn't depend on
// a closing zero byte. Bytes that are not valid UTF-8 give an empty wxString.
wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
std::string utf8(const wxString& text) { return text.utf8_string(); }

// A message to the receiver travels in the worker's environment, Base64-encoded with the rest
// of the config; the system refuses a variable much over 128 KiB.
constexpr std::size_t MESSAGE_MAX_BYTES = 2048;

// The order matters: addIntroAndMethods pairs these by index with its four labels. The strings are
// also the stored values of "mode" and the names of the radio buttons.
const char* const MODES[] = {"pickup", "email", "pubkey", "pubkey+pickup"};

// The combined mode "pubkey+pickup" satisfies both this test and usesKeys, so it shows and checks
// both groups. "email" satisfies neither and is compared by name where it is needed.
bool usesPickup(const std::string& mode) { return mode == "pickup" || mode == "pubkey+pickup"; }
bool usesKeys(const std::string& mode) { return mode == "pubkey" || mode == "pubkey+pickup"; }

// Gives a value only when it is a string; any other type counts as absent. An empty string still
// comes back as a value, and showConfig relies on that to tell "on but blank" from "off".
std::optional<std::string> text(const Dict& config, std::string_view key) {
    Value v = config.get(key);
    if (v.isString()) return v.asString();
    return std::nullopt;
}

// Turns a list into the single string that the config stores. When the serializer gives no result,
// an empty Value is stored instead.
Value listValue(const std::vector<std::string>& values) {
    auto joined = RecipientAuth::serializeRecipientValues(values);
    return joined ? Value(*joined) : Value();
}

// Ends each row with a newline, so {"a", "b"} becomes "a\nb\n". The rows of the address list go
// through this into parseRecipientEmails, both when they are checked and when they are stored.
std::string joinLines(const std::vector<std::string>& rows) {
    std::string all;
    for (const auto& row : rows)
        all += row + "\n";
    return all;
}

// Finds the address suggested for the receipt field. A missing settings object, manager or user
// ends in nullopt, and so does a standard exception on the way: the address is only a convenience,
// so failing to get it must not keep the dialog from opening.
std::optional<std::string> accountEmail() {
    SettingsGetter* settings = SettingsGetter::peek();
    if (!settings) return std::nullopt;
    try {
        if (auto manager = settings->getFeatureManager())
            if (auto user = manager->user()) return user->email();
    } catch (const std::exception& e) {
        logger().debug(std::string("No account address for the receipt field: ") + e.what());
    }
    return std::nullopt;
}

wxStaticText* hint(wxWindow* parent, const std::string& message) {
    auto* label = new wxStaticText(parent, wxID_ANY, wx(message));
    label->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    return label;
}

// The last argument is OR-ed into the style: wxLC_EDIT_LABELS makes rows editable in place, 0
// leaves them read-only. The minimum height of 140 keeps the list usable when the sizer is short
// of room.
wxListCtrl* oneColumnList(wxWindow* parent, const std::string& name, const std::string& heading,
                          long editable) {
    auto* list = new wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(-1, 140),
                                wxLC_REPORT | wxLC_SINGLE_SEL | editable);
    list->SetName(wx(name));
    list->InsertColumn(0, wx(heading), wxLIST_FORMAT_LEFT, 430);
    list->SetMinSize(wxSize(-1, 140));
    return list;
}

// Creates the button and also puts it in the row, so callers only have to bind its event. The
// order of the calls is the order on screen.
wxButton* button(wxWindow* parent, wxSizer* row, const std::string& name,
                 const std::string& label) {
    auto* b = new wxButton(parent, wxID_ANY, wx(label));
    b->SetName(wx(name));
    row->Add(b, 0, wxRIGHT, 6);
    return b;
}

void warn(wxWindow* parent, const std::string& message) {
    wxMessageBox(wx(message), wx(addonText("Validation Error")), wxOK | wxICON_WARNING, parent);
}

// The window fields of the recipient controls, one set per frame.
struct FrameState {
    // True from markPending until installControls has finished, which keeps a second install from
    // being queued in between.
    bool pending = false;
    // Weak references turn null when wxWidgets destroys the control. The frame then counts as
    // having no controls, and they can be installed again.
    wxWeakRef<wxCheckBox> checkbox;
    wxWeakRef<wxHyperlinkCtrl> summary;
};

// The map is allocated once and never freed, so a destroy handler that runs late in shutdown still
// finds it alive.
std::map<wxWindow*, FrameState>& frameStates() {
    static auto* states = new std::map<wxWindow*, FrameState>();
    return *states;
}

// The pointer leads into the map. Adding other frames doesn't move std::map entries, so it stays
// valid until this frame's own entry is erased on destruction. A null or unregistered frame gives
// nullptr.
FrameState* stateOf(wxWindow* frame) {
    auto it = frameStates().find(frame);
    return it == frameStates().end() ? nullptr : &it->second;
}

} // namespace

// ---- The dialog -------------------------------------------------------------------------

RecipientVerificationDialog::RecipientVerificationDialog(wxWindow* parent,
                                                         const std::optional<Dict>& existingConfig)
    : RecipientVerificationDialog(parent, existingConfig, accountEmail()) {}

RecipientVerificationDialog::RecipientVerificationDialog(
    wxWindow* parent, const std::optional<Dict>& existingConfig,
    const std::optional<std::string>& accountEmail)
    : wxDialog(parent, wxID_ANY, wx(addonText("Verify Recipient")), wxDefaultPosition,
               wxSize(700, 560), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    SetName("RecipientVerification");
    // Given settings pass through sanitizeConfig before any control sees them. If there are none,
    // or sanitizing yields nothing, the dialog starts in pickup mode.
    std::optional<Dict> start =
        existingConfig ? sanitizeConfig(Value(*existingConfig)) : std::nullopt;
    build(start.value_or(Dict{{"mode", "pickup"}}), accountEmail);
    // Must be set before refreshVisibility, which uses it as the lower bound when it sizes the
    // dialog. The controls must exist by then too, hence build comes first.
    initialSize_ = wxSize(700, 560);
    SetMinSize(initialSize_);
    SetSize(initialSize_);
    refreshVisibility();
    CentreOnParent();
}

void RecipientVerificationDialog::build(const Dict& config,
                                        const std::optional<std::string>& account) {
    // The groups are added in the order they appear on screen. showConfig comes last because it
    // writes into controls that the calls before it create.
    auto* column = new wxBoxSizer(wxVERTICAL);
    column_ = column;
    addIntroAndMethods(column);
    addPickupGroup(column);
    addEmailGroup(column);
    addKeyGroup(column);
    addNoticesGroup(column);
    addButtons(column);
    showConfig(config, account);
}

// The explanation and one radio button per verification method.
void RecipientVerificationDialog::addIntroAndMethods(wxSizer* column) {
    auto* info = new wxPanel(this);
    auto* infoSizer = new wxBoxSizer(wxVERTICAL);
    auto* infoText = new wxStaticText(
        info, wxID_ANY,
        wx(addonText("Choose how the recipient must verify before downloading.\nThis applies only "
                     "to the current share and is not saved in Preferences.")));
    infoText->Wrap(500);
    infoSizer->Add(infoText, 0, wxALL, 8);
    info->SetSizer(infoSizer);
    column->Add(info, 0, wxEXPAND | wxALL, 10);

    auto* method = new wxStaticBoxSizer(wxVERTICAL, this, wx(addonText("Verification Method")));
    const std::string labels[] = {
        addonText("One-time pickup code"), addonText("Email verification (OTP)"),
        addonText("Recipient key file"), addonText("Recipient key file + pickup code")};
    // Only the first button carries wxRB_GROUP; the following ones join its group, so choosing one
    // clears the others. The count of 4 must match both MODES and labels.
    for (std::size_t i = 0; i < 4; ++i) {
        auto* r = new wxRadioButton(method->GetStaticBox(), wxID_ANY, wx(labels[i]),
                                    wxDefaultPosition, wxDefaultSize, i == 0 ? wxRB_GROUP : 0);
        r->SetName(MODES[i]);
        r->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { refreshVisibility(); });
        method->Add(r, 0, wxALL, 4);
        // radio() and mode() search this list, so a button missing here could be clicked but would
        // never be reported as the chosen mode.
        radios_.emplace_back(MODES[i], r);
    }
    column->Add(method, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
}

void RecipientVerificationDialog::addPickupGroup(wxSizer* column) {
    auto* pickup = new wxBoxSizer(wxVERTICAL);
    pickup->Add(hint(this, addonText("Leave pickup code blank to let Parcelwick generate one.")), 0,
                wxBOTTOM, 4);
    auto* pickupRow = new wxBoxSizer(wxHORIZONTAL);
    pickupRow->Add(new wxStaticText(this, wxID_ANY, wx(addonText("Pickup code:"))), 0,
                   wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    pickupCode_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(200, -1));
    pickupCode_->SetName("pickupCode");
    pickupRow->Add(pickupCode_, 0);
    pickup->Add(pickupRow, 0);
    column->Add(pickup, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    // The sizer is kept so that refreshVisibility can show or hide the hint, label and field as
    // one unit. The email and key groups work the same way.
    pickupGroup_ = pickup;
}

// The recipient addresses and the buttons that edit them.
void RecipientVerificationDialog::addEmailGroup(wxSizer* column) {
    auto* email = new wxBoxSizer(wxVERTICAL);
    email->Add(new wxStaticText(this, wxID_ANY, wx(addonText("Recipient email(s):"))), 0, wxBOTTOM,
               4);
    emails_ = oneColumnList(this, "emailList", addonText("Email address"), wxLC_EDIT_LABELS);
    email->Add(emails_, 1, wxEXPAND);
    auto* emailButtons = new wxBoxSizer(wxHORIZONTAL);
    wxButton* add = button(this, emailButtons, "emailAdd", addonText("Add"));
    wxButton* edit = button(this, emailButtons, "emailEdit", addonText("Edit"));
    wxButton* remove = button(this, emailButtons, "emailRemove", addonText("Remove"));
    wxButton* clearAll = button(this, emailButtons, "emailClear", addonText("Clear"));
    email->Add(emailButtons, 0, wxTOP, 4);
    column->Add(email, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    emailGroup_ = email;
    add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // Adds a blank row and opens it for typing at once. If the user leaves it blank, it does
        // not reach the config, because getRecipientListCtrlValues drops blank rows.
        long row = emails_->InsertItem(emails_->GetItemCount(), wxString());
        RecipientVerificationController::editRecipientListCtrlRow(emails_, row);
    });
    edit->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // GetNextItem returns -1 when no row is selected, and editRecipientListCtrlRow ignores
        // that, so Edit without a selection does nothing.
        long row = emails_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        RecipientVerificationController::editRecipientListCtrlRow(emails_, row);
    });
    remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        RecipientVerificationController::removeSelectedRecipientListCtrlRow(emails_);
    });
    clearAll->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { emails_->DeleteAllItems(); });
    emails_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) {
        RecipientVerificationController::editRecipientListCtrlRow(emails_, e.GetIndex());
    });
}

// The recipient key files and the buttons that choose them.
void RecipientVerificationDialog::addKeyGroup(wxSizer* column) {
    auto* key = new wxBoxSizer(wxVERTICAL);
    key->Add(new wxStaticText(this, wxID_ANY,
                              wx(formatAddonText("Recipient key file(s) ({ext}):",
                                                 fmt::arg("ext", PUBLIC_KEY_EXTENSION)))),
             0, wxBOTTOM, 4);
    // Style 0 makes the rows read-only: paths are added through the file chooser and not typed.
    keys_ = oneColumnList(this, "keyList", addonText("Public key file"), 0);
    key->Add(keys_, 1, wxEXPAND);
    auto* keyButtons = new wxBoxSizer(wxHORIZONTAL);
    wxButton* addFiles = button(this, keyButtons, "keyAdd", addonText("Add Files"));
    wxButton* keyRemove = button(this, keyButtons, "keyRemove", addonText("Remove"));
    wxButton* keyClear = button(this, keyButtons, "keyClear", addonText("Clear"));
    key->Add(keyButtons, 0, wxTOP, 4);
    column->Add(key, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    keyGroup_ = key;
    addFiles->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { chooseKeyFiles(); });
    keyRemove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        RecipientVerificationController::removeSelectedRecipientListCtrlRow(keys_);
    });
    keyClear->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { keys_->DeleteAllItems(); });
}

// Receipts and the confirmation asked of the receiver.
void RecipientVerificationDialog::addNoticesGroup(wxSizer* column) {
    auto* notices = new wxStaticBoxSizer(wxVERTICAL, this, wx(addonText("Sender Notifications")));
    // The controls of this group are children of the static box itself, as wxWidgets expects for
    // controls laid out inside a wxStaticBoxSizer.
    wxWindow* box = notices->GetStaticBox();
    receipt_ = new wxCheckBox(box, wxID_ANY, wx(addonText("Request receipt email notification")));
    receipt_->SetName("receipt");
    notices->Add(receipt_, 0, wxALL, 4);
    auto* receiptRow = new wxBoxSizer(wxVERTICAL);
    receiptRow->Add(
        new wxStaticText(box, wxID_ANY, wx(addonText("Receipt email(s), separated by commas:"))), 0,
        wxBOTTOM, 2);
    receiptEmails_ = new wxTextCtrl(box, wxID_ANY, wxString(), wxDefaultPosition, wxSize(460, -1));
    receiptEmails_->SetName("receiptEmails");
    receiptRow->Add(receiptEmails_, 0);
    notices->Add(receiptRow, 0, wxLEFT | wxRIGHT | wxBOTTOM, 4);
    // The rows under the two checkboxes are kept separately, since each is shown or hidden by its
    // own checkbox whatever the verification mode.
    receiptGroup_ = receiptRow;
    confirm_ = new wxCheckBox(box, wxID_ANY, wx(addonText("Ask receiver to confirm receipt")));
    confirm_->SetName("receiptConfirm");
    notices->Add(confirm_, 0, wxALL, 4);
    auto* messageRow = new wxBoxSizer(wxVERTICAL);
    messageRow->Add(
        hint(box, addonText("Leave the message blank to use the default confirmation message.")), 0,
        wxBOTTOM, 2);
    messageRow->Add(new wxStaticText(box, wxID_ANY, wx(addonText("Message to receiver:"))), 0,
                    wxBOTTOM, 2);
    message_ = new wxTextCtrl(box, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 80),
                              wxTE_MULTILINE);
    message_->SetName("receiptMessage");
    message_->SetMinSize(wxSize(-1, 80));
    messageRow->Add(message_, 0, wxEXPAND);
    notices->Add(messageRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 4);
    messageGroup_ = messageRow;
    column->Add(notices, 0, wxEXPAND | wxALL, 10);
    receipt_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { refreshVisibility(); });
    confirm_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { refreshVisibility(); });
}

void RecipientVerificationDialog::addButtons(wxSizer* column) {
    wxSizer* buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL);
    column->Add(buttons, 0, wxEXPAND | wxALL, 10);
    // The column becomes the dialog's sizer only here, after the groups and the buttons have been
    // added to it.
    SetSizer(column);
    if (auto* ok = FindWindow(wxID_OK)) {
        static_cast<wxButton*>(ok)->SetDefault();
        // The handler doesn't skip the event, so the standard wxDialog reaction to OK, which would
        // close the dialog, doesn't run. Closing is left to submit(), which can refuse.
        ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { submit(); });
    }
}

// The starting values.
void RecipientVerificationDialog::showConfig(const Dict& config,
                                             const std::optional<std::string>& account) {
    std::string mode = text(config, "mode").value_or("pickup");
    // A mode without a matching button selects nothing here. Setting values from code sends no
    // radio or checkbox events, so refreshVisibility isn't triggered while the fields are being
    // filled; the constructor calls it afterwards.
    if (wxRadioButton* r = radio(mode)) r->SetValue(true);
    pickupCode_->ChangeValue(wx(text(config, "pickupCode").value_or("")));
    RecipientVerificationController::populateRecipientListCtrl(
        emails_, parseRecipientEmails(text(config, "recipientEmail").value_or("")));
    RecipientVerificationController::populateRecipientListCtrl(
        keys_, RecipientAuth::parseRecipientValues(text(config, "recipientPublicKey")));
    auto receipt = text(config, "receipt");
    // Presence decides, not content: an empty "receipt" string ticks the box with no address
    // given, while an absent one leaves it clear.
    receipt_->SetValue(receipt.has_value());
    std::string receiptText = receipt.value_or("");
    // The account address fills a blank field even when the box is off, so it is ready if the user
    // ticks it. With the box off, result() ignores the field.
    if (receiptText.empty() && account) receiptText = *account;
    receiptEmails_->ChangeValue(wx(receiptText));
    auto confirm = text(config, "receiptConfirm");
    confirm_->SetValue(confirm.has_value());
    message_->ChangeValue(wx(confirm.value_or("")));
}

wxRadioButton* RecipientVerificationDialog::radio(const std::string& mode) const {
    for (const auto& [name, r] : radios_)
        if (name == mode) return r;
    return nullptr;
}

// Reads the mode from the buttons each time, so no separate copy can go stale. With no button set
// it falls back to "pickup", the same default the constructor uses.
std::string RecipientVerificationDialog::mode() const {
    for (const auto& [name, r] : radios_)
        if (r->GetValue()) return name;
    return "pickup";
}

// Brings the dialog in line with the chosen mode and the two checkboxes. Hidden controls keep
// their contents, so switching to another mode and back loses nothing.
void RecipientVerificationDialog::refreshVisibility() {
    std::string m = mode();
    column_->Show(pickupGroup_, usesPickup(m), true);
    column_->Show(emailGroup_, m == "email", true);
    column_->Show(keyGroup_, usesKeys(m), true);
    receiptGroup_->ShowItems(receipt_->GetValue());
    messageGroup_->ShowItems(confirm_->GetValue());
    Layout();
    // Grow to what the content asks, never below the starting size; never shrink.
    wxSize want = GetBestSize() + wxSize(24, 24);
    // Example: a best size of 620x700 becomes 644x724 with the margin, then 700x724 against the
    // starting 700x560, so the dialog grows in height. If the next choice needs only 524 in
    // height, this gives 700x560 and the dialog stays at 724.
    want.IncTo(initialSize_);
    wxSize now = GetSize();
    if (want.x > now.x || want.y > now.y) {
        // Keeps whichever side the user has already made larger: a wanted 700x724 in a 900x600
        // dialog gives 900x724.
        want.IncTo(now);
        SetSize(want);
        Layout();
    }
    // Focus is set once the current event is done, so the click that led here can't take it back.
    // The call is queued on the dialog and is dropped if the dialog goes first.
    CallAfter([this] { focusFirstShown(); });
}

void RecipientVerificationDialog::focusFirstShown() {
    // The address and key lists are never shown together, so the order matters only between a list
    // and the fields below it. In plain pickup mode with both checkboxes off none of these is
    // shown, and the focus stays where it is.
    for (wxWindow* w : std::initializer_list<wxWindow*>{emails_, keys_, receiptEmails_, message_})
        if (w->IsShown()) {
            w->SetFocus();
            return;
        }
}

void RecipientVerificationDialog::chooseKeyFiles() {
    std::string ext = PUBLIC_KEY_EXTENSION;
    wxFileDialog chooser(this, wx(addonText("Choose recipient key file")), wxString(), wxString(),
                         wx(formatAddonText("Parcelwick public key (*{ext})|*{ext}|All files "
                                            "(*.*)|*.*",
                                            fmt::arg("ext", ext))),
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE);
    if (chooser.ShowModal() != wxID_OK) return;
    wxArrayString chosen;
    chooser.GetPaths(chosen);
    std::vector<std::string> paths;
    for (const wxString& p : chosen)
        paths.push_back(utf8(p));
    addKeyFiles(paths);
}

// All or nothing: the paths are checked before the first is added, so one bad path among five
// leaves the list unchanged. The paths are later stored joined in one string, which is why
// separators inside a path are refused.
void RecipientVerificationDialog::addKeyFiles(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (!keyPathIsStorable(p)) {
            warn(this, addonText("Recipient key file paths cannot contain commas or line breaks."));
            return;
        }
    RecipientVerificationController::appendRecipientListCtrlValues(keys_, paths);
    refreshVisibility();
}

// Returns the first problem as text ready for display, or nullopt when the input can be accepted.
// Pickup code, addresses and key files are checked only if the chosen mode uses them; the receipt
// and message checks depend on their own checkboxes.
std::optional<std::string> RecipientVerificationDialog::validationError() const {
    std::string m = mode();
    std::string code = utf8(pickupCode_->GetValue());
    // A blank code passes, because blank asks for a generated one.
    if (usesPickup(m) && !code.empty() && !isValidPickupCode(code))
        return formatAddonText("Pickup code must be exactly {n} digits.",
                               fmt::arg("n", PICKUP_CODE_LENGTH));
    if (m == "email") {
        // Parsed exactly as in result(), so the addresses checked here are the ones that get
        // stored.
        auto addresses = parseRecipientEmails(
            joinLines(RecipientVerificationController::getRecipientListCtrlValues(emails_)));
        if (addresses.empty()) return addonText("Recipient email cannot be empty.");
        for (const auto& a : addresses)
            if (!isLikelyValidEmail(a)) return addonText("Please enter valid email address(es).");
    }
    if (receipt_->GetValue()) {
        // There is no test for an empty list: a receipt request without an address is allowed, and
        // result() stores it as an empty string.
        for (const auto& a : parseRecipientEmails(utf8(receiptEmails_->GetValue())))
            if (!isLikelyValidEmail(a))
                return addonText("Please enter valid receipt email address(es).");
    }
    if (usesKeys(m)) {
        auto paths = RecipientVerificationController::getRecipientListCtrlValues(keys_);
        if (paths.empty()) return addonText("Recipient key file cannot be empty.");
        // Repeats the check from addKeyFiles because rows can also come from an existing config
        // through showConfig, which doesn't test them.
        for (const auto& p : paths)
            if (!keyPathIsStorable(p))
                return addonText("Recipient key file paths cannot contain commas or line breaks.");
        for (const auto& p : paths) {
            // With an error code, exists() returns false instead of throwing, so a path that can't
            // be examined is reported as not found. Files are tested again here since one may have
            // vanished after it was chosen.
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::u8path(p), ec))
                return addonText("One or more recipient key files were not found.");
        }
    }
    if (confirm_->GetValue() &&
        std::string(trimView(utf8(message_->GetValue()))).size() > MESSAGE_MAX_BYTES)
        return addonText("Message to receiver cannot be longer than 2 KiB.");
    return std::nullopt;
}

// Reads the controls without checking them, so call it after validationError() has returned
// nothing. Pickup code, addresses and key paths are written whatever the mode, and "mode" tells
// which of them apply.
Dict RecipientVerificationDialog::result() const {
    Dict config;
    config.set("mode", mode());
    std::string code = utf8(pickupCode_->GetValue());
    config.set("pickupCode", code.empty() ? Value() : Value(code));
    config.set("recipientEmail",
               listValue(parseRecipientEmails(joinLines(
                   RecipientVerificationController::getRecipientListCtrlValues(emails_)))));
    config.set("recipientPublicKey",
               listValue(RecipientVerificationController::getRecipientListCtrlValues(keys_)));
    if (!receipt_->GetValue()) {
        config.set("receipt", Value());
    } else {
        std::string field = utf8(receiptEmails_->GetValue());
        // Three outcomes: box off stores an empty Value, box on with a blank field stores "", and
        // box on with addresses stores the joined list. Merging the first two would lose the tick
        // when the dialog is next opened.
        config.set("receipt",
                   trimView(field).empty() ? Value("") : listValue(parseRecipientEmails(field)));
    }
    // The same distinction as for the receipt: a ticked box with a blank message stores "", which
    // selects the default message, while a clear box stores an empty Value.
    config.set("receiptConfirm", confirm_->GetValue()
                                     ? Value(std::string(trimView(utf8(message_->GetValue()))))
                                     : Value());
    return config;
}

// On a problem the dialog stays open with its contents, so the user can correct them. accepted_
// tells showDialog that the input has already passed. EndModal is valid only for a dialog running
// modally, hence the test.
void RecipientVerificationDialog::submit() {
    if (auto problem = validationError()) {
        warn(this, *problem);
        return;
    }
    accepted_ = true;
    if (IsModal()) EndModal(wxID_OK);
}

// ---- The controller ---------------------------------------------------------------------

wxWindow* RecipientVerificationController::getFrame() {
    if (!wxTheApp) return nullptr;
    wxWindow* top = wxTheApp->GetTopWindow();
    // Looking up the frame also registers it, so callers can go on to use its state.
    if (top) initializeFrameState(top);
    return top;
}

void RecipientVerificationController::initializeFrameState(wxWindow* frame) {
    // Repeated calls have no effect. Without this test a second call would reset the pending flag
    // and the control references, and bind another destroy handler.
    if (!frame || stateOf(frame)) return;
    frameStates()[frame] = FrameState{};
    frame->Bind(wxEVT_DESTROY, [frame](wxWindowDestroyEvent& e) {
        // Destroy events of child windows travel up to the frame as well, so the entry is erased
        // only when the frame itself is the sender. Erasing it also keeps a later window at the
        // same address from inheriting old state.
        if (e.GetEventObject() == frame) frameStates().erase(frame);
        e.Skip();
    });
}

// Covers both phases: waiting for the queued install, and installed with the checkbox still alive.
// Once the checkbox is destroyed this turns false again.
bool RecipientVerificationController::controlsPendingOrInstalled(wxWindow* frame) {
    FrameState* s = stateOf(frame);
    return s && (s->pending || s->checkbox);
}

void RecipientVerificationController::markPending(wxWindow* frame) {
    initializeFrameState(frame);
    if (FrameState* s = stateOf(frame)) s->pending = true;
}

bool RecipientVerificationController::isLikelyValidEmail(const std::string& email) {
    // The namespace must be spelled out: the bare name would find this method and call itself
    // without end.
    return pwk::isLikelyValidEmail(email);
}

void RecipientVerificationController::saveConfig(const std::optional<Dict>& config) {
    recipientConfigHolder().save(config);
}

std::optional<Dict> RecipientVerificationController::loadConfig() {
    // With GUI_WORKER set, the config is read through loadWorkerRecipientConfig instead of the
    // holder that saveConfig writes to. A config that can't be read counts as none.
    if (!getEnvRaw("GUI_WORKER")) return recipientConfigHolder().load();
    try {
        return loadWorkerRecipientConfig();
    } catch (const RecipientConfigError&) {
        return std::nullopt; // warned where it was read
    }
}

void RecipientVerificationController::populateRecipientListCtrl(
    wxListCtrl* list, const std::vector<std::string>& values) {
    list->DeleteAllItems();
    for (const auto& v : values)
        list->InsertItem(list->GetItemCount(), wx(v));
}

std::vector<std::string>
RecipientVerificationController::getRecipientListCtrlValues(wxListCtrl* list) {
    // Returns the rows in display order, trimmed and without blanks. Duplicates are kept.
    std::vector<std::string> values;
    for (long i = 0; i < list->GetItemCount(); ++i) {
        std::string v(trimView(utf8(list->GetItemText(i))));
        if (!v.empty()) values.push_back(v);
    }
    return values;
}

void RecipientVerificationController::appendRecipientListCtrlValues(
    wxListCtrl* list, const std::vector<std::string>& values) {
    // Compares exact text, and listed grows with each insertion, so repeats within the new values
    // are skipped too: a list of {a} given {b, a, b} ends as {a, b}.
    std::vector<std::string> listed = getRecipientListCtrlValues(list);
    for (const auto& v : values) {
        if (std::find(listed.begin(), listed.end(), v) != listed.end()) continue;
        list->InsertItem(list->GetItemCount(), wx(v));
        listed.push_back(v);
    }
}

void RecipientVerificationController::removeSelectedRecipientListCtrlRow(wxListCtrl* list) {
    long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row >= 0) list->DeleteItem(row);
}

void RecipientVerificationController::editRecipientListCtrlRow(wxListCtrl* list, long row) {
    // Callers pass the result of GetNextItem unchecked, so -1 for "no selection" is caught here.
    // EditLabel needs a list created with wxLC_EDIT_LABELS, and the row is scrolled into view
    // first so that its editor is visible.
    if (row < 0 || row >= list->GetItemCount()) return;
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    list->EnsureVisible(row);
    list->EditLabel(row);
}

std::string RecipientVerificationController::fitSummaryToControl(const std::string& summary,
                                                                 wxCheckBox* checkbox,
                                                                 wxWindow* summaryCtrl) {
    std::string cut = truncateSummary(summary);
    wxWindow* parent = checkbox ? checkbox->GetParent() : nullptr;
    if (!parent || !summaryCtrl) return cut;
    // The room left beside the checkbox: a parent 600 wide with a checkbox of 220 leaves 340. At
    // 300 wide only 40 remain, too little to measure against, so the text shortened by
    // truncateSummary is returned as it is.
    int room = parent->GetClientSize().x - checkbox->GetBestSize().x - 40;
    if (room <= 40) return cut;
    wxScreenDC dc;
    // Width depends on the font, so the text is measured in the one the summary control draws
    // with.
    dc.SetFont(summaryCtrl->GetFont());
    return utf8(wxControl::Ellipsize(wx(cut), dc, wxELLIPSIZE_END, room));
}

std::optional<Dict>
RecipientVerificationController::showDialog(wxWindow* parent,
                                            const std::optional<Dict>& existingConfig) {
    RecipientVerificationDialog dialog(parent, existingConfig);
    int answer = dialog.ShowModal();
    // Nullopt covers both a cancelled dialog and one whose input fails the check below; callers
    // can't tell these apart.
    if (answer != wxID_OK) return std::nullopt;
    // A dialog answered without its OK button (a test, a platform shortcut) is validated too.
    if (!dialog.accepted() && dialog.validationError()) return std::nullopt;
    return dialog.result();
}

wxCheckBox* RecipientVerificationController::checkbox(wxWindow* frame) {
    FrameState* s = stateOf(frame);
    return s ? s->checkbox.get() : nullptr;
}

wxHyperlinkCtrl* RecipientVerificationController::summary(wxWindow* frame) {
    FrameState* s = stateOf(frame);
    return s ? s->summary.get() : nullptr;
}

void RecipientVerificationController::updateControls() { updateControls(getFrame()); }

void RecipientVerificationController::updateControls(wxWindow* frame) {
    wxCheckBox* box = checkbox(frame);
    wxHyperlinkCtrl* link = summary(frame);
    // Before installation, or after either control has been destroyed, there is nothing to redraw.
    // A null frame ends here too, since no state is found for it.
    if (!box || !link) return;
    std::optional<Dict> config = loadConfig();
    std::string text = config ? formatSummary(*config) : std::string();
    // Setting the box from code sends no checkbox event, so this doesn't lead back into onCheckbox
    // and open the dialog.
    box->SetValue(config.has_value());
    if (!text.empty()) {
        std::string label = formatAddonText("Edit: {summary}", fmt::arg("summary", text));
        link->SetToolTip(wx(label));
        // The tooltip carries the full text, the link only what fits. Escaping doubles each "&",
        // so "A & B" is set as "A && B" and shows as typed instead of marking a shortcut key.
        link->SetLabel(wxControl::EscapeMnemonics(wx(fitSummaryToControl(label, box, link))));
    } else {
        link->SetToolTip(wx(addonText("Click to change recipient verification settings.")));
        link->SetLabel(wxString());
    }
    link->Show(config.has_value());
    link->Enable(config.has_value());
    // A new label changes the width of the link, so the row is laid out again, and then the frame
    // around it.
    if (wxWindow* parent = box->GetParent()) parent->Layout();
    frame->Layout();
}

void RecipientVerificationController::clear() {
    // Saving comes first because updateControls redraws from the stored config.
    saveConfig(std::nullopt);
    updateControls();
}

void RecipientVerificationController::onCheckbox(wxWindow* frame, bool checked) {
    // Clearing the box drops the stored config without asking; ticking it again starts from
    // whatever loadConfig then returns, or from pickup mode.
    if (!checked) {
        saveConfig(std::nullopt);
        updateControls(frame);
        return;
    }
    std::optional<Dict> current = loadConfig();
    auto chosen =
        showDialog(frame, current ? current : std::optional<Dict>(Dict{{"mode", "pickup"}}));
    // Cancel: the box was off, so it stays off with no config.
    saveConfig(chosen);
    // Redraws from the stored state, which also clears the box the user has just ticked if the
    // dialog was cancelled.
    updateControls(frame);
}

void RecipientVerificationController::onEdit(wxWindow* frame) {
    // Unlike onCheckbox, cancelling here keeps the stored config, because the user was changing
    // existing settings and not switching them on.
    if (auto chosen = showDialog(frame, loadConfig())) saveConfig(chosen);
    updateControls(frame);
}

void RecipientVerificationController::installControls(wxWindow* frame, wxWindow* fileChooser) {
    if (!frame || !fileChooser) return;
    initializeFrameState(frame);
    wxSizer* holder = fileChooser->GetContainingSizer();
    if (!holder) {
        logger().debug("Recipient verification controls deferred: FileChooser sizer not ready");
        // Until the chooser has been placed in a sizer there is nowhere to insert the row, so the
        // call queues itself again. The weak references end the retries if either window is
        // destroyed in the meantime.
        wxWeakRef<wxWindow> f(frame), c(fileChooser);
        frame->CallAfter([f, c] {
            if (f && c) installControls(f.get(), c.get());
        });
        return;
    }
    FrameState* state = stateOf(frame);
    // Several queued calls may arrive for one frame; without this test each would add another row.
    if (state->checkbox) return;

    wxWindow* parent = fileChooser->GetParent();
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* box = new wxCheckBox(parent, wxID_ANY, wx(addonText("Verify recipient for this share")));
    box->SetName("recipientVerification");
    auto* link = new wxHyperlinkCtrl(parent, wxID_ANY, wxString(), "https://localhost/");
    link->SetName("recipientVerificationSummary");
    link->SetToolTip(wx(addonText("Click to change recipient verification settings.")));
    // Stays hidden until updateControls finds a config to summarize.
    link->Hide();
    row->Add(box, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(link, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);

    // i counts from 1 while Insert counts from 0, so the chooser's count is the slot right after
    // it: a chooser that is third gives index 3, which puts the row fourth.
    std::size_t index = 0, i = 0;
    for (wxSizerItem* item : holder->GetChildren()) {
        ++i;
        if (item->GetWindow() == fileChooser) index = i;
    }
    holder->Insert(index, row, 0, wxEXPAND | wxTOP, 8);

    wxWeakRef<wxWindow> f(frame);
    box->Bind(wxEVT_CHECKBOX, [f](wxCommandEvent& e) {
        if (f) onCheckbox(f.get(), e.IsChecked());
    });
    // The link opens the dialog, never an address.
    link->Bind(wxEVT_HYPERLINK, [f](wxHyperlinkEvent&) {
        // The event isn't skipped, which marks it as handled; otherwise wxHyperlinkCtrl would go
        // on to open its address in the browser.
        if (f) onEdit(f.get());
    });

    // These must be recorded before updateControls runs, since it finds both controls through the
    // frame state. From here on the checkbox reference, not the pending flag, marks the frame as
    // installed.
    state->checkbox = box;
    state->summary = link;
    state->pending = false;
    parent->Layout();
    frame->Layout();
    updateControls(frame);
}

bool RecipientVerificationController::applyToArgs(Arguments& args) {
    return applyRunRecipientConfig(args);
}

void RecipientVerificationController::syncFromRecipientAuth(const Value& recipientAuth) {
    Value shared = recipientAuth;
    // In-process runs hand over the live checks.
    if (const auto* live = recipientAuth.objectAs<std::shared_ptr<const RecipientAuth>>()) {
        // An empty pointer carries no checks, so the stored config is left as it is.
        if (!*live) return;
        // Reduces the live object to mode and pickup code, so the sync below handles one shape of
        // input whichever way the checks arrived. A missing code becomes an empty Value.
        shared = Value(
            Dict{{"mode", (*live)->modeText()},
                 {"pickupCode", (*live)->pickupCode ? Value(*(*live)->pickupCode) : Value()}});
    }
    RecipientConfigHolder& holder = recipientConfigHolder();
    // The holder is read directly here, not through loadConfig. The namespace is spelled out
    // because the bare name would find this method. If nothing comes back, neither the config nor
    // the controls change.
    if (auto kept = pwk::syncFromRecipientAuth(holder.load(), shared)) {
        saveConfig(kept);
        updateControls();
    }
}

void initializeFormComponents(FormWindow& window) {
    wxWindow* frame = window.frame();
    RecipientVerificationController::initializeFrameState(frame);
    // Lets this be called more than once for the same window: while an install is queued or the
    // controls exist, further calls stop here.
    if (RecipientVerificationController::controlsPendingOrInstalled(frame)) return;
    // Marked before the call is queued, so a second call that arrives before the queue runs is
    // turned away.
    RecipientVerificationController::markPending(frame);
    FormWindow* target = &window;
    window.callAfter([target] {
        // The frame and the "file" widget are looked up when the queued call runs, not when it is
        // queued, so it works with what the window holds at that point.
        RecipientVerificationController::installControls(target->frame(), target->widget("file"));
    });
}

} // namespace pwk::gui
