/*
 * Runs a file or folder share in the calling thread from start to interrupt. processVFS checks the
 * path, starts the server, announces its URI and then sleeps until UserInterrupt is thrown. A
 * guard object created right after the start stops the server on the way out, whether by return or
 * by exception. Observers hear of the share once it has been announced, and of the interrupt
 * before the server is stopped.
 */
#include "Core/VFSDriver.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Core/ShareDriver.h"
#include "bases/CLI/Arguments.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Clipboard.h"
#include "bases/Utils/Console.h"
#include "bases/VFS/VFSServer.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("Core.VFSDriver"); }

// Stops the server and says so on every way out of the wait.
class StoppingServer {
public:
    explicit StoppingServer(VFSServer& server) : server_(server) {}
    // A destructor that lets an exception out ends the process, so a failing stop is only logged.
    // The closing message is printed in that case too.
    ~StoppingServer() {
        try {
            server_.stop();
        } catch (const std::exception& e) {
            logger().debug("Stopping the VFS server failed: {}", e.what());
        }
        flushPrint(_("VFS server stopped."));
    }
    StoppingServer(const StoppingServer&) = delete;
    StoppingServer& operator=(const StoppingServer&) = delete;

private:
    // Not owned: the server must be declared before the guard, so that it is destroyed after it.
    VFSServer& server_;
};

// Gives the path back unchanged when it names a regular file or a folder. Symbolic links are
// followed, so a link to a folder passes; a value that is no string, a missing path, a socket or a
// device gives nothing.
std::optional<std::string> existingPath(const Value& file) {
    if (!file.isString()) return std::nullopt;
    const std::string& path = file.asString();
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !(std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status)))
        return std::nullopt;
    return path;
}

void announce(const VFSServer& server, const std::string& uri,
              const std::optional<std::string>& authUser,
              const std::optional<std::string>& authPassword) {
    flushPrint(_("VFS server started successfully!\n"));
    flushPrint(formatTranslation("Please share the URI below to access the {type} remotely:\n",
                                 fmt::arg("type", server.isFile() ? _("file") : _("folder"))));
    // The password alone decides whether this notice appears, and it is not printed. A missing
    // user name shows as empty.
    if (authPassword)
        flushPrint(formatTranslation("Authentication enabled - Username: {authUser}\n",
                                     fmt::arg("authUser", authUser.value_or(""))));
    flushPrint(uri + "\n");
    copy2Clipboard(uri);
    flushPrint(
        _("VFS server is running on loopback (127.0.0.1) - only accessible from this machine."));
    flushPrint(_("Please keep the application running for remote access."));
    flushPrint(SettingsGetter::getInstance().isCLIMode() ? _("Press Ctrl+C to stop the server.\n")
                                                         : std::string());
}

} // namespace

int processVFS(Arguments& args) {
    Value file = args.get("file");
    std::optional<std::string> path = existingPath(file);
    if (!path) {
        flushPrint(_("Error: VFS mode requires a file or folder path"));
        return 1;
    }
    // Without a port the server gets 0. The cast keeps just the low 16 bits, so the range check
    // must have happened when the arguments were validated.
    std::uint16_t port = static_cast<std::uint16_t>(args.integer("port").value_or(0));
    auto [authUser, authPassword] = determineAuthentication(args);

    VFSServer server(*path, DEFAULT_VFS_HOST, port, authUser, authPassword);
    server.start();
    // Created only after start() has returned: a failed start leaves by its exception without
    // claiming that a server was stopped.
    StoppingServer stopping(server);
    std::string uri = server.clientUri();
    announce(server, uri, authUser, authPassword);

    // Size and reader are sent as null, so observers find the keys but must accept empty values.
    PWKEvent::shareLinkCreate.trigger(Payload{{"link", uri},
                                              {"filePath", *path},
                                              {"fileSize", Value()},
                                              {"tunnelType", "vfs"},
                                              {"e2ee", false},
                                              {"reader", Value()}});
    // The loop has no exit of its own; sleepFor throws when an interrupt is requested. Any other
    // exception passes this handler and still goes through the guard.
    try {
        for (;;)
            Interrupt::sleepFor(std::chrono::seconds(1));
    } catch (const UserInterrupt&) {
        flushPrint(_("\nShutting down VFS server..."));
        PWKEvent::applicationInterrupted.trigger({{"reason", "user-interrupt"}});
    }
    // An interrupt is the normal end of this mode, hence 0. The guard prints its message after
    // this value is set.
    return 0;
}

} // namespace pwk
