/*
 * Loads the program's addons by name and keeps track of which are loaded, failed or in progress. A
 * load finds the descriptor, runs its init, registers its objects in the NameRegistry, loads its
 * requirements recursively and then runs its load action. Disabled names come from addons.json or,
 * failing that, from the environment. An outcome is remembered, so a loaded or failed addon is not
 * tried again until reloadAddon or reset clears it. The manager's mutex guards these records but
 * is released while addon code runs.
 */
#include "bases/Settings/AddonsManager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/NameRegistry.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace fs = std::filesystem;
using namespace settings_detail;

namespace {

Logger& logger() { return getLogger("bases.Settings.AddonsManager"); }

struct BuiltinTable {
    std::mutex mutex;
    std::vector<AddonDescriptor> descriptors;
};

BuiltinTable& builtinTable() {
    // The table is never deleted, so it remains usable while other static objects are destroyed at
    // exit.
    static auto* table = new BuiltinTable();
    return *table;
}

std::string join(const std::vector<std::string>& items) {
    return fmt::format("{}", fmt::join(items, ", "));
}

// The kind of a JSON value, as a user who wrote the file would name it.
const char* jsonKind(const Value& v) {
    if (v.isNull()) return "null";
    if (v.isBool()) return "boolean";
    if (v.isNumber()) return "number";
    if (v.isString()) return "string";
    if (v.isList()) return "array";
    if (v.isDict()) return "object";
    return "unknown";
}

// The exception's kind without the program's namespace ("RuntimeError").
std::string kindOf(const std::exception& e) { return errorKindName(e); }

// Takes `name` off the in-progress set however the load ends.
class LoadingMark {
public:
    // Takes the mutex itself, as the destructor does. The mutex is not recursive, so the caller
    // must not hold it when a mark is created or goes out of scope.
    LoadingMark(std::mutex& mutex, std::set<std::string>& set, std::string name)
        : mutex_(mutex), set_(set), name_(std::move(name)) {
        std::lock_guard<std::mutex> guard(mutex_);
        set_.insert(name_);
    }
    ~LoadingMark() {
        std::lock_guard<std::mutex> guard(mutex_);
        set_.erase(name_);
    }
    LoadingMark(const LoadingMark&) = delete;
    LoadingMark& operator=(const LoadingMark&) = delete;

private:
    // Both references point into the manager, which must outlive the mark.
    std::mutex& mutex_;
    std::set<std::string>& set_;
    std::string name_;
};

} // namespace

// Replaces the whole table; a second call drops the earlier descriptors. Managers without their
// own list read the table at each lookup, so they see the new one on their next load.
void registerBuiltinAddons(std::vector<AddonDescriptor> descriptors) {
    auto& table = builtinTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.descriptors = std::move(descriptors);
}

const std::vector<std::string>& AddonsManager::ADDON_NAMES() {
    // This is also the order in which loadAllAddons goes through the addons, except that a
    // requirement is loaded ahead of the addon that needs it.
    static const auto* names = new std::vector<std::string>{
        "API", "Features", "Brand", "Upload", "Tunnels", "ShellIntegration", "GUI", "Preview"};
    return *names;
}

AddonsManager::AddonsManager(std::vector<AddonDescriptor> descriptors,
                             const StorageLocator& locator)
    : descriptors_(std::move(descriptors)), locator_(&locator) {}

const StorageLocator& AddonsManager::locator() const {
    return locator_ ? *locator_ : StorageLocator::getInstance();
}

// Returns a copy, so the table's lock is already released when the descriptor's init and load run.
// With duplicate names the first one wins.
std::optional<AddonDescriptor> AddonsManager::findDescriptor(const std::string& name) const {
    auto pick = [&](const std::vector<AddonDescriptor>& list) -> std::optional<AddonDescriptor> {
        for (const auto& d : list) {
            if (d.name == name) return d;
        }
        return std::nullopt;
    };
    if (descriptors_) return pick(*descriptors_);
    auto& table = builtinTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    return pick(table.descriptors);
}

// The environment variable counts only when addons.json gives no JSON object, that is when it is
// absent, unreadable, malformed or holds another kind of value. The two sources are never merged,
// and read errors are logged instead of thrown.
std::set<std::string> AddonsManager::disabledAddons() {
    std::set<std::string> disabled;
    bool fileFound = false;
    fs::path configPath = locator().findConfig("addons.json");
    if (pathExists(configPath)) {
        try {
            Value config = parseJson(readStoredFile(configPath, StoredFile::CONFIG));
            if (config.isDict()) {
                // Set before "disabled" is looked at: a file holding just {} already overrides
                // DISABLE_ADDONS and disables nothing.
                fileFound = true;
                if (const Value* field = config.asDict().find("disabled")) {
                    if (field->isList()) {
                        std::vector<std::string> names;
                        for (const Value& item : field->asList()) {
                            // Entries that are not strings are passed over, and the remaining
                            // names still apply.
                            if (!item.isString()) continue;
                            std::string name(trimView(item.asString()));
                            if (!name.empty()) names.push_back(name);
                        }
                        if (!names.empty()) {
                            logger().debug("Disabled addons from addons.json: {}", join(names));
                        }
                        disabled.insert(names.begin(), names.end());
                    } else {
                        logger().warning("addons.json 'disabled' field should be an array, got: {}",
                                         jsonKind(*field));
                    }
                }
            }
        } catch (const ValueError& e) {
            logger().debug("Could not read addons.json config: {}", e.what());
        } catch (const OSError& e) {
            logger().debug("Could not read addons.json config: {}", e.what());
        } catch (const IsADirectoryError& e) {
            logger().debug("Could not read addons.json config: {}", e.what());
        } catch (const std::exception& e) {
            logger().warning("Unexpected error reading addons.json config: {}", e.what());
        }
    }

    if (!fileFound) {
        if (auto env = getEnvRaw("DISABLE_ADDONS")) {
            std::vector<std::string> names;
            std::size_t start = 0;
            // Splits at commas and drops blank parts. For "GUI, ,Upload" the commas are at 3 and
            // 5, so the parts are "GUI", a blank that is dropped, and "Upload", after which no
            // comma is found and the loop ends.
            for (;;) {
                std::size_t comma = env->find(',', start);
                std::string part(trimView(std::string_view(*env).substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start)));
                if (!part.empty()) names.push_back(part);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (!names.empty()) {
                logger().debug("Disabled addons from DISABLE_ADDONS: {}", join(names));
            }
            disabled.insert(names.begin(), names.end());
        }
    }

    if (!disabled.empty()) {
        logger().info("Disabled addons: {}",
                      join(std::vector<std::string>(disabled.begin(), disabled.end())));
    }
    return disabled;
}

// Reads the configuration afresh on each call and keeps the order of ADDON_NAMES. Names are
// compared exactly, so "gui" does not disable "GUI".
std::vector<std::string> AddonsManager::getEnabledAddons() {
    std::set<std::string> disabled = disabledAddons();
    std::vector<std::string> enabled;
    for (const auto& name : ADDON_NAMES()) {
        if (!disabled.count(name)) enabled.push_back(name);
    }
    return enabled;
}

void AddonsManager::loadAllAddons() {
    // Passed by reference through every load below, so the configuration is read once for the
    // whole run.
    std::optional<std::vector<std::string>> enabled = getEnabledAddons();
    for (const auto& name : *enabled)
        loadAddonWith(name, enabled);
    std::vector<std::string> failedNames;
    // The results of the single loads are not checked above, because each failure was recorded.
    // With RAISE_EXCEPTION set, an exception leaves the loop before this point.
    for (const auto& f : getFailedAddons())
        failedNames.push_back(f.name);
    if (!failedNames.empty()) logger().debug("Failed addons: {}", join(failedNames));
}

bool AddonsManager::loadAddon(const std::string& addonName) {
    // Left empty so that the configuration is read only if the addon has requirements. The addon's
    // own name is not checked against the disabled list, so a direct call also loads a disabled
    // addon.
    std::optional<std::vector<std::string>> enabled;
    return loadAddonWith(addonName, enabled);
}

void AddonsManager::importAddon(const AddonDescriptor& descriptor) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Keeps init and registration from running twice, for example when an addon is loaded
        // again after reset().
        if (imported_.count(descriptor.name)) return;
    }
    // Runs without the mutex, so an init that calls back into the manager does not deadlock.
    if (descriptor.init) descriptor.init();
    auto& registry = NameRegistry::getInstance();
    std::string module = "addons." + descriptor.name;
    registry.registerModule(module);
    for (const auto& [objectName, object] : descriptor.objects) {
        registry.registerMember(module + "." + objectName, object);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Marked only after everything above succeeded; if init throws, a later attempt runs it again.
    imported_.insert(descriptor.name);
}

void AddonsManager::recordFailure(AddonFailure failure) {
    // Callers must not hold the mutex. The entry added here makes later loads of this name return
    // false at once.
    std::lock_guard<std::mutex> guard(mutex_);
    failed_.push_back(std::move(failure));
}

// Returns true when the addon is loaded, whether now or earlier, and false when it failed.
// `enabled` is filled on first need and shared with the recursive loads of the requirements.
bool AddonsManager::loadAddonWith(const std::string& addonName,
                                  std::optional<std::vector<std::string>>& enabled) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (std::find(loaded_.begin(), loaded_.end(), addonName) != loaded_.end()) {
            lock.unlock();
            logger().debug("Addon {} is already loaded, skipping", addonName);
            return true;
        }
        auto failed = std::find_if(failed_.begin(), failed_.end(),
                                   [&](const AddonFailure& f) { return f.name == addonName; });
        if (failed != failed_.end()) {
            lock.unlock();
            logger().debug("Addon {} previously failed to load, skipping", addonName);
            return false;
        }
    }

    // Must exist before the requirements are examined, since the recursive loads detect a cycle by
    // finding this name in the set.
    LoadingMark mark(mutex_, loading_, addonName);
    try {
        auto descriptor = findDescriptor(addonName);
        if (!descriptor) throw AddonUnavailableError("No module named 'addons." + addonName + "'");
        importAddon(*descriptor);

        std::vector<std::string> missing;
        for (const auto& required : descriptor->required) {
            // A disabled requirement counts as missing even if it was already loaded by a direct
            // call.
            if (!enabled) enabled = getEnabledAddons();
            bool isEnabled =
                std::find(enabled->begin(), enabled->end(), required) != enabled->end();
            bool inProgress;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                inProgress = loading_.count(required) > 0;
            }
            // A requirement that is itself still loading further up is a cycle: it cannot
            // be satisfied, so it counts as missing rather than recursing forever.
            if (!isEnabled || inProgress ||
                (!isAddonLoaded(required) && !loadAddonWith(required, enabled))) {
                // If A requires B and B requires A, loading A starts B, which finds A in progress
                // and fails; A then finds B missing and fails too. The loop goes on after a miss
                // so that the message names all missing requirements.
                missing.push_back(required);
            }
        }
        if (!missing.empty()) {
            std::string message =
                fmt::format("Addon {} requires unavailable addons: {}. Required: {}", addonName,
                            join(missing), join(descriptor->required));
            logger().warning(message);
            // No exception was involved, so the kind is left empty, unlike in the handlers below.
            recordFailure({addonName, message, std::nullopt});
            return false;
        }

        // Runs after the requirements are loaded but before this addon counts as loaded, so
        // isAddonLoaded and getAddonObject still deny it during its own load action.
        if (descriptor->load) descriptor->load();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            loaded_.push_back(addonName);
        }
        logger().info("Successfully loaded addon: {}", addonName);
        return true;
    } catch (const AddonUnavailableError& e) {
        // An unavailable addon is an ordinary case: it is logged at debug level and recorded, and
        // it is not rethrown even with RAISE_EXCEPTION set.
        logger().debug("Could not import addon {}: {}", addonName, e.what());
        recordFailure({addonName, e.what(), kindOf(e)});
        return false;
    } catch (const std::exception& e) {
        logger().exception("Error loading addon {}: {}", addonName, e.what());
        // Rethrowing skips the record below, so the addon stays out of the failed list and the
        // next load tries it again.
        if (envIsTrueText("RAISE_EXCEPTION")) throw;
        recordFailure({addonName, e.what(), kindOf(e)});
        return false;
    } catch (...) {
        logger().exception("Error loading addon {}: {}", addonName, "unknown error");
        if (envIsTrueText("RAISE_EXCEPTION")) throw;
        recordFailure({addonName, "unknown error", std::string("unknown")});
        return false;
    }
}

bool AddonsManager::isAddonLoaded(const std::string& addonName) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::find(loaded_.begin(), loaded_.end(), addonName) != loaded_.end();
}

std::optional<Value> AddonsManager::getAddonObject(const std::string& addonName,
                                                   const std::string& objectName) const {
    // Objects are registered before the requirements are checked, so this test keeps back those of
    // an addon that failed afterwards.
    if (!isAddonLoaded(addonName)) {
        logger().debug("Addon {} is not loaded", addonName);
        return std::nullopt;
    }
    std::string qualifiedName = "addons." + addonName + "." + objectName;
    try {
        return classForName(qualifiedName);
    } catch (const ImportError& e) {
        // Only a failed lookup becomes an absent result; other exceptions pass to the caller.
        logger().debug("Could not import {}: {}", qualifiedName, e.what());
        return std::nullopt;
    }
}

std::vector<std::string> AddonsManager::getLoadedAddons() const {
    // Returns a copy made under the lock, in load order, with requirements ahead of the addons
    // that needed them.
    std::lock_guard<std::mutex> guard(mutex_);
    return loaded_;
}

std::vector<AddonFailure> AddonsManager::getFailedAddons() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failed_;
}

bool AddonsManager::reloadAddon(const std::string& addonName) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find(loaded_.begin(), loaded_.end(), addonName);
        if (it != loaded_.end()) {
            loaded_.erase(it);
            // Forgetting the import makes init and registration run again. For an addon that had
            // only failed, an earlier completed import is kept and just the remaining steps are
            // repeated. Addons that require this one are not reloaded.
            imported_.erase(addonName);
        }
        failed_.erase(std::remove_if(failed_.begin(), failed_.end(),
                                     [&](const AddonFailure& f) { return f.name == addonName; }),
                      failed_.end());
    }
    try {
        // The lock was released above because loadAddon takes it again. An exception let through
        // by RAISE_EXCEPTION is turned into false here.
        return loadAddon(addonName);
    } catch (const std::exception& e) {
        logger().error("Error reloading addon {}: {}", addonName, e.what());
        return false;
    } catch (...) {
        logger().error("Error reloading addon {}: {}", addonName, "unknown error");
        return false;
    }
}

// Forgets the outcomes but keeps the record of imports, so a later load checks the requirements
// and runs the load action again without repeating init.
void AddonsManager::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    loaded_.clear();
    failed_.clear();
}

} // namespace pwk
