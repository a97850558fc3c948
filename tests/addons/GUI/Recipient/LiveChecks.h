#pragma once

#include <string>

#include "bases/Kernel/Value.h"

namespace pwk::gui {

// The live checks of a pickup share with `code`, as an in-process link event carries them.
Value livePickupChecks(const std::string& code);

} // namespace pwk::gui
