#pragma once

#include <optional>

namespace pwk {

// With a port: binds a TCP socket to 127.0.0.1 on it and closes it again, returning the port;
// throws OSError "Port {port} is already in use or not available" when that fails.
// Without: a port the system chooses on all interfaces, free at this moment only.
int getAvailablePort(std::optional<int> port = std::nullopt);

} // namespace pwk
