#pragma once

// `pwk upgrade`: replaces the running executable, or a named one, with a release.
//
//   Upgrader upgrader;
//   bool ok = upgrader.performUpgrade(std::nullopt, std::nullopt);   // the latest, ourselves
//
// The release's SHA256SUMS must carry a valid signature of the release key before its install
// script runs, the script must match its entry, and the executable the script writes must match
// the variant's entry before it replaces anything. Everything downloaded or produced lives in a
// private folder made for the run (mode 0700) and removed at its end. The replacement is a copy
// beside the executable, flushed and renamed onto it, so it never crosses file systems; the
// ".old" backup is restored on any failure.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "bases/Upgrade/UpgradePlan.h"

namespace pwk {

class Logger;

class Upgrader {
public:
    Upgrader();

    // `targetVersion` absent: the latest; `targetBinary` absent: the running executable;
    // `osType` absent: this system ("windows", "linux" or "darwin"). True on success.
    bool performUpgrade(const std::optional<std::string>& targetVersion,
                        const std::optional<std::string>& targetBinary, bool force = false,
                        const std::optional<std::string>& osType = std::nullopt);

    // The latest release's version without "v", or nothing (logged as a warning).
    std::optional<std::string> getLatestVersionFromGitHub();

    static std::string detectAPEVariant();
    void showManualInstallHint(const std::string& osType) const;

private:
    struct Run;

    std::filesystem::path downloadGitHubRawFile(Run& run, const std::string& relativePath,
                                                const std::string& description,
                                                const std::string& fileName);
    std::filesystem::path downloadInstallScript(Run& run, const std::string& osType);
    std::filesystem::path downloadWindowsUpdater(Run& run);
    bool executeInstallScript(Run& run, const std::filesystem::path& script,
                              const std::string& version, const std::string& osType,
                              const std::optional<std::string>& targetBinary);
    bool runInstallSteps(Run& run, const std::filesystem::path& script, const std::string& version,
                         const std::string& osType, const std::optional<std::string>& targetBinary);
    // Where the upgrade goes and its backup beside it (none when the updater replaces it).
    void prepareTarget(Run& run, const std::optional<std::string>& targetBinary, bool useUpdater);
    void startWindowsUpdater(Run& run);
    std::optional<std::string> finishReplacement(Run& run);
    std::map<std::string, std::string> verifiedChecksums(Run& run, const std::string& ref);

    const Logger& log_;
    UpgradeSources sources_;
};

// The command line's entry: an Upgrader run, never forced, on this system.
bool performUpgrade(const std::optional<std::string>& targetVersion,
                    const std::optional<std::string>& targetBinary);

} // namespace pwk
