#pragma once

// The two processing phases of a command line, and the ".env" loader that start-up runs
// first.
//
//   GlobalResult g = processGlobalArguments(globalArgs);      // logging, hook, proxy, --version
//   if (g.exitCode) return *g.exitCode;
//   ...
//   if (auto code = processArgumentsAndCommands(args, shareParser)) return *code;
//
// Messages for the user go to standard output, flushed at once.

#include <functional>
#include <optional>
#include <string>

#include "bases/CLI/Arguments.h"
#include "bases/Kernel/EventService.h"
#include "bases/Net/Types.h"

namespace pwk {

class ArgumentParser;

struct GlobalResult {
    std::optional<int> exitCode;
    std::optional<ProxyConfig> proxyConfig;
};

// Logging, hook, proxy, the addons' global options, then --version.
GlobalResult processGlobalArguments(const Arguments& globalArgs);

// Sends every later event to the hook target (URL or file); nothing without a value. Throws
// when the target cannot be used. `wrapForwarder`, when given, wraps the forwarding observer
// before it is subscribed (a caller that must never fail on a delivery catches there). A file
// target stays open through interrupts (a window process runs several shares, each ended by
// one) and is closed once the forwarder has written the application's shutdown event.
GlobalResult& handleHookArgument(const std::optional<std::string>& hook, GlobalResult& result,
                                 const std::function<ObserverPtr(ObserverPtr)>& wrapForwarder = {});
// Applies a proxy text; an invalid one prints the error and sets exit code 1.
GlobalResult& handleProxyArgument(const std::optional<std::string>& proxy, GlobalResult& result);

// Applies a level name or a logging configuration file (or PWK_LOGGING_LEVEL); returns what
// was applied, absent when nothing was asked for.
std::optional<std::string> configureLogging(const std::optional<std::string>& logLevel);

void showVersion();

// keygen, upgrade, addon commands, then the share checks (which rewrite the record).
// Absent: go on sharing.
std::optional<int> processArgumentsAndCommands(Arguments& args,
                                               const ArgumentParser* shareSubparser);

// The share checks in order; prints the failure and returns 1 on the first one. Rewrites
// `file` (absolute paths, list file expanded) and `recipientAuth` (the inferred mode).
std::optional<int> validateShareArguments(Arguments& args);

// Loads ".env" from the storage locations into the environment; never changes a variable that
// is already set. Call it before any thread starts.
void loadEnvFile();

} // namespace pwk
