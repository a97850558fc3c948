#include "Core/Application.h"

#include <system_error>

#include "Core/DownloadDriver.h"
#include "Core/ShareDriver.h"
#include "Core/Shutdown.h"
#include "Core/Startup.h"
#include "addons/Features/FeatureManager.h"
#include "bases/Bore/Types.h"
#include "bases/CLI/CLIParser.h"
#include "bases/CLI/LaunchMode.h"
#include "bases/CLI/Processing.h"
#include "bases/CLI/Types.h"
#include "bases/FileSystems/Types.h"
#include "bases/Http/Types.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Server/Types.h"
#include "bases/Tunnel/Types.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Version.h"

namespace pwk {

namespace {

Logger& appLogger() { return getLogger("Core.Application"); }

void printHelp(const ArgumentParser& parser) {
    std::string help = parser.formatHelp();
    if (!help.empty() && help.back() == '\n') help.pop_back();
    flushPrint(help);
}

bool isConnectionErrno(const std::error_code& ec) {
    return ec == std::errc::connection_refused || ec == std::errc::connection_reset ||
           ec == std::errc::connection_aborted || ec == std::errc::broken_pipe;
}

bool isPermissionErrno(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::error_code errnoCode(int code) { return {code, std::generic_category()}; }

bool isConnectionFailure(const std::exception& e) {
    if (dynamic_cast<const HttpConnectionError*>(&e) ||
        dynamic_cast<const http::ConnectionError*>(&e) ||
        dynamic_cast<const bore::ConnectionError*>(&e))
        return true;
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return isConnectionErrno(s->code());
    if (auto* f = dynamic_cast<const FileSystemError*>(&e))
        return isConnectionErrno(errnoCode(f->code()));
    return false;
}

// EACCES and EPERM only: a read-only file system or a full disk is an error worth showing.
bool isPermissionDenied(const std::exception& e) {
    if (dynamic_cast<const PermissionError*>(&e)) return true;
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return isPermissionErrno(s->code());
    if (auto* f = dynamic_cast<const FileSystemError*>(&e))
        return isPermissionErrno(errnoCode(f->code()));
    return false;
}

// sendException raises the error again when RAISE_EXCEPTION is "True"; at the top there is no
// one left to catch it, so it ends the run like an unhandled error: its text on stderr, 1.
template <class Send> int sendAndFail(Send send) {
    try {
        send();
    } catch (const std::exception& e) {
        std::string line = std::string("Unhandled error: ") + e.what() + "\n";
        writeAllToFd(2, line);
    } catch (...) {
        writeAllToFd(2, "Unhandled error\n");
    }
    return 1;
}

} // namespace

void reportUserInterrupt() {
    // A window's Stop reaches its run as Ctrl+C, a key its user never pressed.
    SettingsGetter* settings = SettingsGetter::peek();
    flushPrint(settings && !settings->isCLIMode()
                   ? _("\nExiting on user request: the share was stopped.")
                   : _("\nExiting on user request (Ctrl+C)..."));
    try {
        PWKEvent::applicationInterrupted.trigger({{"reason", "user-interrupt"}});
    } catch (const std::exception& e) {
        appLogger().debug("Error in interrupt observers: {}", e.what());
    } catch (...) {
        appLogger().debug("Error in interrupt observers");
    }
}

int exitCodeForException(std::exception_ptr error, const Logger& logger) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const ParserExit& e) {
        writeAllToFd(e.toStderr() ? 2 : 1, e.text());
        return e.code();
    } catch (const UserInterrupt&) {
        reportUserInterrupt();
        return 0;
    } catch (const TunnelUnavailableError& e) {
        return sendAndFail([&] {
            sendException(logger, formatTranslation("Tunnel server temporarily unavailable. "
                                                    "Please try again later, or use an alternative "
                                                    "tunnel: {url}",
                                                    fmt::arg("url", ALTERNATIVE_TUNNELS_URL)));
        });
    } catch (const PlainError& e) {
        // An ordinary mistake says what and where in its first line; no report block.
        flushPrint(e.what());
        logger.debug("Run ended: {}", e.what());
        return 1;
    } catch (const std::exception& e) {
        if (isConnectionFailure(e)) {
            return sendAndFail([&] { sendException(logger, _("Failed to connect server")); });
        }
        if (dynamic_cast<const HttpReplyNotJsonError*>(&e)) {
            return sendAndFail([&] { sendException(logger, _("Server return error")); });
        }
        if (isPermissionDenied(e)) {
            logger.debug("Permission denied: {}", e.what());
            return 1;
        }
        return sendAndFail([&] { sendException(logger, e); });
    } catch (...) {
        return sendAndFail([&] { sendException(logger, std::current_exception()); });
    }
}

int runCLIMain(const std::vector<std::string>& argv) {
    CLIParsers parsers = configureCLIParser();

    if (argv.empty() || argv == std::vector<std::string>{"--cli"}) {
        printHelp(*parsers.mainParser);
        return 0;
    }

    ParseOutcome globals;
    try {
        globals = parsers.globalsParent->parseKnownArgs(argv);
    } catch (const UsageError& e) {
        throw parsers.mainParser->makeError(e.message());
    }
    GlobalResult global = processGlobalArguments(globals.args);
    if (global.exitCode) return *global.exitCode;
    if (globals.extras.empty()) {
        printHelp(*parsers.mainParser);
        return 0;
    }

    Arguments args = parseCommandLine(parsers, argv);
    auto command = args.str("command");
    if (!command) {
        printHelp(*parsers.mainParser);
        return 0;
    }
    if (*command == "download") return processDownload(args);
    if (*command == "share" && args.strings("file").empty()) {
        printHelp(*parsers.mainParser);
        return 0;
    }

    if (auto code = processArgumentsAndCommands(args, parsers.shareSubparser.get())) return *code;

    // The feature addon prepares the service's tunnel while the share gets ready; whatever the
    // run ends with, its worker is stopped before the run returns.
    std::shared_ptr<FeatureManager> features;
    SettingsGetter* settings = SettingsGetter::peek();
    if (settings && settings->hasFeaturesSupport())
        features = std::dynamic_pointer_cast<FeatureManager>(settings->getFeatureManager());
    struct PrefetchStopper {
        std::shared_ptr<FeatureManager> features;
        ~PrefetchStopper() {
            if (features) features->stopTunnelPrefetch();
        }
    } prefetchStopper{features};
    if (features) features->startTunnelPrefetch(std::nullopt, global.proxyConfig);

    if (!validateCompatibleWithServer([](const std::string& line) { flushPrint(line); })) return 1;
    return processSharing(args, global.proxyConfig);
}

int runMain(const std::vector<std::string>& argv) {
    try {
        // With a window at hand, a command, help or the version still runs the command line.
        auto& settings = SettingsGetter::getInstance();
        if (!settings.isCLIMode() && !argumentsOpenForm(configureCLIParser(), argv))
            settings.setFormRequested(false);
        if (isCLIMode()) return runCLIMain(argv);
        return runGUIMain();
    } catch (...) {
        return exitCodeForException(std::current_exception(), appLogger());
    }
}

void runApplication(int argc, char** argv) {
    int code = 1;
    try {
        startProcess(argc, argv);
        code = runMain(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        code = exitCodeForException(std::current_exception(), appLogger());
    }
    finishProcess(code);
}

} // namespace pwk
