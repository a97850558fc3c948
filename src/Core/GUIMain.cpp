// The form's side of the entry point, apart from the command line's parser headers.

#include "addons/GUI/GUIMain.h" // declares the same entry types: a mismatch fails to compile
#include "Core/Application.h"
#include "Core/ShareDriver.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Console.h"

namespace pwk {

bool isCLIMode() { return SettingsGetter::getInstance().isCLIMode(); }

int runGUIMain() {
    auto& settings = SettingsGetter::getInstance();
    std::optional<Value> entry;
    if (settings.hasGUISupport()) entry = settings.addonsManager().getAddonObject("GUI", "runGUI");
    const GUIEntryFn* run = entry ? entry->objectAs<GUIEntryFn>() : nullptr;
    auto unavailable = [] {
        flushPrint(_("GUI support not available. Install required dependencies or use CLI mode."));
        return 1;
    };
    if (!run || !*run) return unavailable();
    try {
        return (*run)(ShareDriverFn(processSharing));
    } catch (const ImportError& e) {
        getLogger("Core.Application").debug("GUI could not load: {}", e.what());
        return unavailable();
    }
}
} // namespace pwk
