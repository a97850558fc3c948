#include <gtest/gtest.h>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "bases/CLI/ArgumentParser.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ArgumentParser> formParser() {
    auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
    Option& file = parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
    file.hints = {{"widget", "FileChooser"}, {"label", "File or Folder"}};
    auto& group = parser->addMutuallyExclusiveGroup(true);
    group.addNegatedSwitch({"--no-upload"}, "noUpload", "Directly share file");
    Option& upload = group.addValue({"-t"}, "upload", "upload", "Share duration after upload");
    upload.hints = {{"widget", "Dropdown"}, {"label", "Upload file"}};
    upload.choices = {{"3 hours", "3 hours (shown)"}, {"1 day", "1 day (shown)"}};
    group.setInitialSelection("noUpload");
    return parser;
}

FormWindow::Setup setupWith(std::vector<std::string> prefix, std::vector<std::string> fixed = {}) {
    FormWindow::Setup setup;
    setup.options = formOptions(std::filesystem::path(PWK_SOURCE_DIR),
                                std::filesystem::path(PWK_SOURCE_DIR) / "static", "en");
    setup.parser = formParser();
    setup.controller = std::make_shared<WorkerProcessController>(std::nullopt);
    setup.commandPrefix = std::move(prefix);
    setup.fixedArguments = std::move(fixed);
    return setup;
}

// A window that goes when the test ends, also when an assertion leaves early.
struct WindowOwner {
    FormWindow* window = nullptr;
    ~WindowOwner() {
        if (window) {
            window->frame()->Destroy();
            guitest::pumpFor(50ms);
        }
    }
};

void click(wxWindow* w) {
    wxCommandEvent event(wxEVT_BUTTON, w->GetId());
    event.SetEventObject(w);
    w->ProcessWindowEvent(event);
}

int indexInRow(FormFooter& footer, const std::string& name) {
    int i = 0;
    for (auto* item : footer.buttonRow()->GetChildren()) {
        if (item->GetWindow() == footer.button(name)) return i;
        ++i;
    }
    return -1;
}

void saveScreenshot(wxFrame* frame, const std::string& name) {
    wxRect r = frame->GetScreenRect();
    wxBitmap bitmap(r.GetWidth(), r.GetHeight());
    wxScreenDC screen;
    wxMemoryDC memory(bitmap);
    memory.Blit(0, 0, r.GetWidth(), r.GetHeight(), &screen, r.GetX(), r.GetY());
    memory.SelectObject(wxNullBitmap);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    std::filesystem::path dir = std::filesystem::path(PWK_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(bitmap.SaveFile((dir / name).string(), wxBITMAP_TYPE_PNG));
}

TEST(FormWindow, TheWindowItsFieldsAndItsFooter) {
    auto [app, window] = buildApp(setupWith({"python3", "-c", "pass"}), wxTheApp);
    WindowOwner owner{window};
    ASSERT_TRUE(window);
    installLinkButtons(*window, {});
    guitest::pumpFor(200ms);

    wxFrame* frame = window->frame();
    EXPECT_EQ(frame->GetTitle().utf8_string(), "Parcelwick");
    EXPECT_EQ(frame->GetSize(), wxSize(610, 630));
    EXPECT_EQ(wxTheApp->GetAppDisplayName().utf8_string(), "Parcelwick");

    FormFooter& footer = window->footer();
    EXPECT_EQ(footer.button("Start")->GetLabelText().utf8_string(), "Start");
    EXPECT_EQ(footer.button("Stop")->GetLabelText().utf8_string(), "Stop");
    EXPECT_EQ(footer.button("Restart")->GetLabelText().utf8_string(), "Restart");
    EXPECT_EQ(footer.button("Start")->GetLabel().utf8_string(), "&Start");
    EXPECT_EQ(footer.button("Stop")->GetLabel().utf8_string(), "S&top");
    EXPECT_EQ(footer.button("Restart")->GetLabel().utf8_string(), "&Restart");
    EXPECT_TRUE(footer.button("Start")->IsEnabled());
    EXPECT_FALSE(footer.button("Stop")->IsEnabled());
    ASSERT_GE(footer.sizer()->GetItemCount(), 2u);
    EXPECT_EQ(footer.sizer()->GetItem(size_t(1))->GetSizer(), footer.buttonRow());
    EXPECT_EQ(static_cast<wxBoxSizer*>(footer.sizer())->GetOrientation(), wxVERTICAL);

    // Share Link, then Copy Password right after it, right before Stop; both hidden until a
    // link.
    int stop = indexInRow(footer, "Stop");
    EXPECT_EQ(indexInRow(footer, SHARE_LINK_BUTTON), stop - 2);
    EXPECT_EQ(indexInRow(footer, COPY_PASSWORD_BUTTON), stop - 1);
    for (const char* name : {SHARE_LINK_BUTTON, COPY_PASSWORD_BUTTON}) {
        wxButton* b = footer.button(name);
        ASSERT_TRUE(b) << name;
        EXPECT_FALSE(b->IsShown()) << name;
        EXPECT_GE(b->GetMinSize().GetWidth(), 120) << name;
        wxSizerItem* item = footer.buttonRow()->GetItem(b);
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(item->GetBorder(), 10) << name;
        EXPECT_TRUE(item->GetFlag() & wxRIGHT) << name;
    }
    EXPECT_EQ(footer.button(SHARE_LINK_BUTTON)->GetLabel().utf8_string(),
              "\xF0\x9F\x93\xA4 Share Link");

    // The file's text is read-only; the dropdown is a read-only combo at its first choice,
    // carrying the choice's value, and takes input only while its radio is selected.
    wxWindow* chooser = window->widget("file");
    ASSERT_TRUE(chooser);
    auto* path = dynamic_cast<wxTextCtrl*>(chooser->FindWindow("path"));
    ASSERT_TRUE(path);
    EXPECT_FALSE(path->IsEditable());
    auto* combo = dynamic_cast<wxComboBox*>(window->widget("upload"));
    ASSERT_TRUE(combo);
    EXPECT_TRUE(combo->HasFlag(wxCB_READONLY));
    EXPECT_EQ(combo->GetStringSelection().utf8_string(), "3 hours (shown)");
    EXPECT_EQ(dynamic_cast<wxStringClientData*>(combo->GetClientObject(1))->GetData().utf8_string(),
              "1 day");
    EXPECT_FALSE(combo->IsEnabled());
    auto* uploadRadio = dynamic_cast<wxRadioButton*>(frame->FindWindow("upload"));
    ASSERT_TRUE(uploadRadio);
    uploadRadio->SetValue(true);
    wxCommandEvent selectUpload(wxEVT_RADIOBUTTON, uploadRadio->GetId());
    selectUpload.SetEventObject(uploadRadio);
    uploadRadio->ProcessWindowEvent(selectUpload);
    EXPECT_TRUE(combo->IsEnabled());
    combo->SetSelection(1);
    wxCommandEvent choose(wxEVT_COMBOBOX, combo->GetId());
    choose.SetEventObject(combo);
    choose.SetInt(1);
    combo->ProcessWindowEvent(choose);
    window->setFieldText("file", "/tmp/x y");
    EXPECT_EQ(window->runArguments(),
              (std::vector<std::string>{"python3", "-c", "pass", "-t", "1 day", "--", "/tmp/x y"}));

    saveScreenshot(frame, "gui-window.png");
}

TEST(FormWindow, GuiDebugOpensTheWidgetInspectorBesideTheWindow) {
    for (bool debug : {false, true}) {
        test::ScopedEnv env("GUI_DEBUG", std::string(debug ? "1" : "0"));
        auto [app, window] = buildApp(setupWith({"true"}), wxTheApp);
        WindowOwner owner{window};
        wxWindow* inspector = wxWindow::FindWindowByName("WidgetInspector");
        EXPECT_EQ(inspector != nullptr, debug);
        if (inspector) inspector->Destroy();
        guitest::pumpFor(50ms);
    }
}

TEST(FormWindow, ShareLinkDoesNothingWithoutALinkAndInvitesWithOne) {
    auto [app, window] = buildApp(setupWith({"python3", "-c", "pass"}), wxTheApp);
    WindowOwner owner{window};
    std::vector<std::string> invited;
    installLinkButtons(*window, [&](const std::string& link) { invited.push_back(link); });
    wxButton* share = window->footer().button(SHARE_LINK_BUTTON);
    click(share);
    EXPECT_TRUE(invited.empty());
    showShareLink(*window, "https://example.test/abc");
    EXPECT_TRUE(share->IsShown());
    EXPECT_FALSE(window->footer().button(COPY_PASSWORD_BUTTON)->IsShown());
    click(share);
    EXPECT_EQ(invited, std::vector<std::string>{"https://example.test/abc"});
    EXPECT_EQ(sharingLink(*window), "https://example.test/abc");
}

TEST(FormWindow, AWorkersLinesFillTheConsoleAndItsProgressTheGauge) {
    const char* script = "import sys\n"
                         "w = sys.stdout.buffer\n"
                         "w.write(b'GUI progress: 10\\nplain\\nx GUI progress: 5 y\\n')\n"
                         "w.write(b'bad \\xff bytes\\nlast line'); w.flush()\n"
                         "sys.exit(3)\n";
    auto [app, window] = buildApp(
        setupWith({"python3", "-c", script}, {"--e2ee", "--max-downloads", "1"}), wxTheApp);
    WindowOwner owner{window};
    window->console()->AppendText("from an earlier run\n");
    click(window->footer().button("Start"));
    ASSERT_TRUE(guitest::pumpUntil([&] { return window->state() == RunState::FAILED; }));
    std::string console = window->console()->GetValue().utf8_string();
    EXPECT_EQ(console, "Options from the start of the program: --e2ee --max-downloads 1\n"
                       "plain\n"
                       "x GUI progress: 5 y\n"
                       "bad \xEF\xBF\xBD bytes\n"
                       "last line\n");
    EXPECT_EQ(window->gauge()->GetValue(), 10);
    EXPECT_EQ(window->footer().stateLine()->GetLabel().utf8_string(), "Failed (exit status 3)");
    EXPECT_TRUE(window->footer().button("Start")->IsEnabled());

    // A progress past 100 fills the gauge instead of tripping the toolkit's check.
    auto [app2, second] =
        buildApp(setupWith({"python3", "-c", "print('GUI progress: 150')"}), wxTheApp);
    WindowOwner secondOwner{second};
    second->start();
    ASSERT_TRUE(guitest::pumpUntil([&] { return second->state() == RunState::SUCCEEDED; }));
    EXPECT_EQ(second->gauge()->GetValue(), 100);
    EXPECT_EQ(second->console()->GetValue().utf8_string(), "");
    EXPECT_EQ(second->footer().stateLine()->GetLabel().utf8_string(), "Finished");
}

TEST(FormWindow, StopEndsTheRunTheWindowStaysAndStartWorksAgain) {
    test::TempDir dir("pwk-gui-stop");
    std::string marker = (dir.path() / "runs").string();
    std::string script = "import sys, time\n"
                         "open(" +
                         std::string("'") + marker +
                         "', 'a').write('run\\n')\n"
                         "print('serving', flush=True)\n"
                         "try:\n"
                         "    time.sleep(60)\n"
                         "except KeyboardInterrupt:\n"
                         "    print('Exiting on user request', flush=True)\n";
    auto [app, window] = buildApp(setupWith({"python3", "-c", script}), wxTheApp);
    WindowOwner owner{window};
    for (int run = 1; run <= 2; ++run) {
        window->start();
        ASSERT_TRUE(guitest::pumpUntil([&] {
            return window->console()->GetValue().utf8_string().find("serving") != std::string::npos;
        })) << run;
        EXPECT_TRUE(window->footer().button("Stop")->IsEnabled());
        EXPECT_FALSE(window->footer().button("Start")->IsEnabled());
        click(window->footer().button("Stop"));
        ASSERT_TRUE(guitest::pumpUntil([&] { return window->state() == RunState::STOPPED; }))
            << run;
        EXPECT_EQ(window->footer().stateLine()->GetLabel().utf8_string(), "Stopped");
        EXPECT_TRUE(window->frame()->IsShown());
    }
    // Restart while running: the run ends and a new one starts.
    window->start();
    ASSERT_TRUE(guitest::pumpUntil([&] {
        return window->console()->GetValue().utf8_string().find("serving") != std::string::npos;
    }));
    window->restart();
    std::string runs;
    EXPECT_TRUE(guitest::pumpUntil([&] {
        std::ifstream in(marker);
        runs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return runs == "run\nrun\nrun\nrun\n" && window->state() == RunState::RUNNING;
    })) << runs
        << " state " << int(window->state()) << " console "
        << window->console()->GetValue().utf8_string();
    window->stop();
    ASSERT_TRUE(guitest::pumpUntil([&] { return window->state() == RunState::STOPPED; }));
}

} // namespace
} // namespace pwk::gui

namespace pwk::gui {
namespace {

TEST(FormWindow, StartWithARequiredFieldLeftEmptyMarksItAndRunsNothing) {
    auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
    Option& file = parser->addPositional("file", Nargs::ONE, "file", "Choose a file");
    file.hints = {{"widget", "FileChooser"}};
    FormWindow::Setup setup;
    setup.options = formOptions(std::filesystem::path(PWK_SOURCE_DIR), "static", "en");
    setup.parser = parser;
    setup.controller = std::make_shared<WorkerProcessController>(std::nullopt);
    setup.commandPrefix = {"python3", "-c", "print('ran')"};
    auto [app, window] = buildApp(std::move(setup), wxTheApp);
    WindowOwner owner{window};
    wxWindow* problem = window->frame()->FindWindow("fileError");
    ASSERT_TRUE(problem);
    EXPECT_FALSE(problem->IsShown());
    EXPECT_EQ(problem->GetLabel().utf8_string(), "This field is required");
    window->start();
    EXPECT_TRUE(problem->IsShown());
    EXPECT_EQ(window->state(), RunState::IDLE);
    window->setFieldText("file", "/tmp/x");
    window->start();
    EXPECT_FALSE(problem->IsShown());
    ASSERT_TRUE(guitest::pumpUntil([&] { return window->state() == RunState::SUCCEEDED; }));
    EXPECT_EQ(window->console()->GetValue().utf8_string(), "ran\n");
}

} // namespace
} // namespace pwk::gui
