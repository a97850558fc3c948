#include "addons/GUI/GUIAddon.h"

#include <algorithm>
#include <cstdlib>

#include "addons/GUI/GUIMain.h"
#include "addons/GUI/GUIPreferences.h"
#include "addons/GUI/RecipientConfig.h"
#include "addons/GUI/TrackerResumeProbe.h"
#include "bases/Settings/ProgramInfo.h"

namespace pwk {

std::vector<std::string> guiRequiredAddons(const std::vector<std::string>& builtAddons) {
    std::vector<std::string> required;
    for (const char* name : {"Upload", "Features"})
        if (std::find(builtAddons.begin(), builtAddons.end(), name) != builtAddons.end())
            required.emplace_back(name);
    return required;
}

void checkGUIAvailable(const std::vector<std::string>& arguments) {
    if (std::find(arguments.begin(), arguments.end(), WORKER_FLAG) != arguments.end()) return;
    if (!guiSeams().runWindow)
        throw AddonUnavailableError("The form's window is not part of this build");
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    // Without a display the program runs its command line, as with --cli.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        throw AddonUnavailableError("No display for the form's window");
}

AddonDescriptor guiAddon(const std::vector<std::string>& builtAddons) {
    GUIEntryFn run = [](ShareDriverFn processFileSharing) {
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
