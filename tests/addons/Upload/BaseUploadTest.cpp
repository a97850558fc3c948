#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/API/DeviceAPIHandler.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Upload/BaseUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/Kernel/EventService.h"
#include "bases/crypto/CryptoInterface.h"
#include "addons/Upload/SignedInAccount.h"
#include "addons/auth/AuthenticationManager.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

using test::ServiceStandin;

// The smallest concrete strategy: the tests call the base class's steps directly, so execute only
// has to exist. The value of mode() is visible in the requests as mode=push.
class TestUpload : public BaseUpload {
public:
    using BaseUpload::BaseUpload;
    std::string strategyName() const override { return "PushUpload"; }
    std::string mode() const override { return "push"; }
    UploadResult execute(const Dict&) override { return {}; }
};

// Constant answers make the query comparable as a whole. The size matters for the chunk count:
// 12345 bytes need four chunks of 4096.
class FixedSidecar : public UploadSidecarProducer {
public:
    std::string tell() override { return "eyWcrAncEwvwKIJqTPX4"; }
    std::uint64_t size() const override { return 12345; }
};

// The name must match in exact case. An absent header gives "(none)", so that a test can compare
// it like any other value.
std::string headerOf(const Value& request, const std::string& name) {
    for (const auto& [k, v] : request.asDict().at("headers").asDict())
        if (k == name) return v.asString();
    return "(none)";
}

// The query of a logged request as (key, value) pairs in the order sent.
std::vector<std::pair<std::string, std::string>> queryOf(const Value& request) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string q = request.asDict().at("query").asString();
    std::size_t at = 0;
    // An empty query gives no pairs at all. The bound is <= so that a trailing "&" still yields a
    // last, empty pair. Nothing is URL-decoded, so expected values are written in their encoded
    // form.
    while (at <= q.size() && !q.empty()) {
        std::size_t amp = q.find('&', at);
        std::string part = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        // Only the first "=" separates key from value, so later ones stay in the value; a part
        // without one becomes a key with an empty value.
        std::size_t eq = part.find('=');
        out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return out;
}

// Order and duplicates are kept, so a comparison also catches a parameter that is sent twice or in
// another place.
std::vector<std::string> keysOf(const std::vector<std::pair<std::string, std::string>>& q) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : q) keys.push_back(k);
    return keys;
}

// Only letters, digits and hyphens: URL encoding leaves them as they are, so a search for the
// plain text also finds the password inside a logged query.
const char* const PASSWORD = "s3cret-Pass-9";

const char* const PEM_A = "-----BEGIN PUBLIC KEY-----\nQUFB\nQkJC\n-----END PUBLIC KEY-----\n";
// Leading blanks and CRLF line ends check that the key's header value is cleaned of whitespace,
// not only of its BEGIN and END lines.
const char* const PEM_B_CRLF =
    "  -----BEGIN PUBLIC KEY-----\r\nQ0ND\r\nREQ=\r\n-----END PUBLIC KEY-----\r\n";

// An account signed in at the stand-in by `pwk login`, and strategies that talk through the
// feature manager's device-signed handler.
class UploadRig : public ::testing::Test {
protected:
    void SetUp() override {
        // Signing in comes first: the serial number is read from the account, and services() later
        // takes its signed handler from the state this leaves behind.
        account = std::make_unique<test::SignedInAccount>(service);
        serial = account->serialNumber();
        crypto = std::make_shared<CryptoInterface>();
        source = service.dir().path() / "report.pdf";
        // The temporary stream closes here, so the file has its full 1000 bytes before a test asks
        // for its size.
        std::ofstream(source) << std::string(1000, 'x');
    }

    // Starts from the real services and swaps the three side effects for recorders. The lambdas
    // hold the fixture's this pointer, so a strategy must not outlive the test.
    UploadServices services() {
        UploadServices s = UploadServices::fromFeatureManager();
        s.sleeper = [this](double d) { waits.push_back(d); };
        s.print = [this](const std::string& t) { printed.push_back(t); };
        s.copyToClipboard = [this](const std::string& t) { copied.push_back(t); };
        return s;
    }
    // The signed-in device's session, signed with another key than the one it registered.
    UploadServices servicesSignedWith(const std::string& key) {
        UploadServices s = services();
        // Token, device id and server time stay those of the real session; only the private key
        // differs. A refusal can therefore come only from the signature.
        AuthState state = AuthenticationManager::getInstance().state();
        s.deviceAPIHandler = std::make_shared<DeviceAPIHandler>(
            service.base(), state.sessionToken.value_or(""), state.publicDeviceId, key, crypto,
            state.serverTime.value_or(0));
        return s;
    }
    std::unique_ptr<TestUpload> strategy(bool e2ee = false) {
        return std::make_unique<TestUpload>(serial, e2ee, services());
    }

    BaseUpload::TellArgs tellArgs() const {
        BaseUpload::TellArgs a;
        a.uid = "uid-1";
        a.filePath = source.string();
        a.t = "6 hours";
        a.alias = "my alias";
        a.authUser = "pwk";
        a.authPassword = PASSWORD;
        a.pickupCode = "4711";
        // The empty entry in the middle of the keys, and the one in the emails below, must be
        // dropped and not sent as a blank item.
        a.recipientPublicKey = std::vector<std::string>{PEM_A, "", PEM_B_CRLF};
        a.recipientEmail = std::vector<std::string>{"a@x.test", "", "b@x.test"};
        // One header is free to pass through; the other collides with the header made from
        // pickupCode and has to lose.
        a.extraHeaders = Dict{{"X-Caller", "kept"}, {"X-PWK-Pickup", "overwritten"}};
        // Blank values are deliberate: these parameters must still appear in the query, as
        // "receipt=".
        a.extra = Dict{{"receipt", ""}, {"receiptConfirm", ""}};
        return a;
    }
    // The size is given directly here, whereas tell takes it from the file. The extra entries are
    // expected at the end of the query.
    BaseUpload::EndArgs endArgs() const {
        BaseUpload::EndArgs a;
        a.uid = "uid-1";
        a.t = "6 hours";
        a.fileSize = 1000;
        a.filename = "report.pdf";
        a.alias = "al";
        a.authUser = "pwk";
        a.authPassword = PASSWORD;
        a.extra = Dict{{"totalChunks", "1"}, {"checksum", "abc"}};
        return a;
    }
    // Looks for a part of a line, so callers can leave out the variable tail of a message.
    bool printedContains(const std::string& needle) const {
        for (const auto& p : printed)
            if (p.find(needle) != std::string::npos) return true;
        return false;
    }

    // The service is declared before the account because the account is built on it; members are
    // destroyed in reverse order, so the account goes first.
    ServiceStandin service;
    std::unique_ptr<test::SignedInAccount> account;
    std::string serial;
    std::shared_ptr<CryptoInterface> crypto;
    std::filesystem::path source;
    std::vector<double> waits;
    std::vector<std::string> printed, copied;
};

TEST_F(UploadRig, TellIsSignedWithItsQueryAndTheRecipientHeaders) {
    auto sidecar = std::make_shared<FixedSidecar>();
    // The event carries a pointer to the sender's own context, so an observer offers its producer
    // by writing into that dictionary.
    auto observer = makeObserver([&](const Payload& p) {
        Dict* context = *p.at("context").objectAs<Dict*>();
        context->set("sidecarProducer",
                     Value::object(std::shared_ptr<UploadSidecarProducer>(sidecar)));
    });
    EventService::getInstance().subscribe(UploadEvent::uploadTell, observer);
    testing::CaptureLog log("addons");
    auto s = strategy();
    ServiceReply r = s->tell(tellArgs());
    // The event service is shared by the whole process and the observer refers to a local
    // variable, so it must be removed before this test ends.
    EventService::getInstance().unsubscribe(UploadEvent::uploadTell, observer);

    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(s->serverContext(), std::optional<std::string>("ctx-tell"));
    EXPECT_EQ(s->sidecarSize(), 12345u);
    auto seen = service.requests("/api/upload", 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].asDict().at("status"), Value(200)); // the signature held
    auto q = queryOf(seen[0]);
    // The keys are compared as an ordered list. Optional parameters follow the fixed ones, and the
    // caller's extra entries come last.
    EXPECT_EQ(keysOf(q), (std::vector<std::string>{"t", "uid", "size", "serialNumber", "filename",
                                                   "e2ee", "algorithm", "alias", "authUser",
                                                   "authPassword", "mode", "sidecar", "receipt",
                                                   "receiptConfirm"}));
    // Values are in wire form: a space becomes "+", a boolean is spelled "False", and blank
    // receipts are kept.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"t", "6+hours"},      {"uid", "uid-1"},          {"size", "1000"},
        {"serialNumber", serial}, {"filename", "report.pdf"}, {"e2ee", "False"},
        {"algorithm", "blake2b"}, {"alias", "my+alias"},    {"authUser", "pwk"},
        {"authPassword", PASSWORD}, {"mode", "push"},      {"sidecar", "eyWcrAncEwvwKIJqTPX4"},
        {"receipt", ""},       {"receiptConfirm", ""}};
    EXPECT_EQ(q, expected);
    EXPECT_EQ(headerOf(seen[0], "X-Caller"), "kept");
    // The pickup code replaces the caller's header of the same name, while the unrelated X-Caller
    // header above passes through.
    EXPECT_EQ(headerOf(seen[0], "X-PWK-Pickup"), "4711");
    // Each key is reduced to its base64 body without line breaks; the empty entry vanishes and a
    // comma joins the other two.
    EXPECT_EQ(headerOf(seen[0], "X-PWK-Recipient-Public-Key"), "QUFBQkJC,Q0NDREQ=");
    EXPECT_EQ(headerOf(seen[0], "X-PWK-Recipient-Email"), "a@x.test,b@x.test");
    // 1000 bytes fit into one chunk of 4096, and the sidecar's 12345 bytes need four (three full
    // ones and a rest of 57), so the total is five.
    EXPECT_EQ(std::get<0>(s->_calculateTotalChunks(1000, 4096)), 1 + 4);
    for (const auto& m : log.messages()) EXPECT_EQ(m.find(PASSWORD), std::string::npos) << m;

    // With sidecars switched off the producer an observer offers is dropped.
    UploadServices off = services();
    // The same observer is subscribed again below, so a missing sidecar can only be due to this
    // setting.
    off.settings.disableSidecar = true;
    TestUpload plain(serial, true, off);
    EventService::getInstance().subscribe(UploadEvent::uploadTell, observer);
    ASSERT_TRUE(plain.tell(tellArgs()).success);
    EventService::getInstance().unsubscribe(UploadEvent::uploadTell, observer);
    EXPECT_EQ(plain.sidecarProducer(), nullptr);
    // Without a producer, the sidecar's share of the chunk count is zero.
    EXPECT_EQ(std::get<2>(plain._calculateTotalChunks(1000, 4096)), 0);
    auto next = service.requests("/api/upload", 1); // the first was read above
    ASSERT_EQ(next.size(), 1u);
    auto second = queryOf(next[0]);
    EXPECT_EQ(std::count_if(second.begin(), second.end(),
                            [](const auto& kv) { return kv.first == "sidecar"; }),
              0);
    EXPECT_EQ(std::find(second.begin(), second.end(), std::make_pair(std::string("e2ee"),
                                                                     std::string("True"))) !=
                  second.end(),
              true);
}

TEST_F(UploadRig, TellFailuresBecomeFailedRepliesWithoutRetry) {
    struct Case {
        const char* name;
        Dict script;           // empty: no script
        bool otherDevice;      // signed with a key the service does not know
        std::string message;   // the start of the failure text
    };
    // "401" shows that the service's own message is passed on. "success as 1" shows that only a
    // true boolean counts as success, not the number 1; its empty message matches whatever text
    // comes back.
    const Case cases[] = {
        {"quota", Dict{{"path", "/api/upload"}, {"json", Dict{{"success", false}, {"message", "quota"}}}},
         false, "quota"},
        {"401", Dict{{"path", "/api/upload"}, {"status", 401}, {"json", Dict{{"message", "no"}}}},
         false, "no"},
        {"unsigned", Dict{}, true, "bad signature"},
        {"success as 1", Dict{{"path", "/api/upload"}, {"json", Dict{{"success", 1}}}}, false, ""},
    };
    for (const Case& c : cases) {
        // Drops the scripts of the previous case, which would otherwise still answer this one.
        service.control("POST", "clear");
        if (!c.script.empty()) service.script(c.script);
        const std::int64_t before = service.count("/api/upload");
        auto s = c.otherDevice
                     ? std::make_unique<TestUpload>(
                           serial, false, servicesSignedWith(crypto->generateKeyPair().privateKeyB64))
                     : strategy();
        ServiceReply r = s->tell(tellArgs());
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.message.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(r.message.find(PASSWORD), std::string::npos) << c.name;
        // One request and no recorded wait together show that tell gives up at the first failure,
        // unlike end.
        EXPECT_EQ(service.count("/api/upload") - before, 1) << c.name;
        EXPECT_TRUE(waits.empty()) << c.name;
    }
}

TEST_F(UploadRig, EndRetriesNetworkFailuresOnlyWithGrowingWaits) {
    struct Case {
        const char* name;
        std::vector<Dict> scripts;
        bool success;
        std::string message;
        std::vector<double> waits;
        std::int64_t requests;
    };
    // "reset" breaks the connection instead of answering, which is the kind of failure that end
    // retries.
    const Dict reset{{"path", "/api/upload/end"}, {"reset", true}};
    // Works on a copy, so the shared base entry stays without a count.
    auto resets = [&](int n) {
        Dict d = reset;
        d.set("times", n);
        return d;
    };
    // There are at most four attempts, with waits of 1, 2 and 4 between them. Three resets use up
    // the first three attempts and the fourth succeeds; a fourth reset is final and adds no
    // further wait. An HTTP status such as 401 is an answer, so it ends the call after one
    // request.
    const Case cases[] = {
        {"3 resets", {resets(3)}, true, "", {1, 2, 4}, 4},
        {"4 resets", {resets(4)}, false, "Network error after 4 attempts: Request to " + service.base() + "/api/upload/end failed", {1, 2, 4}, 4},
        {"401", {Dict{{"path", "/api/upload/end"}, {"status", 401}, {"times", 1}}}, false,
         "API call error: Request failed", {}, 1},
    };
    for (const Case& c : cases) {
        service.control("POST", "clear");
        for (const Dict& d : c.scripts) service.script(d);
        waits.clear();
        printed.clear();
        // Taken after the clear, so the difference below covers this case's requests only.
        const std::int64_t before = service.count("/api/upload/end");
        auto s = strategy();
        testing::CaptureLog log("addons");
        ServiceReply r = s->end(endArgs());
        EXPECT_EQ(r.success, c.success) << c.name << ": " << r.message;
        EXPECT_EQ(r.message.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(waits, c.waits) << c.name;
        EXPECT_EQ(service.count("/api/upload/end") - before, c.requests) << c.name;
        if (c.success) { EXPECT_NE(r.text("link"), std::nullopt) << c.name; }
        // Three waits identify the two cases that used all attempts. The last delay is printed
        // with one decimal, as 4.0.
        if (c.waits.size() == 3) {
            EXPECT_TRUE(printedContains("API call failed (attempt 1/4): ")) << c.name;
            EXPECT_TRUE(printedContains("Retrying in 4.0 seconds...")) << c.name;
        }
        if (!c.success && c.waits.size() == 3) {
            EXPECT_TRUE(printedContains("API call failed permanently after 4 attempts: "));
        }
        for (const auto& p : printed) EXPECT_EQ(p.find(PASSWORD), std::string::npos) << p;
        for (const auto& m : log.messages()) EXPECT_EQ(m.find(PASSWORD), std::string::npos) << m;
        EXPECT_EQ(r.message.find(PASSWORD), std::string::npos);
    }
    auto seen = service.requests("/api/upload/end", 1);
    ASSERT_FALSE(seen.empty());
    // Unlike tell, end sends no algorithm and no sidecar; totalChunks and checksum are the extra
    // entries from endArgs.
    EXPECT_EQ(keysOf(queryOf(seen[0])),
              (std::vector<std::string>{"t", "uid", "size", "serialNumber", "filename", "e2ee",
                                        "alias", "authUser", "authPassword", "mode",
                                        "totalChunks", "checksum"}));
}

TEST_F(UploadRig, TheSharesPasswordReachesNoLogAndNoErrorText) {
    // Every logger at its most talkative, while tell and end succeed, are refused and lose
    // their connection.
    testing::CaptureLog log("");
    std::vector<std::string> texts;
    auto s = strategy();
    texts.push_back(s->tell(tellArgs()).message);
    texts.push_back(s->end(endArgs()).message);
    service.script(Dict{{"path", "/api/upload"}, {"status", 401}, {"json", Dict{{"message", "no"}}}});
    // This script has no "times" limit, so it breaks all four attempts of the end call below.
    service.script(Dict{{"path", "/api/upload/end"}, {"reset", true}});
    texts.push_back(s->tell(tellArgs()).message);
    texts.push_back(s->end(endArgs()).message);
    // Removes the two unlimited scripts; the reset would otherwise compete with the 403 that
    // follows.
    service.control("POST", "clear");
    service.script(Dict{{"path", "/api/upload/end"}, {"status", 403}, {"times", 1}});
    texts.push_back(s->end(endArgs()).message);

    // Index 3 is the end call that lost its connection and index 4 the one refused with 403, so
    // both kinds of failure text are covered by the search below.
    EXPECT_EQ(texts[3].rfind("Network error after 4 attempts: ", 0), 0u) << texts[3];
    EXPECT_EQ(texts[4].rfind("API call error: ", 0), 0u) << texts[4];
    // The password did travel: the service saw it in both queries.
    for (const char* path : {"/api/upload", "/api/upload/end"}) {
        auto seen = service.requests(path, 1);
        ASSERT_FALSE(seen.empty()) << path;
        auto q = queryOf(seen[0]);
        EXPECT_NE(std::find(q.begin(), q.end(), std::make_pair(std::string("authPassword"),
                                                               std::string(PASSWORD))),
                  q.end())
            << path;
    }
    std::vector<std::string> all = log.messages();
    // Without a captured message, the search for the password would succeed without having checked
    // any log.
    EXPECT_FALSE(all.empty());
    // Logs, printed lines and returned messages are pooled so that one loop covers every way out
    // that this test records.
    all.insert(all.end(), printed.begin(), printed.end());
    all.insert(all.end(), texts.begin(), texts.end());
    for (const auto& text : all) EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
}

TEST_F(UploadRig, ValidationPollsThePlainHandlerUntilAnAnswer) {
    struct Case {
        const char* name;
        int pending;
        Dict last; // the reply after the pending ones; empty: none
        bool ready;
        std::string text;
    };
    // Ten pending replies exhaust the limit, so that case needs no final reply. The other cases
    // end on the first answer that is not pending: "ok" is success, while "fail" and success=false
    // are reported with different texts.
    const Case cases[] = {
        {"pending 10 times", 10, Dict{}, false,
         "Server for UID uid-1 did not become ready after 10 retries."},
        {"ok after 2", 2, Dict{{"success", true}, {"status", "ok"}}, true, ""},
        {"fail", 0, Dict{{"success", true}, {"status", "fail"}}, false,
         "Server validation for UID uid-1 failed explicitly."},
        {"refused", 0, Dict{{"success", false}}, false,
         "Server validation for UID uid-1 returned success=false. Response: No message"},
    };
    for (const Case& c : cases) {
        service.control("POST", "clear");
        // Scripts for the same path are used up in the order added, so the pending replies must be
        // registered before the final one.
        if (c.pending)
            service.script(Dict{{"path", "/api/upload/valid"},
                                {"json", Dict{{"success", true}, {"status", "pending"}}},
                                {"times", c.pending}});
        if (!c.last.empty()) service.script(Dict{{"path", "/api/upload/valid"}, {"json", c.last}});
        waits.clear();
        printed.clear();
        const std::int64_t before = service.count("/api/upload/valid");
        auto s = strategy();
        EXPECT_EQ(s->_waitForServerReady("uid-1", "report.pdf", 1000), c.ready) << c.name;
        const std::int64_t tries = service.count("/api/upload/valid") - before;
        // Each pending reply costs one request and the final reply one more: "ok after 2" makes
        // three requests.
        EXPECT_EQ(tries, c.pending + (c.last.empty() ? 0 : 1)) << c.name;
        // The wait is a constant 3 seconds, without the growth seen in end. It also follows the
        // tenth pending reply, so ten polls give ten waits.
        EXPECT_EQ(waits, std::vector<double>(static_cast<std::size_t>(c.pending), 3.0)) << c.name;
        if (!c.text.empty()) { EXPECT_TRUE(printedContains(c.text)) << c.name; }
    }
    auto seen = service.requests("/api/upload/valid", 1);
    ASSERT_FALSE(seen.empty());
    // Validation goes through the plain handler, so none of the device's headers and no
    // Authorization may be attached.
    for (const auto& [k, _] : seen[0].asDict().at("headers").asDict())
        EXPECT_NE(k.rfind("X-PWK-", 0), 0u) << k;
    EXPECT_EQ(headerOf(seen[0], "Authorization"), "(none)");
    EXPECT_EQ(keysOf(queryOf(seen[0])),
              (std::vector<std::string>{"uid", "serialNumber", "filename", "size"}));
}

TEST_F(UploadRig, EveryReplysContextTravelsWithTheNextRequest) {
    auto s = strategy();
    ASSERT_TRUE(s->tell(tellArgs()).success);
    // The context is replaced here, so the first poll must carry "ctx-end" and no longer the value
    // from tell.
    service.script(Dict{{"path", "/api/upload/end"},
                        {"json", Dict{{"success", true}, {"link", "https://l/x"}, {"context", "ctx-end"}}},
                        {"times", 1}});
    ASSERT_TRUE(s->end(endArgs()).success);
    // The four replies cover the cases in turn: a new context, no context key, an explicit null,
    // and the final "ok" that ends the polling.
    service.script(Dict{{"path", "/api/upload/valid"},
                        {"json", Dict{{"success", true}, {"status", "pending"}, {"context", "ctx-v1"}}},
                        {"times", 1}});
    service.script(Dict{{"path", "/api/upload/valid"},
                        {"json", Dict{{"success", true}, {"status", "pending"}}},
                        {"times", 1}});
    service.script(Dict{{"path", "/api/upload/valid"},
                        {"json", Dict{{"success", true}, {"status", "pending"}, {"context", nullptr}}},
                        {"times", 1}});
    service.script(Dict{{"path", "/api/upload/valid"},
                        {"json", Dict{{"success", true}, {"status", "ok"}}},
                        {"times", 1}});
    EXPECT_TRUE(s->_waitForServerReady("uid-1", "report.pdf", 1000));
    // The null in the third reply cleared the context, and the last reply did not bring a new one.
    EXPECT_EQ(s->serverContext(), std::nullopt);

    auto contextOf = [](const Value& request) -> std::string {
        for (const auto& [k, v] : queryOf(request))
            if (k == "context") return v;
        return "(none)";
    };
    auto ends = service.requestsSoFar("/api/upload/end", 1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(contextOf(ends[0]), "ctx-tell");
    auto valids = service.requestsSoFar("/api/upload/valid", 4);
    ASSERT_EQ(valids.size(), 4u);
    // A request shows the effect of the reply before it. The second reply has no context key, so
    // the third poll repeats "ctx-v1"; the third reply's null removes the value, so the fourth
    // poll sends none.
    const std::vector<std::string> carried = {"ctx-end", "ctx-v1", "ctx-v1", "(none)"};
    for (std::size_t i = 0; i < carried.size(); ++i)
        EXPECT_EQ(contextOf(valids[i]), carried[i]) << i;
}

TEST_F(UploadRig, PublishShowsTheLinkItsEndAndItsSettingsPage) {
    struct Case {
        const char* link;
        const char* until; // nullptr: no storage line
    };
    // The end of storage is read from the link's until parameter: underscores in the date become
    // hyphens, and the one in the time becomes a colon. The third link has an until value in
    // another form, so it is treated as if it had none and no storage line is printed.
    const Case cases[] = {
        {"https://share.example/f/abc?until=2026_03_01-18_30&x=1", "2026-03-01 18:30"},
        {"https://share.example/f/abc", nullptr},
        {"https://share.example/f/abc?until=2026-03-01", nullptr},
    };
    for (const Case& c : cases) {
        printed.clear();
        copied.clear();
        auto s = strategy();
        UploadResult result;
        result.success = true;
        result.link = c.link;
        int prompted = 0;
        // The callback must run exactly once and receive the same result, which the counter and
        // the inner check establish together.
        s->publish(result, [&](const UploadResult& r) {
            ++prompted;
            EXPECT_EQ(r.link, result.link);
        });
        // The whole output is compared, so the order of lines, the blank line and the embedded
        // newlines all count.
        std::vector<std::string> expected = {
            "Please share the link below with the person you'd like to share the file with.\n",
            std::string(c.link) + "\n"};
        if (c.until) {
            expected.push_back(std::string("Your file will be stored on our servers until ") +
                               c.until);
            expected.push_back("Once the sharing duration ends, your files will be permanently "
                               "removed from our servers.");
        }
        expected.push_back("");
        expected.push_back("You can adjust this link's settings on the page below:");
        // The settings address is built from the link without its query, so it is the same for all
        // three cases.
        expected.push_back("https://share.example/f/abc/settings");
        EXPECT_EQ(printed, expected) << c.link;
        // The clipboard gets the full link, query included, but without the newline that is added
        // for printing.
        EXPECT_EQ(copied, std::vector<std::string>{c.link});
        EXPECT_EQ(prompted, 1);
    }
}

} // namespace
} // namespace pwk
