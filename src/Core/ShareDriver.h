#pragma once

// One share from validated options to the end of the server loop.

#include <optional>
#include <string>
#include <utility>

#include "bases/Net/Types.h"

namespace pwk {

class Arguments;

// Runs the share described by `args` (the validated `share` record); returns the exit code.
int processSharing(Arguments& args, const std::optional<ProxyConfig>& proxyConfig);

// The HTTP Basic user and password for a share: the password is `authPassword` when not
// empty, else PWK_AUTH_PASSWORD; the user is `authUser` when a password results.
std::pair<std::optional<std::string>, std::optional<std::string>>
determineAuthentication(const Arguments& args);

// A new share identifier.
std::string generateUid();

} // namespace pwk
