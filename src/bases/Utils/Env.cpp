/*
 * Reads environment variables and converts them to the type of the fallback passed in. The typed
 * getters share getEnvRaw, which tells an unset variable from an empty one. The switch and number
 * forms trim and lowercase the text and accept it only as a whole; the string form returns it
 * untouched, even when empty.
 */
#include "bases/Utils/Env.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "bases/Utils/Strings.h"

namespace pwk {

namespace {
std::string trimLower(std::string_view s) { return asciiLower(trimView(s)); }
} // namespace

std::optional<std::string> getEnvRaw(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool getEnv(const std::string& name, bool fallback) {
    auto raw = getEnvRaw(name);
    if (!raw) return fallback;
    std::string v = trimLower(*raw);
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return fallback;
}

std::int64_t getEnv(const std::string& name, std::int64_t fallback) {
    auto raw = getEnvRaw(name);
    if (!raw) return fallback;
    std::string v = trimLower(*raw);
    if (v.empty()) return fallback;
    try {
        std::size_t used = 0;
        long long n = std::stoll(v, &used, 10);
        // "12abc" stops after 2 of 5 characters and so gives the fallback, not 12.
        return used == v.size() ? n : fallback;
    } catch (...) {
        // stoll throws both for text without digits and for a number out of range.
        return fallback;
    }
}

double getEnv(const std::string& name, double fallback) {
    auto raw = getEnvRaw(name);
    if (!raw) return fallback;
    std::string v = trimLower(*raw);
    // from_chars ignores the locale's decimal mark, unlike strtod; it takes no "+" itself.
    std::string_view text = v;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this check "+-5" would pass as -5 once the plus is gone.
        if (!text.empty() && text.front() == '-') return fallback;
    }
    if (text.empty()) return fallback;
    double d = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return fallback;
    return d;
}

std::string getEnv(const std::string& name, const std::string& fallback) {
    auto raw = getEnvRaw(name);
    return raw ? *raw : fallback;
}

bool envIsTrueText(const std::string& name) {
    auto raw = getEnvRaw(name);
    // Compared untrimmed and case-sensitive: "true" and "True " both count as off.
    return raw && *raw == "True";
}

} // namespace pwk
