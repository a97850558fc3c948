#pragma once

// The GUI addon: its descriptor for the addons manager.
//
//   std::vector<AddonDescriptor> table{apiAddon(), tunnelsAddon(), ...};
//   table.push_back(guiAddon(addonNames(table)));
//   registerBuiltinAddons(table);
//
// The entry point reaches the form through the addon object "runGUI" (GUIEntryFn).

#include <string>
#include <vector>

#include "bases/Settings/Types.h"

namespace pwk {

// The addons the form needs, of those `builtAddons` names ("Upload" and "Features" where the
// build has them: one the build lacks would keep the form from ever loading).
std::vector<std::string> guiRequiredAddons(const std::vector<std::string>& builtAddons);

// Throws AddonUnavailableError unless the process can run the form: as a worker
// ("--ignore-gui" among `arguments`), or with a window side installed or its module carried by
// the program, and a display (DISPLAY or WAYLAND_DISPLAY).
void checkGUIAvailable(const std::vector<std::string>& arguments);

// Before a run of the form: the window module loaded unless this is a worker or a window side
// is installed already. False, with the reason printed, when it cannot load.
bool loadWindowForRun(const std::vector<std::string>& arguments);

// Name "GUI", the requirements above, init = checkGUIAvailable on the process arguments,
// object "runGUI".
AddonDescriptor guiAddon(const std::vector<std::string>& builtAddons);

} // namespace pwk
