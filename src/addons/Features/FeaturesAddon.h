#pragma once

// The feature addon: its descriptor for the addons manager and its load step.
//
//   registerBuiltinAddons({apiAddon(), featuresAddon(), ...});   // the entry point
//
// Core reaches the manager through SettingsGetter::getFeatureManager() and, for the class
// factories, a dynamic_pointer_cast to FeatureManager (FeatureManager.h).

#include <string>

#include "bases/Settings/Settings.h"
#include "bases/Settings/Types.h"

namespace pwk {

// Registers the feature events, attaches the class factories, and subscribes the options,
// commands and receipt observers. Runs once per process.
void loadFeaturesAddon();

// Name "Features", requires "API", object "createFeatureManager".
AddonDescriptor featuresAddon();

} // namespace pwk
