#pragma once

// The program's parsers: global options, the built-in commands, and those addons add
// through the command-line events; the rewriting of the argument list before the full parse.
//
//   CLIParsers p = configureCLIParser();
//   Arguments args = parseCommandLine(p, {"--log-level", "DEBUG", "a.txt"});
//   // args.str("command") == "share", args.strings("file") == {"a.txt"}

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bases/CLI/ArgumentParser.h"
#include "bases/CLI/Arguments.h"
#include "bases/Settings/Settings.h"
#include "bases/Utils/RecipientCredentials.h"

namespace pwk {

// An addon's command: its help and what fills its parser. Observers of
// "/cli/arguments/commands/create" put Dict{{"help", text}, {"setupFunction",
// Value::object(CommandSetup{...})}} under the command's name in `commandRegistry`.
using CommandSetup = std::function<void(ArgumentParser&)>;

struct CLIParsers {
    ArgumentParserPtr mainParser;
    ArgumentParserPtr globalsParent;
    std::vector<std::string> commandNames;
    ArgumentParserPtr shareSubparser;
};

// The parser carried in a command-line event's `parser`, or nullptr.
ArgumentParser* parserFromPayload(const Payload& payload);

// Builds the parsers and fires the three creation events.
CLIParsers configureCLIParser();

// Inserts the implied command ("share", or "download" before an http(s) URL) after the leading
// global options, and the default duration after "--upload" when a path follows it.
std::vector<std::string> preprocessArguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& commandNames,
                                             const ArgumentParser& shareSubparser,
                                             const ArgumentParser& globalsParent);

// The global options alone, wherever they stand; the other words are left for the full parse.
// A usage error shows the main parser's usage.
Arguments parseGlobalArguments(const CLIParsers& parsers, const std::vector<std::string>& argv);

// Preprocesses and parses the whole list with the main parser. Leftover words that begin
// with "-" are the usage error "unrecognized arguments: ..."; the others are extra share
// paths, appended to `file` for `share` and ignored for other commands.
Arguments parseCommandLine(const CLIParsers& parsers, const std::vector<std::string>& argv);

// The option converters, each throwing ArgumentTypeError with the user text.
Value convertPort(const std::string& text);
Value convertTimeout(const std::string& text);
Value convertMaxDownloads(const std::string& text);
Value convertLogLevel(const std::string& text);
Value convertInt(const std::string& text);

// Typed views of the record for the drivers (fields as the parser names them).
struct ShareOptions {
    std::string command;
    Value file; // null, one path, or a list of paths
    std::optional<std::string> fileName, exclude, json, upload;
    bool resume = false;
    std::optional<std::int64_t> pause;
    std::int64_t maxDownloads = 0;
    std::int64_t timeout = 0;
    std::optional<std::int64_t> port;
    std::string authUser = DEFAULT_AUTH_USER_NAME;
    std::optional<std::string> authPassword;
    std::optional<std::string> recipientAuth, pickupCode, recipientPublicKey, recipientEmail,
        recipientOTPAPIBase;
    bool forceRelay = false, e2ee = false, invite = false;
    bool qr = false;                   // show or save a QR code
    std::optional<std::string> qrFile; // "--qr FILE"
    bool vfs = false;
    std::string stdinCache = "on";
    // Global options.
    bool version = false, cli = false;
    std::optional<std::string> logLevel, proxy, hook;

    bool operator==(const ShareOptions&) const = default;
};

struct DownloadOptions {
    std::string url;
    std::optional<std::string> output;
    bool resume = false;
    std::string authUser = DEFAULT_AUTH_USER_NAME;
    std::optional<std::string> authPassword, recipientAuth, pickupCode, recipientPrivateKey;
    bool stdoutOutput = false; // the `stdout` field

    bool operator==(const DownloadOptions&) const = default;
};

ShareOptions shareOptionsFrom(const Arguments& args);
DownloadOptions downloadOptionsFrom(const Arguments& args);

} // namespace pwk
