#pragma once

// The window's recipient checks for its shares: the checkbox "Verify recipient for this
// share" under the file field with its "Edit: {summary}" link, the "Verify Recipient" dialog,
// and the hand-over of the chosen config to each run. The config itself lives in the
// process's locked holder (RecipientConfig.h); each worker gets it through its start's
// environment changes only.
//
//   RecipientVerificationController::installControls(frame, window.widget("file"));
//   auto config = RecipientVerificationController::showDialog(frame, std::nullopt);
//   RecipientVerificationController::syncFromRecipientAuth(eventData.get("recipientAuth"));
//
// Everything here runs on the toolkit's thread, except loadConfig and applyToArgs, which a
// run calls from its own.

#include <wx/dialog.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bases/CLI/Arguments.h"
#include "bases/Kernel/Value.h"

class wxCheckBox;
class wxHyperlinkCtrl;
class wxListCtrl;
class wxListEvent;
class wxRadioButton;
class wxSizer;
class wxTextCtrl;
class wxWindow;

namespace pwk::gui {

class FormWindow;

// The modal dialog of showDialog. Its controls carry names for tests and GUI_DEBUG's widget list:
// the radios "pickup", "email", "pubkey", "pubkey+pickup"; "pickupCode", "emailList",
// "keyList", "receipt", "receiptEmails", "receiptConfirm", "receiptMessage".
class RecipientVerificationDialog : public wxDialog {
public:
    // The receipt field starts with `accountEmail` (by default the signed-in account's) when
    // the config names no receipt addresses.
    RecipientVerificationDialog(wxWindow* parent, const std::optional<Dict>& existingConfig);
    RecipientVerificationDialog(wxWindow* parent, const std::optional<Dict>& existingConfig,
                                const std::optional<std::string>& accountEmail);

    // The first validation failure's text, or absent.
    std::optional<std::string> validationError() const;
    // What OK gives (valid or not).
    Dict result() const;
    // OK's action: the first failure in a "Validation Error" box, or the dialog accepted.
    void submit();
    bool accepted() const { return accepted_; }

    // "Add Files": appends new key paths; a path a comma-joined list would split apart is
    // refused with a box and nothing is added.
    void addKeyFiles(const std::vector<std::string>& paths);

    std::string mode() const;
    wxTextCtrl* pickupField() const { return pickupCode_; }
    wxListCtrl* emailList() const { return emails_; }
    wxListCtrl* keyList() const { return keys_; }
    wxCheckBox* receiptBox() const { return receipt_; }
    wxTextCtrl* receiptField() const { return receiptEmails_; }
    wxCheckBox* confirmBox() const { return confirm_; }
    wxTextCtrl* messageField() const { return message_; }

    // Shows the groups the mode and the two checkboxes call for, grows the dialog when its
    // content needs it and moves the focus to the first shown list or field.
    void refreshVisibility();

private:
    void build(const Dict& config, const std::optional<std::string>& accountEmail);
    // The steps of build, top to bottom; each adds its group to `column`.
    void addIntroAndMethods(wxSizer* column);
    void addPickupGroup(wxSizer* column);
    void addEmailGroup(wxSizer* column);
    void addKeyGroup(wxSizer* column);
    void addNoticesGroup(wxSizer* column);
    void addButtons(wxSizer* column);
    void showConfig(const Dict& config, const std::optional<std::string>& accountEmail);
    void chooseKeyFiles();
    void focusFirstShown();

    wxRadioButton* radio(const std::string& mode) const;

    std::vector<std::pair<std::string, wxRadioButton*>> radios_;
    wxTextCtrl* pickupCode_ = nullptr;
    wxListCtrl* emails_ = nullptr;
    wxListCtrl* keys_ = nullptr;
    wxCheckBox* receipt_ = nullptr;
    wxTextCtrl* receiptEmails_ = nullptr;
    wxCheckBox* confirm_ = nullptr;
    wxTextCtrl* message_ = nullptr;
    wxSizer* column_ = nullptr;
    wxSizer* pickupGroup_ = nullptr;
    wxSizer* emailGroup_ = nullptr;
    wxSizer* keyGroup_ = nullptr;
    wxSizer* receiptGroup_ = nullptr;
    wxSizer* messageGroup_ = nullptr;
    wxSize initialSize_;
    bool accepted_ = false;
};

class RecipientVerificationController {
public:
    // The application's top window (its state set up), or nullptr without a toolkit app.
    static wxWindow* getFrame();
    static void initializeFrameState(wxWindow* frame);
    // Whether the controls' installation is pending or done for the frame.
    static bool controlsPendingOrInstalled(wxWindow* frame);
    static void markPending(wxWindow* frame);

    static bool isLikelyValidEmail(const std::string& email);

    // The process's config: the window's holder, or in a worker process its variable.
    static void saveConfig(const std::optional<Dict>& config);
    static std::optional<Dict> loadConfig();

    // One-column list controls.
    static void populateRecipientListCtrl(wxListCtrl* list, const std::vector<std::string>& values);
    static std::vector<std::string> getRecipientListCtrlValues(wxListCtrl* list);
    static void appendRecipientListCtrlValues(wxListCtrl* list,
                                              const std::vector<std::string>& values);
    static void removeSelectedRecipientListCtrlRow(wxListCtrl* list);
    static void editRecipientListCtrlRow(wxListCtrl* list, long row);

    // The summary cut to 48 characters, then ellipsized to the room beside the checkbox.
    static std::string fitSummaryToControl(const std::string& summary, wxCheckBox* checkbox,
                                           wxWindow* summaryCtrl);

    // The dialog's config, or absent when cancelled.
    static std::optional<Dict> showDialog(wxWindow* parent,
                                          const std::optional<Dict>& existingConfig);

    static void updateControls();
    static void clear();
    // Puts the checkbox and its link under the file chooser once; waits for the chooser's
    // layout when it has none yet.
    static void installControls(wxWindow* frame, wxWindow* fileChooser);
    static wxCheckBox* checkbox(wxWindow* frame);
    static wxHyperlinkCtrl* summary(wxWindow* frame);

    // The run's recipient and receipt options from the config; false when the run must not
    // start (a worker's variable that cannot be read).
    static bool applyToArgs(Arguments& args);
    // A link was announced with these checks (the event's object or the live checks).
    static void syncFromRecipientAuth(const Value& recipientAuth);

private:
    static void onCheckbox(wxWindow* frame, bool checked);
    static void onEdit(wxWindow* frame);
    static void updateControls(wxWindow* frame);
};

// The form's component set-up once its widgets exist: the recipient controls under the file
// chooser, scheduled on the toolkit's thread once per window.
void initializeFormComponents(FormWindow& window);

} // namespace pwk::gui
