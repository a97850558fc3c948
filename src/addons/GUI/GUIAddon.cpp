#include "addons/GUI/GUIAddon.h"

#include <algorithm>

#include "addons/GUI/GUIMain.h"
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
    if (std::find(arguments.begin(), arguments.end(), WORKER_FLAG) == arguments.end())
        throw AddonUnavailableError("The form's window is not part of this build");
}

AddonDescriptor guiAddon(const std::vector<std::string>& builtAddons) {
    GUIEntryFn run = [](ShareDriverFn processFileSharing) {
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
