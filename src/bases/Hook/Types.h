#pragma once

// Small types of the hook channel: its errors, the event keys it sends itself, the parsed
// hook URL and the sender interface shared by the HTTP client and the event file.

#include <optional>
#include <string>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// A delivery that failed, a reply that is not usable, or a hook server started twice.
class HookError : public Error {
public:
    using Error::Error;
};
// The receiver answered an event with a status other than 200.
class HookRefusedError : public HookError {
public:
    HookRefusedError(const std::string& message, long status) : HookError(message), status(status) {}
    long status;
};
// The receiver refused the hook URL's credentials.
class HookAuthError : public HookRefusedError {
public:
    explicit HookAuthError(const std::string& message) : HookRefusedError(message, 401) {}
};

inline constexpr const char* EVENT_ENDPOINTS_REGISTER = "/hook/server/endpoints/register";
inline constexpr const char* EVENT_ENDPOINT_REQUEST = "/hook/server/request";

struct HookURL {
    std::string url; // as given (may hold credentials: never log it)
    std::string scheme;
    std::string host; // without the brackets of an IPv6 address
    int port = 0;
    std::string path;
    std::optional<std::string> username;
    std::optional<std::string> password;

    // Basic credentials go out only when both parts are there.
    bool hasCredentials() const { return username && password; }
};

// Where the forwarder hands each event: an HTTP receiver or an event file.
class HookSender {
public:
    virtual ~HookSender() = default;
    // Fire-and-forget delivery; failures throw HookError.
    virtual void sendEvent(const std::string& eventName, const Payload& eventData) = 0;
};

} // namespace pwk
