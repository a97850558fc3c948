#include "addons/GUI/Window/ErrorDialog.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <cstdlib>

#include "bases/I18n/I18nManager.h"
#include "bases/Utils/Console.h"

namespace pwk::gui {

namespace {

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

bool hasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

void showBox(const std::string& message) {
    wxMessageDialog box(nullptr, wx(message), wx(addonText("Error")), wxOK | wxICON_ERROR);
    box.ShowModal();
}

} // namespace

void showErrorDialog(const std::string& message) {
    if (wxTheApp) {
        showBox(message);
        return;
    }
    if (!hasDisplay()) {
        flushPrint(message);
        return;
    }
    // A worker process has no application object: set one up for this box alone. The
    // toolkit gets the program's name only, never the process's arguments.
    int argc = 1;
    char name[] = "pwk";
    char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        flushPrint(message);
        return;
    }
    if (wxTheApp && wxTheApp->CallOnInit())
        showBox(message);
    else
        flushPrint(message);
    if (wxTheApp) wxTheApp->OnExit();
    wxEntryCleanup();
}

} // namespace pwk::gui
