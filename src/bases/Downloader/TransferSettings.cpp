/*
 * Reads the time-outs and chunk size of a download once and hands out copies of the stored values.
 * The first request for them loads them, and an explicit load drops the stored set and reads it
 * again. One mutex guards that set.
 */
#include "bases/Downloader/TransferSettings.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "bases/Kernel/Logging.h"
#include "bases/Settings/Settings.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Downloader.TransferSettings"); }

std::mutex& transferSettingsMutex() {
    static std::mutex m;
    return m;
}
// Hold transferSettingsMutex for as long as the returned reference is in use.
std::optional<DownloadTransferSettings>& loadedTransferSettings() {
    static std::optional<DownloadTransferSettings> s;
    return s;
}

std::chrono::milliseconds secondsSetting(const char* name, double fallback) {
    double seconds = getEnv(name, fallback);
    // Written as a negation so that NaN is refused too; the upper limit keeps the milliseconds
    // within 64 bits. A value of 2.5 seconds becomes 2500.
    if (!(seconds > 0) || seconds > 1e9) {
        logger().warning("{} must be a positive number of seconds; using {}", name, fallback);
        seconds = fallback;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

} // namespace

DownloadTransferSettings downloadTransferSettings() {
    std::lock_guard lock(transferSettingsMutex());
    if (!loadedTransferSettings()) {
        DownloadTransferSettings s;
        s.connectTimeout = secondsSetting("HTTP_CONNECT_TIMEOUT", 10.0);
        s.readTimeout = secondsSetting("HTTP_READ_TIMEOUT", 600.0);
        s.chunkSize = std::max<std::int64_t>(1, transferChunkSize());
        loadedTransferSettings() = s;
    }
    return *loadedTransferSettings();
}

void loadDownloadTransferSettings() {
    {
        // The lock ends with this block, because downloadTransferSettings takes the same
        // non-recursive mutex and would deadlock.
        std::lock_guard lock(transferSettingsMutex());
        loadedTransferSettings().reset();
    }
    (void)downloadTransferSettings();
}

} // namespace pwk
