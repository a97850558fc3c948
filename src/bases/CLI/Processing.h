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
// target is closed when the application shuts down and, with `closeOnInterrupt`, at a user
// interrupt; a process that runs several shares one after another, each ended by an
// interrupt, keeps it open for all of them.
GlobalResult& handleHookArgument(const std::optional<std::string>& hook, GlobalResult& result,
                                 const std::function<ObserverPtr(ObserverPtr)>& wrapForwarder = {},
                                 bool closeOnInterrupt = true);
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
