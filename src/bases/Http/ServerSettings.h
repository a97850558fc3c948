#pragma once

// The share server's connection settings, read where the server and the tunnel in front of it
// both need them.
//
//   http::ServerOptions options = http::shareServerOptionsFromEnvironment();

#include "bases/Http/Types.h"

namespace pwk::http {

// PWK_MAX_CONNECTIONS, PWK_MAX_QUEUED_REQUESTS, PWK_KEEPALIVE_TIMEOUT, PWK_MAX_IDLE_CONNECTIONS,
// PWK_REQUEST_HEAD_TIMEOUT and PWK_WRITE_TIMEOUT over the defaults. A value that is not a whole
// number of at least 1 keeps the default, with a warning when `warn` (the tunnel reads them a
// second time, quietly).
ServerOptions shareServerOptionsFromEnvironment(bool warn = true);

} // namespace pwk::http
