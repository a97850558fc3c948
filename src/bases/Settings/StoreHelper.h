#pragma once

// Whether the program runs as an application-store package, and the Windows package's name.
//
//   if (StoreHelper::isPackaged()) { ... }              // the running process, answered once
//   StoreDetector d("Darwin", env, "/Users/u/Library/Containers/x/Data");
//   d.isAppleStore();                                   // the same tests over given inputs
//
// The answers depend only on the platform name, the environment, the home folder and, on
// Windows, the package API; StoreDetector takes them as inputs so every rule can be tried on
// any system. StoreHelper holds the detector of the running process.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace pwk {

// One call of the package-name API: its result code and, for a call with a buffer, the name
// (UTF-8). `length` in and out counts the terminating NUL, as the API does.
struct PackageNameCall {
    long rc = 0;
    std::uint32_t length = 0;
    std::string name;
};
// Calls the API with `length` (0: no buffer). Throws when the API cannot be reached.
using PackageNameProbe = std::function<PackageNameCall(std::uint32_t length)>;
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

inline constexpr long APPMODEL_ERROR_NO_PACKAGE = 15700;
inline constexpr long ERROR_INSUFFICIENT_BUFFER = 122;

struct WindowsPackageAnswer {
    bool packaged = false;
    std::optional<std::string> packageName;
};

// The sandbox test of a store install on macOS; false on every other platform. A trailing "/"
// on the home folder names the same folder, so it does not change the answer.
bool appleStoreAnswer(const std::string& platform, const EnvironmentLookup& environment,
                      const std::string& home);
// The package test on Windows; false on every other platform, where `probe` is never called.
WindowsPackageAnswer windowsPackageAnswer(const std::string& platform,
                                          const PackageNameProbe& probe);

// The store answers over fixed inputs, each computed once on first use and kept.
class StoreDetector {
public:
    StoreDetector(std::string platform, EnvironmentLookup environment, std::string home,
                  PackageNameProbe probe);

    bool isPackaged();
    bool isAppleStore();
    bool isWindowsStore();
    std::optional<std::string> getPackageName();

private:
    std::string platform_;
    EnvironmentLookup environment_;
    std::string home_;
    PackageNameProbe probe_;
    std::once_flag appleOnce_;
    std::once_flag windowsOnce_;
    bool apple_ = false;
    WindowsPackageAnswer windows_;
};

class StoreHelper {
public:
    static bool isPackaged();
    static bool isAppleStore();
    static bool isWindowsStore();
    static std::optional<std::string> getPackageName();

    // The detector of the running process: the real platform, environment, home folder and
    // package API.
    static StoreDetector& detector();
};

} // namespace pwk
