/*
 * Keeps the run's options and connects the core to whatever the loaded addons provide. initialize
 * must run first: it stores the options, works out the static folder and then loads the addons.
 * Support checks ask the addons manager by name, and the two factory lookups fall back to dummy
 * objects when an addon is absent or yields nothing. The feature manager is kept after its first
 * creation, whereas API handlers are made anew for each call.
 */
#include "bases/Settings/SettingsGetter.h"

#include <algorithm>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/DummyAPIHandler.h"
#include "bases/Settings/DummyFeatureManager.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {
Logger& logger() { return getLogger("bases.Settings.SettingsGetter"); }
} // namespace

SettingsGetter& SettingsGetter::getInstance() {
    if (!peek()) throw RuntimeError("Get SettingsGetter before initialized it.");
    return instance();
}

void SettingsGetter::initialize(SettingsGetterOptions options) {
    initialize(std::move(options), AddonsManager::getInstance());
}

void SettingsGetter::initialize(SettingsGetterOptions options, AddonsManager& addons) {
    options_ = std::move(options);
    if (options_.baseDir) {
        // Joining with an absolute path drops the left side, so "/app" with "/app/static" gives
        // "/app/static", and "/app" with "static" gives the same.
        staticRoot_ = *options_.baseDir / options_.staticRoot;
    } else {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        staticRoot_ = ec ? options_.staticRoot : cwd / options_.staticRoot;
    }
    // The options, static folder and manager are all in place before loading starts, because an
    // addon may query this getter while it loads.
    addons_ = &addons;
    addons_->loadAllAddons();
}

AddonsManager& SettingsGetter::addonsManager() const {
    // Before initialize has chosen a manager, lookups go to the process-wide one.
    return addons_ ? *addons_ : AddonsManager::getInstance();
}

bool SettingsGetter::hasSupport(const std::string& addonName) const {
    return addonsManager().isAddonLoaded(addonName);
}

bool SettingsGetter::isCLIMode() const {
    auto args = processArguments();
    // Matches the exact text at any position and overrides both the form request and the GUI
    // addon.
    if (std::find(args.begin(), args.end(), "--cli") != args.end()) return true;
    return !formRequested_ || !hasGUISupport();
}

std::optional<std::string> SettingsGetter::which(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    std::string program = name;
    if (isRunOnCosmopolitanLibc() && isWindows() &&
        !(program.size() >= 4 && program.compare(program.size() - 4, 4, ".exe") == 0)) {
        program += ".exe";
    }
    return settings_detail::findExecutable(program);
}

std::shared_ptr<FeatureManagerBase> SettingsGetter::getFeatureManager() {
    {
        std::lock_guard<std::mutex> guard(featureMutex_);
        if (featureManager_) return featureManager_;
    }
    // The addon's factory runs without the lock: it may well ask this getter for other things.
    std::shared_ptr<FeatureManagerBase> made;
    if (hasFeaturesSupport()) {
        auto object = addonsManager().getAddonObject("Features", "createFeatureManager");
        const CreateFeatureManagerFn* create =
            object ? object->objectAs<CreateFeatureManagerFn>() : nullptr;
        if (create && *create) {
            // If this throws, featureManager_ is still empty, so the next call tries the factory
            // again. A null result only logs a warning and leads to the fallback.
            made = (*create)(*this);
            if (!made) logger().warning("Error creating FeatureManager");
        }
    }
    if (!made) {
        // The fallback is process-wide and never destroyed.
        made = std::shared_ptr<FeatureManagerBase>(&DummyFeatureManager::getInstance(),
                                                   [](FeatureManagerBase*) {});
    }
    std::lock_guard<std::mutex> guard(featureMutex_);
    // Two threads may both get this far and each build a manager. The first to store wins, and the
    // other returns that one too, so callers share a single manager.
    if (!featureManager_) featureManager_ = std::move(made);
    return featureManager_;
}

std::shared_ptr<APIHandlerBase>
SettingsGetter::getAPIHandler(const std::optional<std::string>& apiType, const Dict& extra) {
    if (hasSupport("API")) {
        auto object = addonsManager().getAddonObject("API", "createAPIHandler");
        const CreateAPIHandlerFn* create =
            object ? object->objectAs<CreateAPIHandlerFn>() : nullptr;
        if (create && *create) {
            // A null handler from the factory is not an error here and falls through to the dummy,
            // so the caller does not receive null.
            if (auto handler = (*create)(apiType, extra)) return handler;
        }
    }
    return std::make_shared<DummyAPIHandler>();
}

} // namespace pwk
