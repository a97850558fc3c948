#pragma once

// What the command-line layer needs from modules that sit beside or above it (hook channel,
// feature manager, addons manager, key generation, self-upgrade). The entry point fills the table
// at start-up; an empty entry means "not available", and each caller below says what it does then.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/EventService.h"

namespace pwk {

class Arguments;
class ArgumentParser;

// The feature manager's compatibility check.
struct CompatibilityInfo {
    bool serverNewer = false;
    bool compatible = true;
    std::string serverVersion;
    std::string minimumVersion;
};

enum class AddonState { LOADED, FAILED, NOT_LOADED };

struct AddonStatus {
    std::string name;
    AddonState state = AddonState::NOT_LOADED;
    bool codeMissing = false; // failed because its code is not there: not listed
};

// Where hook events go: the forwarding observer, and how to close a file target.
struct HookSink {
    ObserverPtr forwarder;
    std::function<void()> close; // empty for a URL target
};

struct CLIServices {
    // Opens a hook target: an http(s) URL gives a client, anything else a file writer.
    // Throws on a URL that cannot be parsed or a file that cannot be opened for appending.
    std::function<HookSink(const std::string& hook)> openHook;
    std::function<std::optional<CompatibilityInfo>()> checkCompatibility;
    // Every enabled addon with its state, in load order.
    std::function<std::vector<AddonStatus>()> enabledAddons;
    std::function<bool(const std::string& name)> isAddonLoaded;
    std::function<std::string()> supportURL;
    // `keygen`; absent to go on and share the private key (it rewrites `args` for that).
    std::function<std::optional<int>(Arguments& args, const ArgumentParser* shareParser)> runKeygen;
    // `upgrade`, never forced: executable (or absent for the running one) and version
    // (absent for the latest). True on success.
    std::function<bool(const std::optional<std::string>& executable,
                       const std::optional<std::string>& version)>
        performUpgrade;
};

// The process-wide table.
CLIServices& cliServices();

} // namespace pwk
