#pragma once

#include <string>

#include "bases/Kernel/Errors.h"

namespace pwk {

// Every failure of a self-upgrade step; what() is the user text.
class UpgradeError : public Error {
public:
    using Error::Error;
};

// This build cannot upgrade itself at all (it carries no release key): no fault to report.
class UpgradeUnavailable : public UpgradeError {
public:
    using UpgradeError::UpgradeError;
};

} // namespace pwk
