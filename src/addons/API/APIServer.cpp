/*
 * Picks the service base URL from the environment and keeps it behind a mutex; apiServer runs the
 * once-only load before it reads, so callers need no set-up call, while a direct settleAPIServer
 * call decides again and replaces the stored value.
 */
#include "addons/API/APIServer.h"

#include <cstdlib>
#include <mutex>

#include "bases/Kernel/Logging.h"
#include "bases/Settings/Settings.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

std::mutex serverMutex;
std::optional<std::string> settledServer;
std::once_flag loadOnce;

} // namespace

std::string chooseServiceURL(const std::optional<std::string>& fileshareTest) {
    if (fileshareTest && *fileshareTest == "True") return DEVELOPMENT_SERVICE_URL;
    if (fileshareTest && fileshareTest->find("://") != std::string::npos) {
        std::string url = *fileshareTest;
        while (url.size() > 1 && url.back() == '/')
            url.pop_back();
        return url;
    }
    return PUBLIC_SERVICE_URL;
}

std::string settleAPIServer() {
    std::string server = chooseServiceURL(getEnvRaw("FILESHARE_TEST"));
    if (!getEnvRaw("TUNNEL_TOKEN_SERVER_URL") && server != PUBLIC_SERVICE_URL) {
        ::setenv("TUNNEL_TOKEN_SERVER_URL", server.c_str(), 1);
        getLogger("addons.API").info("Set TUNNEL_TOKEN_SERVER_URL as " + server);
    }
    replaceValue(Replaceable::INVITE_URL, server + "/invite");
    std::lock_guard<std::mutex> guard(serverMutex);
    settledServer = server;
    return server;
}

void loadAPIServer() {
    std::call_once(loadOnce, [] { (void)settleAPIServer(); });
}

std::string apiServer() {
    loadAPIServer();
    std::lock_guard<std::mutex> guard(serverMutex);
    return settledServer.value_or(PUBLIC_SERVICE_URL);
}

} // namespace pwk
