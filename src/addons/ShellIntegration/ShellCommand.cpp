/*
 * Connects the shell-integration feature to the command line. Loading the addon subscribes two
 * observers: registerShellCommand describes the command and its switches, and handleShellCommand
 * later acts on the parsed arguments. The handler builds the integration for the current platform,
 * passes it to one of the cli functions and stores the resulting exit code in the payload.
 * Messages go through the addon's text lookup before they are printed.
 */
#include "addons/ShellIntegration/ShellCommand.h"

#include <mutex>

#include <fmt/format.h>

#include "bases/CLI/CLIParser.h"
#include "bases/I18n/I18nManager.h"
#include "bases/I18n/Language.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

void printError(const std::string& reason) {
    flushPrint(formatAddonText("Error: {reason}", fmt::arg("reason", reason)));
}

} // namespace

// A mode that matches none of the constants is returned as it stands, so a new mode still shows
// something before it has a label here.
std::string modeLabel(const std::optional<std::string>& mode) {
    if (!mode) return addonText("Unknown");
    if (*mode == MODE_WINDOWS) return addonText("Windows Explorer (Context Menu)");
    if (*mode == MODE_MACOS) return addonText("macOS Services (Finder)");
    if (*mode == MODE_LINUX) return addonText("Linux (Open With)");
    return *mode;
}

// Only reports. An unsupported platform ends after the reason, because mode is absent there.
void cliStatus(const ShellIntegration& integration) {
    IntegrationStatus s = integration.status();
    flushPrint(addonText("OS Context Menu Integration"));
    if (!s.supported) {
        flushPrint(addonText("  Status:   Unavailable"));
        if (s.reason)
            flushPrint(formatAddonText("  Reason:   {reason}", fmt::arg("reason", *s.reason)));
        return;
    }
    flushPrint(formatAddonText("  Platform: {platform}", fmt::arg("platform", modeLabel(s.mode))));
    if (s.enabled) {
        flushPrint(addonText("  Status:   Installed"));
        return;
    }
    flushPrint(addonText("  Status:   Not installed"));
    flushPrint("");
    flushPrint(addonText("Run 'pwk shell --install' to add Parcelwick to your OS context menu."));
}

// Support is checked first so that the platform's reason is printed without trying a change.
// Success prints the status as well, which reads the state afresh after setEnabled has already
// verified it.
int cliInstall(ShellIntegration& integration) {
    if (!integration.supported()) {
        printError(integration.status().reason.value_or(""));
        return 1;
    }
    try {
        integration.setEnabled(true);
    } catch (const ShellIntegrationError& e) {
        printError(e.what());
        return 1;
    }
    flushPrint(addonText("OS context menu integration installed."));
    flushPrint("");
    cliStatus(integration);
    return 0;
}

// Unlike cliInstall this ends without a status report, and setEnabled does not check the outcome
// of a removal.
int cliUninstall(ShellIntegration& integration) {
    if (!integration.supported()) {
        printError(integration.status().reason.value_or(""));
        return 1;
    }
    try {
        integration.setEnabled(false);
    } catch (const ShellIntegrationError& e) {
        printError(e.what());
        return 1;
    }
    flushPrint(addonText("OS context menu integration removed."));
    return 0;
}

void registerShellCommand(const Payload& payload) {
    const Value* registry = payload.find("commandRegistry");
    if (!registry || !registry->isDict()) return;
    // The setup is stored here and builds the switches only when it is called with a parser. The
    // names "shellInstall" and "shellUninstall" must match the keys handleShellCommand reads.
    CommandSetup setup = [](ArgumentParser& parser) {
        MutuallyExclusiveGroup& group = parser.addMutuallyExclusiveGroup();
        group.addSwitch({"--install"}, "shellInstall",
                        addonText("Install OS context menu (right-click) integration"));
        group.addSwitch({"--uninstall"}, "shellUninstall",
                        addonText("Remove OS context menu (right-click) integration"));
    };
    registry->asDict().set(
        "shell", Value(makeDict(Dict{
                     {"help", Value(addonText("Manage OS context menu (right-click) integration"))},
                     {"setupFunction", Value::object(setup, "CommandSetup")},
                 })));
}

void handleShellCommand(const Payload& payload) {
    Value args = payload.get("args");
    // The observer also sees other commands, so it leaves before building an integration for them.
    if (!args.isDict() || args.asDict().get("command") != Value("shell")) return;
    auto integration = ShellIntegration::build();
    int code = 0;
    // Install is tested first and would win if both switches were set. With neither, the status is
    // shown and the code stays 0, even on an unsupported platform.
    if (args.asDict().get("shellInstall").truthy())
        code = cliInstall(*integration);
    else if (args.asDict().get("shellUninstall").truthy())
        code = cliUninstall(*integration);
    else
        cliStatus(*integration);
    Value policy = payload.get("argPolicy");
    if (policy.isDict()) policy.asDict().set("exitCode", Value(static_cast<std::int64_t>(code)));
}

void loadShellIntegrationAddon() {
    static std::once_flag once;
    // A second subscription would run the command twice for one event, hence the once flag. The
    // observers are static so that they live as long as the process.
    std::call_once(once, [] {
        static ObserverPtr onCommands = makeObserver(registerShellCommand);
        static ObserverPtr onArguments = makeObserver(handleShellCommand);
        PWKEvent::cliArgumentsCommandsRegister.subscribe(onCommands);
        PWKEvent::cliArgumentsStore.subscribe(onArguments);
    });
}

AddonDescriptor shellIntegrationAddon() {
    return AddonDescriptor{
        .name = "ShellIntegration",
        .required = {},
        .init = {},
        .load = loadShellIntegrationAddon,
        .objects = {},
    };
}

} // namespace pwk
