#pragma once

// The external tunnel providers of "tunnels.json" and the choice among them.
//
//   auto provider = createTunnelRunnerProvider();          // the located file
//   TunnelRunnerFactory factory = provider->getTunnelRunnerClass(defaultTunnelRunnerFactory());
//   auto runner = factory(size, proxy);                    // runs the preferred program
//
// The file is looked up with the current folder first; when there is none, the default list is
// written to the home storage folder. Unknown keys and the order of keys survive every rewrite.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Value.h"
#include "bases/Tunnel/TunnelRunner.h"

namespace pwk {

class StorageLocator;

inline constexpr const char* TUNNELS_CONFIG_FILE = "tunnels.json";

// The default "tunnels.json", as written when none exists.
const std::string& defaultTunnelsConfigText();

class TunnelRunnerProvider : public std::enable_shared_from_this<TunnelRunnerProvider> {
public:
    // Loads the given file, else the located one. `locator` defaults to the process-wide one.
    explicit TunnelRunnerProvider(std::optional<std::filesystem::path> configPath = std::nullopt,
                                  const StorageLocator* locator = nullptr);

    // The file in use; empty when the default could not be written.
    const std::filesystem::path& configPath() const { return configPath_; }
    // The "tunnels" object, in file order.
    const Dict& tunnelConfigs() const { return tunnelConfigs_; }

    // Usable entries in file order; with `includeDefault`, "default" last.
    std::vector<std::string> getAvailableTunnels(bool includeDefault = false) const;
    std::optional<Dict> getTunnelConfig(const std::string& key) const;
    // The "settings" object, read from the file afresh; empty when missing or unreadable.
    Dict settings() const;
    // The key that serves a new runner, or absent for the built-in chain.
    std::optional<std::string> chooseTunnel() const;

    // A factory of runners that run the chosen program and fall back to `base` otherwise.
    TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base);

    // Observer of the share options' registration: adds --preferred-tunnel.
    void registerCLIArguments(const Payload& payload);
    // Observer of the parsed arguments: remembers --preferred-tunnel in the file.
    void handlePreferredTunnelSetting(const Payload& payload);
    // Writes settings.preferred_tunnel, keeping the rest of the file. Throws OSError.
    void setPreferredTunnel(const std::string& key);

private:
    std::filesystem::path configPath_;
    Dict tunnelConfigs_;
};

std::shared_ptr<TunnelRunnerProvider>
createTunnelRunnerProvider(std::optional<std::filesystem::path> configPath = std::nullopt);

} // namespace pwk
