#pragma once

// The service base URL of this run, fixed when the service addon loads (after ".env"):
//
//   FILESHARE_TEST=True            -> http://localhost:8000 (the development server)
//   FILESHARE_TEST=http://host:1   -> that URL, without a trailing "/"
//   otherwise                      -> PUBLIC_SERVICE_URL
//
// Settling it also points TUNNEL_TOKEN_SERVER_URL at a non-public service when that variable
// is absent, and the invite page at SERVER + "/invite".

#include <optional>
#include <string>

namespace pwk {

inline constexpr const char* DEFAULT_NAMESPACE = "api";
inline constexpr const char* DEVELOPMENT_SERVICE_URL = "http://localhost:8000";

// The base URL that a FILESHARE_TEST value (absent: unset) selects.
std::string chooseServiceURL(const std::optional<std::string>& fileshareTest);

// Reads FILESHARE_TEST now and applies the three effects above; returns SERVER. Every call
// decides anew (the addon calls it through loadAPIServer, once).
std::string settleAPIServer();

// settleAPIServer on the first call of the process, nothing later.
void loadAPIServer();

// SERVER (settled first when nothing settled it yet).
std::string apiServer();

} // namespace pwk
