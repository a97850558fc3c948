#pragma once

#include <string>

#include "bases/Kernel/Errors.h"

namespace pwk {

// Every failure of a self-upgrade step; what() is the user text.
class UpgradeError : public Error {
public:
    using Error::Error;
};

} // namespace pwk
