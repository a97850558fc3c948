/*
 * Turns settings and downloaded text into the checked values a self-upgrade acts on. A version
 * passes validateVersionText before it becomes a ref, and rawFileUrl joins that ref to the base
 * address resolveUpgradeSources has accepted. A VariantChoice gives the expected file name, which
 * checksumMatches looks up in the map from parseChecksums. Unacceptable versions, addresses and
 * keys throw, while an odd timeout or checksum line is passed over and an unknown variant is only
 * marked as such. No state is kept between calls except constant patterns.
 */
#include "bases/Upgrade/UpgradePlan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <regex>

#include "bases/I18n/I18nManager.h"
#include "bases/Settings/TrustSettings.h"
#include "bases/Upgrade/Types.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

bool blank(std::string_view text) { return trimView(text).empty(); }

} // namespace

void validateVersionText(std::string_view text) {
    if (blank(text)) return;
    static const std::regex version(R"(v?[0-9]{1,9}(\.[0-9]{1,9}){0,3}(-[0-9A-Za-z.]+)?)");
    static const std::regex ref(R"(refs/(tags|heads)/[0-9A-Za-z._-]+)");
    std::string s(text);
    // ".." needs its own test because the ref pattern allows dots, as in "refs/heads/a..b". The
    // length test comes before the patterns so that std::regex, whose matching can recurse deeply,
    // does not run on very long text.
    bool ok = s.find("..") == std::string::npos && s.size() <= 128 &&
              (std::regex_match(s, version) || std::regex_match(s, ref));
    if (!ok)
        throw UpgradeError(formatTranslation("Invalid version: {version}", fmt::arg("version", s)));
}

std::optional<std::string> normalizeGitHubTagRef(const std::optional<std::string>& version) {
    // Blank text must leave here: validateVersionText accepts it, and the code below would turn it
    // into a tag name.
    if (!version || blank(*version)) return std::nullopt;
    validateVersionText(*version);
    if (version->rfind("refs/", 0) == 0) return *version;
    // The "v" is added only when missing, so "1.2" and "v1.2" both give "refs/tags/v1.2".
    std::string v = (*version)[0] == 'v' ? *version : "v" + *version;
    return "refs/tags/" + v;
}

std::vector<std::string> getGitHubRawRefs(const std::optional<std::string>& version) {
    std::vector<std::string> refs;
    if (auto tag = normalizeGitHubTagRef(version)) refs.push_back(*tag);
    // The main branch may already be in the list when the caller asked for "refs/heads/main"
    // itself.
    if (std::find(refs.begin(), refs.end(), GITHUB_MAIN_REF) == refs.end())
        refs.emplace_back(GITHUB_MAIN_REF);
    return refs;
}

std::string rawFileUrl(const std::string& base, const std::string& ref,
                       const std::string& relativePath) {
    return base + "/" + ref + "/" + relativePath;
}

std::optional<std::string> versionFromReleaseUrl(const std::string& url) {
    static const std::string marker = "/releases/tag/";
    // The last marker counts, so an earlier one in the address does not matter:
    // ".../releases/tag/v1.4.0" gives "1.4.0".
    auto pos = url.rfind(marker);
    if (pos == std::string::npos) return std::nullopt;
    std::string tag = url.substr(pos + marker.size());
    if (!tag.empty() && tag[0] == 'v') tag.erase(0, 1);
    if (tag.empty()) return std::nullopt;
    validateVersionText(tag);
    // validateVersionText also accepts full refs, but the result here has to be a plain version,
    // so they are refused separately.
    if (tag.rfind("refs/", 0) == 0)
        throw UpgradeError(
            formatTranslation("Invalid version: {version}", fmt::arg("version", tag)));
    return tag;
}

// Starts from a known native variant and lets each branch adjust it. Unrecognised text keeps
// "native" with an empty message, so callers must look at `known` first. `arch` is not set here,
// even for macOS.
VariantChoice parseVariantChoice(const std::string& text) {
    std::string v = asciiLower(text);
    VariantChoice c;
    c.known = true;
    c.variant = "native";
    if (v == "pwk.com" || v == "pwko.com") {
        c.variant = "com";
        c.ape = v;
        c.message = formatTranslation("Upgrading to APE variant ({ape})", fmt::arg("ape", v));
    } else if (v == "windows") {
        c.os = "windows";
        c.message = _("Upgrading to Windows native variant");
    } else if (v.rfind("linux", 0) == 0) {
        // Any text starting with "linux" is taken, and the first "N.N" in it becomes the GLIBC
        // version: "linux-2.28" gives "2.28", while "linux" alone leaves it to be detected.
        c.os = "linux";
        static const std::regex number(R"([0-9]+\.[0-9]+)");
        std::smatch m;
        if (std::regex_search(v, m, number)) {
            c.glibc = m.str(0);
            c.message = formatTranslation("Upgrading to Linux native variant (glibc {version})",
                                          fmt::arg("version", *c.glibc));
        } else {
            c.message = _("Upgrading to Linux native variant (glibc auto-detect)");
        }
    } else if (v == "darwin" || v == "macos") {
        c.os = "darwin";
        c.message = _("Upgrading to macOS native variant");
    } else {
        c.known = false;
    }
    return c;
}

namespace {

// "2.39" as (2, 39); nothing for text that is no "N.N".
std::optional<std::pair<int, int>> glibcNumbers(std::string_view text) {
    // The whole text must match, so "2.39.1" gives nothing. Four digits at most keep std::stoi in
    // range.
    static const std::regex form(R"(([0-9]{1,4})\.([0-9]{1,4}))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, form)) return std::nullopt;
    return std::pair{std::stoi(m.str(1)), std::stoi(m.str(2))};
}

} // namespace

std::string linuxReleaseGlibc(const std::optional<std::string>& systemGlibc) {
    auto system = systemGlibc ? glibcNumbers(*systemGlibc) : std::nullopt;
    // The comparison is numeric: "2.4" is (2, 4), which is below (2, 39), and gets "2.28".
    return system && *system >= std::pair{2, 39} ? "2.39" : "2.28";
}

int scriptTimeoutSeconds(const std::optional<std::string>& setting) {
    if (!setting) return DEFAULT_SCRIPT_TIMEOUT_SECONDS;
    std::string text(trimView(*setting));
    // Nine digits at most fit an int, so std::stoi cannot throw. Signs, fractions and units do not
    // match and give the default.
    static const std::regex digits("[0-9]{1,9}");
    if (!std::regex_match(text, digits)) return DEFAULT_SCRIPT_TIMEOUT_SECONDS;
    int seconds = std::stoi(text);
    // Values out of range are not clamped: "0" and "86401" both give 300.
    return seconds >= 1 && seconds <= 86400 ? seconds : DEFAULT_SCRIPT_TIMEOUT_SECONDS;
}

std::map<std::string, std::string> parseChecksums(std::string_view text) {
    std::map<std::string, std::string> sums;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        // Moves on before the line is examined, so the `continue` statements below cannot stall
        // the loop. A last line without a newline is still read.
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // 64 digest characters, 2 separator characters and at least 1 of name make 67, which also
        // keeps the substr calls in range.
        if (line.size() < 67 || (line.substr(64, 2) != "  " && line.substr(64, 2) != " *"))
            continue;
        std::string digest = asciiLower(line.substr(0, 64));
        if (!std::all_of(digest.begin(), digest.end(),
                         [](char c) { return hexDigitValue(c) >= 0; }))
            continue;
        // emplace keeps the first entry when a name appears twice.
        sums.emplace(std::string(line.substr(66)), digest);
    }
    return sums;
}

// The portable build is tested before the system, and a choice that fits no case gives "", which
// checksumMatches rejects. With a GLIBC version of "2.28" the Linux name is "pwk-linux-glibc2.28".
std::string releaseBinaryName(const VariantChoice& choice) {
    if (choice.variant == "com" && choice.ape) return *choice.ape;
    if (choice.os == "windows") return "pwk-windows.exe";
    if (choice.os == "linux")
        return choice.glibc ? "pwk-linux-glibc" + *choice.glibc : "pwk-linux-glibc*";
    if (choice.os == "darwin") return choice.arch ? "pwk-darwin-" + *choice.arch : "pwk-darwin-*";
    return "";
}

// `digest` must be lower-case hex, as parseChecksums stores it, because the comparison is exact.
// An unlisted name counts as a mismatch.
bool checksumMatches(const std::map<std::string, std::string>& sums, const std::string& name,
                     const std::string& digest) {
    if (name.empty()) return false;
    if (name.back() == '*') {
        std::string prefix = name.substr(0, name.size() - 1);
        // For a family, the name and digest must match in the same entry: "pwk-darwin-*" accepts
        // the digest of "pwk-darwin-arm64" but not that of a Linux file.
        return std::any_of(sums.begin(), sums.end(), [&](const auto& entry) {
            return entry.first.rfind(prefix, 0) == 0 && entry.second == digest;
        });
    }
    auto it = sums.find(name);
    return it != sums.end() && it->second == digest;
}

std::vector<std::string> windowsUpdaterArguments(const std::string& updater, long pid,
                                                 const std::string& source,
                                                 const std::string& target) {
    return {updater,    "--pid",    std::to_string(pid), "--source", source,
            "--target", target,     "--timeout-ms",      "60000",    "--retry-ms",
            "500",      "--restart"};
}

// Without the portable flag or a system root, the bare program name is left for the system to look
// up.
std::vector<std::string> powershellCommand(const std::string& script, bool portable,
                                           const std::optional<std::string>& systemRoot) {
    std::string program = "powershell.exe";
    if (portable && systemRoot && !systemRoot->empty())
        program = *systemRoot + "/System32/WindowsPowerShell/v1.0/powershell.exe";
    return {program, "-ExecutionPolicy", "Bypass", "-File", script};
}

std::string manualInstallCommand(const std::string& osType, bool portable,
                                 const std::string& apeVariant) {
    std::string base = MANUAL_DOWNLOAD_URL;
    // The portable case comes first, so `osType` does not matter for it.
    if (portable)
        return "curl -fL " + base + "/" + apeVariant + " -o " + apeVariant + " && chmod +x " +
               apeVariant;
    if (osType == "windows") return "iwr -useb " + base + "/install.ps1 | iex";
    return "curl -fsSL " + base + "/install.sh | bash";
}

UpgradeSources resolveUpgradeSources(const std::optional<std::string>& releaseUrl,
                                     const std::optional<std::string>& rawBase,
                                     const std::optional<std::string>& publicKey,
                                     const std::string& builtinReleaseUrl,
                                     const std::string& builtinRawBase,
                                     const std::string& builtinKey) {
    // Blank settings count as unset, and others lose their surrounding white space.
    auto pick = [](const std::optional<std::string>& v, const std::string& fallback) {
        return v && !blank(*v) ? std::string(trimView(*v)) : fallback;
    };
    UpgradeSources s;
    s.releaseUrl = pick(releaseUrl, builtinReleaseUrl);
    s.rawBase = pick(rawBase, builtinRawBase);
    // rawFileUrl adds its own "/", so trailing ones here would double up.
    while (!s.rawBase.empty() && s.rawBase.back() == '/')
        s.rawBase.pop_back();
    s.publicKey = pick(publicKey, builtinKey);
    // Both addresses must be loopback. With only one on this machine, plain http is refused for
    // either and so is a replaced key.
    bool loopback = isLoopbackUrl(s.releaseUrl) && isLoopbackUrl(s.rawBase);
    auto https = [](const std::string& u) { return asciiLower(u).rfind("https://", 0) == 0; };
    auto http = [](const std::string& u) { return asciiLower(u).rfind("http://", 0) == 0; };
    for (const auto& u : {s.releaseUrl, s.rawBase}) {
        if (!https(u) && !(http(u) && loopback))
            throw UpgradeError(formatTranslation(
                "Refusing release address {url}: only https is allowed, or http on this machine",
                fmt::arg("url", u)));
    }
    // The key decides which releases are accepted, so a replacement is tied to loopback addresses.
    // This test precedes the empty-key test: with no built-in key, a key from the settings works
    // on loopback and is otherwise an UpgradeError, not UpgradeUnavailable.
    if (s.publicKey != builtinKey && !loopback)
        throw UpgradeError(
            _("Refusing a replaced release signing key for release addresses off this machine"));
    // `pick` never returns a blank setting, so the key is empty only when the built-in one is.
    if (s.publicKey.empty())
        throw UpgradeUnavailable(
            _("This build has no release signing key, so it cannot upgrade itself"));
    s.protocols = loopback ? "http,https" : "https";
    return s;
}

std::string scriptOutputLine(std::string_view raw) {
    std::string line = replaceInvalidUtf8(raw);
    // The range from '\t' to '\r' covers tab, newline, \v, \f and carriage return. Bytes of
    // multi-byte UTF-8 characters fall outside it, so trimming cannot cut one apart. Leading
    // indentation stays.
    while (!line.empty() && (line.back() == ' ' || (line.back() >= '\t' && line.back() <= '\r')))
        line.pop_back();
    return line;
}

} // namespace pwk
