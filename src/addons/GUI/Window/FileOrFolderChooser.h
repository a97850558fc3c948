#pragma once

// One action that chooses a file or a folder, where the systems' own dialogs choose one kind
// only. Linux (and every system but Windows and macOS) gets a dialog of our own: a file
// browser with "Choose This Folder" and "Choose File". None of them changes the process's
// current folder.
//
//   if (auto path = FileOrFolderChooser::pick(frame, startDir)) field.set(*path);

#include <optional>
#include <string>
#include <vector>

class wxDialog;
class wxWindow;

namespace pwk::gui {

class FileOrFolderChooser {
public:
    // The preset file name of the Windows dialog: "📁Select Folder", translated.
    static std::string MAGIC_NAME();
    static constexpr const char* DEFAULT_WILDCARD = "All files (*.*)|*.*";

    // The chosen path, normalised, or nothing on Cancel.
    static std::optional<std::string> pick(wxWindow* parent, const std::string& startDir = {},
                                           const std::string& wildcard = DEFAULT_WILDCARD);
    static std::optional<std::string> pickOnUnixWithDialog(wxWindow* parent,
                                                           const std::string& startDir,
                                                           const std::string& wildcard);
    // The other systems' dialogs; this build has neither and gives nothing.
    static std::optional<std::string> pickOnWindows(wxWindow* parent, const std::string& startDir,
                                                    const std::string& wildcard);
    static std::optional<std::string> pickOnMacWithNativePanel(wxWindow* parent,
                                                               const std::string& startDir);
};

// The 900 x 600 dialog behind pickOnUnixWithDialog.
class FileOrFolderDialog {
public:
    FileOrFolderDialog(wxWindow* parent, const std::string& startDir, const std::string& wildcard);
    ~FileOrFolderDialog();
    FileOrFolderDialog(const FileOrFolderDialog&) = delete;
    FileOrFolderDialog& operator=(const FileOrFolderDialog&) = delete;

    // wxID_OK with a path, or wxID_CANCEL.
    int showModal();
    const std::optional<std::string>& result() const { return result_; }

    // The buttons' handlers: they end the modal run with OK, or show the "Tip" box and keep
    // the dialog open.
    void chooseThisFolder();
    void chooseFile();

    wxDialog* dialog() const { return dialog_; }
    // The file browser (a wxFileCtrl, whose name is a macro on some toolkits).
    wxWindow* fileControl() const;

private:
    void finish(const std::string& path);

    wxDialog* dialog_ = nullptr;
    wxWindow* control_ = nullptr;
    std::optional<std::string> result_;
};

// What the form's chooser field asks for when Browse is pressed: a dialog-like object whose
// ShowModal runs pick and answers OK only with a path.
class FileOrFolderChooserWidget {
public:
    FileOrFolderChooserWidget(wxWindow* parent, std::string defaultDir = {},
                              std::string wildcard = FileOrFolderChooser::DEFAULT_WILDCARD);

    int ShowModal();
    // The chosen path, or "" without one.
    std::string GetPath() const { return path_.value_or(std::string()); }

private:
    wxWindow* parent_;
    std::string defaultDir_;
    std::string wildcard_;
    std::optional<std::string> path_;
};

} // namespace pwk::gui
