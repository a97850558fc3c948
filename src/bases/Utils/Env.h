#pragma once

// Typed settings from the environment. An unset variable gives the default; a value that
// cannot be converted to the default's type also gives the default, silently.
//
//   getEnv("TRANSFER_CHUNK_SIZE", std::int64_t{1048576});
//   getEnv("PWK_DEBUG", false);          // "1", "true", "yes", "on" / "0", "false", "no", "off"
//   getEnv("STATIC_SERVER", std::string("."));
//   getEnvRaw("PWK_HOOK");               // the raw text, if set

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pwk {

std::optional<std::string> getEnvRaw(const std::string& name);
bool getEnv(const std::string& name, bool fallback);
std::int64_t getEnv(const std::string& name, std::int64_t fallback);
inline std::int64_t getEnv(const std::string& name, int fallback) {
    return getEnv(name, static_cast<std::int64_t>(fallback));
}
double getEnv(const std::string& name, double fallback);
std::string getEnv(const std::string& name, const std::string& fallback);
// A text default must not fall to the switch overload (a pointer converts to bool first).
inline std::string getEnv(const std::string& name, const char* fallback) {
    return getEnv(name, std::string(fallback));
}
inline std::string getEnv(const std::string& name, std::string_view fallback) {
    return getEnv(name, std::string(fallback));
}

// Debug and disable switches that are on only when the value is exactly "True".
bool envIsTrueText(const std::string& name);

} // namespace pwk
