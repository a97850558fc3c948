/*
 * Resolves which path a settings file is read from and which folder new files can go to.
 * initialize() stores the fixed folders and folderOf() turns a Location into one of them, or into
 * the working folder of the moment. findStorage() only looks for existing files and findConfig()
 * builds on its result, while ensureStorageDir() tries folders out by writing to them. A
 * default-built locator needs initialize() first: until then its folders are empty paths, and
 * names joined to them come out relative.
 */
#include "bases/Settings/StorageLocator.h"

#include <unistd.h>

#include <exception>
#include <vector>

#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace fs = std::filesystem;
using namespace settings_detail;

namespace {

Logger& logger() { return getLogger("bases.Settings.StorageLocator"); }

// The error_code overload keeps a deleted or unreadable working folder from throwing; callers get
// nullopt and skip this location.
std::optional<fs::path> currentFolder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty()) return std::nullopt;
    return cwd;
}

} // namespace

const char* StorageLocator::locationName(Location location) {
    switch (location) {
    case Location::CURRENT:
        return "current";
    case Location::HOME:
        return "home";
    case Location::PLATFORM:
        return "platform";
    case Location::SOURCE_BASE:
        return "source_base";
    }
    return "current";
}

fs::path
platformStorageFolder(std::string_view platform,
                      const std::function<std::optional<std::string>(const std::string&)>& env,
                      const fs::path& home) {
    if (platform == "Windows") {
        // An empty `env` counts as an unset variable, because calling an empty std::function would
        // throw.
        auto appData = env ? env("APPDATA") : std::nullopt;
        fs::path base = appData && !appData->empty() ? fs::path(*appData) : home;
        return base / StorageLocator::APP_NAME;
    }
    if (platform == "Darwin") {
        return home / "Library" / "Application Support" / StorageLocator::APP_NAME;
    }
    return home / ".config" / StorageLocator::APP_NAME;
}

void StorageLocator::initialize() {
    fs::path home = homeFolder();
    folders_.home = home / (std::string(".") + APP_NAME);
    folders_.platform = platformStorageFolder(currentPlatformName(), getEnvRaw, home);
    folders_.program = programFolder();
}

std::optional<fs::path> StorageLocator::overrideFolder() {
    auto env = getEnvRaw(STORAGE_ENV);
    if (!env || env->empty()) return std::nullopt;
    fs::path p(*env);
    // A value that names no existing folder is ignored as if unset, so the override folder is
    // never created here.
    if (!isDirectory(p)) return std::nullopt;
    return p;
}

std::optional<fs::path> StorageLocator::folderOf(Location location) const {
    switch (location) {
    case Location::CURRENT:
        return currentFolder();
    case Location::HOME:
        return folders_.home;
    case Location::PLATFORM:
        return folders_.platform;
    case Location::SOURCE_BASE:
        return folders_.program;
    }
    return std::nullopt;
}

fs::path StorageLocator::findStorage(const std::string& filename,
                                     std::optional<Location> prefer) const {
    auto envFolder = overrideFolder();
    if (envFolder && pathExists(*envFolder / filename)) return *envFolder / filename;

    const Location order[] = {Location::CURRENT, Location::HOME, Location::PLATFORM,
                              Location::SOURCE_BASE};
    // The preferred location is only tried earlier, not exclusively: on a miss the full order
    // still runs and probes it a second time.
    if (prefer) {
        if (auto dir = folderOf(*prefer); dir && pathExists(*dir / filename)) {
            return *dir / filename;
        }
    }
    for (Location location : order) {
        if (auto dir = folderOf(location); dir && pathExists(*dir / filename)) {
            return *dir / filename;
        }
    }
    // Nothing exists anywhere, so this names where the file would be, and `prefer` has no say in
    // it. With no override, a missing "tunnels.json" preferred in CURRENT still gives
    // ~/.parcelwick/tunnels.json.
    if (envFolder) return *envFolder / filename;
    return folders_.home / filename;
}

fs::path StorageLocator::findConfig(const std::string& filename, std::optional<Location> prefer,
                                    const std::optional<std::string>& folder) const {
    fs::path found = findStorage(filename, prefer);
    if (!folder) return found;
    // Only the parent of the found path matters, so the file itself may be missing. For
    // "api_cache.json" with folder "cache", a result of ~/.parcelwick/api_cache.json becomes
    // ~/.parcelwick/cache.
    fs::path dir = found.parent_path() / *folder;
    makeDirectories(dir);
    return dir;
}

fs::path StorageLocator::ensureStorageDir(std::optional<Location> prefer) const {
    std::vector<fs::path> candidates;
    if (auto envFolder = overrideFolder()) {
        logger().info("Using PWK_STORAGE_LOCATION environment override: {}",
                      getEnvRaw(STORAGE_ENV).value_or(""));
        // The override is the sole candidate: if it fails the write test, the result is the
        // current folder, not the home or platform one.
        candidates.push_back(*envFolder);
    } else {
        std::vector<Location> order;
        switch (prefer.value_or(Location::HOME)) {
        case Location::HOME:
            order = {Location::HOME, Location::PLATFORM, Location::CURRENT, Location::SOURCE_BASE};
            break;
        case Location::PLATFORM:
            order = {Location::PLATFORM, Location::HOME, Location::CURRENT, Location::SOURCE_BASE};
            break;
        case Location::CURRENT:
            order = {Location::CURRENT, Location::HOME, Location::PLATFORM, Location::SOURCE_BASE};
            break;
        case Location::SOURCE_BASE:
            order = {Location::SOURCE_BASE, Location::HOME, Location::PLATFORM, Location::CURRENT};
            break;
        }
        // The preferred place leads and the other three keep the order home, platform, current,
        // program. findStorage() differs in trying the current folder before home.
        for (Location location : order) {
            if (auto dir = folderOf(location)) candidates.push_back(*dir);
        }
    }

    for (const fs::path& dir : candidates) {
        std::string failure;
        {
            // Held from creating the folder until the probe file is removed, so threads sharing
            // this locator don't meet on the same file. The inner block ends before the warning is
            // logged.
            std::lock_guard<std::mutex> guard(probeMutex_);
            fs::path probe = dir / ".write_test";
            // Writing a real file tests what permission bits alone can't show, such as a full or
            // read-only disk. The unlink after the catch also runs on failure, so a partly written
            // probe doesn't stay behind.
            try {
                makeDirectories(dir);
                writeFileInPlace(probe, "test", 0600);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            ::unlink(probe.c_str());
        }
        if (failure.empty()) return dir;
        logger().warning("Unable to use {} as storage directory => {}.", dir.string(), failure);
    }
    return currentFolder().value_or(fs::path("."));
}

} // namespace pwk
