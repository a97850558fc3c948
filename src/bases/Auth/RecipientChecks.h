#pragma once

// The sharing server's side of the recipient checks: the check of a content request, the steps
// of POST /auth and the relay of POST /email/request. Each takes what the request carried and
// returns the reply to send, so a route is one call:
//
//   RecipientChecks checks(server.config().recipientAuth,
//                          makeRecipientAuthStores(server.authRateLimiter(),
//                                                  server.downloadSessionStore()));
//   auto reply = checks.handleAuthPost(body, AuthRequest::fromHeaders(request.headers));
//
// Every wrong credential offered is counted by the rate limiter (a request that offers none is
// not); a locked credential type is answered 429 before the credential is looked at. No code
// or one-time code is ever logged.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Http/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

inline constexpr const char* SESSION_COOKIE_NAME = "pwk_dlk";
inline constexpr int SESSION_COOKIE_MAX_AGE = 600;
inline constexpr const char* LOCKED_TEXT = "Too many failed attempts. Try again in 5 minutes.";
// On a refused content request: the share's check mode ("pickup", "pubkey", "pubkey+pickup",
// "email"), so a command-line recipient can be told what to present. The download page shows
// the same from its placeholders.
inline constexpr const char* RECIPIENT_AUTH_HEADER = "PWK-Recipient-Auth";

// What a request carried for the checks: the X-PWK-* headers and the Cookie header.
struct AuthRequest {
    std::optional<std::string> pickup;       // X-PWK-Pickup
    std::optional<std::string> proof;        // X-PWK-Proof
    std::optional<std::string> emailOtp;     // X-PWK-EmailOTP
    std::optional<std::string> emailAddress; // X-PWK-EmailAddress
    std::optional<std::string> emailLink;    // X-PWK-EmailLink
    std::optional<std::string> cookie;       // Cookie

    static AuthRequest fromHeaders(const http::Headers& headers);
};

// The value of the first `pwk_dlk` part of a Cookie header.
std::optional<std::string> sessionCookieValue(const std::optional<std::string>& cookieHeader);
// "pwk_dlk=<token>; HttpOnly; Secure; SameSite=Strict; Max-Age=600; Path=/".
std::string sessionCookieHeader(const std::string& token);

// A reply of the checks. With `errorPage` the handler sends its platform error reply with
// this status and `body` as the message; otherwise status, headers (Content-Type and
// Content-Length included) and body exactly as given.
struct CheckReply {
    int status = 204;
    http::Headers headers;
    std::string body;
    bool errorPage = false;
};

// The share's rate limiter and session store, as the checks use them.
struct RecipientAuthStores {
    std::function<bool(const std::string&)> isLocked;
    std::function<void(const std::string&)> recordFailure;
    std::function<void(const std::string&)> recordSuccess;
    std::function<bool(const std::string&)> validateSession;
    // A new session token; absent once the share's one session was handed out.
    std::function<std::optional<std::string>()> createSession;
};

// Adapts the server's AuthRateLimiter and DownloadSessionStore (whose create() throws a
// RuntimeError once the session was claimed).
template <class Limiter, class Sessions>
RecipientAuthStores makeRecipientAuthStores(Limiter& limiter, Sessions& sessions) {
    RecipientAuthStores s;
    s.isLocked = [&limiter](const std::string& t) { return limiter.isLocked(t); };
    s.recordFailure = [&limiter](const std::string& t) { limiter.recordFailure(t); };
    s.recordSuccess = [&limiter](const std::string& t) { limiter.recordSuccess(t); };
    s.validateSession = [&sessions](const std::string& t) { return sessions.validate(t); };
    s.createSession = [&sessions]() -> std::optional<std::string> {
        try {
            return sessions.create();
        } catch (const RuntimeError&) {
            return std::nullopt;
        }
    };
    return s;
}

class RecipientChecks {
public:
    // Each one-time-code call to the service is limited to this.
    static constexpr int OTP_TIMEOUT_MS = 10000;

    // `auth` may be null: no checks configured.
    RecipientChecks(std::shared_ptr<const RecipientAuth> auth, RecipientAuthStores stores);

    // A content request (GET /download, GET /offer): absent when admitted, else the refusal.
    std::optional<CheckReply> checkContentRequest(const AuthRequest& request) const;
    // POST /auth with the JSON body {verify: "code" | "proof" | absent}.
    CheckReply handleAuthPost(const Dict& body, const AuthRequest& request) const;
    // POST /email/request with the JSON body {email, link, language}. No check, not counted.
    CheckReply handleEmailRequest(const Dict& body) const;

    // Asks the service whether the one-time code is right for the address.
    bool verifyEmailOTP(const std::optional<std::string>& email,
                        const std::optional<std::string>& otp,
                        const std::optional<std::string>& link) const;

    static CheckReply textReply(int status, const std::string& text);
    static CheckReply noContent(http::Headers extra = {});
    static CheckReply lockedReply();

private:
    bool enabled() const { return auth_ && auth_->isEnabled(); }
    std::optional<std::string> emailFor(const std::optional<std::string>& given) const;
    bool hasValidCookie(const AuthRequest& request) const;
    // Whether the request offers a code, proof or one-time code that is wrong. Only such a
    // request is a guess that counts toward the lock: one that offers none gets the challenge,
    // so strangers behind the same tunnel cannot lock the recipient out.
    bool offersWrongCredential(const AuthRequest& request) const;
    CheckReply grantSession(const AuthRequest& request) const;

    std::shared_ptr<const RecipientAuth> auth_;
    RecipientAuthStores stores_;
};

} // namespace pwk
