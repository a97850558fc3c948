#pragma once

// The core's door to the addons and the run's fixed facts.
//
// The entry point constructs it once, after ".env" is read and the run mode is known;
// constructing it loads every addon. Everything else only looks it up:
//
//   SettingsGetter::instance(SettingsGetterOptions{.exeMode = mode, .baseDir = base,
//                                                  .staticRoot = base / "static",
//                                                  .platform = currentPlatformName(),
//                                                  .exePath = exe});
//   auto& settings = SettingsGetter::getInstance();   // RuntimeError before the line above
//   settings.hasUploadSupport();
//   settings.getFeatureManager()->checkCompatibility();
//
// An addon's load step may call getInstance() while the constructor runs (same thread).

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"
#include "bases/Settings/APIHandlerBase.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/Types.h"

namespace pwk {

class AddonsManager;

struct SettingsGetterOptions {
    ExecutionMode exeMode = ExecutionMode::DEVELOPMENT;
    // The folder that holds "static" and "locales".
    std::optional<std::filesystem::path> baseDir = std::nullopt;
    // Taken relative to baseDir when that is given, else to the current folder.
    std::filesystem::path staticRoot = DEFAULT_STATIC_ROOT;
    // "Windows", "Linux" or "Darwin".
    std::optional<std::string> platform = std::nullopt;
    std::optional<std::filesystem::path> exePath = std::nullopt;
};

class SettingsGetter : public Singleton<SettingsGetter> {
public:
    SettingsGetter() = default;

    // The instance the entry point constructed; RuntimeError
    // "Get SettingsGetter before initialized it." before that. Never constructs one.
    static SettingsGetter& getInstance();

    // Stores the options and makes the process-wide addons manager load every addon.
    void initialize(SettingsGetterOptions options = {});
    // The same with a given addons manager, which must outlive this object (tests, tools).
    void initialize(SettingsGetterOptions options, AddonsManager& addons);

    ExecutionMode exeMode() const { return options_.exeMode; }
    const std::optional<std::filesystem::path>& baseDir() const { return options_.baseDir; }
    // Absolute.
    const std::filesystem::path& staticRoot() const { return staticRoot_; }
    const std::optional<std::string>& platform() const { return options_.platform; }
    const std::optional<std::filesystem::path>& exePath() const { return options_.exePath; }

    bool isRunOnExecutable() const { return exeMode() == ExecutionMode::EXECUTABLE; }
    bool isRunOnCosmopolitanLibc() const { return exeMode() == ExecutionMode::COSMOPOLITAN_LIBC; }
    bool isRunOnDevelopment() const { return exeMode() == ExecutionMode::DEVELOPMENT; }
    bool isWindows() const { return options_.platform == "Windows"; }
    bool isLinux() const { return options_.platform == "Linux"; }
    bool isDarwin() const { return options_.platform == "Darwin"; }

    // The full path of a program on the search path, or nothing; "" gives nothing. The
    // portable build on Windows looks for "<name>.exe".
    std::optional<std::string> which(const std::string& name) const;

    bool hasGUISupport() const { return hasSupport("GUI"); }
    bool hasUploadSupport() const { return hasSupport("Upload"); }
    bool hasFeaturesSupport() const { return hasSupport("Features"); }
    bool hasTunnelsSupport() const { return hasSupport("Tunnels"); }
    bool hasSupport(const std::string& addonName) const;

    // "--cli" among the process arguments, the GUI addon absent, or a start whose arguments
    // are the command line's (setFormRequested(false)).
    bool isCLIMode() const;
    // The entry point's verdict on the arguments: false for a command, help or the version.
    void setFormRequested(bool requested) { formRequested_ = requested; }

    // The feature addon's manager, or the process-wide DummyFeatureManager; fixed at the first
    // call. An exception from the addon's factory reaches the caller.
    std::shared_ptr<FeatureManagerBase> getFeatureManager();
    // A new handler on every call: the service addon's, else a DummyAPIHandler.
    std::shared_ptr<APIHandlerBase>
    getAPIHandler(const std::optional<std::string>& apiType = std::nullopt, const Dict& extra = {});

    // The replaceable values, as they are at the time of the call.
    std::string getSupportURL() const { return replaceableValue(Replaceable::SUPPORT_URL); }
    std::string getInviteURL() const { return replaceableValue(Replaceable::INVITE_URL); }
    std::string getCopyright() const { return replaceableValue(Replaceable::COPYRIGHT); }
    std::string getDownloadNote() const { return replaceableValue(Replaceable::DOWNLOAD_NOTE); }
    std::string getStaticServer() const { return replaceableValue(Replaceable::STATIC_SERVER); }

    AddonsManager& addonsManager() const;

private:
    SettingsGetterOptions options_;
    std::filesystem::path staticRoot_;
    AddonsManager* addons_ = nullptr;
    std::atomic<bool> formRequested_{true};

    std::mutex featureMutex_;
    std::shared_ptr<FeatureManagerBase> featureManager_;
};

} // namespace pwk
