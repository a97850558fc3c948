#pragma once

#include <optional>
#include <string>

namespace pwk {

// The user name and password that protect one HTTP server.
struct HTTPAuth {
    std::optional<std::string> user;
    std::optional<std::string> password;

    // Authentication is on exactly when a non-empty password is set.
    bool isEnabled() const { return password && !password->empty(); }
};

} // namespace pwk
