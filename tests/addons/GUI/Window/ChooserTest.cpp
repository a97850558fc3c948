/*
 * Drives the file-or-folder dialog, the form widget that opens it and the error box through a live
 * wx event loop. The dialog tests show the box without a modal loop, move its file control, pump
 * events until the control reports the new state, and only then call the choose methods and read
 * the result. Steps that open a modal box run inside wxTEST_DIALOG, whose hook records the box or
 * answers it in place of a user. Waiting matters throughout, because the control changes folder
 * and selection while events are being processed, not at the call.
 */
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filectrl.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <string>

#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/Window/ErrorDialog.h"
#include "addons/GUI/Window/FileOrFolderChooser.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

using namespace std::chrono_literals;

// The cast is unchecked, so it holds only while fileControl() returns a wxFileCtrl.
wxFileCtrl* filesOf(FileOrFolderDialog& dialog) {
    return static_cast<wxFileCtrl*>(dialog.fileControl());
}

// An absent child gives "<missing>", so a renamed or lost control fails the comparison instead of
// dereferencing null.
std::string labelOf(wxWindow* parent, const char* name) {
    wxWindow* w = parent->FindWindow(name);
    return w ? w->GetLabel().utf8_string() : std::string("<missing>");
}

TEST(FileOrFolderDialog, ItsButtonsChooseTheShownFolderOrAnExistingFileOnly) {
    test::TempDir tree("pwk-gui-chooser");
    // The space in the name checks that a path passes through the control unsplit.
    std::string file = tree.write("sub/a b.txt", "x");
    std::filesystem::create_directories(tree.path() / "folder");
    auto before = std::filesystem::current_path();

    // Starting in "folder" makes the later move to the tree's root a real change of folder.
    FileOrFolderDialog dialog(nullptr, (tree.path() / "folder").string(),
                              FileOrFolderChooser::DEFAULT_WILDCARD);
    wxDialog* box = dialog.dialog();
    bool folderShown = false;
    filesOf(dialog)->Bind(wxEVT_FILECTRL_FOLDERCHANGED, [&](wxFileCtrlEvent& e) {
        folderShown = true;
        // Skip lets other handlers of the same event run too.
        e.Skip();
    });
    box->Show();
    guitest::pumpFor(100ms);
    // The control reports its folder only once the toolkit has shown it.
    filesOf(dialog)->SetDirectory(wxString::FromUTF8(tree.str()));
    // The flag alone could come from the starting folder's event, so the path must match as well.
    ASSERT_TRUE(guitest::pumpUntil([&] {
        return folderShown && filesOf(dialog)->GetDirectory().utf8_string() == tree.str();
    })) << filesOf(dialog)->GetDirectory().utf8_string();

    EXPECT_EQ(box->GetTitle().utf8_string(), "Choose a file or folder");
    EXPECT_EQ(box->GetSize(), wxSize(900, 600));
    EXPECT_EQ(labelOf(box, "ChooseThisFolder"), "Choose This Folder");
    EXPECT_EQ(labelOf(box, "tip"), "Tip: Click 'Choose This Folder' to select current folder; "
                                   "'Choose File' to select a file");
    EXPECT_EQ(labelOf(box, "ChooseFile"), "Choose File");
    EXPECT_EQ(labelOf(box, "Cancel"), "Cancel");
    EXPECT_EQ(box->FindWindow("ChooseFile")->GetId(), wxID_OK);

    dialog.chooseThisFolder();
    EXPECT_EQ(dialog.result(), tree.str());

    // A folder selected in the list is not a file (the shown folder holds folders only).
    filesOf(dialog)->SetPath(wxString::FromUTF8((tree.path() / "folder").string()));
    // No state change is awaited here, so a fixed time is pumped instead.
    guitest::pumpFor(300ms);
    guitest::SeenMessage seen;
    wxTEST_DIALOG(dialog.chooseFile(), guitest::recordMessage(seen));
    EXPECT_EQ(seen.title, "Tip");
    EXPECT_EQ(seen.message, "Please select a file first.");

    // Still true from the first move; without the reset the next wait would end at once.
    folderShown = false;
    filesOf(dialog)->SetDirectory(wxString::FromUTF8((tree.path() / "sub").string()));
    ASSERT_TRUE(guitest::pumpUntil([&] { return folderShown; }));
    filesOf(dialog)->SetPath(wxString::FromUTF8(file));
    ASSERT_TRUE(guitest::pumpUntil([&] {
        wxArrayString names;
        filesOf(dialog)->GetFilenames(names);
        // The size is tested first, so names[0] is never read from an empty list.
        return names.size() == 1 && names[0].utf8_string() == "a b.txt";
    }));
    dialog.chooseFile();
    EXPECT_EQ(dialog.result(), file);

    box->Hide();
    EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(FileOrFolderDialog, AnEmptyFieldStartsInTheCurrentFolderAndTheTipShowsWhole) {
    test::TempDir here("pwk-gui-chooser-here");
    auto before = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is put back at the end, before the
    // TempDir goes out of scope.
    std::filesystem::current_path(here.path());
    FileOrFolderDialog dialog(nullptr, "", FileOrFolderChooser::DEFAULT_WILDCARD);
    wxDialog* box = dialog.dialog();
    box->Show();
    std::string shown;
    EXPECT_TRUE(guitest::pumpUntil([&] {
        shown = filesOf(dialog)->GetDirectory().utf8_string();
        return shown == here.str();
    })) << shown;
    box->Layout();
    guitest::pumpFor(50ms);
    wxWindow* tip = box->FindWindow("tip");
    ASSERT_TRUE(tip);
    // The best size is what the whole label needs: a tip needing 500 pixels but given 480 would be
    // cut.
    wxSize need = tip->GetBestSize(), got = tip->GetSize();
    EXPECT_GE(got.GetWidth(), need.GetWidth()) << "the tip is cut";
    EXPECT_GE(got.GetHeight(), need.GetHeight());
    EXPECT_LE(tip->GetRect().GetRight(), box->GetClientSize().GetWidth());
    box->Hide();
    std::filesystem::current_path(before);
}

TEST(FileOrFolderChooserWidget, BrowseShowsTheChooserAndCancelKeepsTheField) {
    auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
    Option& file = parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
    file.hints = {{"widget", "FileChooser"}};
    FormWindow::Setup setup;
    setup.options = formOptions(std::filesystem::path(PWK_SOURCE_DIR), "static", "en");
    setup.parser = parser;
    setup.controller = std::make_shared<WorkerProcessController>(std::nullopt);
    setup.presets = {{"file", "/tmp/kept as it was"}};
    // The setup is moved from here, so later checks go through the window.
    auto [app, window] = buildApp(std::move(setup), wxTheApp);
    auto* path = static_cast<wxTextCtrl*>(window->widget("file")->FindWindow("path"));
    wxWindow* browse = window->widget("file")->FindWindow("Browse");
    ASSERT_TRUE(path && browse);
    EXPECT_EQ(path->GetValue().utf8_string(), "/tmp/kept as it was");

    std::string title;
    // ProcessWindowEvent runs the handler before it returns, so the chooser opens and is answered
    // inside the hook's scope.
    wxTEST_DIALOG(
        {
            wxCommandEvent click(wxEVT_BUTTON, browse->GetId());
            click.SetEventObject(browse);
            browse->ProcessWindowEvent(click);
        },
        guitest::Answer<wxDialog>([&](wxDialog* d) {
            title = d->GetTitle().utf8_string();
            return wxID_CANCEL;
        }));
    EXPECT_EQ(title, "Choose a file or folder");
    EXPECT_EQ(path->GetValue().utf8_string(), "/tmp/kept as it was");
    // The model is checked besides the text control, since the two could disagree after a cancel.
    EXPECT_EQ(window->model().text("file"), "/tmp/kept as it was");

    // OK without a chosen path is no choice either.
    FileOrFolderChooserWidget widget(window->frame());
    // Zero is neither wxID_OK nor wxID_CANCEL, so the check below cannot pass on the initial
    // value.
    int answer = 0;
    wxTEST_DIALOG(answer = widget.ShowModal(),
                  guitest::Answer<wxDialog>([](wxDialog*) { return wxID_OK; }));
    EXPECT_EQ(answer, wxID_CANCEL);
    EXPECT_EQ(widget.GetPath(), "");
    // Destroy only queues a top-level window for deletion; pumping lets that happen before the
    // test ends.
    window->frame()->Destroy();
    guitest::pumpFor(50ms);
}

TEST(ShowErrorDialog, ShowsAnErrorBoxWithTheMessage) {
    guitest::SeenMessage seen;
    wxTEST_DIALOG(showErrorDialog("Something went wrong"), guitest::recordMessage(seen));
    // The count shows that the call opened one box, not several.
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.message, "Something went wrong");
}

} // namespace
} // namespace pwk::gui
