#pragma once

// The random seed that names a machine without a usable system identifier: 32 random bytes
// as 64 lower-case hex digits, no line end, in a file readable by its owner only.
//
//   std::filesystem::path p = deviceSeedPath(DevicePlatform::LINUX);
//   std::optional<std::string> seed = readOrCreateDeviceSeed(p, !getEnvRaw("DEVICE_SEED_PATH"));
//
// Path: DEVICE_SEED_PATH ("~" expanded), else DEVICE_SEED_NAMESPACE (default "parcelwick")
// in the state folder: LOCALAPPDATA / APPDATA / ~/AppData/Local on Windows, ~/Library/
// Application Support on macOS, else XDG_STATE_HOME or ~/.local/state.

#include <filesystem>
#include <optional>
#include <string>

#include "addons/auth/MachineIdSource.h"

namespace pwk {

inline constexpr const char* DEVICE_SEED_FILENAME = ".device.seed";
inline constexpr const char* DEFAULT_DEVICE_SEED_NAMESPACE = "parcelwick";

std::filesystem::path deviceSeedPath(DevicePlatform platform);

// The seed in `path`, made when it is missing or not usable ("null" among others): written to
// path + ".tmp." + pid with mode 0600 and renamed over `path`. Folders this call creates get
// 0700, and so does the seed's own folder when `defaultFolder` (the namespace folder of the
// default path); a folder the user named keeps its mode. Nothing when the seed cannot be kept.
std::optional<std::string> readOrCreateDeviceSeed(const std::filesystem::path& path,
                                                  bool defaultFolder);

} // namespace pwk
