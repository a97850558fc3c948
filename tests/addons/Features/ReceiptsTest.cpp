// Download receipts in process: the share options as the command line stores them, the
// completion events a share fires, and the notices that reach the service stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "addons/API/APIServer.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Features/FeatureManager.h"
#include "addons/Features/FeaturesAddon.h"
#include "addons/Features/ReceiptRun.h"
#include "bases/CLI/CLIParser.h"
#include "bases/CLI/Processing.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/CaptureLog.h"
#include "support/ClosedServicePort.h"
#include "support/ScopedEnv.h"

namespace pwk {

namespace test {
// No header declares this function, so the declaration must keep the namespace and parameters of
// the definition in PickupAuthFixture.cpp; a difference there only shows when the program is
// linked.
std::shared_ptr<const RecipientAuth> pickupAuth(const std::string& code);
} // namespace test

namespace {

using test::ScopedEnv;
using test::ServiceStandin;

// ShareRun calls this on each construction, but the function-local static runs the lambda once per
// process, so the kernel, the crypto backends and the addon are not registered again by later
// tests.
void loadOnce() {
    static bool loaded = [] {
        // The environment is set before the kernel and the addon load, so whatever they read from
        // it while loading already sees these values.
        test::setClosedServiceEnv();
        loadKernel();
        registerCryptoBackends();
        loadFeaturesAddon();
        return true;
    }();
    (void)loaded;
}

// One share run in this process, up to its link: the options go through both processing
// phases, then the link is announced as the share driver does.
class ShareRun {
public:
    // The service is used only while constructing; the object keeps no reference to it. With no
    // user given, the run starts without an account. A usage error from the parser leaves the
    // constructor as an exception, and no ShareRun then exists.
    ShareRun(ServiceStandin& service, std::vector<std::string> options,
             std::shared_ptr<User> user = nullptr)
        : env_("FILESHARE_TEST", service.base()) {
        loadOnce();
        settleAPIServer();
        // The manager is one instance for the whole process and outlives each ShareRun, so it is
        // reset before this run's options are processed.
        FeatureManager::getInstance().resetForTest(std::move(user));
        path_ = (service.dir().path() / "shared.txt").string();
        // The temporary stream is closed at the end of this statement, so the 10 bytes are on disk
        // before the parser or a reader opens the file.
        std::ofstream(path_) << "receipt me";
        CLIParsers parsers = configureCLIParser();
        // The list starts at the subcommand, with no program name in front; the test's options
        // follow the path.
        std::vector<std::string> argv{"share", path_};
        argv.insert(argv.end(), options.begin(), options.end());
        args_ = parseCommandLine(parsers, argv);
        code_ = processArgumentsAndCommands(args_, parsers.shareSubparser.get());
    }

    // Empty means the share may go on to its link; a value is the exit code with which it stops,
    // such as 1 when no receipt address can be found.
    std::optional<int> code() const { return code_; }
    Arguments& args() { return args_; }

    // Without the checks object: the observer reads the checks from the stored options.
    void announce(const std::string& link) {
        // The reader is built anew from the path on each call and handed over inside the payload
        // as an opaque object.
        std::shared_ptr<SourceReader> reader = SourceReader::build(path_);
        PWKEvent::shareLinkCreate.trigger(
            Payload{{"link", link}, {"reader", Value::object(reader, "SourceReader")}});
    }

private:
    // As the first member it is built before the constructor's body runs, so the options are
    // processed with the service address already set. It is also destroyed when that body throws,
    // as it does in the alias test.
    ScopedEnv env_;
    std::string path_;
    Arguments args_;
    std::optional<int> code_;
};

// The events and the expected notices both take their client info from here, so a comparison shows
// that it travels unchanged.
Dict httpInfo() { return Dict{{"userAgent", "curl/8.0"}, {"domain", "127.0.0.1:9"}}; }

// Fires the event directly, with no server or real download behind it; the id is what tells one
// download from another.
void completeOverHttp(const std::string& downloadId) {
    PWKEvent::downloadCompleted.trigger(Payload{
        {"downloadId", downloadId}, {"connectionType", "http"}, {"clientInfo", Value(httpInfo())}});
}

// The decoded bodies of the notices the stand-in got so far (the run drained first).
// `queries`, when given, gets each request's query.
std::vector<Dict> notices(ServiceStandin& service, std::vector<Value>* queries = nullptr) {
    // Notices go out apart from the thread that fires the events, so the queue is drained first; a
    // count taken earlier could miss some. A notice the service still holds has to be released
    // before this call.
    ReceiptService::getInstance().finish();
    // The count fixes how many requests to fetch, so the result has one entry for each notice that
    // arrived, and none when nothing was sent.
    auto n = static_cast<std::size_t>(service.count("/api/receipt/notify/"));
    std::vector<Dict> out;
    for (const auto& line : service.requests("/api/receipt/notify/", n)) {
        out.push_back(parseJson(line.asDict().at("body").asString()).asDict());
        // Filled in step with the bodies, so for a vector that starts empty queries[i] belongs to
        // the notice at index i.
        if (queries) queries->push_back(line.asDict().at("query"));
    }
    return out;
}

// The names come in the Dict's own iteration order. The expected lists are not alphabetical, so
// the comparisons also check the order in which the keys were written.
std::vector<std::string> keys(const Dict& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d)
        out.push_back(k);
    return out;
}

TEST(ReceiptValues, AddressesAndRepliesAreCleaned) {
    // The commas give three pieces; the middle one is blank once trimmed and is dropped, and the
    // other two lose their outer spaces.
    EXPECT_EQ(splitReceiptAddresses(" a@x.test, ,b@y.test "),
              (std::vector<std::string>{"a@x.test", "b@y.test"}));
    EXPECT_EQ(splitReceiptAddresses(",,"), std::vector<std::string>{});
    // Line breaks and tabs are removed, not turned into spaces, so the two words run together.
    EXPECT_EQ(cleanReceiptReply("  thanks\r\nall \t "), "thanksall");
    std::string long3k;
    for (int i = 0; i < 1024; ++i)
        long3k += "\xc3\xa9\r\n"; // 4 bytes each, 2 of them kept
    std::string cut = cleanReceiptReply(long3k);
    // The input is 1024 * 4 = 4096 bytes, and without the line breaks 1024 * 2 = 2048 remain.
    // Cutting to 2048 bytes before removing them would leave only 1024.
    EXPECT_EQ(cut.size(), 2048u);
    EXPECT_EQ(cut.find_first_of("\r\n"), std::string::npos);
    // The kept character takes two bytes, so a cut at an odd offset would leave half of it and
    // make the text invalid.
    EXPECT_TRUE(isValidUtf8(cut));
    // Terminal controls (ESC, the C1 CSI) and bidi overrides and isolates are left out.
    EXPECT_EQ(cleanReceiptReply("a\x1b[2Jb\xc2\x9b" "31mc\xe2\x80\xae" "d\xe2\x81\xa6" "e\xc2\xa0" "f"),
              "a[2Jb31mcde\xc2\xa0" "f");
}

// Four events make two notices: the completion and the acknowledgement share the id d1, and the
// two WebRTC events share peer-7, once as downloadId and once as peerId.
TEST(Receipts, OneNoticePerDownloadWithTheKeysInOrder) {
    ServiceStandin service;
    ShareRun run(service, {"--receipt= r@x.test, ,s@x.test "});
    ASSERT_EQ(run.code(), std::nullopt);
    run.announce("http://127.0.0.1:9/abc");
    completeOverHttp("d1");
    // The recipient's acknowledgement of the same download, and a WebRTC transfer reported
    // both by its /complete and by the manager.
    PWKEvent::receiptCreated.trigger(Payload{
        {"downloadId", "d1"}, {"connectionType", "http"}, {"clientInfo", Value(httpInfo())}});
    // This event carries client info, yet the notice for peer-7 is expected with an empty one: the
    // notice comes from the manager's event below, which has only the peer id.
    PWKEvent::receiptCreated.trigger(Payload{
        {"downloadId", "peer-7"}, {"connectionType", "webrtc"}, {"clientInfo", Value(httpInfo())}});
    PWKEvent::webrtcTransferCompleted.trigger(Payload{{"peerId", "peer-7"}});
    std::vector<Value> queries;
    auto sent = notices(service, &queries);
    // Stops the test here if the number is wrong, since the lines below index both vectors.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(queries[0], Value("language=en"));
    EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"emails", "link", "fileName", "downloadId",
                                                       "connectionType", "clientInfo",
                                                       "recipientAuthMode", "recipientIdentity"}));
    EXPECT_EQ(sent[0].at("emails"), Value(List{Value("r@x.test"), Value("s@x.test")}));
    EXPECT_EQ(sent[0].at("link"), Value("http://127.0.0.1:9/abc"));
    // Only the last part of the path is reported, not the directory the file lies in.
    EXPECT_EQ(sent[0].at("fileName"), Value("shared.txt"));
    EXPECT_EQ(sent[0].at("downloadId"), Value("d1"));
    EXPECT_EQ(sent[0].at("clientInfo"), Value(httpInfo()));
    EXPECT_EQ(sent[0].at("recipientAuthMode"), Value("none"));
    // Without a recipient check the identity is null, but its key is still present, as the key
    // list above requires.
    EXPECT_EQ(sent[0].at("recipientIdentity"), Value());
    EXPECT_EQ(sent[1].at("downloadId"), Value("peer-7"));
    EXPECT_EQ(sent[1].at("connectionType"), Value("webrtc"));
    EXPECT_EQ(sent[1].at("clientInfo"), Value(Dict{}));
}

// Only the address is given, not the kind of check. The announcement carries no checks object
// either, so the mode and identity in the notice must come from the stored options.
TEST(Receipts, TheEffectiveRecipientCheckIsReported) {
    ServiceStandin service;
    ShareRun run(service, {"--recipient-email", "r@x.test", "--receipt=s@x.test"});
    ASSERT_EQ(run.code(), std::nullopt);
    // The email check was inferred after the options were stored.
    EXPECT_EQ(run.args().str("recipientAuth"), std::optional<std::string>("email"));
    EXPECT_EQ(run.args().str("recipientOTPAPIBase"), service.base() + "/api");
    run.announce("http://127.0.0.1:9/abc");
    completeOverHttp("d1");
    auto sent = notices(service);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("recipientAuthMode"), Value("email"));
    EXPECT_EQ(sent[0].at("recipientIdentity"), Value("r@x.test"));
}

TEST(Receipts, AHeldNoticeNeverHoldsTheFiringThread) {
    ServiceStandin service;
    // Only the first matching request is held.
    service.script({{"path", "/api/receipt/notify/"}, {"hold", true}, {"times", 1}});
    ShareRun run(service, {"--receipt=r@x.test"});
    run.announce("http://127.0.0.1:9/abc");
    // Were the notice sent on this thread, the call would stay here until the release further
    // down.
    PWKEvent::webrtcTransferCompleted.trigger(Payload{{"peerId", "p1"}});
    // The observer has returned while the service still holds the notice.
    auto held = service.process().waitFor("\"path\": \"/api/receipt/notify/\"",
                                          std::chrono::milliseconds(300));
    // The awaited log line stands for an answered request, while the count rises on arrival. A
    // held notice therefore shows as no line within 300 ms and a count of 1.
    EXPECT_FALSE(held) << "the notice was answered although held";
    EXPECT_EQ(service.count("/api/receipt/notify/"), 1);
    // The release must come before notices(), which drains the queue and would otherwise wait for
    // the held request.
    service.control("POST", "release", Dict{{"path", "/api/receipt/notify/"}});
    auto sent = notices(service);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("clientInfo"), Value(Dict{}));
}

// After Ctrl+C the run no longer waits for each queued notice in turn: the service holds the
// first one, and the rest of the run's end takes a few seconds in all, then says how many did
// not go out.
TEST(Receipts, AfterCtrlCTheQueueIsGivenUpAndCounted) {
    ServiceStandin service;
    // There is no limit on the number of times here, so a second notice would be held as well if
    // one were sent.
    service.script({{"path", "/api/receipt/notify/"}, {"hold", true}});
    testing::CaptureLog log("addons.Features.Receipts");
    {
        ShareRun run(service, {"--receipt=r@x.test"});
        run.announce("http://127.0.0.1:9/abc");
        for (const char* id : {"d1", "d2", "d3", "d4"})
            completeOverHttp(id);
        // The first notice is at the service (counted on arrival, held there).
        for (int i = 0; i < 1200 && service.count("/api/receipt/notify/") < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The loop above waits at most 1200 * 50 ms = 60 s. The interrupt may come only once the
        // first notice has arrived; earlier, it could find all four still queued, and the count at
        // the end would be 0.
        ASSERT_EQ(service.count("/api/receipt/notify/"), 1);
        Interrupt::request();
        // The drain runs on a second thread so that a hang ends in a failed check after 120 s
        // instead of blocking the test.
        auto finishing =
            std::async(std::launch::async, [] { ReceiptService::getInstance().finish(); });
        bool ended = finishing.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        // The interrupt state is shared by the process and would reach later tests, so it is
        // cleared before any check can leave the test.
        Interrupt::reset();
        // This has to precede the assertion below. A failed assertion returns at once, and the
        // destructor of a future from std::async waits for its task, which could still be stuck on
        // the held notice.
        service.control("POST", "release", Dict{{"path", "/api/receipt/notify/"}});
        ASSERT_TRUE(ended) << "the run's end still waits for the held notice";
        // An exception thrown by finish() on the other thread is rethrown here.
        finishing.get();
    }
    // The four are the held notice plus the three still queued: one that reached the service
    // without being answered counts as not sent.
    EXPECT_TRUE(log.contains("4 receipt notice(s) not sent: the share was interrupted"));
    // Only the held notice reached the service; the queued ones were never sent.
    EXPECT_EQ(service.count("/api/receipt/notify/"), 1);
}

TEST(Receipts, AFailingServiceFailsNothing) {
    ServiceStandin service;
    service.script({{"path", "/api/receipt/notify/"}, {"status", 500}});
    ShareRun run(service, {"--receipt=r@x.test"});
    run.announce("http://127.0.0.1:9/abc");
    EXPECT_NO_THROW(completeOverHttp("d1"));
    // Once the drain returns, the failed attempt is over, so the count below is final.
    EXPECT_NO_THROW(ReceiptService::getInstance().finish());
    EXPECT_EQ(service.count("/api/receipt/notify/"), 1); // no retry
}

TEST(Receipts, ConfirmAloneSendsBothNoticesToTheAccount) {
    ServiceStandin service;
    service.control("POST", "user", Dict{{"serialNumber", "S9"}, {"user", "ann"},
                                         {"email", "ann@x.test"}});
    ShareRun run(service, {"--receipt-confirm"},
                 std::make_shared<User>("S9", std::nullopt, std::nullopt));
    ASSERT_EQ(run.code(), std::nullopt);
    // The option was given without a text, so the default question is stored for the page.
    auto message = FeatureManager::getInstance().shareValues().receiptConfirmMessage;
    EXPECT_EQ(message, std::optional<std::string>("The sender has requested a download receipt. "
                                                  "Do you want to send a receipt?"));
    run.announce("http://127.0.0.1:9/abc");
    completeOverHttp("d1");
    // A confirmation names no download, and its notice has its own set of keys: the two messages
    // instead of the download id, connection type and recipient fields.
    FeatureEvent::receiptConfirmReceived.trigger(
        Payload{{"receiverMessage", "got it"}, {"clientInfo", Value(httpInfo())}});
    auto sent = notices(service);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("emails"), Value(List{Value("ann@x.test")}));
    EXPECT_EQ(keys(sent[1]), (std::vector<std::string>{"emails", "link", "fileName", "clientInfo",
                                                       "senderMessage", "receiverMessage"}));
    EXPECT_EQ(sent[1].at("emails"), Value(List{Value("ann@x.test")}));
    // The notice repeats the very question the recipient was shown.
    EXPECT_EQ(sent[1].at("senderMessage"), Value(*message));
    EXPECT_EQ(sent[1].at("receiverMessage"), Value("got it"));
}

// No user is passed, so there is no account address to fall back on, and neither option supplies
// one.
TEST(Receipts, WithoutAnyAddressTheShareDoesNotStart) {
    for (const char* option : {"--receipt", "--receipt-confirm=please"}) {
        ServiceStandin service;
        ::testing::internal::CaptureStdout();
        // Standard output is captured around the constructor because the advice is printed while
        // the options are processed.
        ShareRun run(service, {option});
        std::string said = ::testing::internal::GetCapturedStdout();
        // The advice names the option that takes addresses, for both.
        EXPECT_NE(said.find("or give the addresses: --receipt=EMAIL[,EMAIL...]"), std::string::npos)
            << said;
        EXPECT_EQ(run.code(), std::optional<int>(1)) << option;
        // A real run would have ended with code 1. The events are fired all the same, to show that
        // no receipt observer sends anything.
        run.announce("http://127.0.0.1:9/abc");
        completeOverHttp("d1");
        EXPECT_EQ(notices(service).size(), 0u) << option;
    }
}

// Each piece between the commas is blank, so the list ends up empty. The warning quotes the value
// as it was typed, and a completed download sends nothing.
TEST(Receipts, AnAddressListThatLeavesNothingIsTold) {
    ServiceStandin service;
    ::testing::internal::CaptureStdout();
    ShareRun run(service, {"--receipt=,, ,"});
    std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Warning: --receipt=,, , leaves no address"), std::string::npos) << said;
    run.announce("http://127.0.0.1:9/abc");
    completeOverHttp("d1");
    EXPECT_EQ(notices(service).size(), 0u);
}

// An alias is one path segment of the link: "." and ".." would lead to the server's root.
TEST(Receipts, AnAliasThatIsNoSegmentIsAUsageError) {
    for (const char* alias : {".", ".."}) {
        SCOPED_TRACE(alias);
        ServiceStandin service;
        try {
            // The constructor is expected to throw, so the next line is reached only when the
            // alias was accepted.
            ShareRun run(service, {"--alias", alias});
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.code(), 2);
            EXPECT_NE(std::string(e.what()).find("argument --alias: '" + std::string(alias) +
                                                 "' cannot be a link's identifier"),
                      std::string::npos)
                << e.what();
        }
    }
    ServiceStandin service;
    // A leading dot is allowed: only the two names that are nothing but dots are refused above.
    ShareRun fine(service, {"--alias", ".well"});
    EXPECT_EQ(FeatureManager::getInstance().shareValues().uidAlias,
              std::optional<std::string>(".well"));
}

TEST(Receipts, ALaterRunInTheSameProcessKeepsNothingOfAnEarlierOne) {
    ServiceStandin service;
    {
        // This run is destroyed at the end of the block, but the feature manager, the receipt
        // service and the events live on, so anything it left in them would show in the second
        // run.
        ShareRun first(service, {"--receipt=r@x.test", "--receipt-confirm=ok?", "--alias", "a"});
        first.announce("http://127.0.0.1:9/first");
        EXPECT_TRUE(FeatureManager::getInstance().shareValues().receiptConfirmMessage);
    }
    ShareRun second(service, {});
    ASSERT_EQ(second.code(), std::nullopt);
    auto values = FeatureManager::getInstance().shareValues();
    EXPECT_EQ(values.receiptConfirmMessage, std::nullopt); // the page holds null again
    EXPECT_EQ(values.uidAlias, std::nullopt);
    second.announce("http://127.0.0.1:9/second");
    completeOverHttp("d2");
    EXPECT_EQ(notices(service).size(), 0u);
}

// The same request is posted with and without the identifier in its path. Only the second may fire
// the event, so the observer ends up with one message.
TEST(Receipts, TheConfirmRouteAnswersOnlyUnderTheShareIdentifier) {
    ServiceStandin service;
    service.control("POST", "user", Dict{{"serialNumber", "S9"}, {"user", "ann"},
                                         {"email", "ann@x.test"}});
    ShareRun run(service, {"--receipt-confirm"},
                 std::make_shared<User>("S9", std::nullopt, std::nullopt));
    ASSERT_EQ(run.code(), std::nullopt);
    run.announce("http://127.0.0.1:9/abc");
    completeOverHttp("d1");
    std::vector<std::string> confirmations;
    // The lambda writes to a local vector by reference, while the event outlives this test. It is
    // therefore unsubscribed before the vector goes, and the vector is read only after the
    // server's block has ended.
    auto observer = makeObserver([&](const Payload& p) {
        confirmations.push_back(p.at("receiverMessage").asString());
    });
    FeatureEvent::receiptConfirmReceived.subscribe(observer);
    {
        // The server is asked for port 0, so the port it really got is read from running.port().
        // Its identifier, uid9, is independent of the link announced above.
        testing::RunningServer running(createServer(
            std::make_shared<testing::FixedReader>("f.bin", 10), 0, "uid9", "example.test"));
        auto post = [&](const std::string& target, const std::string& message) {
            // The message goes into the JSON text unescaped, so a caller must pass text that is
            // already valid inside a JSON string.
            std::string body = "{\"message\": \"" + message + "\"}";
            testing::RawClient c(running.port());
            c.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
            return c.readReply();
        };
        std::string bare = post("/receipt/confirm", "from outside");
        // Twelve characters cover the protocol, a space and the three-digit status.
        EXPECT_EQ(bare.substr(0, 12), "HTTP/1.1 404");
        EXPECT_EQ(testing::bodyOf(bare), "404");
        std::string under = post("/uid9/receipt/confirm", "got it");
        EXPECT_EQ(under.substr(0, 12), "HTTP/1.1 200");
        EXPECT_EQ(testing::bodyOf(under), "OK");
    }
    FeatureEvent::receiptConfirmReceived.unsubscribe(observer);
    EXPECT_EQ(confirmations, std::vector<std::string>{"got it"});
}

// On a share with a pickup code the confirmation is the recipient's: a stranger without the
// code is refused and does not use up the confirmation, which the recipient then sends.
TEST(Receipts, TheConfirmationPassesTheRecipientChecks) {
    ServiceStandin service;
    service.control("POST", "user", Dict{{"serialNumber", "S9"}, {"user", "ann"},
                                         {"email", "ann@x.test"}});
    ShareRun run(service, {"--receipt-confirm"},
                 std::make_shared<User>("S9", std::nullopt, std::nullopt));
    ASSERT_EQ(run.code(), std::nullopt);
    run.announce("http://127.0.0.1:9/abc");
    completeOverHttp("d1");
    std::vector<std::string> confirmations;
    auto observer = makeObserver([&](const Payload& p) {
        confirmations.push_back(p.at("receiverMessage").asString());
    });
    FeatureEvent::receiptConfirmReceived.subscribe(observer);
    {
        ServerConfig config;
        // The check is given to the server alone; the share options of this run name no pickup
        // code.
        config.recipientAuth = test::pickupAuth("246810");
        testing::RunningServer running(
            createServer(std::make_shared<testing::FixedReader>("f.bin", 10), 0, "uid9",
                         "example.test", {}, {}, config));
        // The extra text is placed straight before the Content-Length header, so it must be empty
        // or consist of whole header lines, each ending in a line break.
        auto post = [&](const std::string& extra, const std::string& message) {
            std::string body = "{\"message\": \"" + message + "\"}";
            testing::RawClient c(running.port());
            c.send("POST /uid9/receipt/confirm HTTP/1.1\r\nHost: x\r\n" + extra +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            return c.readReply();
        };
        // The first attempt sends no code and the second a wrong one; both must get 401 and leave
        // the confirmation open.
        for (const std::string& extra : {std::string(), std::string("X-PWK-Pickup: 999999\r\n")}) {
            std::string stranger = post(extra, "stranger");
            EXPECT_EQ(stranger.substr(0, 12), "HTTP/1.1 401") << stranger;
        }
        // The doubled backslashes send JSON escapes, so the control characters appear only once
        // the server decodes the body. ESC, BEL, the C1 control and the bidi override are then
        // removed, while the printable "]0;x" between them stays.
        std::string mine = post("X-PWK-Pickup: 246810\r\n", "got \\u001b]0;x\\u0007it\\u009b\\u202e");
        EXPECT_EQ(mine.substr(0, 12), "HTTP/1.1 200") << mine;
    }
    FeatureEvent::receiptConfirmReceived.unsubscribe(observer);
    // A single entry shows that the refused requests never fired the event and that the
    // recipient's message arrived already cleaned.
    EXPECT_EQ(confirmations, std::vector<std::string>{"got ]0;xit"});
}

} // namespace
} // namespace pwk
