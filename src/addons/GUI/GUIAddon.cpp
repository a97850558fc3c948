/*
 * Describes the form to the addons manager and guards its start in two stages. The init step only
 * checks that a window could be shown and throws otherwise, while the module itself is loaded when
 * the entry function runs. That function then installs the preference, recipient and resume steps
 * before handing the share driver to runGUIMain. Runs with WORKER_FLAG among the process arguments
 * pass both guards, as they show no window.
 */
#include "addons/GUI/GUIAddon.h"

#include <algorithm>
#include <cstdlib>

#include "addons/GUI/GUIMain.h"
#include "addons/GUI/GUIPreferences.h"
#include "addons/GUI/RecipientConfig.h"
#include "addons/GUI/TrackerResumeProbe.h"
#include "addons/GUI/WindowModule.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/ToolkitModule.h"
#include "bases/Utils/Console.h"

namespace pwk {

// The result follows the order of the fixed list, not of `builtAddons`: {"Features", "Tunnels"}
// gives {"Features"}.
std::vector<std::string> guiRequiredAddons(const std::vector<std::string>& builtAddons) {
    std::vector<std::string> required;
    for (const char* name : {"Upload", "Features"})
        if (std::find(builtAddons.begin(), builtAddons.end(), name) != builtAddons.end())
            required.emplace_back(name);
    return required;
}

void checkGUIAvailable(const std::vector<std::string>& arguments) {
    // Must precede both checks below: a worker needs neither window nor display.
    if (std::find(arguments.begin(), arguments.end(), WORKER_FLAG) != arguments.end()) return;
    // Only the module's file is looked for here: every run loads this addon, and only one
    // that shows the window loads the toolkit.
    if (!guiSeams().runWindow && !toolkitModuleShipped())
        throw AddonUnavailableError("The form's window is not part of this build");
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        // A variable set to an empty text counts as unset.
        return value && *value;
    };
    // Without a display the program runs its command line, as with --cli.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        throw AddonUnavailableError("No display for the form's window");
}

bool loadWindowForRun(const std::vector<std::string>& arguments) {
    if (std::find(arguments.begin(), arguments.end(), WORKER_FLAG) != arguments.end()) return true;
    if (guiSeams().runWindow) return true;
    std::string why;
    if (gui::loadWindowModule(&why)) return true;
    flushPrint(
        formatAddonText("The window cannot be opened: {why}. Use --cli for the command line.",
                        fmt::arg("why", why)));
    return false;
}

AddonDescriptor guiAddon(const std::vector<std::string>& builtAddons) {
    GUIEntryFn run = [](ShareDriverFn processFileSharing) {
        // Loading comes first, so a failure ends the run with code 1 before any step is installed.
        // Workers go on from here and get the same steps.
        if (!loadWindowForRun(processArguments())) return 1;
        installPreferenceSteps();
        installRecipientSteps();
        // The resume question reads the upload's own saved state.
        setResumeProbe(std::make_shared<TrackerResumeProbe>());
        return runGUIMain(std::move(processFileSharing));
    };
    return AddonDescriptor{
        .name = "GUI",
        .required = guiRequiredAddons(builtAddons),
        .init = [] { checkGUIAvailable(processArguments()); },
        .load = {},
        .objects = {{"runGUI", Value::object(run, "GUIEntryFn")}},
    };
}

} // namespace pwk
