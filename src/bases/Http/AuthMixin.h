#pragma once

// HTTP Basic authentication for the program's request handlers (sharing server, VFS server,
// hook receiver). A handler derives from AuthMixin, supplies the credentials, the request's
// headers and client address and a way to send a reply through its own header writing, and
// calls handleAuthentication() first in every request it serves.

#include <optional>
#include <string>
#include <string_view>

#include "bases/Http/HTTPAuth.h"
#include "bases/Http/Types.h"

namespace pwk {

class AuthMixin {
public:
    static constexpr const char* DEFAULT_REALM = "Parcelwick Protected Resource";
    static constexpr const char* CHALLENGE_BODY =
        "<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>";

    virtual ~AuthMixin() = default;

    // The realm named in the challenge; each handler class may have its own.
    virtual std::string realm() const { return DEFAULT_REALM; }
    // The credentials that apply to the current request.
    virtual HTTPAuth auth() const = 0;

    // True when the request may go on; otherwise the 401 challenge has been sent.
    bool handleAuthentication();
    // Fires the authentication-required event and sends the 401 reply.
    void sendAuthChallenge();

protected:
    virtual std::optional<std::string> _requestHeader(std::string_view name) const = 0;
    // The client's host, absent when the handler has no client address.
    virtual std::optional<std::string> _clientHost() const = 0;
    // Sends a complete reply; the handler adds its own status-line and finishing headers.
    virtual void _sendAuthReply(int status, const http::Headers& headers,
                                std::string_view body) = 0;
};

namespace auth_detail {

// Decodes Base64 the forgiving way browsers and scripts expect: characters outside the
// alphabet are skipped, decoding stops at complete padding; bad padding throws ValueError.
std::string decodeBase64Lenient(std::string_view text);
// Throws ValueError describing the first invalid UTF-8 sequence.
void requireUtf8(std::string_view bytes);
// Equality that takes the same time wherever the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace auth_detail

} // namespace pwk
