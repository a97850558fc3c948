#pragma once

// Routes that the process behind an http(s) hook URL adds to the sharing server. For each
// connection the server accepts, the receiver is asked which routes it serves; requests on
// them are forwarded to the hook URL's host and the answers relayed, encrypted end to end
// when the route asks for it and the share is encrypted. Built-in routes are never replaced:
// the server takes back only paths it does not serve itself. Every reply is held whole before
// it is relayed (its length is the reply's Content-Length), in a buffer drawn from the budget
// that all relayed replies share: beyond 16 MiB a reply is answered 502, without room 503.

#include <optional>
#include <string>

#include "bases/Hook/HookClient.h"
#include "bases/Server/DownloadHandler.h"

namespace pwk {

class Server;

struct HookRoute {
    std::string method; // GET, HEAD or POST
    std::string path;
    bool encryptResponse = false;
};

class HookEndpointRouter {
public:
    // Request headers never forwarded, and reply headers never relayed (any letter case).
    static const std::vector<std::string>& blockedRequestHeaders();
    static const std::vector<std::string>& BLOCKED_RESPONSE_HEADERS();

    // The entry as a route, absent when it is not a usable one.
    static std::optional<HookRoute> normalizeRoute(const Value& entry);
    // The data of the registration request for a connection of `server`.
    static Dict registrationContext(const Server& server);
    // "thumb/abc" for "/thumb" with hash "abc"; "manifest" for "/manifest" without one.
    static std::string streamId(const std::string& routePath, const DownloadHandler::Query& query);

    // Asks the receiver for its routes and adds handlers for them to the three route maps of
    // one connection. A failed request or reply leaves the connection without hook routes.
    static void registerForHandler(DownloadHandler& handler, Server& server,
                                   const HookClient& hookClient, Dict& getPathMap,
                                   Dict& postPathMap, Dict& headPathMap);
};

void registerHookEndpointsForHandler(DownloadHandler& handler, Server& server,
                                     const HookClient& hookClient, Dict& getPathMap,
                                     Dict& postPathMap, Dict& headPathMap);
// The same, from the payload of the sharing server's endpoint-registration event.
void registerHookEndpointsForPayload(const HookClient& hookClient, const Payload& payload);

} // namespace pwk
