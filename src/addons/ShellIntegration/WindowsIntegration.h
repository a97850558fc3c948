#pragma once

// Windows entries: a "Share with Parcelwick" submenu for all file-system objects under
// HKEY_CURRENT_USER\Software\Classes, with four entries that run this program.
//
//   auto reg = std::make_shared<MemoryRegistry>();
//   WindowsIntegration wi("c:\\apps\\pwk.exe", {"c:\\apps\\pwk.exe"}, reg);
//   wi.setEnabled(true);

#include <memory>
#include <string>
#include <vector>

#include "addons/ShellIntegration/RegistryBackend.h"
#include "addons/ShellIntegration/ShellIntegration.h"

namespace pwk {

inline constexpr const char* WINDOWS_MENU_KEY =
    "Software\\Classes\\AllFilesystemObjects\\shell\\Parcelwick.Share";

struct WindowsEntry {
    std::string subkey;
    std::string label; // translated
    std::string icon;
    std::vector<std::string> options;
};

class WindowsIntegration : public BaseIntegration {
public:
    WindowsIntegration(std::string execPath, std::vector<std::string> commandArgs,
                       std::shared_ptr<RegistryBackend> registry);

    // `registry` stands in for the system's (tests); without one the system registry is used
    // where there is one.
    static std::unique_ptr<ShellIntegration> create(const IntegrationContext& context,
                                                    std::shared_ptr<RegistryBackend> registry = {});

    IntegrationStatus status() const override;

    static std::vector<WindowsEntry> entries();
    // Every word, option and "%1" in double quotes, joined by one blank.
    std::string commandLine(const std::vector<std::string>& options) const;

    // Deletes `path` with all its subkeys; an absent key is skipped.
    static void deleteTree(RegistryBackend& registry, const std::string& path);

protected:
    void enable() override;
    void disable() override;

private:
    std::shared_ptr<RegistryBackend> registry_;
};

} // namespace pwk
