#pragma once

// The pure steps of a self-upgrade: which version texts and refs are acceptable, where the
// release files are, which variant a target is, what the published checksums say, and the
// commands shown or started. Nothing here touches the network or the disk.
//
//   normalizeGitHubTagRef("1.2");              // "refs/tags/v1.2"
//   getGitHubRawRefs("1.2");                   // {"refs/tags/v1.2", "refs/heads/main"}
//   parseVariantChoice("LINUX-2.28");          // native, PWK_GLIBC=2.28

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

inline constexpr const char* GITHUB_MAIN_REF = "refs/heads/main";
inline constexpr const char* DIST_RELATIVE_PATH = "dist";
inline constexpr const char* WINDOWS_UPDATER_RELATIVE_PATH = "dist/CLI/windows/pwk-updater.exe";
inline constexpr const char* WINDOWS_UPDATER_NAME = "pwk-updater.exe";
inline constexpr const char* CHECKSUMS_NAME = "SHA256SUMS";
inline constexpr const char* CHECKSUMS_SIGNATURE_NAME = "SHA256SUMS.sig";
// Where the manual install commands fetch from.
inline constexpr const char* MANUAL_DOWNLOAD_URL = "https://parcelwick.example/dl";

// Throws UpgradeError unless `text` is "v?N(.N){0,3}" with an optional "-" suffix of
// [0-9A-Za-z.], or "refs/tags/NAME" / "refs/heads/NAME" with NAME of [0-9A-Za-z._-]; ".." is
// never allowed. Blank text is accepted (it means "none").
void validateVersionText(std::string_view text);

// Blank gives nothing; "refs/..." stays; else "refs/tags/" + "v"-prefixed version. Validates
// first.
std::optional<std::string> normalizeGitHubTagRef(const std::optional<std::string>& version);
// The tag's ref (if any), then the main branch, without duplicates.
std::vector<std::string> getGitHubRawRefs(const std::optional<std::string>& version);
// base + "/" + ref + "/" + relative path.
std::string rawFileUrl(const std::string& base, const std::string& ref,
                       const std::string& relativePath);
// The version after the last "/releases/tag/" of `url`, without a leading "v"; nothing when
// there is no such part or it is empty. Throws UpgradeError when it is no acceptable version.
std::optional<std::string> versionFromReleaseUrl(const std::string& url);

// What the install script is told to fetch.
struct VariantChoice {
    bool known = false;
    std::string variant; // "com" or "native"
    std::optional<std::string> ape;
    std::optional<std::string> glibc;
    std::optional<std::string> arch;
    std::string os;      // "windows", "linux", "darwin", or "" for the portable build
    std::string message; // the "Upgrading to ..." line
};
// From PWK_UPGRADE_VARIANT, compared in lower case.
VariantChoice parseVariantChoice(const std::string& text);

// The GLIBC version of the published Linux build for a system whose C library is
// `systemGlibc`: "2.39" where the system has 2.39 or newer, else "2.28", as the release's
// install script picks it. An unknown system counts as older.
std::string linuxReleaseGlibc(const std::optional<std::string>& systemGlibc);

// The checksum list: file name -> lower-case hex digest. Lines that are not "HEX  NAME" (or
// "HEX *NAME") are skipped.
std::map<std::string, std::string> parseChecksums(std::string_view text);
// The checksum list names that the new executable of `choice` may carry: one exact name, or a
// family prefix ending in "*" (Linux without a GLIBC version, macOS without a processor).
std::string releaseBinaryName(const VariantChoice& choice);
// Whether `digest` is the entry of `name` (or of any name of a "*" family).
bool checksumMatches(const std::map<std::string, std::string>& sums, const std::string& name,
                     const std::string& digest);

// The updater's command line.
std::vector<std::string> windowsUpdaterArguments(const std::string& updater, long pid,
                                                 const std::string& source,
                                                 const std::string& target);
// The install script's command on Windows: PowerShell from SYSTEMROOT in the portable build.
std::vector<std::string> powershellCommand(const std::string& script, bool portable,
                                           const std::optional<std::string>& systemRoot);
// The one shell command of the manual install hint.
std::string manualInstallCommand(const std::string& osType, bool portable,
                                 const std::string& apeVariant);

// Where releases come from, after the settings are checked.
struct UpgradeSources {
    std::string releaseUrl;
    std::string rawBase;
    std::string publicKey;
    // libcurl's protocol list for every request: "https", or "http,https" on loopback.
    std::string protocols;
};
// PWK_UPGRADE_RELEASE_URL, PWK_UPGRADE_RAW_BASE and PWK_UPGRADE_PUBLIC_KEY over the built-in
// values. A key other than the built-in one, or an http address, is taken only while both
// addresses are loopback; anything else is an UpgradeError, and so is a missing key.
UpgradeSources resolveUpgradeSources(const std::optional<std::string>& releaseUrl,
                                     const std::optional<std::string>& rawBase,
                                     const std::optional<std::string>& publicKey,
                                     const std::string& builtinReleaseUrl,
                                     const std::string& builtinRawBase,
                                     const std::string& builtinKey);

// How long the install script may run (PWK_UPGRADE_SCRIPT_TIMEOUT, in seconds) before it is
// ended and the old program kept.
inline constexpr int DEFAULT_SCRIPT_TIMEOUT_SECONDS = 300;
inline constexpr const char* SCRIPT_TIMEOUT_ENV = "PWK_UPGRADE_SCRIPT_TIMEOUT";
// The setting's value: a whole number of seconds from 1 to a day; the default otherwise.
int scriptTimeoutSeconds(const std::optional<std::string>& setting);

// A line of the install script as shown: valid UTF-8 (U+FFFD for broken bytes), without its
// trailing white space (\r, \v and \f included).
std::string scriptOutputLine(std::string_view raw);

} // namespace pwk
