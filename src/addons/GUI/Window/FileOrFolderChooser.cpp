/*
 * Lets the user choose either a file or a folder in one step. pick takes the platform's branch at
 * compile time; outside Windows and macOS that runs a FileOrFolderDialog, whose two choosing
 * buttons read the file control and leave the verdict to the free functions chooseThisFolder and
 * chooseFile. An accepted path goes through finish, which stores it and closes the dialog with OK,
 * while a refused one shows a tip and leaves the dialog open. FileOrFolderChooserWidget wraps pick
 * for callers that expect ShowModal and GetPath.
 */
#include "addons/GUI/Window/FileOrFolderChooser.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filectrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <filesystem>

#include "addons/GUI/Model/ChooserDecision.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"

namespace pwk::gui {

namespace {

Logger& logger() { return getLogger("addons.GUI.Chooser"); }

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

std::string utf8(const wxString& text) { return text.utf8_string(); }

// The cast is unchecked; it holds because control_ is set in the dialog's constructor alone, and
// to a wxFileCtrl.
wxFileCtrl* asFileCtrl(wxWindow* w) { return static_cast<wxFileCtrl*>(w); }

void showTip(wxWindow* parent, const std::string& text) {
    wxMessageBox(wx(text), wx(addonText("Tip")), wxOK | wxICON_INFORMATION, parent);
}

} // namespace

std::string FileOrFolderChooser::MAGIC_NAME() { return addonText("📁Select Folder"); }

std::optional<std::string> FileOrFolderChooser::pick(wxWindow* parent, const std::string& startDir,
                                                     const std::string& wildcard) {
#if defined(__WXMSW__)
    return pickOnWindows(parent, startDir, wildcard);
#elif defined(__WXOSX__)
    return pickOnMacWithNativePanel(parent, startDir);
#else
    return pickOnUnixWithDialog(parent, startDir, wildcard);
#endif
}

std::optional<std::string> FileOrFolderChooser::pickOnUnixWithDialog(wxWindow* parent,
                                                                     const std::string& startDir,
                                                                     const std::string& wildcard) {
    // The dialog object owns the toolkit window and destroys it on return; the result is copied
    // out before that.
    FileOrFolderDialog dialog(parent, startDir, wildcard);
    if (dialog.showModal() != wxID_OK) return std::nullopt;
    return dialog.result();
}

std::optional<std::string> FileOrFolderChooser::pickOnWindows(wxWindow*, const std::string&,
                                                              const std::string&) {
    // The caller gets the same answer as for a Cancel; only this log line tells the two apart.
    logger().warning("The Windows file dialog is not part of this build");
    return std::nullopt;
}

std::optional<std::string> FileOrFolderChooser::pickOnMacWithNativePanel(wxWindow*,
                                                                         const std::string&) {
    logger().warning("The macOS open panel is not part of this build");
    return std::nullopt;
}

FileOrFolderDialog::FileOrFolderDialog(wxWindow* parent, const std::string& startDir,
                                       const std::string& wildcard) {
    dialog_ =
        new wxDialog(parent, wxID_ANY, wx(addonText("Choose a file or folder")), wxDefaultPosition,
                     wxSize(900, 600), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    dialog_->SetName("FileOrFolderDialog");
    auto* column = new wxBoxSizer(wxVERTICAL);
    // An empty field starts where the program was started, not in the toolkit's "Recent".
    std::string start = startDir;
    if (start.empty()) {
        // With an error code the call does not throw when the current folder is gone; it gives an
        // empty path, and the control starts with that.
        std::error_code ec;
        start = std::filesystem::current_path(ec).string();
    }
    // wxFC_OPEN never moves the process's current folder, unlike a dialog's change-dir style.
    auto* control = new wxFileCtrl(dialog_, wxID_ANY, wx(start), wxString(), wxString(),
                                   wxFC_OPEN | wxFC_NOSHOWHIDDEN);
    control_ = control;
    if (!wildcard.empty()) {
        // A filter that throws is logged and dropped, so the dialog still opens, with the
        // control's default filter.
        try {
            control->SetWildcard(wx(wildcard));
        } catch (const std::exception& e) {
            logger().debug("File filter not applied: {}", e.what());
        }
    }
    column->Add(control_, 1, wxEXPAND | wxALL, 10);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* folder = new wxButton(dialog_, wxID_ANY, wx(addonText("Choose This Folder")));
    folder->SetName("ChooseThisFolder");
    auto* tip = new wxStaticText(
        dialog_, wxID_ANY,
        wx(addonText("Tip: Click 'Choose This Folder' to select current folder; 'Choose File' to "
                     "select a file")));
    tip->SetName("tip");
    // On a line of its own, wrapped: beside the buttons it was cut off.
    tip->Wrap(860);
    column->Add(tip, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* file = new wxButton(dialog_, wxID_OK, wx(addonText("Choose File")));
    file->SetName("ChooseFile");
    auto* cancel = new wxButton(dialog_, wxID_CANCEL, wx(addonText("Cancel")));
    cancel->SetName("Cancel");
    row->Add(folder, 0, wxRIGHT, 10);
    row->AddStretchSpacer(1);
    row->Add(file, 0, wxRIGHT, 10);
    row->Add(cancel, 0);
    column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    dialog_->SetSizer(column);

    folder->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { chooseThisFolder(); });
    // The handler does not skip the event, so wxDialog's own handling of wxID_OK does not run.
    // Otherwise the dialog would close even when chooseFile refuses the selection and shows a tip.
    file->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { chooseFile(); });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        result_.reset();
        dialog_->EndModal(wxID_CANCEL);
    });
}

wxWindow* FileOrFolderDialog::fileControl() const { return control_; }

FileOrFolderDialog::~FileOrFolderDialog() {
    if (dialog_) dialog_->Destroy();
}

int FileOrFolderDialog::showModal() {
    // Cleared first, so that a second run that is cancelled cannot give back the path of the
    // first.
    result_.reset();
    int answer = dialog_->ShowModal();
    // An OK that came without a stored path counts as Cancel, so wxID_OK guarantees that result()
    // holds a value.
    return answer == wxID_OK && result_ ? wxID_OK : wxID_CANCEL;
}

void FileOrFolderDialog::finish(const std::string& path) {
    result_ = path;
    // EndModal is allowed only while the modal loop runs. A handler called directly on a dialog
    // that is not shown modally leaves its answer in the return code instead.
    if (dialog_->IsModal())
        dialog_->EndModal(wxID_OK);
    else
        dialog_->SetReturnCode(wxID_OK);
}

void FileOrFolderDialog::chooseThisFolder() {
    std::string shown;
    try {
        shown = utf8(asFileCtrl(control_)->GetDirectory());
    } catch (const std::exception& e) {
        logger().debug("No folder from the file control: {}", e.what());
    }
    // The gui:: prefix is needed: the bare name would find this member function, which takes no
    // argument. After an exception above, the folder passed on is empty.
    ChooserOutcome outcome = gui::chooseThisFolder(shown);
    if (outcome.path)
        finish(*outcome.path);
    else
        showTip(dialog_, outcome.tip);
}

void FileOrFolderDialog::chooseFile() {
    std::string shown;
    std::vector<std::string> names;
    std::string single;
    try {
        shown = utf8(asFileCtrl(control_)->GetDirectory());
        wxArrayString selected;
        asFileCtrl(control_)->GetFilenames(selected);
        for (const auto& name : selected)
            names.push_back(utf8(name));
        // The full path is asked for only when the control lists no names, so at most one of names
        // and single is filled when both go to gui::chooseFile.
        if (names.empty()) single = utf8(asFileCtrl(control_)->GetPath());
    } catch (const std::exception& e) {
        logger().debug("No selection from the file control: {}", e.what());
    }
    ChooserOutcome outcome = gui::chooseFile(shown, names, single, PathProbe::local());
    if (outcome.path)
        finish(*outcome.path);
    else
        showTip(dialog_, outcome.tip);
}

FileOrFolderChooserWidget::FileOrFolderChooserWidget(wxWindow* parent, std::string defaultDir,
                                                     std::string wildcard)
    : parent_(parent), defaultDir_(std::move(defaultDir)), wildcard_(std::move(wildcard)) {}

int FileOrFolderChooserWidget::ShowModal() {
    path_ = FileOrFolderChooser::pick(parent_, defaultDir_, wildcard_);
    // An empty path counts as no choice, so after wxID_OK GetPath is never empty. A cancelled
    // second run also forgets the path of the first, since path_ is overwritten each time.
    if (path_ && path_->empty()) path_.reset();
    return path_ ? wxID_OK : wxID_CANCEL;
}

} // namespace pwk::gui
