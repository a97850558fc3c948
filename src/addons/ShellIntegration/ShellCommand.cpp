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
    flushPrint(
        fmt::format(fmt::runtime(_("Error: {reason}", ADDONS_DOMAIN)), fmt::arg("reason", reason)));
}

} // namespace

std::string modeLabel(const std::optional<std::string>& mode) {
    if (!mode) return _("Unknown", ADDONS_DOMAIN);
    if (*mode == MODE_WINDOWS) return _("Windows Explorer (Context Menu)", ADDONS_DOMAIN);
    if (*mode == MODE_MACOS) return _("macOS Services (Finder)", ADDONS_DOMAIN);
    if (*mode == MODE_LINUX) return _("Linux (Open With)", ADDONS_DOMAIN);
    return *mode;
}

void cliStatus(const ShellIntegration& integration) {
    IntegrationStatus s = integration.status();
    flushPrint(_("OS Context Menu Integration", ADDONS_DOMAIN));
    if (!s.supported) {
        flushPrint(_("  Status:   Unavailable", ADDONS_DOMAIN));
        if (s.reason)
            flushPrint(fmt::format(fmt::runtime(_("  Reason:   {reason}", ADDONS_DOMAIN)),
                                   fmt::arg("reason", *s.reason)));
        return;
    }
    flushPrint(fmt::format(fmt::runtime(_("  Platform: {platform}", ADDONS_DOMAIN)),
                           fmt::arg("platform", modeLabel(s.mode))));
    if (s.enabled) {
        flushPrint(_("  Status:   Installed", ADDONS_DOMAIN));
        return;
    }
    flushPrint(_("  Status:   Not installed", ADDONS_DOMAIN));
    flushPrint("");
    flushPrint(
        _("Run 'pwk shell --install' to add Parcelwick to your OS context menu.", ADDONS_DOMAIN));
}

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
    flushPrint(_("OS context menu integration installed.", ADDONS_DOMAIN));
    flushPrint("");
    cliStatus(integration);
    return 0;
}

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
    flushPrint(_("OS context menu integration removed.", ADDONS_DOMAIN));
    return 0;
}

void registerShellCommand(const Payload& payload) {
    const Value* registry = payload.find("commandRegistry");
    if (!registry || !registry->isDict()) return;
    CommandSetup setup = [](ArgumentParser& parser) {
        MutuallyExclusiveGroup& group = parser.addMutuallyExclusiveGroup();
        group.addSwitch({"--install"}, "shellInstall",
                        _("Install OS context menu (right-click) integration", ADDONS_DOMAIN));
        group.addSwitch({"--uninstall"}, "shellUninstall",
                        _("Remove OS context menu (right-click) integration", ADDONS_DOMAIN));
    };
    registry->asDict().set(
        "shell",
        Value(makeDict(Dict{
            {"help", Value(_("Manage OS context menu (right-click) integration", ADDONS_DOMAIN))},
            {"setupFunction", Value::object(setup, "CommandSetup")},
        })));
}

void handleShellCommand(const Payload& payload) {
    Value args = payload.get("args");
    if (!args.isDict() || args.asDict().get("command") != Value("shell")) return;
    auto integration = ShellIntegration::build();
    int code = 0;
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
