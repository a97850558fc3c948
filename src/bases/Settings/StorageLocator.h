#pragma once

// Where the program's settings and state files are read from and written to.
//
// Four places, read in this order: the current folder, the home folder (~/.parcelwick), the
// platform's application-data folder and the program folder. PWK_STORAGE_LOCATION, when it
// names an existing folder, comes first; it and the current folder are looked up at every call.
// New files go to the home folder first:
//
//   auto& locator = StorageLocator::getInstance();
//   locator.findConfig(".env");                                  // where to read it from
//   locator.findConfig("tunnels.json", StorageLocator::Location::CURRENT);
//   locator.findConfig("api_cache.json", {}, "cache");           // the "cache" folder beside it
//   locator.ensureStorageDir();                                  // a writable folder
//
// Every file-system probe treats an OS error (EACCES, ELOOP, a vanished working folder) as
// "not there". Safe to use from every thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bases/Kernel/Singleton.h"

namespace pwk {

class StorageLocator : public Singleton<StorageLocator> {
public:
    enum class Location { CURRENT, HOME, PLATFORM, SOURCE_BASE };

    static constexpr const char* APP_NAME = "parcelwick";
    static constexpr const char* STORAGE_ENV = "PWK_STORAGE_LOCATION";

    // "current", "home", "platform", "source_base".
    static const char* locationName(Location location);

    // The fixed folders of one process.
    struct Folders {
        std::filesystem::path home;     // ~/.parcelwick
        std::filesystem::path platform; // the application-data folder
        std::filesystem::path program;  // the folder holding the program's data folders
    };

    // Empty until initialize() fills the folders from this process (the singleton path).
    StorageLocator() = default;
    // Fixed folders, for tests and tools.
    explicit StorageLocator(Folders folders) : folders_(std::move(folders)) {}

    // Takes the folders from this process: the user's home, the platform and programFolder().
    void initialize();

    // The path to read `filename` from; the file need not exist.
    std::filesystem::path findStorage(const std::string& filename,
                                      std::optional<Location> prefer = std::nullopt) const;
    // findStorage; with `folder`, the folder of that name beside the found file instead,
    // created with its parents when missing (OSError when that fails).
    std::filesystem::path findConfig(const std::string& filename,
                                     std::optional<Location> prefer = std::nullopt,
                                     const std::optional<std::string>& folder = std::nullopt) const;
    // A folder in which files can be written, created when needed; the current folder when no
    // candidate is writable.
    std::filesystem::path ensureStorageDir(std::optional<Location> prefer = std::nullopt) const;

    const Folders& folders() const { return folders_; }

private:
    // The override folder when PWK_STORAGE_LOCATION names an existing folder.
    static std::optional<std::filesystem::path> overrideFolder();
    std::optional<std::filesystem::path> folderOf(Location location) const;

    Folders folders_;
    // Serialises the write probes, which share one test file name per folder.
    mutable std::mutex probeMutex_;
};

// The platform's application-data folder for `platform` ("Windows", "Darwin", anything else),
// with `env` looking up environment variables and `home` the user's home:
//   Windows: APPDATA (home when unset or empty) / parcelwick
//   Darwin:  home / Library/Application Support / parcelwick
//   others:  home / .config / parcelwick
std::filesystem::path
platformStorageFolder(std::string_view platform,
                      const std::function<std::optional<std::string>(const std::string&)>& env,
                      const std::filesystem::path& home);

} // namespace pwk
