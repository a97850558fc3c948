// The server side of the recipient checks: content requests, the /auth steps, sessions, the
// attempt limits and the one-time-code relay (against a loopback stand-in of the service).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bases/Auth/RecipientChecks.h"
#include "bases/Server/AuthRateLimiter.h"
#include "bases/Server/DownloadSessionStore.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

// Returns no value for an absent header, so a test can tell "not sent" from "sent empty".
std::optional<std::string> header(const CheckReply& r, const std::string& name) {
    return http::findHeader(r.headers, name);
}

// A share's stores on a clock the test moves.
struct Rig {
    // Both stores read this through a lambda at each call, so adding to it moves lock and session
    // times without waiting. It is declared before them so that it is set when they are built. The
    // lambdas hold this, so a Rig must stay where it was made and not be copied.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    AuthRateLimiter limiter{[this] { return now; }};
    DownloadSessionStore sessions{[this] { return now; }};
    std::shared_ptr<RecipientAuth> auth;

    explicit Rig(RecipientAuth a) : auth(std::make_shared<RecipientAuth>(std::move(a))) {}
    // Failure counts and sessions live in the rig's stores and not in the returned object. The
    // tests can therefore look at rig.limiter and rig.sessions to see what a request has changed.
    RecipientChecks checks() {
        return RecipientChecks(auth, makeRecipientAuthStores(limiter, sessions));
    }
};

AuthRequest withCode(const std::string& code) {
    AuthRequest r;
    r.pickup = code;
    return r;
}

// Takes the text between the first "=" and the first ";". In "pwk_dlk=T0K; HttpOnly" these are at
// 7 and 11, which leaves the three characters of T0K. Without a cookie the result is empty.
std::string cookieToken(const CheckReply& r) {
    auto set = header(r, "Set-Cookie");
    if (!set) return {};
    auto eq = set->find('=');
    return set->substr(eq + 1, set->find(';') - eq - 1);
}

TEST(RecipientChecksCookies, CookieHeaderParsing) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> want;
    };
    // The first cookie of the right name wins, and its value runs to the next semicolon, so a
    // further "=" belongs to it. The name must match in full. An entry without "=" is no cookie,
    // while one with nothing after it gives an empty value.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"pwk_dlk=abc", "abc"},
        {"a=1;  pwk_dlk=tok=en ; pwk_dlk=second", "tok=en"},
        {"xpwk_dlk=no; pwk_dlkx=no", std::nullopt},
        {"pwk_dlk", std::nullopt},
        {" pwk_dlk= ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessionCookieValue(c.header), c.want) << c.header.value_or("<absent>");
    // Max-Age is the 600 seconds a session lasts in the store, so browser and server forget it
    // together.
    EXPECT_EQ(sessionCookieHeader("T0K"),
              "pwk_dlk=T0K; HttpOnly; Secure; SameSite=Strict; Max-Age=600; Path=/");
    // The lower-case names show that headers are found whatever their case.
    auto req = AuthRequest::fromHeaders({{"x-pwk-pickup", "1"},
                                         {"X-PWK-Proof", "p"},
                                         {"X-PWK-EmailOTP", "o"},
                                         {"X-PWK-EmailAddress", "a@b"},
                                         {"X-PWK-EmailLink", "l"},
                                         {"cookie", "pwk_dlk=t"}});
    EXPECT_EQ(req.pickup, "1");
    EXPECT_EQ(req.proof, "p");
    EXPECT_EQ(req.emailOtp, "o");
    EXPECT_EQ(req.emailAddress, "a@b");
    EXPECT_EQ(req.emailLink, "l");
    EXPECT_EQ(req.cookie, "pwk_dlk=t");
}

TEST(RecipientChecksReplies, ReplyTable) {
    auto ok = RecipientChecks::noContent();
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(header(ok, "Content-Length"), "0");
    EXPECT_EQ(header(ok, "Content-Type"), "text/plain; charset=utf-8");
    auto locked = RecipientChecks::lockedReply();
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body, "Too many failed attempts. Try again in 5 minutes.");
    // The wait in seconds must agree with the 5 minutes in the body.
    EXPECT_EQ(header(locked, "Retry-After"), "300");
    EXPECT_EQ(header(locked, "Content-Length"), std::to_string(locked.body.size()));
}

TEST(RecipientChecksContent, NoChecksAdmitEverything) {
    RecipientChecks none(nullptr, {});
    // checkContentRequest returns a reply only to refuse; no value means that the download may go
    // on. An absent RecipientAuth and the mode "none" behave alike here.
    EXPECT_FALSE(none.checkContentRequest({}));
    EXPECT_EQ(none.handleAuthPost({}, {}).status, 204);
    Rig rig(RecipientAuth::create("none"));
    EXPECT_FALSE(rig.checks().checkContentRequest({}));
}

TEST(RecipientChecksContent, OrderCookieThenLockThenCheck) {
    Rig rig(RecipientAuth::create("pickup", std::nullopt, "012345"));
    auto checks = rig.checks();
    // The right code in the headers is enough by itself; neither a cookie nor an earlier /auth
    // step is needed.
    EXPECT_FALSE(checks.checkContentRequest(withCode("012345")));
    auto refused = checks.checkContentRequest(withCode("999999"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, "Invalid or missing credentials.");
    // A command-line recipient learns which check the share runs.
    EXPECT_EQ(header(*refused, "PWK-Recipient-Auth"), "pickup");

    // A browser that holds the session keeps downloading while the type is locked.
    auto granted = checks.handleAuthPost({}, withCode("012345"));
    ASSERT_EQ(granted.status, 204);
    std::string token = cookieToken(granted);
    // 43 characters is the length of 32 bytes in Base64 without padding.
    ASSERT_EQ(token.size(), 43u);
    // Five new failures follow the successful step, so the limit is reached whether or not that
    // success cleared the earlier one.
    for (int i = 0; i < 5; ++i)
        checks.checkContentRequest(withCode("000000"));
    EXPECT_TRUE(rig.limiter.isLocked("pickup"));
    // Locked: 429 even with the right code, which is not looked at.
    auto locked = checks.checkContentRequest(withCode("012345"));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 429);
    EXPECT_EQ(header(*locked, "PWK-Recipient-Auth"), "pickup");
    EXPECT_EQ(header(*locked, "Retry-After"), "300");
    AuthRequest withCookie;
    withCookie.cookie = "other=1; pwk_dlk=" + token;
    // The cookie is looked at before the lock, so a valid session passes where the right code has
    // just been turned away.
    EXPECT_FALSE(checks.checkContentRequest(withCookie));
    AuthRequest badCookie;
    badCookie.cookie = "pwk_dlk=forged";
    // An unknown token counts as no session, and the request then meets the lock like any other.
    EXPECT_EQ(checks.checkContentRequest(badCookie)->status, 429);
    // The session lives 600 s.
    rig.now += 601s;
    EXPECT_EQ(checks.checkContentRequest(withCookie)->status, 401);
}

TEST(RecipientChecksAuth, StepsUseTheirOwnLimiterTypes) {
    Rig rig(RecipientAuth::create("pickup", std::nullopt, "111111"));
    auto checks = rig.checks();
    // A body with "verify" checks one credential for the page; an empty body is the final step,
    // which checks everything the mode needs and opens the session.
    Dict code{{"verify", "code"}};
    auto wrong = checks.handleAuthPost(code, withCode("222222"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "Invalid pickup code.");
    auto right = checks.handleAuthPost(code, withCode("111111"));
    EXPECT_EQ(right.status, 204);
    EXPECT_FALSE(header(right, "Set-Cookie")); // a step grants no session
    EXPECT_FALSE(rig.sessions.claimed());

    for (int i = 0; i < 5; ++i)
        checks.handleAuthPost(code, withCode("222222"));
    EXPECT_TRUE(rig.limiter.isLocked("pickup"));
    // The code is right but the type is locked, so it is refused.
    EXPECT_EQ(checks.handleAuthPost(code, withCode("111111")).status, 429);
    // In this mode the final step's type is "pickup" too.
    EXPECT_EQ(checks.handleAuthPost({}, withCode("111111")).status, 429);

    // With both checks the final step counts under "pubkey+pickup", still open.
    RecipientAuth both;
    // Built by hand instead of through create, so no key files are needed: the challenge is simply
    // 32 bytes of value 7.
    both.mode = RecipientAuthMode::PUBKEY_PICKUP;
    both.pickupCode = "111111";
    both.challenges = {Bytes(32, 7)};
    Rig rig2(both);
    auto checks2 = rig2.checks();
    for (int i = 0; i < 5; ++i)
        checks2.handleAuthPost(code, withCode("222222"));
    EXPECT_TRUE(rig2.limiter.isLocked("pickup"));
    AuthRequest full = withCode("111111");
    // The Base64 form of those 32 bytes.
    full.proof = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
    // The proof step does not count under "pickup", so it still answers. The final step below
    // passes as well, although the code it carries belongs to the locked type.
    EXPECT_EQ(checks2.handleAuthPost(Dict{{"verify", "proof"}}, full).status, 204);
    auto final = checks2.handleAuthPost({}, full);
    EXPECT_EQ(final.status, 204);
    EXPECT_TRUE(header(final, "Set-Cookie"));
}

TEST(RecipientChecksAuth, SixthAttemptIsLockedThenAdmittedAfterFiveMinutes) {
    Rig rig(RecipientAuth::create("pickup", std::nullopt, "111111"));
    auto checks = rig.checks();
    // Each of the five failures still gets the ordinary 401; the lock shows only from the next
    // attempt on.
    for (int i = 0; i < 5; ++i) {
        auto r = checks.handleAuthPost({}, withCode("000000"));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "Invalid credentials.");
    }
    // Carries the right code, so the 429 shows that the lock is checked first. No session may come
    // out of it, as the claim check below confirms.
    auto sixth = checks.handleAuthPost({}, withCode("111111"));
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(header(sixth, "Retry-After"), "300");
    EXPECT_FALSE(rig.sessions.claimed());
    // One second past the 300 that Retry-After announced.
    rig.now += 301s;
    EXPECT_EQ(checks.handleAuthPost({}, withCode("111111")).status, 204);
}

TEST(RecipientChecksAuth, OneSessionPerShareAndRetriesWithTheCookie) {
    Rig rig(RecipientAuth::create("pickup", std::nullopt, "111111"));
    auto checks = rig.checks();
    auto first = checks.handleAuthPost({}, withCode("111111"));
    ASSERT_EQ(first.status, 204);
    EXPECT_EQ(header(first, "Set-Cookie"), sessionCookieHeader(cookieToken(first)));

    // The right code does not help once the share's session is taken; the body tells this case
    // from a wrong code.
    auto second = checks.handleAuthPost({}, withCode("111111"));
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.body, "Pickup already claimed.");

    // A browser that repeats the step with its own cookie is recognised as the holder and gets
    // 204, without a second cookie.
    AuthRequest retry = withCode("111111");
    retry.cookie = "pwk_dlk=" + cookieToken(first);
    auto again = checks.handleAuthPost({}, retry);
    EXPECT_EQ(again.status, 204);
    EXPECT_FALSE(header(again, "Set-Cookie"));
}

TEST(RecipientChecksAuth, ProofStepAndCombinedMode) {
    // A stand-in key set: the challenge itself is the secret the proof shows.
    RecipientAuth auth;
    auth.mode = RecipientAuthMode::PUBKEY_PICKUP;
    auth.pickupCode = "123456";
    auth.challenges = {Bytes(32, 7)};
    Rig rig(auth);
    auto checks = rig.checks();
    AuthRequest proof;
    proof.proof = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
    AuthRequest badPadding;
    // The same text without its final "=", which makes the decoding fail. The caller sees an
    // ordinary wrong proof.
    badPadding.proof = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc";
    Dict step{{"verify", "proof"}};
    EXPECT_EQ(checks.handleAuthPost(step, proof).status, 204);
    auto bad = checks.handleAuthPost(step, badPadding);
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.body, "Invalid pubkey proof.");
    EXPECT_FALSE(bad.errorPage);
    // The right code without a proof is not enough for the final step.
    EXPECT_EQ(checks.handleAuthPost({}, withCode("123456")).status, 401);
    EXPECT_EQ(checks.handleAuthPost(Dict{{"verify", "code"}}, withCode("123456")).status, 204);
    // Code and proof travel in one request here, because the final step does not remember the
    // single steps that passed before it.
    AuthRequest both = proof;
    both.pickup = "123456";
    EXPECT_EQ(checks.handleAuthPost({}, both).status, 204);
    // Content requests with both headers pass (the download command's way).
    EXPECT_FALSE(checks.checkContentRequest(both));
    // The proof alone is refused for content too, so both ways in ask for the same credentials.
    EXPECT_EQ(checks.checkContentRequest(proof)->status, 401);
}

// --- e-mail codes through the service stand-in ------------------------------------------------

struct OtpRig {
    FixtureProcess service{{"python3", fixturePath("auth/otp_service.py")}};
    std::string base() const { return "http://127.0.0.1:" + std::to_string(service.port()); }
    // The default list has mixed case in its first address, so the expected request bodies also
    // show that addresses are normalised.
    RecipientAuth emailAuth(const std::string& addresses = "Alice@Example.com, bob@x.org") const {
        return RecipientAuth::create("email", std::nullopt, std::nullopt, addresses,
                                     base() + "/otp/email/request/", base() + "/otp/email/verify/");
    }
    // The calls the service has reported so far. Its lines arrive through a pipe read by
    // another thread: a command's acknowledgement comes after every line printed before it.
    std::size_t settledCalls() {
        // An empty command changes nothing in the service and serves only to get an
        // acknowledgement.
        service.send("{}");
        if (!service.waitFor("\"ack\"")) return SIZE_MAX;
        return service.count("\"call\"");
    }
    // Waits for the service's report of a request to this path and returns it parsed, or an empty
    // Dict when none arrives. RequestRelay asks twice for the same path and expects the newer
    // request the second time.
    Dict lastCall(const std::string& path) {
        auto line = service.waitFor("\"call\": \"" + path + "\"");
        if (!line) return {};
        return parseJson(*line).asDict();
    }
};

// Without an address the header is left out, which lets the checks fall back on an allowed one.
// The link is fixed, because the expected body in the next test repeats it.
AuthRequest withOtp(const std::string& otp, std::optional<std::string> address = std::nullopt) {
    AuthRequest r;
    r.emailOtp = otp;
    r.emailAddress = std::move(address);
    r.emailLink = "https://share.example/abc";
    return r;
}

TEST(RecipientChecksEmail, VerifyThroughTheService) {
    OtpRig otp;
    Rig rig(otp.emailAuth());
    auto checks = rig.checks();
    auto wrong = checks.handleAuthPost({}, withOtp("000000"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "Invalid or expired email OTP.");
    Dict call = otp.lastCall("/otp/email/verify/");
    // The first allowed address stands in for a missing one; keys in this order.
    EXPECT_EQ(
        call.get("body").asString(),
        R"({"email": "alice@example.com", "otp": "000000", "link": "https://share.example/abc"})");
    EXPECT_EQ(call.get("contentType").asString(), "application/json");

    // Case and spaces in the header do not matter, and the second address of the list is as good
    // as the first.
    auto right = checks.handleAuthPost({}, withOtp("123456", "  BOB@x.org "));
    EXPECT_EQ(right.status, 204);
    EXPECT_TRUE(header(right, "Set-Cookie"));

    // A disallowed address never reaches the service.
    std::size_t calls = otp.settledCalls();
    // Both calls end before any request is made: the first for its address, the second for its
    // empty code. The unchanged call count proves it.
    EXPECT_FALSE(checks.verifyEmailOTP("carol@x.org", "123456", std::nullopt));
    EXPECT_FALSE(checks.verifyEmailOTP("alice@example.com", "", std::nullopt));
    EXPECT_EQ(otp.settledCalls(), calls);

    // Content requests carry the same headers.
    EXPECT_FALSE(checks.checkContentRequest(withOtp("123456")));
    EXPECT_EQ(checks.checkContentRequest(withOtp("654321"))->status, 401);

    // A reply that is not JSON is a failed check.
    otp.service.send(R"({"mode": "nonjson"})");
    ASSERT_TRUE(otp.service.waitFor("ack"));
    EXPECT_FALSE(checks.verifyEmailOTP("alice@example.com", "123456", std::nullopt));
    // So is a JSON reply without a token.
    otp.service.send(R"({"mode": "ok", "reply": "{\"verificationToken\": \"\"}"})");
    ASSERT_TRUE(otp.service.waitFor("ack"));
    EXPECT_FALSE(checks.verifyEmailOTP("alice@example.com", "123456", std::nullopt));
}

TEST(RecipientChecksEmail, FiveWrongCodesLockOnlyEmail) {
    OtpRig otp;
    Rig rig(otp.emailAuth());
    auto checks = rig.checks();
    for (int i = 0; i < 5; ++i)
        checks.handleAuthPost({}, withOtp("000000"));
    EXPECT_TRUE(rig.limiter.isLocked("email"));
    EXPECT_FALSE(rig.limiter.isLocked("pickup"));
    std::size_t calls = otp.settledCalls();
    // The right code is refused by the lock before the service is asked, so the number of calls
    // must not grow.
    EXPECT_EQ(checks.handleAuthPost({}, withOtp("123456")).status, 429);
    EXPECT_EQ(otp.settledCalls(), calls);
}

TEST(RecipientChecksEmail, RequestRelay) {
    OtpRig otp;
    Rig rig(otp.emailAuth());
    auto checks = rig.checks();
    // The address is sent on in lower case, and a language that was not given is passed as null,
    // not left out.
    auto sent = checks.handleEmailRequest(Dict{{"email", "Bob@X.org"}, {"link", "L"}});
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, R"({"sent": true})");
    EXPECT_EQ(header(sent, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(sent, "Content-Length"), std::to_string(sent.body.size()));
    EXPECT_EQ(otp.lastCall("/otp/email/request/").get("body").asString(),
              R"({"email": "bob@x.org", "link": "L", "language": null})");

    // The other way round: without an address the first allowed one is used, and a missing link
    // becomes an empty text.
    checks.handleEmailRequest(Dict{{"language", "de"}});
    EXPECT_EQ(otp.lastCall("/otp/email/request/").get("body").asString(),
              R"({"email": "alice@example.com", "link": "", "language": "de"})");

    // The refusal comes from the checks themselves, as JSON of the same content type as a relayed
    // answer.
    auto refused = checks.handleEmailRequest(Dict{{"email", "carol@x.org"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body,
              R"({"error": "This email address is not allowed to download this file."})");
    EXPECT_EQ(header(refused, "Content-Type"), "application/json; charset=utf-8");

    // The service's status and body come back unchanged.
    otp.service.send(R"({"status": 429, "reply": "{\"error\": \"slow down\"}"})");
    ASSERT_TRUE(otp.service.waitFor("ack"));
    auto relayed = checks.handleEmailRequest({});
    // This 429 is the service's own and not a lock of the limiter, so the body is the service's
    // text and "email" stays unlocked.
    EXPECT_EQ(relayed.status, 429);
    EXPECT_EQ(relayed.body, R"({"error": "slow down"})");
    EXPECT_FALSE(relayed.errorPage);
    // Limits do not apply to this route.
    EXPECT_FALSE(rig.limiter.isLocked("email"));
}

TEST(RecipientChecksEmail, RequestRelayErrors) {
    // Needs no stores, as the mode is checked first and the request ends there.
    RecipientChecks pickup(std::make_shared<RecipientAuth>(RecipientAuth::create("pickup")), {});
    auto off = pickup.handleEmailRequest({});
    EXPECT_EQ(off.status, 400);
    EXPECT_EQ(off.body, "Email auth not enabled");
    EXPECT_TRUE(off.errorPage);

    // A port that was just found free has no listener, so connecting to it fails.
    std::string dead = "http://127.0.0.1:" + std::to_string(getAvailablePort());
    Rig rig(RecipientAuth::create("email", std::nullopt, std::nullopt, "a@x.org",
                                  dead + "/otp/email/request/", dead + "/otp/email/verify/"));
    auto checks = rig.checks();
    auto down = checks.handleEmailRequest({});
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, "Failed to reach OTP service");
    EXPECT_TRUE(down.errorPage);
    // The same dead service gives a different answer here: during verification a code that cannot
    // be confirmed counts as a wrong one, so the reply is 401 and not 502.
    EXPECT_EQ(checks.handleAuthPost({}, withOtp("123456")).status, 401);
}

} // namespace
} // namespace pwk
