#pragma once

// The shell-integration addon and its `shell` command:
//
//   pwk shell               shows whether the context-menu entries are installed
//   pwk shell --install     installs them for the running program
//   pwk shell --uninstall   removes them
//
// Only a refusal (ShellIntegrationError) becomes exit code 1 here; file-system and registry
// errors go to the entry point's error handling.

#include <string>

#include "addons/ShellIntegration/ShellIntegration.h"
#include "bases/Kernel/Value.h"
#include "bases/Settings/Types.h"

namespace pwk {

// Subscribes the two command-line observers (once per process).
void loadShellIntegrationAddon();

// "/cli/arguments/commands/create": adds "shell" to the payload's `commandRegistry`.
void registerShellCommand(const Payload& payload);
// "/cli/arguments/get": runs the command when the parsed command is "shell" and puts its exit
// code into `argPolicy`.
void handleShellCommand(const Payload& payload);

void cliStatus(const ShellIntegration& integration);
int cliInstall(ShellIntegration& integration);
int cliUninstall(ShellIntegration& integration);
std::string modeLabel(const std::optional<std::string>& mode);

// Name "ShellIntegration", load = loadShellIntegrationAddon.
AddonDescriptor shellIntegrationAddon();

} // namespace pwk
