/*
 * Decides whether this program may go on working with its service and tells the user when it may
 * not. Other code installs a checker and an update page opener in one mutex-guarded object.
 * validateCompatibleWithServer asks the checker through checkVersionCompatibility and, on a
 * refusal, reports first and then runs the opener. With no checker installed, the program counts
 * as compatible.
 */
#include "bases/Utils/Version.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Utils.Version"); }

struct Hooks {
    std::mutex mutex;
    std::function<CompatibilityAnswer()> checker;
    std::function<void()> opener;
};

// Allocated once and never deleted, so the hooks stay usable while other static objects are
// destroyed at exit.
Hooks& hooks() {
    static auto* h = new Hooks();
    return *h;
}

// Each part as Python's int() reads it: surrounding blanks and one sign allowed.
bool parseWhole(std::string_view part, long long& out) {
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
        part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
        part.remove_suffix(1);
    // std::from_chars accepts a leading "-" but not "+", so the plus is removed by hand.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return false;
    auto res = std::from_chars(part.data(), part.data() + part.size(), out);
    // The end pointer must reach the end of the part: "3rc1" would otherwise pass as 3.
    return res.ec == std::errc() && res.ptr == part.data() + part.size();
}

// One bad part discards the whole version: "1.x", "1..2" and an empty text all become {0}, which
// ranks below 0.1 and equals "0.0". The fault is only logged, so callers do not see it.
std::vector<long long> versionParts(std::string_view version) {
    std::vector<long long> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = version.find('.', start);
        long long n = 0;
        if (!parseWhole(version.substr(start, dot == std::string_view::npos ? dot : dot - start),
                        n)) {
            logger().warning("Invalid version format: {}", version);
            return {0};
        }
        parts.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

} // namespace

int compareVersions(std::string_view version1, std::string_view version2) {
    std::vector<long long> a = versionParts(version1), b = versionParts(version2);
    std::size_t n = std::max(a.size(), b.size());
    // Padding with zeros makes "1.2" equal to "1.2.0". Parts compare as numbers, so 1.10 ranks
    // above 1.9.
    a.resize(n, 0);
    b.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] < b[i]) return -1;
        if (a[i] > b[i]) return 1;
    }
    return 0;
}

void setCompatibilityChecker(std::function<CompatibilityAnswer()> checker) {
    std::lock_guard<std::mutex> guard(hooks().mutex);
    hooks().checker = std::move(checker);
}

void setUpdatePageOpener(std::function<void()> opener) {
    std::lock_guard<std::mutex> guard(hooks().mutex);
    hooks().opener = std::move(opener);
}

VersionCompatibility checkVersionCompatibility() {
    std::function<CompatibilityAnswer()> checker;
    {
        // Only the copy is made under the lock. The checker runs after its release, so a slow one
        // does not hold up the setters, and one that calls a setter does not deadlock.
        std::lock_guard<std::mutex> guard(hooks().mutex);
        checker = hooks().checker;
    }
    CompatibilityAnswer answer =
        checker ? checker() : CompatibilityAnswer{true, publicVersion(), publicVersion()};
    VersionCompatibility out;
    out.compatible = answer.compatible;
    out.serviceVersion = answer.serviceVersion;
    out.minimumVersion = answer.minimumVersion;
    // Reported beside `compatible`, which is the checker's own verdict and is not derived from
    // this comparison.
    out.serviceIsNewer = compareVersions(answer.serviceVersion, publicVersion()) == 1;
    return out;
}

bool validateCompatibleWithServer(const std::function<void(const std::string&)>& action) {
    // Nothing is cached: each validation runs the checker again.
    if (checkVersionCompatibility().compatible) return true;
    if (action)
        action(translateText(
            "⚠️ VERSION INCOMPATIBLE: Please update to continue using the service."));
    std::function<void()> opener;
    {
        std::lock_guard<std::mutex> guard(hooks().mutex);
        opener = hooks().opener;
    }
    // Called outside the lock, like the checker. The result is false whether or not a message
    // action or an opener exists.
    if (opener) opener();
    return false;
}

bool validateCompatibleWithServer() {
    return validateCompatibleWithServer([](const std::string& m) { flushPrint(m); });
}

} // namespace pwk
