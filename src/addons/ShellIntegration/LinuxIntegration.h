#pragma once

// Linux entries: four hidden desktop entries in the user's applications folder, offered by
// file managers among the programs to open a file or folder with, each running a wrapper.
//
//   LinuxIntegration li(target, {target});
//   li.setEnabled(true);   // ~/.local/share/applications/parcelwick-share*.desktop

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "addons/ShellIntegration/ShellIntegration.h"

namespace pwk {

struct LinuxEntry {
    std::string identifier;
    std::string name; // translated
    std::vector<std::string> options;
};

struct LinuxActionPaths {
    std::filesystem::path applicationsDir;
    std::filesystem::path wrapperDir;
    std::filesystem::path desktopFile;
    std::filesystem::path wrapperFile;
};

class LinuxIntegration : public BaseIntegration {
public:
    LinuxIntegration(std::string execPath, std::vector<std::string> commandArgs);

    static std::unique_ptr<ShellIntegration> create(const IntegrationContext& context);

    IntegrationStatus status() const override;

    static std::vector<LinuxEntry> entries();
    // XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    static std::filesystem::path dataHome();
    static LinuxActionPaths getActionPaths(const std::string& identifier);
    // For Exec=: backslashes doubled, a backslash before each blank, "%" as "%%".
    static std::string escapeDesktopExec(const std::string& path);
    // For other values: backslashes doubled, line breaks as blanks.
    static std::string escapeDesktopValue(const std::string& value);

    std::string wrapperContent(const LinuxEntry& entry) const;
    std::string desktopContent(const LinuxEntry& entry, const LinuxActionPaths& paths) const;

protected:
    void enable() override;
    void disable() override;
};

// The user's home: HOME, else the password database.
std::filesystem::path userHome();

} // namespace pwk
