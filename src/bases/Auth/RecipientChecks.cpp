/*
 * Decides whether a request may reach a share's content and answers the page's credential calls. A
 * request passes with a valid session cookie or with credentials that RecipientAuth, or in e-mail
 * mode the remote one-time-code service, accepts. The stores hold the state shared between
 * requests: sessions, and failure counts under a text key. The checks ask for the lock first, then
 * verify, then record the outcome. The page may test single parts, but a session comes from the
 * final call alone; e-mail codes are requested through a relay to the service.
 */
#include "bases/Auth/RecipientChecks.h"
#include "bases/Utils/Strings.h"

#include <cctype>
#include <chrono>

#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("bases.Auth.RecipientChecks");
    return logger;
}

std::optional<std::string> bodyText(const Dict& body, std::string_view key) {
    const Value* v = body.find(key);
    // A value of another JSON type is treated like a missing one, so callers handle one case.
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// The one-time-code service speaks JSON; the reply stays raw so it can be relayed unchanged.
HttpResult postJson(const std::string& url, const Dict& payload) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    // "identity" asks for an uncompressed body. handleEmailRequest() passes the body on with
    // headers of its own, so a Content-Encoding from the service would be lost and the page could
    // not read it.
    request.headers = {{"Content-Type", "application/json"}, {"Accept-Encoding", "identity"}};
    request.body = toJson(payload, JSON_SPACED_ASCII);
    request.timeout = std::chrono::milliseconds(RecipientChecks::OTP_TIMEOUT_MS);
    HttpSession session;
    return session.perform(request);
}

bool offered(const std::optional<std::string>& value) { return value && !value->empty(); }

} // namespace

bool RecipientChecks::offersWrongCredential(const AuthRequest& request) const {
    // Meant to be asked after a failed check. In e-mail mode any code offered then counts as
    // wrong, without a second call to the service.
    if (auth_->requiresEmail()) return offered(request.emailOtp);
    // Missing credentials are not a wrong guess: a first visit without headers gets a 401 but does
    // not move the client towards a lock. In "pubkey+pickup" one wrong part is enough, even if the
    // other is absent.
    return (auth_->requiresPickup() && offered(request.pickup) &&
            !auth_->verifyCode(request.pickup)) ||
           (auth_->requiresPubkey() && offered(request.proof) &&
            !auth_->verifyProof(request.proof));
}

AuthRequest AuthRequest::fromHeaders(const http::Headers& headers) {
    AuthRequest r;
    r.pickup = http::findHeader(headers, "X-PWK-Pickup");
    r.proof = http::findHeader(headers, "X-PWK-Proof");
    r.emailOtp = http::findHeader(headers, "X-PWK-EmailOTP");
    r.emailAddress = http::findHeader(headers, "X-PWK-EmailAddress");
    r.emailLink = http::findHeader(headers, "X-PWK-EmailLink");
    r.cookie = http::findHeader(headers, "Cookie");
    return r;
}

std::optional<std::string> sessionCookieValue(const std::optional<std::string>& cookieHeader) {
    if (!cookieHeader) return std::nullopt;
    std::string_view rest = *cookieHeader;
    while (true) {
        auto semi = rest.find(';');
        std::string_view part = trimView(rest.substr(0, semi));
        auto eq = part.find('=');
        // The name must match exactly and in case. Splitting at the first "=" keeps later ones in
        // the value: a token "ab==" comes back whole. The first cookie with the name wins.
        if (eq != std::string_view::npos && part.substr(0, eq) == SESSION_COOKIE_NAME)
            return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::string sessionCookieHeader(const std::string& token) {
    // HttpOnly keeps the token from page scripts, Secure limits it to HTTPS, and SameSite=Strict
    // leaves it out of requests started by other sites. Path=/ makes it cover the whole host.
    return std::string(SESSION_COOKIE_NAME) + "=" + token +
           "; HttpOnly; Secure; SameSite=Strict; Max-Age=" +
           std::to_string(SESSION_COOKIE_MAX_AGE) + "; Path=/";
}

RecipientChecks::RecipientChecks(std::shared_ptr<const RecipientAuth> auth,
                                 RecipientAuthStores stores)
    : auth_(std::move(auth)), stores_(std::move(stores)) {}

CheckReply RecipientChecks::textReply(int status, const std::string& text) {
    CheckReply r;
    r.status = status;
    r.body = text;
    r.headers = {{"Content-Type", TEXT_TYPE}, {"Content-Length", std::to_string(text.size())}};
    return r;
}

CheckReply RecipientChecks::noContent(http::Headers extra) {
    CheckReply r = textReply(204, "");
    for (auto& h : extra)
        r.headers.push_back(std::move(h));
    return r;
}

CheckReply RecipientChecks::lockedReply() {
    CheckReply r = textReply(429, LOCKED_TEXT);
    // A fixed number of seconds, not read from the stores; it does not follow a change of the lock
    // time there.
    r.headers.push_back({"Retry-After", "300"});
    return r;
}

std::optional<std::string>
RecipientChecks::emailFor(const std::optional<std::string>& given) const {
    // A request that names no address is taken to mean the first allowed one. The result is still
    // absent when the list is empty.
    if (given && !given->empty()) return given;
    return auth_->getPrimaryRecipientEmail();
}

bool RecipientChecks::hasValidCookie(const AuthRequest& request) const {
    auto token = sessionCookieValue(request.cookie);
    return token && !token->empty() && stores_.validateSession(*token);
}

bool RecipientChecks::verifyEmailOTP(const std::optional<std::string>& email,
                                     const std::optional<std::string>& otp,
                                     const std::optional<std::string>& link) const {
    // The local conditions come first, so a request without a code or with an address outside the
    // list never causes a call to the service.
    if (!auth_ || !email || email->empty() || !otp || otp->empty()) return false;
    if (!auth_->otpVerifyUrl || auth_->otpVerifyUrl->empty()) return false;
    if (!auth_->isAllowedEmail(*email)) return false;
    Dict payload{{"email", RecipientAuth::normalizeEmail(*email)},
                 {"otp", *otp},
                 {"link", link.value_or("")}};
    HttpResult result = postJson(*auth_->otpVerifyUrl, payload);
    // A service that cannot be reached refuses the recipient: no answer is never taken as a yes.
    if (!result.ok()) {
        log().warning("Email OTP verification failed: {}", result.message);
        return false;
    }
    auto reply = tryParseJson(result.response.body);
    if (!reply || !reply->isDict()) {
        log().warning("Email OTP verification failed: {}", "the service's reply is not JSON");
        return false;
    }
    // Reached with a JSON object in hand: an error status is an ordinary refusal and is not
    // logged, unlike the two failures above.
    if (result.response.status >= 400) return false;
    const Value* token = reply->asDict().find("verificationToken");
    // A status below 400 is not enough; acceptance needs a non-empty text in this field.
    return token && token->isString() && !token->asString().empty();
}

std::optional<CheckReply> RecipientChecks::checkContentRequest(const AuthRequest& request) const {
    // An absent reply means "let the request through"; a reply present is sent instead of the
    // content.
    if (!enabled()) return std::nullopt;
    // Asked before the lock, so a recipient who already holds a session can go on downloading
    // while others' wrong guesses have locked the share.
    if (hasValidCookie(request)) return std::nullopt;
    const std::string type = auth_->modeText();
    // Adds the mode to refusals, so a client can tell which credentials to ask for.
    auto named = [&type](CheckReply reply) {
        reply.headers.push_back({RECIPIENT_AUTH_HEADER, type});
        return reply;
    };
    // Asked before verification: during a lock even the right credentials get a 429, so guesses
    // made then reveal nothing.
    if (stores_.isLocked(type)) return named(lockedReply());
    bool passed = auth_->requiresEmail() ? verifyEmailOTP(emailFor(request.emailAddress),
                                                          request.emailOtp, request.emailLink)
                                         : auth_->verify(request.pickup, request.proof);
    if (passed) {
        stores_.recordSuccess(type);
        return std::nullopt;
    }
    if (offersWrongCredential(request)) stores_.recordFailure(type);
    return named(textReply(401, "Invalid or missing credentials."));
}

CheckReply RecipientChecks::grantSession(const AuthRequest& request) const {
    // A browser that repeats the final step keeps the session it already holds.
    if (hasValidCookie(request)) return noContent();
    // No token means the stores would not open a session. The credentials were right at this
    // point, hence the text about an earlier claim rather than about invalid ones.
    auto token = stores_.createSession();
    if (!token) return textReply(401, "Pickup already claimed.");
    return noContent({{"Set-Cookie", sessionCookieHeader(*token)}});
}

CheckReply RecipientChecks::handleAuthPost(const Dict& body, const AuthRequest& request) const {
    if (!enabled()) return noContent();
    // With no "verify" text, or one other than "code" and "proof", the request falls through to
    // the final call.
    auto step = bodyText(body, "verify");

    // The page may try the code and the proof one at a time, then make the final call.
    if (step == "code") {
        // Single steps count under "pickup" and "pubkey". In mode "pubkey+pickup" the final call
        // uses that whole text as its key, so its failures are counted apart from those of the
        // steps.
        if (stores_.isLocked("pickup")) return lockedReply();
        if (!auth_->verifyCode(request.pickup)) {
            if (offered(request.pickup)) stores_.recordFailure("pickup");
            return textReply(401, "Invalid pickup code.");
        }
        stores_.recordSuccess("pickup");
        // A passed step gives no cookie; the final call checks the credentials again, so the page
        // must send them once more.
        return noContent();
    }
    if (step == "proof") {
        if (stores_.isLocked("pubkey")) return lockedReply();
        if (!auth_->verifyProof(request.proof)) {
            if (offered(request.proof)) stores_.recordFailure("pubkey");
            return textReply(401, "Invalid pubkey proof.");
        }
        stores_.recordSuccess("pubkey");
        return noContent();
    }
    if (auth_->requiresEmail()) {
        if (stores_.isLocked("email")) return lockedReply();
        // This asks the service anew, so the final call depends on it being reachable.
        if (!verifyEmailOTP(emailFor(request.emailAddress), request.emailOtp, request.emailLink)) {
            if (offered(request.emailOtp)) stores_.recordFailure("email");
            return textReply(401, "Invalid or expired email OTP.");
        }
        stores_.recordSuccess("email");
        return grantSession(request);
    }
    // The same key as in checkContentRequest(), so failures on the content route and on this final
    // call add up in one count.
    const std::string type = auth_->modeText();
    if (stores_.isLocked(type)) return lockedReply();
    if (!auth_->verify(request.pickup, request.proof)) {
        if (offersWrongCredential(request)) stores_.recordFailure(type);
        return textReply(401, "Invalid credentials.");
    }
    stores_.recordSuccess(type);
    return grantSession(request);
}

CheckReply RecipientChecks::handleEmailRequest(const Dict& body) const {
    auto notEnabled = [] {
        CheckReply r;
        r.status = 400;
        r.body = "Email auth not enabled";
        r.errorPage = true;
        return r;
    };
    // Tests auth_ itself, because this handler does not go through enabled().
    if (!auth_ || !auth_->requiresEmail() || !auth_->otpRequestUrl || auth_->otpRequestUrl->empty())
        return notEnabled();

    auto email = emailFor(bodyText(body, "email"));
    // Checked before the service is called, so codes are not sent to addresses outside the list.
    if (!email || !auth_->isAllowedEmail(*email)) {
        CheckReply r;
        r.status = 403;
        r.body = R"({"error": "This email address is not allowed to download this file."})";
        r.headers = {{"Content-Type", JSON_TYPE},
                     {"Content-Length", std::to_string(r.body.size())}};
        return r;
    }
    auto language = bodyText(body, "language");
    // The address goes out normalised, in the same form verifyEmailOTP() sends later, so both
    // calls name the same one. Without a language text the field is sent with an empty Value, not
    // left out.
    Dict payload{{"email", RecipientAuth::normalizeEmail(*email)},
                 {"link", bodyText(body, "link").value_or("")},
                 {"language", language ? Value(*language) : Value()}};
    HttpResult result = postJson(*auth_->otpRequestUrl, payload);
    // A result without a positive HTTP status has nothing to relay and becomes a 502 like a failed
    // call.
    if (!result.ok() || result.response.status <= 0) {
        log().warning("Email OTP request proxy failed: {}", result.message);
        CheckReply r;
        r.status = 502;
        r.body = "Failed to reach OTP service";
        r.errorPage = true;
        return r;
    }
    // The service's own status and body reach the page, error replies included. The length is that
    // of the body held here, and the JSON type is set whatever the service declared.
    CheckReply r;
    r.status = static_cast<int>(result.response.status);
    r.body = result.response.body;
    r.headers = {{"Content-Type", JSON_TYPE}, {"Content-Length", std::to_string(r.body.size())}};
    return r;
}

} // namespace pwk
