#pragma once

// Version comparison and the compatibility check against the service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pwk {

// -1, 0 or 1. Parts split at "." are whole numbers; a version with any other part logs
// "Invalid version format: {versionStr}" and counts as [0]. The shorter list is padded with
// zeros: "3.9.11" equals "3.9.11.0", "10.10" is higher than "3.6.0".
int compareVersions(std::string_view version1, std::string_view version2);

struct VersionCompatibility {
    bool serviceIsNewer = false;
    bool compatible = true;
    std::string serviceVersion;
    std::string minimumVersion;
};

// What the feature manager's checkCompatibility answers: (compatible, service version,
// minimum version). Installed at start-up from the settings getter, which sits above Utils;
// until then the answer is (true, PUBLIC_VERSION, PUBLIC_VERSION), the fallback's answer.
struct CompatibilityAnswer {
    bool compatible = true;
    std::string serviceVersion;
    std::string minimumVersion;
};
void setCompatibilityChecker(std::function<CompatibilityAnswer()> checker);
// Opens the feature manager's user record's update page in the web browser; installed at
// start-up with the checker. Without it nothing opens.
void setUpdatePageOpener(std::function<void()> opener);

// Asks the checker; the service counts as newer when its version compares above ours.
VersionCompatibility checkVersionCompatibility();

// True when compatible; otherwise calls `action` with
// "⚠️ VERSION INCOMPATIBLE: Please update to continue using the service.", opens the update
// page and returns false. The command line passes flushPrint.
bool validateCompatibleWithServer(const std::function<void(const std::string&)>& action);
bool validateCompatibleWithServer();

} // namespace pwk
