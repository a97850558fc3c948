#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/auth/AuthenticationManager.h"
#include "addons/auth/process/AuthRig.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Settings/Types.h"
#include "fixtures/CaptureLog.h"
#include "support/ScopedEnv.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using test::AuthRig;

// The account package's own lines ("[TAG] ..."), in order.
std::vector<std::string> taggedLines(testing::CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
        if (!m.empty() && m[0] == '[') out.push_back(m);
    return out;
}

// Members are initialized in the order of their declaration, so `rig` must stay above `env_`,
// whose initializer asks it for the address and the endorsement key.
class AuthenticationManagerTest : public ::testing::Test {
protected:
    AuthenticationManagerTest()
        : env_({{"FILESHARE_TEST", rig.base()},
                {"ENDORSEMENT_PUBLIC_KEY_B64", rig.endorsement()},
                {"BROWSER", "true"}}) {
        registerCryptoBackends();
        api = std::make_shared<DefaultAPIHandler>(rig.base());
    }

    // The handler and the poll interval replace whatever the caller put in `options`, while a
    // device id is filled in only when absent. Managers made without one therefore stand for the
    // same device.
    std::unique_ptr<AuthenticationManager> manager(AuthOptions options = {}) {
        auto m = std::make_unique<AuthenticationManager>();
        options.apiHandler = api;
        options.pollInterval = 50ms;
        if (!options.deviceId) options.deviceId = "0123456789abcdef0123456789abcdef";
        m->initialize(std::move(options));
        return m;
    }
    // A browser login whose code the user has already entered.
    bool login(AuthenticationManager& m, const std::string& email = "a@b.test") {
        // The code has to be entered first, because authenticate() blocks until its polling ends
        // and could not be helped along from this thread.
        rig.control("POST", "login", {{"email", Value(email)}});
        return m.authenticate(email, "web");
    }
    // A manager restored from a bound one, as a later process has it.
    std::unique_ptr<AuthenticationManager> restored(const AuthState& s) {
        // The session token is left out, so the new manager is bound but not authorized and its
        // authorize() has to go through the handshake.
        AuthOptions o;
        o.deviceId = s.deviceId;
        o.email = s.email;
        o.serverPublicKey = s.serverPublicKey;
        o.privateKey = s.privateKey;
        o.serialNumber = s.serialNumber;
        return manager(std::move(o));
    }

    AuthRig rig;
    test::ScopedEnv env_;
    std::shared_ptr<DefaultAPIHandler> api;
};

// Each case builds a new manager from the same bound state, disturbs one thing, and checks how
// authorize() ends, how many requests it took and which tagged lines it logged.
TEST_F(AuthenticationManagerTest, AuthorizeStepsCountTheirRequests) {
    auto bound = manager(AuthOptions{.storageDir = rig.work()});
    ASSERT_TRUE(login(*bound));
    const AuthState boundState = bound->state();
    ASSERT_TRUE(boundState.isAuthorized());

    auto post = [](int status, int times) {
        return Dict{{"path", Value("/user/authentication")}, {"method", Value("POST")},
                    {"status", Value(status)}, {"times", Value(times)}};
    };
    const std::string rot = "[KEY-ROTATION] Server returned 403 - key rotation detected";
    const std::string fetched = "[KEY-ROTATION] Updated to latest server key: ";
    enum class Outcome { TRUE, FALSE, UNAUTHORIZED, HTTP_ERROR };
    struct Case {
        const char* name;
        std::vector<Dict> scripts;
        bool rotate = false;
        std::optional<std::string> tokenMode;
        std::function<void(AuthOptions&)> change;
        Outcome outcome;
        // These are the requests made by the case's one authorize() call, not running totals.
        std::int64_t posts, keyFetches, binds;
        std::vector<std::string> lines; // a line ending in ": " stands for that prefix
    };
    // For "403 once with rotation", the first POST uses the replaced key and gets a 403, one key
    // fetch follows, the second POST succeeds and the device is bound: 2, 1, 1. A second 403 is
    // final, giving 2, 1, 0. Binding comes last, so the cases that fail have no binds, and the
    // last two fail before anything is sent.
    const std::vector<Case> cases = {
        {"plain", {}, false, {}, {}, Outcome::TRUE, 1, 0, 1, {}},
        {"403 once with rotation", {}, true, {}, {}, Outcome::TRUE, 2, 1, 1, {rot, fetched}},
        {"403 twice", {post(403, 2)}, false, {}, {}, Outcome::FALSE, 2, 1, 0,
         {rot, fetched, rot, "[ERROR] Still getting 403 after key update - authentication failed"}},
        {"key reply without a key",
         {post(403, 1), Dict{{"path", Value("/api/server/key")}, {"json", Value(Dict())},
                            {"times", Value(1)}}},
         false, {}, {}, Outcome::FALSE, 1, 1, 0,
         {rot, "[KEY-ROTATION] [ERROR] No server public key in response",
          "[ERROR] Failed to fetch latest server key"}},
        {"400", {post(400, 1)}, false, {}, {}, Outcome::UNAUTHORIZED, 1, 0, 0, {}},
        {"401", {post(401, 1)}, false, {}, {}, Outcome::UNAUTHORIZED, 1, 0, 0, {}},
        {"500", {post(500, 1)}, false, {}, {}, Outcome::HTTP_ERROR, 1, 0, 0, {}},
        {"bad voucher", {}, false, "bad-voucher", {}, Outcome::FALSE, 1, 0, 0,
         {"[VERIFY] [ERROR] Verification failed: Signature verification failed",
          "[ERROR] Voucher verification failed"}},
        {"missing claims", {}, false, "missing-claims", {}, Outcome::FALSE, 1, 0, 0,
         {"[ERROR] Missing required claims: ['deviceId', 'nonce']",
          "[ERROR] Voucher verification failed"}},
        {"never bound", {}, false, {}, [](AuthOptions& o) { o.privateKey.reset(); },
         Outcome::FALSE, 0, 0, 0, {"[ERROR] No stored private key (device not previously bound)"}},
        {"unusable server key", {}, false, {},
         [](AuthOptions& o) { o.serverPublicKey = "AAAA"; }, Outcome::FALSE, 0, 0, 0,
         {"[ERROR] Failed to encrypt payload with server public key"}},
    };
    for (const auto& c : cases) {
        for (const auto& s : c.scripts)
            rig.script(s);
        // The key the device holds is the service's current one, until a rotation.
        const std::string current = rig.state().at("serverPublicKey").asString();
        // The key was read before this rotation, so the manager starts with one that the service
        // has just replaced. Read afterwards, it would be current and the 403 would not occur.
        if (c.rotate) rig.control("POST", "rotate");
        // Sent in every case, since a null mode is what clears the one left by the case before.
        rig.control("POST", "auth", {{"tokenMode", c.tokenMode ? Value(*c.tokenMode) : Value()}});
        AuthOptions o;
        o.deviceId = boundState.deviceId;
        o.email = boundState.email;
        o.serverPublicKey = current;
        o.privateKey = boundState.privateKey;
        o.serialNumber = boundState.serialNumber;
        // Runs after the fields are filled in, so that a case can spoil a single one of them.
        if (c.change) c.change(o);
        auto m = manager(o);
        // Taken from the manager and not from `current`, because `change` may have replaced the
        // key.
        const std::string heldKey = m->state().serverPublicKey.value_or("");

        std::int64_t posts = rig.count("/user/authentication");
        std::int64_t keys = rig.count("/api/server/key");
        std::int64_t binds = rig.count("/api/device/login");
        // Capturing starts after the manager is made, which keeps lines logged during its setup
        // out of the comparison.
        testing::CaptureLog log("addons.auth");
        Outcome got = Outcome::FALSE;
        try {
            // A 400 or 401 leaves authorize() as UnauthorizedError and a 500 as HttpStatusError
            // with its status. A repeated 403, a bad voucher or an unusable key is reported by
            // returning false.
            got = m->authorize() ? Outcome::TRUE : Outcome::FALSE;
        } catch (const UnauthorizedError& e) {
            got = Outcome::UNAUTHORIZED;
            EXPECT_EQ(std::string(e.what()), "Unauthorized operation") << c.name;
            EXPECT_TRUE(e.statusCode() == 400 || e.statusCode() == 401) << c.name;
        } catch (const HttpStatusError& e) {
            got = Outcome::HTTP_ERROR;
            EXPECT_EQ(e.status, 500) << c.name;
        }
        EXPECT_EQ(got, c.outcome) << c.name;
        EXPECT_EQ(rig.count("/user/authentication") - posts, c.posts) << c.name;
        EXPECT_EQ(rig.count("/api/server/key") - keys, c.keyFetches) << c.name;
        EXPECT_EQ(rig.count("/api/device/login") - binds, c.binds) << c.name;
        std::vector<std::string> lines = taggedLines(log);
        // Must stop the test on a mismatch, as the loop below indexes both lists with the same
        // `i`.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name << ": " << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // An expected line such as "[KEY-ROTATION] Updated to latest server key: " is matched
            // as a prefix, because the key text after it varies. rfind() with position 0 can only
            // match at the start, and the size check keeps the subtraction from wrapping.
            if (c.lines[i].size() >= 2 && c.lines[i].substr(c.lines[i].size() - 2) == ": ")
                EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << c.name << ": " << lines[i];
            else
                EXPECT_EQ(lines[i], c.lines[i]) << c.name;
        }
        if (c.outcome == Outcome::TRUE) {
            EXPECT_TRUE(m->state().isAuthorized()) << c.name;
            // Authorized: a second call sends nothing.
            std::int64_t after = rig.count("/user/authentication");
            EXPECT_TRUE(m->authorize()) << c.name;
            EXPECT_EQ(rig.count("/user/authentication"), after) << c.name;
        } else if (c.tokenMode) {
            // The reply arrived but its token was refused, so the server key must be the one held
            // before the call.
            EXPECT_EQ(m->state().serverPublicKey, heldKey) << c.name;
        }
        if (c.rotate) {
            std::string fetchedKey = rig.state().at("serverPublicKey").asString();
            // The log shows only the first 30 characters of the new key, followed by three dots.
            EXPECT_EQ(lines.at(1), fetched + fetchedKey.substr(0, 30) + "...");
        }
    }
    rig.control("POST", "auth", {{"tokenMode", Value()}});
}

// Both calls must return true, yet only one POST and one binding may be sent: the thread that
// comes second has to use the session won by the first.
TEST_F(AuthenticationManagerTest, TwoThreadsAuthorizeWithOneHandshake) {
    auto bound = manager();
    ASSERT_TRUE(login(*bound));
    auto m = restored(bound->state());
    std::int64_t posts = rig.count("/user/authentication");
    std::int64_t binds = rig.count("/api/device/login");
    std::atomic<int> good{0};
    std::thread a([&] { good += m->authorize(); });
    std::thread b([&] { good += m->authorize(); });
    a.join();
    b.join();
    EXPECT_EQ(good, 2);
    EXPECT_EQ(rig.count("/user/authentication") - posts, 1u);
    EXPECT_EQ(rig.count("/api/device/login") - binds, 1);
}

// Each request of the handshake may take what PWK_ACCOUNT_TIMEOUT says: shorter than a slow
// reply, the authorization ends on that request; longer than the default 10 s, a slower reply
// still binds the device.
TEST_F(AuthenticationManagerTest, EachHandshakeRequestMayTakeTheSettingsTime) {
    auto bound = manager();
    ASSERT_TRUE(login(*bound));
    struct Case {
        const char* name;
        const char* setting;
        double delay; // of the binding's reply
        bool authorized;
    };
    const Case cases[] = {
        {"1 s against a reply after 2 s", "1", 2, false},
        {"30 s against a reply after 11 s", "30", 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The API handler was built in the fixture's constructor, before this variable was set, so
        // the test passes only if the limit is read later than that.
        test::ScopedEnv setting("PWK_ACCOUNT_TIMEOUT", c.setting);
        // The token is unlike any other here, so finding it in the state shows that the delayed
        // reply itself was adopted.
        const Dict bindReply{{"token", Value("standin-session-slow")}, {"serverTime", Value(1)}};
        rig.script({{"path", Value("/api/device/login")},
                    {"delay", Value(c.delay)},
                    {"json", Value(bindReply)},
                    {"times", Value(1)}});
        auto m = restored(bound->state());
        std::int64_t binds = rig.count("/api/device/login");
        bool authorized = false;
        try {
            // Running out of time may surface as an exception or as false; both leave `authorized`
            // false. An exception in the 30 s case is a failure.
            authorized = m->authorize();
        } catch (const HttpRequestError& e) {
            EXPECT_FALSE(c.authorized) << e.what();
        }
        EXPECT_EQ(authorized, c.authorized);
        EXPECT_EQ(m->state().sessionToken == std::optional<std::string>("standin-session-slow"),
                  c.authorized);
        EXPECT_EQ(rig.count("/api/device/login") - binds, 1) << "one binding, not retried";
    }
}

// Three logins with different key replies. The voucher mode has to be cleared before the mismatch
// step, or that login would fail on its voucher and never show the check of the key pair.
TEST_F(AuthenticationManagerTest, ReplyChecksComeBeforeItsKeysAreAdopted) {
    auto m = manager(AuthOptions{.storageDir = rig.work()});
    ASSERT_TRUE(login(*m));
    const AuthState first = m->state();

    // A reply that fails its voucher changes neither the server key nor the device key.
    rig.control("POST", "auth", {{"tokenMode", Value("bad-voucher")}, {"keyMode", Value("pair")}});
    // After the rotation the service's key differs from the one in `first`, so adopting it too
    // early would be visible below.
    rig.control("POST", "rotate");
    {
        testing::CaptureLog log("addons.auth");
        EXPECT_FALSE(login(*m));
        EXPECT_TRUE(log.contains("[VERIFY] [ERROR] Verification failed: "));
    }
    EXPECT_EQ(m->state().serverPublicKey, first.serverPublicKey);
    EXPECT_EQ(m->state().privateKey, first.privateKey);
    EXPECT_EQ(m->state().publicKey, first.publicKey);

    // A public half that belongs to another key fails before any binding.
    rig.control("POST", "auth", {{"tokenMode", Value()}, {"keyMode", Value("mismatch")}});
    std::int64_t binds = rig.count("/api/device/login");
    // A different device id and no stored keys, so a private key found afterwards could only have
    // come from the refused reply.
    auto fresh = manager(AuthOptions{.deviceId = std::string(32, 'e')});
    EXPECT_FALSE(login(*fresh, "m@b.test"));
    EXPECT_EQ(rig.count("/api/device/login"), binds);
    EXPECT_FALSE(fresh->state().privateKey);

    // The private half alone: its public half is derived, bound and stored.
    rig.control("POST", "auth", {{"keyMode", Value("private-only")}});
    // A folder of its own keeps these credentials apart from the file the first manager wrote.
    auto k2 = manager(AuthOptions{.storageDir = rig.dir().path() / "k2",
                                  .deviceId = std::string(32, 'd')});
    ASSERT_TRUE(login(*k2, "k2@b.test"));
    AuthState s = k2->state();
    // Read after the login, so it holds the key issued there. The derived public half must then
    // agree in three places: the manager's state, the service's record under the public device id,
    // and the stored credentials.
    Dict state = rig.state();
    EXPECT_EQ(s.privateKey, state.at("issuedPrivateKey").asString());
    EXPECT_EQ(s.publicKey, k2->crypto()->derivePublicKeyFromPrivate(*s.privateKey));
    EXPECT_EQ(Value(*s.publicKey), state.at("bound").asDict().at(s.publicDeviceId));
    auto stored = k2->credentialStore()->loadCredentials(s.deviceId, "k2@b.test");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("clientPublicKey"), Value(*s.publicKey));
    rig.control("POST", "auth", {{"keyMode", Value()}});
}

// A token of the wrong shape raises ValueError out of authenticate(), whereas a well-formed one
// that lacks claims is logged and returns false. Either way the device stays unbound.
TEST_F(AuthenticationManagerTest, MalformedTokensFailTheLogin) {
    struct Case {
        const char* mode;
        std::string error; // raised; empty: false with `line`
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {"four-parts", "[ERROR] Invalid PASETO v3 public token format", ""},
             {"short", "[ERROR] Payload too short, invalid v3.public token", ""},
             {"missing-claims", "", "[ERROR] Missing required claims: ['deviceId', 'nonce']"}}) {
        rig.control("POST", "auth", {{"tokenMode", Value(c.mode)}});
        auto m = manager();
        testing::CaptureLog log("addons.auth");
        if (c.error.empty()) {
            EXPECT_FALSE(login(*m)) << c.mode;
            EXPECT_TRUE(log.contains(c.line)) << c.mode;
        } else {
            try {
                login(*m);
                ADD_FAILURE() << c.mode << ": no error";
            } catch (const ValueError& e) {
                EXPECT_EQ(std::string(e.what()), c.error) << c.mode;
            }
        }
        EXPECT_FALSE(m->state().isBound()) << c.mode;
    }
    rig.control("POST", "auth", {{"tokenMode", Value()}});
    EXPECT_EQ(rig.state().at("deviceLogins"), Value(0));
}

TEST_F(AuthenticationManagerTest, TheEndorsementOverrideNeedsATestService) {
    test::ScopedEnv live("FILESHARE_TEST", std::nullopt);
    auto m = manager();
    testing::CaptureLog log("addons.auth");
    EXPECT_FALSE(login(*m));
    EXPECT_TRUE(log.contains("[VERIFY] [ERROR] Verification failed: ")) << "stand-in voucher";
    EXPECT_EQ(rig.state().at("deviceLogins"), Value(0));
}

TEST_F(AuthenticationManagerTest, ANewLoginStopsTheRunningPoller) {
    auto m = manager();
    // -1 means that the first login has not returned yet, 0 that it failed and 1 that it
    // succeeded.
    std::atomic<int> first{-1};
    std::thread waiting([&] { first = m->authenticate("slow@b.test", "web") ? 1 : 0; });
    // The first login polls for a code nobody enters.
    ASSERT_TRUE(test::waitFor(
        [&] {
            // Waiting for a recorded poll makes sure the second login meets a poller that is
            // already running. The address is searched for in its encoded form, as the query
            // carries it.
            for (const auto& r : rig.requests("GET", "/user/authentication"))
                if (r.at("query").asString().find("slow%40b.test") != std::string::npos)
                    return true;
            return false;
        },
        60s));
    EXPECT_TRUE(login(*m, "fast@b.test"));
    ASSERT_TRUE(test::waitFor([&] { return first.load() >= 0; }, 60s))
        << "the first login still polls";
    waiting.join();
    // The superseded login has to return false, not an error or a success, and must leave the
    // state of the second login alone.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(m->state().email, "fast@b.test");
    EXPECT_TRUE(m->state().isAuthorized());
}

// Deleting succeeds when there is no file. After a login it removes the file and also clears the
// binding in memory, so authorize() then ends like that of a device that was never bound.
TEST_F(AuthenticationManagerTest, LogoutDeletesTheFileAndUnbinds) {
    auto m = manager(AuthOptions{.storageDir = rig.work()});
    EXPECT_TRUE(m->deleteCredentials()) << "no file yet";
    ASSERT_TRUE(login(*m));
    ASSERT_TRUE(m->credentialStore()->hasCredentials());
    EXPECT_TRUE(m->deleteCredentials());
    EXPECT_FALSE(m->credentialStore()->hasCredentials());
    EXPECT_FALSE(m->state().isBound());
    testing::CaptureLog log("addons.auth");
    EXPECT_FALSE(m->authorize());
    EXPECT_TRUE(log.contains("[ERROR] No stored private key (device not previously bound)"));
}

} // namespace
} // namespace pwk
