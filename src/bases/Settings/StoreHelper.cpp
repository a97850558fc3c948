/*
 * Decides whether the process runs from an app-store package, using a sandbox test on macOS and
 * the package-name API on Windows. The two free answer functions hold the rules and work purely on
 * their inputs; StoreDetector runs each at most once to completion and keeps the result.
 * StoreHelper forwards to a single detector wired to the real platform, environment and API. On
 * any other platform both answers are false.
 */
#include "bases/Settings/StoreHelper.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <exception>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Settings.StoreHelper"); }

#if defined(_WIN32)
// GetCurrentPackageFullName exists from Windows 8 on, so it is looked up rather than linked.
PackageNameCall callPackageApi(std::uint32_t length) {
    using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) throw OSError("kernel32.dll is not loaded");
    auto fn = reinterpret_cast<Fn>(GetProcAddress(kernel, "GetCurrentPackageFullName"));
    if (!fn) throw OSError("GetCurrentPackageFullName is not available");
    PackageNameCall call;
    UINT32 len = length;
    // A zero length passes a null buffer, which makes the call a pure size query; the API then
    // writes the needed length into `len`.
    std::wstring buffer(length, L'\0');
    call.rc = fn(&len, length ? buffer.data() : nullptr);
    call.length = len;
    if (length && call.rc == 0) {
        std::wstring wide(buffer.c_str()); // up to the NUL the length counts
        // The first conversion only measures the UTF-8 size, the second fills the string. The
        // explicit source length means no NUL is counted or written.
        int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
        call.name.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                call.name.data(), n, nullptr, nullptr);
    }
    return call;
}
#else
PackageNameCall callPackageApi(std::uint32_t) {
    throw NotImplementedError("The package API exists only on Windows");
}
#endif

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool appleStoreAnswer(const std::string& platform, const EnvironmentLookup& environment,
                      const std::string& home) {
    if (platform != "Darwin") return false;
    auto container = environment ? environment("APP_SANDBOX_CONTAINER_ID") : std::nullopt;
    // A non-empty container id settles it; the home folder is examined only when the variable is
    // missing or empty.
    if (container && !container->empty()) return true;
    std::string folder = home;
    // Stopping at one character keeps "/" itself intact. "/Users/u/Library/Containers/x/Data/"
    // loses its last slash here and then passes the "/Data" test.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return contains(folder, "/Library/Containers/") && endsWith(folder, "/Data");
}

WindowsPackageAnswer windowsPackageAnswer(const std::string& platform,
                                          const PackageNameProbe& probe) {
    if (platform != "Windows") return {};
    try {
        // Two-step protocol: a call with length 0 reports the size, a second call with that size
        // fetches the name. For a packaged process the first call normally gives rc 122 with, say,
        // length 40, and the second gets a 40-character buffer and must return 0.
        PackageNameCall first = probe(0);
        if (first.rc == APPMODEL_ERROR_NO_PACKAGE) return {};
        if (first.rc != ERROR_INSUFFICIENT_BUFFER && first.rc != 0) {
            logger().debug("GetCurrentPackageFullName unexpected rc={}", first.rc);
            return {};
        }
        PackageNameCall second = probe(first.length);
        if (second.rc != 0) {
            logger().debug("GetCurrentPackageFullName failed on second call rc={}", second.rc);
            return {};
        }
        return {true, second.name};
    } catch (const std::exception& e) {
        logger().debug("Failed to check Windows package status: {}", e.what());
        return {};
    }
}

StoreDetector::StoreDetector(std::string platform, EnvironmentLookup environment, std::string home,
                             PackageNameProbe probe)
    : platform_(std::move(platform)), environment_(std::move(environment)), home_(std::move(home)),
      probe_(std::move(probe)) {}

bool StoreDetector::isPackaged() { return isAppleStore() || isWindowsStore(); }

bool StoreDetector::isAppleStore() {
    // call_once makes concurrent first callers wait for one computation, so reading `apple_`
    // afterwards needs no lock. If the computation throws, the flag stays unset and the next call
    // tries again.
    std::call_once(appleOnce_,
                   [this] { apple_ = appleStoreAnswer(platform_, environment_, home_); });
    return apple_;
}

bool StoreDetector::isWindowsStore() {
    std::call_once(windowsOnce_, [this] { windows_ = windowsPackageAnswer(platform_, probe_); });
    return windows_.packaged;
}

std::optional<std::string> StoreDetector::getPackageName() {
    // Called for its side effect: it fills `windows_`, which would otherwise still hold the
    // default, nameless answer.
    isWindowsStore();
    return windows_.packageName;
}

StoreDetector& StoreHelper::detector() {
    // The detector is created on first use and never deleted, so it stays usable while other
    // static objects are being destroyed at exit.
    static auto* d = [] {
        std::string platform = currentPlatformName();
        // Only macOS looks at the home folder; elsewhere nothing is read.
        std::string home = platform == "Darwin" ? homeFolder().string() : std::string();
        return new StoreDetector(
            platform, [](const std::string& n) { return getEnvRaw(n); }, home, callPackageApi);
    }();
    return *d;
}

bool StoreHelper::isPackaged() { return detector().isPackaged(); }
bool StoreHelper::isAppleStore() { return detector().isAppleStore(); }
bool StoreHelper::isWindowsStore() { return detector().isWindowsStore(); }
std::optional<std::string> StoreHelper::getPackageName() { return detector().getPackageName(); }

} // namespace pwk
