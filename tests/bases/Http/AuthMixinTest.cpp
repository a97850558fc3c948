#include "bases/Http/AuthMixin.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {
namespace {

std::string b64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// A handler without sockets: the header and client address are set by the test, replies and
// the auth events are recorded in one journal so their order shows.
class FakeHandler : public AuthMixin {
public:
    HTTPAuth credentials{std::string("alice"), std::string("pa:ss")};
    std::optional<std::string> authorization;
    std::optional<std::string> host = std::string("10.1.2.3");
    std::string realmName = DEFAULT_REALM;
    std::vector<std::string>* journal = nullptr;
    int status = 0;
    http::Headers headers;
    std::string body;

    HTTPAuth auth() const override { return credentials; }
    std::string realm() const override { return realmName; }

protected:
    std::optional<std::string> _requestHeader(std::string_view name) const override {
        return name == "Authorization" ? authorization : std::nullopt;
    }
    std::optional<std::string> _clientHost() const override { return host; }
    void _sendAuthReply(int s, const http::Headers& h, std::string_view b) override {
        status = s;
        headers = h;
        body = std::string(b);
        journal->push_back("reply " + std::to_string(s));
    }
};

class AuthMixinTest : public ::testing::Test {
protected:
    void SetUp() override {
        loadKernel();
        configureGlobalLogLevel(LogLevel::DEBUG);
        for (const Event* e :
             {&PWKEvent::authRequired, &PWKEvent::authSuccess, &PWKEvent::authFailed}) {
            auto obs = makeObserver([this, e](const Payload& p) {
                std::string keys;
                for (const auto& [k, v] : p)
                    keys += k + ",";
                journal_.push_back(e->key() + " " + keys);
                payloads_.push_back(p);
            });
            e->subscribe(obs);
            observers_.emplace_back(e, obs);
        }
        handler_.journal = &journal_;
    }
    void TearDown() override {
        for (auto& [e, obs] : observers_)
            e->unsubscribe(obs);
    }
    bool run() {
        ::testing::internal::CaptureStderr();
        bool ok = handler_.handleAuthentication();
        log_ = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    FakeHandler handler_;
    std::vector<std::string> journal_;
    std::vector<Payload> payloads_;
    std::string log_;
    std::vector<std::pair<const Event*, ObserverPtr>> observers_;
};

TEST_F(AuthMixinTest, RightCredentialsPassWithSuccessEvent) {
    handler_.authorization = "Basic " + b64("alice:pa:ss");
    EXPECT_TRUE(run());
    ASSERT_EQ(journal_, (std::vector<std::string>{"/auth/success username,timestamp,clientIp,"}));
    EXPECT_EQ(payloads_[0].at("username").asString(), "alice");
    EXPECT_EQ(payloads_[0].at("clientIp").asString(), "10.1.2.3");
    EXPECT_NE(log_.find("Authentication successful for user: 'alice'"), std::string::npos);
    EXPECT_EQ(log_.find("pa:ss"), std::string::npos);
    std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
    EXPECT_TRUE(std::regex_match(payloads_[0].at("timestamp").asString(), iso));
}

TEST_F(AuthMixinTest, NoPasswordMeansNoCheck) {
    handler_.credentials = HTTPAuth{std::string("alice"), std::string("")};
    EXPECT_TRUE(run());
    handler_.credentials = HTTPAuth{std::string("alice"), std::nullopt};
    EXPECT_TRUE(run());
    EXPECT_TRUE(journal_.empty());
}

TEST_F(AuthMixinTest, RefusalsTable) {
    struct Case {
        std::optional<std::string> header;
        bool failedEvent; // authFailed before authRequired
        std::string logPart;
    };
    const std::string missing = "Authentication challenge sent: No or invalid auth header";
    const std::string decoding = "Error decoding credentials: ";
    const std::vector<Case> cases = {
        {std::nullopt, false, missing},
        {"basic " + b64("alice:pa:ss"), false, missing},
        {"Basic" + b64("alice:pa:ss"), false, missing},
        {"Bearer x", false, missing},
        {"Basic " + b64("alice:wrong"), true,
         "Authentication failed: Invalid credentials for user 'alice'"},
        {"Basic " + b64("Alice:pa:ss"), true, "Invalid credentials for user 'Alice'"},
        {"Basic " + b64("alice:pa"), true, "Invalid credentials"},
        {"Basic " + b64("alicepass"), false, decoding + "not enough values to unpack"},
        {"Basic YWxpY2U6cGE6c3M", false, decoding + "Incorrect padding"},
        {"Basic Y", false, decoding + "Invalid base64-encoded string"},
        {"Basic " + b64("\xff\xfe:pa:ss"), false,
         decoding + "'utf-8' codec can't decode byte 0xff"},
        {"Basic " + b64("\xed\xa0\x80:x"), false, decoding + "'utf-8' codec"},
        {"Basic ", false, decoding},
        {"Basic  " + b64("alice:pa:ss"), false, decoding},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.header.value_or("<none>"));
        journal_.clear();
        handler_.authorization = tc.header;
        EXPECT_FALSE(run());
        std::vector<std::string> expected;
        if (tc.failedEvent) expected.push_back("/auth/fail username,clientIp,timestamp,");
        expected.push_back("/auth/require realm,timestamp,");
        expected.push_back("reply 401");
        EXPECT_EQ(journal_, expected);
        EXPECT_NE(log_.find(tc.logPart), std::string::npos) << log_;
    }
}

TEST_F(AuthMixinTest, ChallengeHeadersInOrderWithRealm) {
    handler_.realmName = "VFS Protected Resource";
    EXPECT_FALSE(run());
    EXPECT_EQ(handler_.status, 401);
    ASSERT_EQ(handler_.headers.size(), 3u);
    EXPECT_EQ(handler_.headers[0].name, "WWW-Authenticate");
    EXPECT_EQ(handler_.headers[0].value, "Basic realm=\"VFS Protected Resource\"");
    EXPECT_EQ(handler_.headers[1].name, "Content-type");
    EXPECT_EQ(handler_.headers[1].value, "text/html; charset=utf-8");
    EXPECT_EQ(handler_.headers[2].name, "Content-Length");
    EXPECT_EQ(handler_.headers[2].value, "80");
    EXPECT_EQ(handler_.body,
              "<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>");
    EXPECT_EQ(payloads_.back().at("realm").asString(), "VFS Protected Resource");
}

TEST_F(AuthMixinTest, LoggedUserNameIsEscapedButPayloadKeepsIt) {
    handler_.authorization = "Basic " + b64("a\nINFO x\x1b[2J:nope");
    EXPECT_FALSE(run());
    EXPECT_NE(log_.find("user 'a\\nINFO x\\x1b[2J'"), std::string::npos) << log_;
    EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1) << log_;
    EXPECT_EQ(payloads_[0].at("username").asString(), "a\nINFO x\x1b[2J");
}

TEST_F(AuthMixinTest, AbsentClientAddressGivesNullIp) {
    handler_.host.reset();
    handler_.authorization = "Basic " + b64("alice:pa:ss");
    EXPECT_TRUE(run());
    EXPECT_TRUE(payloads_[0].at("clientIp").isNull());
}

TEST(AuthBase64Test, LenientDecodingLikeScripts) {
    using auth_detail::decodeBase64Lenient;
    EXPECT_EQ(decodeBase64Lenient("YWJj"), "abc");
    EXPECT_EQ(decodeBase64Lenient("Y*WJj"), "abc");  // outside the alphabet: skipped
    EXPECT_EQ(decodeBase64Lenient("YQ==YQ=="), "a"); // stops at complete padding
    EXPECT_EQ(decodeBase64Lenient("YWI="), "ab");
    EXPECT_EQ(decodeBase64Lenient(""), "");
    EXPECT_THROW(decodeBase64Lenient("YQ="), ValueError);
    EXPECT_THROW(decodeBase64Lenient("YWJjZ"), ValueError);
    EXPECT_TRUE(auth_detail::constantTimeEquals("same", "same"));
    EXPECT_FALSE(auth_detail::constantTimeEquals("same", "Same"));
    EXPECT_FALSE(auth_detail::constantTimeEquals("", "x"));
}

} // namespace
} // namespace pwk
