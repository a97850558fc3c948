#pragma once

// Loads the optional addons, once, in a fixed order, when the settings getter is constructed.
//
// Addons are compiled in: the entry point registers the build's descriptor table before the
// settings getter is made (no static-initialiser registration, which a static library drops):
//
//   registerBuiltinAddons({apiAddon(), featuresAddon(), ...});
//   SettingsGetter::instance(options);   // loads them through AddonsManager
//
// An addon named in ADDON_NAMES without a descriptor counts as a missing module and fails
// silently (one debug line). Disabled addons come from "addons.json" ({"disabled": [...]}) or,
// only when no valid "addons.json" exists, from DISABLE_ADDONS (a comma list).
// With RAISE_EXCEPTION equal to "True" an addon's load failure is raised again.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"
#include "bases/Settings/Types.h"

namespace pwk {

class StorageLocator;

// Replaces the process-wide table of compiled-in addons (the entry point calls it once).
void registerBuiltinAddons(std::vector<AddonDescriptor> descriptors);

class AddonsManager : public Singleton<AddonsManager> {
public:
    // The addon list, in load order.
    static const std::vector<std::string>& ADDON_NAMES();

    // The process-wide storage locator and the registered built-in addons.
    AddonsManager() = default;
    // Given descriptors and locator, which must outlive this object (tests, tools).
    AddonsManager(std::vector<AddonDescriptor> descriptors, const StorageLocator& locator);

    // Loads every enabled addon in list order.
    void loadAllAddons();
    // True when the addon is (or already was) loaded; false when it failed now or before.
    bool loadAddon(const std::string& addonName);
    // ADDON_NAMES without the disabled ones, in list order.
    std::vector<std::string> getEnabledAddons();
    bool isAddonLoaded(const std::string& addonName) const;
    // The named object of a loaded addon ("addons.<addon>.<object>"), or nothing.
    std::optional<Value> getAddonObject(const std::string& addonName,
                                        const std::string& objectName) const;
    std::optional<Value> getAddonClass(const std::string& addonName,
                                       const std::string& className) const {
        return getAddonObject(addonName, className);
    }
    std::vector<std::string> getLoadedAddons() const;
    std::vector<AddonFailure> getFailedAddons() const;
    // Forgets the addon, brings its module in afresh when it was loaded, and loads it again.
    bool reloadAddon(const std::string& addonName);
    // Empties both lists.
    void reset();

private:
    std::set<std::string> disabledAddons();
    std::optional<AddonDescriptor> findDescriptor(const std::string& name) const;
    const StorageLocator& locator() const;
    // Runs the addon's module initialisation once and registers its named objects.
    void importAddon(const AddonDescriptor& descriptor);
    // `enabled` is worked out on first need and reused for the whole call tree.
    bool loadAddonWith(const std::string& addonName,
                       std::optional<std::vector<std::string>>& enabled);
    void recordFailure(AddonFailure failure);

    std::optional<std::vector<AddonDescriptor>> descriptors_;
    const StorageLocator* locator_ = nullptr;

    // Guards the lists only; never held while addon code or a logger runs.
    mutable std::mutex mutex_;
    std::vector<std::string> loaded_;
    std::vector<AddonFailure> failed_;
    std::set<std::string> imported_;
    // Addons whose load is under way, so a requirement cycle fails instead of recursing.
    std::set<std::string> loading_;
};

} // namespace pwk
