#pragma once

#include "bases/Kernel/Errors.h"

namespace pwk {

// The tunnel server, the token or the first tunnel connection is unavailable, or the tunnel did
// not come up in time. what() is the user text.
class TunnelUnavailableError : public Error {
public:
    using Error::Error;
};

} // namespace pwk
