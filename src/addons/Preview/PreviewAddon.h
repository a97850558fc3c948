#pragma once

// The folder preview addon: its descriptor for the addons manager and its load step, which
// puts the preview routes into the handler class the feature addon's factory makes.

#include "bases/Settings/Types.h"

namespace pwk {

// Subscribes the handler-class observer AFTER "/feature/class/downloadhandler/create"; without
// the feature addon the routes are not offered. Runs once per process.
void loadPreviewAddon();

// Name "Preview".
AddonDescriptor previewAddon();

} // namespace pwk
