#include "addons/GUI/Window/ErrorDialog.h"

#include <wx/msgdlg.h>

#include "addons/GUI/Window/UploadOffers.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Utils/Console.h"

namespace pwk::gui {

namespace {

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

void showBox(const std::string& message) {
    wxMessageDialog box(nullptr, wx(message), wx(addonText("Error")), wxOK | wxICON_ERROR);
    box.ShowModal();
}

} // namespace

void showErrorDialog(const std::string& message) {
    // On the toolkit's thread, also when an in-process run raises it; a worker process makes
    // an application object for this box alone.
    bool shown = askOnGuiThread([message] {
        showBox(message);
        return true;
    });
    if (!shown) flushPrint(message);
}

} // namespace pwk::gui
