#include "addons/GUI/Window/FormApp.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/treectrl.h>

#include <filesystem>

#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"

namespace pwk::gui {

namespace {

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

class FormApp : public wxApp {
public:
    bool OnInit() override { return true; }
    int OnExit() override {
        if (onExit) onExit();
        onExit = nullptr;
        return wxApp::OnExit();
    }
    std::function<void()> onExit;
};

// Keeps what the toolkit reports while it starts, so that a start that fails can say why. The
// toolkit may delete it, so the text goes to a string of the caller's.
class StartReport : public wxLog {
public:
    explicit StartReport(std::string& text) : text_(text) {}

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override {
        text_ += (text_.empty() ? "" : "; ") + message.utf8_string();
    }

private:
    std::string& text_;
};

// The toolkit did not start: the window cannot open. Said on the console and in the log,
// with the display it was given and what the toolkit reported.
void reportToolkitFailure(const std::string& reported) {
    std::string display = getEnv("DISPLAY", std::string());
    std::string wayland = getEnv("WAYLAND_DISPLAY", std::string());
    std::string where = !display.empty()   ? "DISPLAY=" + display
                        : !wayland.empty() ? "WAYLAND_DISPLAY=" + wayland
                                           : addonText("no DISPLAY or WAYLAND_DISPLAY");
    std::string reason = reported.empty() ? addonText("the toolkit gave no reason") : reported;
    getLogger("addons.GUI").error("The window toolkit did not start ({}): {}", where, reason);
    flushPrint(formatAddonText("The window cannot open: the window toolkit did not start "
                               "({display}): {reason}",
                               fmt::arg("display", where), fmt::arg("reason", reason)));
}

void addWidgets(wxTreeCtrl* tree, wxTreeItemId parent, wxWindow* window) {
    wxSize size = window->GetSize();
    wxString text = wxString::Format(
        "%s \"%s\" %s (%dx%d)%s", window->GetClassInfo()->GetClassName(), window->GetName(),
        window->GetLabel(), size.GetWidth(), size.GetHeight(), window->IsShown() ? "" : " hidden");
    wxTreeItemId item = tree->AppendItem(parent, text);
    for (wxWindow* child : window->GetChildren())
        addWidgets(tree, item, child);
}

} // namespace

void openWidgetInspector(wxWindow* top) {
    auto* frame =
        new wxFrame(nullptr, wxID_ANY, "Widget Inspector", wxDefaultPosition, wxSize(500, 600));
    frame->SetName("WidgetInspector");
    auto* tree = new wxTreeCtrl(frame, wxID_ANY);
    addWidgets(tree, tree->AddRoot("windows"), top);
    tree->ExpandAll();
    frame->Show();
}

std::pair<wxApp*, FormWindow*> buildApp(FormWindow::Setup setup, wxApp* app) {
    if (app) app->SetAppDisplayName(wx(setup.options.programName));
    setup.texts = FormTexts(setup.options.languageDir, setup.options.language);
    std::filesystem::path icon = setup.options.imageDir / "program_icon.png";
    FormWindow& window = FormWindow::create(std::move(setup));
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    std::error_code ec;
    if (std::filesystem::exists(icon, ec)) {
        wxIcon image;
        if (image.LoadFile(wx(icon.string()), wxBITMAP_TYPE_PNG)) window.frame()->SetIcon(image);
    }
    if (getEnv("GUI_DEBUG", false)) openWidgetInspector(window.frame());
#if defined(__WXMSW__)
    // The system backdrop ("mica" by default) needs the desktop window manager's attributes.
    std::string style = getEnv("GUI_STYLE", std::string());
    getLogger("addons.GUI").debug("Window style: {}", style.empty() ? "mica" : style);
#endif
    window.frame()->Raise();
    window.frame()->Show();
    return {app, &window};
}

int runForm(FormWindow::Setup setup, std::function<void(FormWindow&)> ready,
            std::function<void()> onExit) {
    wxApp::SetInstance(new FormApp());
    int argc = 1;
    char name[] = "pwk";
    char* argv[] = {name, nullptr};
    // The toolkit reports its start failures to a log target of its own making, which may
    // show nothing; this one keeps them for the message below. Whatever target is active
    // afterwards goes: the toolkit makes its own again on demand.
    std::string reported;
    delete wxLog::SetActiveTarget(new StartReport(reported));
    bool started = wxEntryStart(argc, argv);
    delete wxLog::SetActiveTarget(nullptr);
    if (!started) {
        reportToolkitFailure(reported);
        if (onExit) onExit();
        return 1;
    }
    auto* app = static_cast<FormApp*>(wxTheApp);
    app->onExit = std::move(onExit);
    if (!app->CallOnInit()) {
        reportToolkitFailure(addonText("the application did not initialise"));
        wxEntryCleanup();
        return 1;
    }
    auto [builtApp, window] = buildApp(std::move(setup), app);
    (void)builtApp;
    if (ready) ready(*window);
    int code = app->OnRun();
    app->OnExit();
    wxEntryCleanup();
    return code;
}

} // namespace pwk::gui
