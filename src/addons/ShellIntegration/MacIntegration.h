#pragma once

// macOS entries: four Finder Services, Automator workflow bundles in ~/Library/Services that
// run a small shell script. Written with plain file operations, so they can be built and
// checked on any platform.
//
//   MacIntegration mi("/Applications/Parcelwick.app", {"/Applications/Parcelwick.app"}, true);
//   mi.setEnabled(true);

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/ShellIntegration/PropertyList.h"
#include "addons/ShellIntegration/ShellIntegration.h"

namespace pwk {

// The reverse-domain prefix of the Service bundle identifiers.
inline constexpr const char* SERVICE_BUNDLE_ID_PREFIX = "net.parcelwick.";

struct MacBundle {
    std::string name; // "Parcelwick Share" (the folder is name + ".workflow")
    std::vector<std::string> options;
};

struct MacBundlePaths {
    std::filesystem::path bundle;
    std::filesystem::path contents;
    std::filesystem::path resources;
    std::filesystem::path infoPlist;
    std::filesystem::path document;
    std::filesystem::path script;
    std::filesystem::path metadata;
};

class MacIntegration : public BaseIntegration {
public:
    MacIntegration(std::string execPath, std::vector<std::string> commandArgs, bool isAppBundle,
                   std::string bundleIdPrefix = SERVICE_BUNDLE_ID_PREFIX);

    static std::unique_ptr<ShellIntegration> create(const IntegrationContext& context);

    IntegrationStatus status() const override;

    static const std::vector<MacBundle>& bundles();
    // The path itself when it ends in ".app", else the nearest enclosing "*.app" folder
    // (links resolved first); nothing when there is none.
    static std::optional<std::filesystem::path> findAppBundle(const std::filesystem::path& path);
    static MacBundlePaths getBundlePaths(const std::string& bundleName);
    PlistValue buildInfoPlist(const std::string& bundleName) const;
    static PlistValue buildWorkflowDocument(const std::filesystem::path& scriptPath);
    std::string scriptContent(const MacBundle& bundle) const;

protected:
    void enable() override;
    void disable() override;

private:
    std::string baseCommand() const;

    bool isAppBundle_;
    std::string bundleIdPrefix_;
};

} // namespace pwk
