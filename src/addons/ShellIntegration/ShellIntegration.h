#pragma once

// The operating system's context-menu entries for files and folders: four "share" entries
// (plain, one download, encrypted, encrypted and one download) that start this program with
// the chosen path. One integration per platform behind a common contract.
//
//   auto integration = ShellIntegration::build(IntegrationContext::current());
//   if (integration->supported()) integration->setEnabled(true);   // throws ShellIntegrationError
//   IntegrationStatus s = integration->status();

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

class SettingsGetter;

// A refusal the user can act on (unsupported platform, failed verification).
class ShellIntegrationError : public Error {
public:
    using Error::Error;
};

inline constexpr const char* MODE_WINDOWS = "windows-explorer";
inline constexpr const char* MODE_MACOS = "macos-services";
inline constexpr const char* MODE_LINUX = "linux-open-with";

struct IntegrationIdentity {
    std::string mode;
    std::string target;
    bool operator==(const IntegrationIdentity&) const = default;
};

struct IntegrationStatus {
    bool supported = false;
    bool enabled = false;
    std::optional<std::string> reason;
    std::optional<std::string> mode;             // absent when unsupported
    std::optional<IntegrationIdentity> identity; // absent when unsupported
    std::optional<std::string> installedCommand; // Windows
    std::optional<std::string> servicePath;      // macOS
    std::optional<std::string> desktopFile;      // Linux
    std::optional<std::string> wrapperFile;      // Linux
};

// The GUI's preference defaults for the entries.
struct ShellPreferenceDefaults {
    bool shellIntegrationEnabled = false;
    std::optional<IntegrationIdentity> shellIntegrationIdentity;
};

// The extra options of the four entries, in menu order.
const std::vector<std::vector<std::string>>& shellEntryOptions();

// What the factory needs to know about the running program.
struct IntegrationContext {
    std::string platform;     // "Linux", "Darwin", "Windows", ...
    bool development = false; // a run from the build tree
    std::optional<std::filesystem::path> exePath;
    std::filesystem::path runningExecutable;
    bool windowsStore = false; // store answers; false in this build
    bool appleStore = false;

    static IntegrationContext fromSettings(const SettingsGetter& settings);
    // The process-wide settings getter.
    static IntegrationContext current();
};

class ShellIntegration {
public:
    static const ShellPreferenceDefaults PREFERENCE_DEFAULTS;

    virtual ~ShellIntegration() = default;

    static std::unique_ptr<ShellIntegration> build(const IntegrationContext& context);
    static std::unique_ptr<ShellIntegration> build();

    virtual bool supported() const = 0;
    virtual IntegrationStatus status() const = 0;
    virtual IntegrationStatus setEnabled(bool enabled) = 0;
};

class UnsupportedIntegration : public ShellIntegration {
public:
    explicit UnsupportedIntegration(std::string reason) : reason_(std::move(reason)) {}
    bool supported() const override { return false; }
    IntegrationStatus status() const override;
    // Throws ShellIntegrationError with the reason.
    IntegrationStatus setEnabled(bool enabled) override;

private:
    std::string reason_;
};

// The target and the command words of this installation.
struct CommandWords {
    std::string target;
    std::vector<std::string> words;
};

class BaseIntegration : public ShellIntegration {
public:
    BaseIntegration(std::string mode, std::string execPath, std::vector<std::string> commandArgs,
                    std::string platform);

    bool supported() const override { return true; }
    IntegrationIdentity identity() const;
    IntegrationStatus setEnabled(bool enabled) override;

    const std::string& mode() const { return mode_; }
    const std::vector<std::string>& commandArgs() const { return commandArgs_; }

    // Absent for an empty path; else absolute and case-normalised for `platform` (Windows:
    // Unicode lower case and backslashes; elsewhere unchanged).
    static std::optional<std::string> normalizePath(const std::string& path,
                                                    std::string_view platform);
    // Nothing when the program file cannot be found.
    static std::optional<CommandWords> resolveCommandArgs(const IntegrationContext& context);
    // UTF-8 with "\n" line ends, written to a temp file in the same folder and renamed over
    // `path` (a planted link is replaced, never written through).
    static void writeTextFile(const std::filesystem::path& path, std::string_view content);
    // Adds execute permission for owner, group and others.
    static void addExecutePermission(const std::filesystem::path& path);
    // Runs `program` found on PATH, output discarded, status ignored; nothing when absent.
    static void runIfAvailable(const std::string& program, const std::vector<std::string>& args);

protected:
    IntegrationStatus baseStatus() const;
    virtual void enable() = 0;
    virtual void disable() = 0;

private:
    std::string mode_;
    std::string execPath_;
    std::vector<std::string> commandArgs_;
    std::string platform_;
};

// `word` in double quotes for a POSIX shell: `\`, `"`, `$` and backquote get a backslash.
std::string shellDoubleQuote(std::string_view word);

} // namespace pwk
