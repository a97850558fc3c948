// The pure steps of self-upgrade: accepted version texts and refs, the release page's tag,
// variants, the checksum list, the commands, and which release addresses may be trusted.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bases/Settings/TrustSettings.h"
#include "bases/Upgrade/Types.h"
#include "bases/Upgrade/UpgradePlan.h"

namespace pwk {
namespace {

// Up to four numeric parts with an optional v and a hyphenated suffix pass, as do full tag and
// branch refs. Blank text passes too, because it stands for no version and getGitHubRawRefs turns
// it into the main ref.
TEST(UpgradePlan, VersionTexts) {
    for (const char* ok : {"1", "1.2", "v1.2.3.4", "3.9.11-rc.1", "refs/tags/v1.2",
                           "refs/heads/main", "refs/heads/release_1-x.y", "", "  "})
        EXPECT_NO_THROW(validateVersionText(ok)) << ok;
    // Accepted text ends up as path segments in rawFileUrl, so "..", "?", "#", "%" and stray
    // slashes must be refused before they can change which address is fetched. Blanks around a
    // number are not trimmed: " 1.2" fails although "  " passes. A bare branch name fails as well;
    // only the refs/heads/ form names a branch.
    for (const char* bad :
         {"v1.2/../x", "1..2", "1.2?x", "1.2#x", "1.2%2e", "1.2 3", " 1.2", "1.2.3.4.5", "v",
          "1.2-", "1.2-a/b", "refs/tags/../x", "refs/tags/a..b", "refs/tags/", "refs/tags/a/b",
          "refs/pull/1", "refs/heads/x y", "main", "a/b"})
        EXPECT_THROW(validateVersionText(bad), UpgradeError) << bad;
}

TEST(UpgradePlan, RefsToTry) {
    struct Case {
        std::optional<std::string> version;
        std::optional<std::string> ref;
        std::vector<std::string> refs;
    };
    const std::string main = GITHUB_MAIN_REF;
    // The requested ref comes first and main follows as the fallback. "1.2" and "v1.2" both become
    // refs/tags/v1.2, while blank text gives no ref and leaves main alone. The last row yields one
    // entry, so main is not tried twice when it is itself the request.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, std::nullopt, {main}},
             {"", std::nullopt, {main}},
             {"   ", std::nullopt, {main}},
             {"1.2", "refs/tags/v1.2", {"refs/tags/v1.2", main}},
             {"v1.2", "refs/tags/v1.2", {"refs/tags/v1.2", main}},
             {"refs/tags/v2", "refs/tags/v2", {"refs/tags/v2", main}},
             {"refs/heads/main", "refs/heads/main", {main}},
         }) {
        EXPECT_EQ(normalizeGitHubTagRef(c.version), c.ref) << c.version.value_or("(none)");
        EXPECT_EQ(getGitHubRawRefs(c.version), c.refs) << c.version.value_or("(none)");
    }
    EXPECT_EQ(rawFileUrl("http://h/raw", "refs/tags/v1.2", "dist/install.sh"),
              "http://h/raw/refs/tags/v1.2/dist/install.sh");
    // A malformed version throws instead of quietly falling back to main, which would install
    // something other than what was asked for.
    EXPECT_THROW(getGitHubRawRefs(std::string("1.2/../../x")), UpgradeError);
}

TEST(UpgradePlan, VersionFromTheReleasePage) {
    struct Case {
        std::string url;
        std::optional<std::string> version;
    };
    // The text after the last /releases/tag/ counts, so the third address gives 3.1 although the
    // marker occurs twice. One leading v is dropped; if nothing remains, or the marker is absent,
    // there is no version.
    for (const auto& c : std::vector<Case>{
             {"https://h/o/r/releases/tag/v9.9.9", "9.9.9"},
             {"https://h/o/r/releases/tag/2.0", "2.0"},
             {"https://h/releases/tag/x/releases/tag/v3.1", "3.1"},
             {"https://h/o/r/releases/tag/v", std::nullopt},
             {"https://h/o/r/releases/tag/", std::nullopt},
             {"https://h/o/r/releases", std::nullopt},
         })
        EXPECT_EQ(versionFromReleaseUrl(c.url), c.version) << c.url;
    // A tag that is present but malformed throws, unlike a missing one. A branch ref is refused
    // here even though validateVersionText accepts that form.
    for (const char* bad : {"https://h/releases/tag/v1.2?x=1", "https://h/releases/tag/v1..2",
                            "https://h/releases/tag/refs/heads/x"})
        EXPECT_THROW(versionFromReleaseUrl(bad), UpgradeError) << bad;
}

TEST(UpgradePlan, Variants) {
    struct Case {
        std::string text;
        bool known;
        std::string variant;
        std::optional<std::string> ape, glibc;
        std::string message, binary;
    };
    // Matching ignores case, and the names come back in lower case, as PWK.COM shows. Where the
    // text leaves the exact build open, as "linux" does, the binary name ends in a star;
    // checksumMatches reads such a name as a family.
    for (const auto& c : std::vector<Case>{
             {"LINUX-2.28", true, "native", std::nullopt, "2.28",
              "Upgrading to Linux native variant (glibc 2.28)", "pwk-linux-glibc2.28"},
             {"linux-2.39", true, "native", std::nullopt, "2.39",
              "Upgrading to Linux native variant (glibc 2.39)", "pwk-linux-glibc2.39"},
             {"linux", true, "native", std::nullopt, std::nullopt,
              "Upgrading to Linux native variant (glibc auto-detect)", "pwk-linux-glibc*"},
             {"macos", true, "native", std::nullopt, std::nullopt,
              "Upgrading to macOS native variant", "pwk-darwin-*"},
             {"Darwin", true, "native", std::nullopt, std::nullopt,
              "Upgrading to macOS native variant", "pwk-darwin-*"},
             {"windows", true, "native", std::nullopt, std::nullopt,
              "Upgrading to Windows native variant", "pwk-windows.exe"},
             {"pwko.com", true, "com", "pwko.com", std::nullopt,
              "Upgrading to APE variant (pwko.com)", "pwko.com"},
             {"PWK.COM", true, "com", "pwk.com", std::nullopt, "Upgrading to APE variant (pwk.com)",
              "pwk.com"},
             {"foo", false, "native", std::nullopt, std::nullopt, "", ""},
         }) {
        SCOPED_TRACE(c.text);
        VariantChoice v = parseVariantChoice(c.text);
        EXPECT_EQ(v.known, c.known);
        // For unknown text only the flag is checked; the remaining values in that row merely fill
        // the struct.
        if (!c.known) continue;
        EXPECT_EQ(v.variant, c.variant);
        EXPECT_EQ(v.ape, c.ape);
        EXPECT_EQ(v.glibc, c.glibc);
        EXPECT_EQ(v.message, c.message);
        EXPECT_EQ(releaseBinaryName(v), c.binary);
    }
}

TEST(UpgradePlan, TheLinuxBuildFollowsTheSystemsCLibrary) {
    struct Case {
        std::optional<std::string> system;
        const char* build;
    };
    // The newer build is chosen from 2.39 upwards, the older one otherwise, even for 2.17, which
    // lies below both. Parts compare as numbers: 2.100 gets 2.39 because 100 is more than 39,
    // whereas a text comparison would put it lower. Text that is not entirely a version, such as
    // "2.39-x", counts as unknown and gets the older build.
    const Case cases[] = {
        {"2.39", "2.39"},       {"2.41", "2.39"}, {"3.0", "2.39"},     {"2.38", "2.28"},
        {"2.36", "2.28"},       {"2.28", "2.28"}, {"2.17", "2.28"},    {"2.100", "2.39"},
        {std::nullopt, "2.28"}, {"", "2.28"},     {"unknown", "2.28"}, {"2.39-x", "2.28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system.value_or("<none>"));
        EXPECT_EQ(linuxReleaseGlibc(c.system), c.build);
        VariantChoice choice;
        choice.variant = "native";
        choice.os = "linux";
        // Passing the result on to releaseBinaryName shows that the chosen number gives one exact
        // file name, without the star that an unset glibc would produce.
        choice.glibc = linuxReleaseGlibc(c.system);
        EXPECT_EQ(releaseBinaryName(choice), std::string("pwk-linux-glibc") + c.build);
    }
}

TEST(UpgradePlan, ScriptTimeLimitSetting) {
    // Whole seconds up to 86400 are taken, with surrounding blanks ignored. Anything else gives
    // the default of 300 and is not clamped: 86401 becomes 300, not 86400. The last value does not
    // fit a 32-bit int, so it must be rejected without overflowing or throwing.
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 300},     {"", 300},  {"2", 2},    {" 90 ", 90}, {"86400", 86400},
        {"86401", 300},          {"0", 300}, {"-5", 300}, {"1.5", 300}, {"ten", 300},
        {"99999999999999", 300},
    };
    for (const auto& [setting, seconds] : cases)
        EXPECT_EQ(scriptTimeoutSeconds(setting), seconds) << setting.value_or("<none>");
}

TEST(UpgradePlan, ChecksumList) {
    const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C');
    // Three of the six lines count. The separator is two blanks, or a blank and a star, and a
    // carriage return at the end is dropped. The others fail for a digest that is too short, a
    // digit that is not hexadecimal, and a single blank as separator.
    auto sums = parseChecksums(a + "  install.sh\n" + b + " *pwk-linux-glibc2.28\r\n" + upper +
                               "  pwk-linux-glibc2.39\n"
                               "short  x\n" +
                               std::string(64, 'g') + "  notHex\n" + a + " one-blank\n");
    // Counted before the lookups below, because operator[] on a standard map adds an entry for a
    // missing name.
    EXPECT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums["install.sh"], a);
    EXPECT_EQ(sums["pwk-linux-glibc2.28"], b);
    // Digests are stored in lower case, so the upper-case entry is found under its lower-case
    // form.
    EXPECT_EQ(sums["pwk-linux-glibc2.39"], std::string(64, 'c'));
    EXPECT_TRUE(checksumMatches(sums, "pwk-linux-glibc2.28", b));
    EXPECT_FALSE(checksumMatches(sums, "pwk-linux-glibc2.28", a));
    // The digest is listed, but for another file; it counts only together with its own name.
    EXPECT_FALSE(checksumMatches(sums, "pwk-linux-glibc2.34", b));
    // A family takes any of its members, never another name.
    EXPECT_TRUE(checksumMatches(sums, "pwk-linux-glibc*", std::string(64, 'c')));
    // This digest belongs to install.sh, which is outside the family.
    EXPECT_FALSE(checksumMatches(sums, "pwk-linux-glibc*", a));
    EXPECT_FALSE(checksumMatches(sums, "", a));
}

TEST(UpgradePlan, Commands) {
    // The whole vector is compared, so a changed order or an added option fails here. The
    // updater's own path comes first, and the process id is passed as text.
    EXPECT_EQ(
        windowsUpdaterArguments("C:/t/pwk-updater.exe", 4242, "C:/t/pwk_upgrade_4242.exe",
                                "C:/p/pwk.exe"),
        (std::vector<std::string>{"C:/t/pwk-updater.exe", "--pid", "4242", "--source",
                                  "C:/t/pwk_upgrade_4242.exe", "--target", "C:/p/pwk.exe",
                                  "--timeout-ms", "60000", "--retry-ms", "500", "--restart"}));
    // With the flag off, the bare program name is used and the given Windows directory has no
    // effect.
    EXPECT_EQ(powershellCommand("s.ps1", false, "C:/Windows"),
              (std::vector<std::string>{"powershell.exe", "-ExecutionPolicy", "Bypass", "-File",
                                        "s.ps1"}));
    EXPECT_EQ(powershellCommand("s.ps1", true, "C:/Windows").at(0),
              "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
    // Without a Windows directory no full path can be built, so the bare name is used again.
    EXPECT_EQ(powershellCommand("s.ps1", true, std::nullopt).at(0), "powershell.exe");
    std::string base = MANUAL_DOWNLOAD_URL;
    EXPECT_EQ(manualInstallCommand("linux", false, ""),
              "curl -fsSL " + base + "/install.sh | bash");
    EXPECT_EQ(manualInstallCommand("windows", false, ""),
              "iwr -useb " + base + "/install.ps1 | iex");
    // With the flag on, the named binary is downloaded and made executable instead of a script
    // being piped into a shell.
    EXPECT_EQ(manualInstallCommand("linux", true, "pwko.com"),
              "curl -fL " + base + "/pwko.com -o pwko.com && chmod +x pwko.com");
}

TEST(UpgradePlan, LoopbackAddresses) {
    for (const char* yes : {"http://127.0.0.1:8/x", "http://127.255.1.2/", "https://[::1]:9/a",
                            "http://localhost:5", "http://LOCALHOST/x?y"})
        EXPECT_TRUE(isLoopbackUrl(yes)) << yes;
    for (const char* no :
         {"http://0.0.0.0:1/", "http://128.0.0.1/", "https://[::2]/", "http://127.0.0.1.example/",
          "http://user@evil/127.0.0.1", "http://127.0.0.1@evil/", "127.0.0.1", "http://[::1/",
          "https://localhost.example/"})
        EXPECT_FALSE(isLoopbackUrl(no)) << no;
}

TEST(UpgradePlan, WhichReleaseSourcesAreTrusted) {
    const std::string page = "https://code.example/r/releases/latest",
                      raw = "https://raw.example/r", key = "BUILTINKEY";
    // The built-in addresses stay fixed, so each case varies only the overrides and the built-in
    // key. A raw base loses its trailing slash, since rawFileUrl adds one itself.
    auto resolve = [&](std::optional<std::string> p, std::optional<std::string> r,
                       std::optional<std::string> k, std::string builtinKey) {
        return resolveUpgradeSources(p, r, k, page, raw, builtinKey);
    };
    UpgradeSources builtin = resolve(std::nullopt, std::nullopt, std::nullopt, key);
    EXPECT_EQ(builtin.releaseUrl, page);
    EXPECT_EQ(builtin.rawBase, raw);
    EXPECT_EQ(builtin.publicKey, key);
    EXPECT_EQ(builtin.protocols, "https");
    // Another https host still needs the built-in key's signature.
    EXPECT_EQ(
        resolve("https://mirror.example/latest", "https://mirror.example/raw/", "", key).rawBase,
        "https://mirror.example/raw");
    // Plain http and a different key are accepted here because both addresses are loopback. The
    // built-in key is empty, so the signature check rests on the given one.
    UpgradeSources local =
        resolve("http://127.0.0.1:5/releases/latest", "http://127.0.0.1:5/raw", "TESTKEY", "");
    EXPECT_EQ(local.publicKey, "TESTKEY");
    EXPECT_EQ(local.protocols, "http,https");

    struct Refused {
        std::optional<std::string> page, raw, key;
        std::string builtinKey;
    };
    // One loopback address is not enough: rows two and three pair it with an outside host and are
    // refused. Another key is refused as long as either address is outside, which in row five is
    // the default raw base. A scheme other than http or https fails even on loopback.
    for (const auto& c : std::vector<Refused>{
             {"http://code.example/latest", std::nullopt, std::nullopt, key},
             {std::nullopt, "http://127.0.0.1:5/raw", std::nullopt, key},
             {"http://127.0.0.1:5/latest", "https://raw.example/r", std::nullopt, key},
             {std::nullopt, std::nullopt, "OTHERKEY", key},
             {"https://127.0.0.1:5/latest", std::nullopt, "OTHERKEY", key},
             {"ftp://127.0.0.1/x", "http://127.0.0.1/raw", std::nullopt, key},
             {std::nullopt, std::nullopt, std::nullopt, ""}, // a build without a key
         }) {
        EXPECT_THROW(resolve(c.page, c.raw, c.key, c.builtinKey), UpgradeError)
            << c.page.value_or("-") << " " << c.raw.value_or("-") << " " << c.key.value_or("-");
    }
}

TEST(UpgradePlan, ScriptOutputLines) {
    // Trailing whitespace goes, including vertical tab and form feed; leading blanks stay, so
    // indented script output keeps its shape.
    EXPECT_EQ(scriptOutputLine("done \t\r\x0b\x0c"), "done");
    EXPECT_EQ(scriptOutputLine("  keeps leading"), "  keeps leading");
    // The byte 0xff never occurs in valid UTF-8, so it becomes U+FFFD, which is EF BF BD in UTF-8.
    // The next check shows that valid multi-byte text is left unchanged.
    EXPECT_EQ(scriptOutputLine("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(scriptOutputLine("✓ ok"), "✓ ok");
}

} // namespace
} // namespace pwk
