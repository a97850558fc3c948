// The pull upload against the service stand-in: the stand-in fetches the content from a real
// sharing server on the loopback address, the handler ends the upload, waits for the
// validation and stops the server; and the handler's /shutdown routes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/API/DeviceAPIHandler.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Upload/DownloadByUploadHandler.h"
#include "addons/Upload/PullUpload.h"
#include "addons/Upload/PushUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/Kernel/EventService.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Server/Types.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"
#include "fixtures/CaptureLog.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using test::ServiceStandin;
using testing::bodyOf;
using testing::EventLog;
using testing::RawClient;
using testing::RunningServer;

// The same password goes to the tell, to execute and into the server's own config, so the
// service's fetch can pass the server's authentication.
const char* const PASSWORD = "pull-Pass-7";
const std::string UID = "pullUid42";

std::string hex(const Sha256Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The query of a logged request as a map (first value of each key, still URL-encoded).
std::map<std::string, std::string> queryMap(const Value& request) {
    // emplace leaves an existing key alone, which is what keeps the first value of a repeated key.
    std::map<std::string, std::string> out;
    std::string q = request.asDict().at("query").asString();
    std::size_t at = 0;
    // An empty query skips the loop and gives an empty map. After a trailing '&', at equals
    // q.size(), where substr still returns an empty string, so the loop ends with one empty key
    // instead of throwing.
    while (!q.empty() && at <= q.size()) {
        std::size_t amp = q.find('&', at);
        std::string part = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        std::size_t eq = part.find('=');
        // With no '=', eq is npos, so substr(0, eq) takes the whole part as the key and the value
        // is empty: "a=1&b" gives a -> "1" and b -> "". Only the first '=' splits; later ones stay
        // in the value.
        out.emplace(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return out;
}

// A substring search within single lines; text split over two entries is not found. An empty list
// gives false, so a negative check also passes when nothing was printed at all.
bool anyContains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Counts what the feature hook's extension sees of the handler's download steps.
class ProbeExtension : public DownloadHandler::Extension {
public:
    // Counts, then hands on through next, so the handler's own step still runs behind the probe.
    void startActions(DownloadHandler&, std::optional<std::uint64_t>, const Next& next) override {
        ++starts;
        next();
    }
    void postActions(DownloadHandler&, std::optional<std::uint64_t>, const Next& next) override {
        ++posts;
        next();
    }
    // Atomic because the handler's steps run while the server is serving, and the test reads the
    // counts from its own thread.
    std::atomic<int> starts{0}, posts{0};
};

// A signed-in device at the stand-in, a file, and one pull upload run through a real server.
class PullRig : public ::testing::Test {
protected:
    void SetUp() override {
        UploadAddon::load();
        registerCryptoBackends();
        crypto = std::make_shared<CryptoInterface>();
        ECKeyPair pair = crypto->generateKeyPair();
        service.control("POST", "device",
                        Dict{{"token", "session-1"}, {"publicKey", pair.publicKeyB64}});
        privateKey = pair.privateKeyB64;
        // 307217 bytes, an odd number, so reading in blocks of any even size leaves a shorter last
        // block.
        writeContent(300 * 1024 + 17);
    }

    // Replaces the file and the expected bytes together, so hash and size checks stay in step with
    // what is served. A test that wants another size must call this before runPull, which builds
    // its reader from the file.
    void writeContent(std::size_t size) {
        source = service.dir().path() / "pulled report.bin";
        content = testing::seededBytes(size, 46);
        testing::writeFile(source, content);
    }

    UploadServices services() {
        UploadServices s;
        s.deviceAPIHandler = std::make_shared<DeviceAPIHandler>(
            service.base(), "session-1", "device-1", privateKey, crypto, 1700000000);
        s.apiHandler = std::make_shared<DefaultAPIHandler>(service.base());
        s.print = [this](const std::string& t) {
            // The callback may be called from a server thread during a run, hence the lock. The
            // tests read the list only after runPull has returned.
            std::lock_guard lock(printedMutex);
            printed.push_back(t);
        };
        s.copyToClipboard = [](const std::string&) {};
        s.settings.serverReadyWait = 1; // the real waits, short: pending lasts one read
        return s;
    }

    // Copies of what the tests check after the run, because the RunningServer itself is destroyed
    // when runPull returns. A null thrown means start ended without an exception.
    struct Run {
        UploadResult prepared;
        std::vector<std::string> output; // the server's console lines
        std::exception_ptr thrown;       // what Server::start threw
        std::int64_t downloadCount = 0;
    };

    // Tells with the link, executes, then serves until the server stops by itself.
    Run runPull(ServerConfig config = {}) {
        auto reader = SourceReader::build(source.string());
        // The port is picked before any server exists, since the tell must already carry the full
        // link; the server created further down is then given this same port.
        const int port = getAvailablePort();
        const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/" + UID;
        // Kept in the fixture and not in a local, because the tests ask it for result() and
        // publish it after the server has gone.
        strategy = std::make_unique<PullUpload>("SN-1", false, services());
        BaseUpload::TellArgs a;
        a.uid = UID;
        a.filePath = source.string();
        a.t = "6 hours";
        a.link = link;
        a.reader = reader;
        a.authUser = "pwk";
        a.authPassword = PASSWORD;
        a.pickupCode = "4711";
        a.extra = Dict{{"receipt", "r@x.test"}};
        ServiceReply told = strategy->tell(a);
        // EXPECT and not ASSERT: the fatal macros return without a value, which a function
        // returning Run does not allow. A failed tell is therefore recorded and the run carries
        // on.
        EXPECT_TRUE(told.success) << told.message;

        Run run;
        // The reply of the tell is passed on as "response"; credentials, pickup code and receipt
        // are repeated because execute takes its own dictionary, and the end request is later
        // checked for them.
        run.prepared = strategy->execute(Dict{{"response", told.body},
                                              {"authUser", "pwk"},
                                              {"authPassword", PASSWORD},
                                              {"pickupCode", "4711"},
                                              {"receipt", "r@x.test"}});
        // Empty when execute did not succeed, so this check shows a failed preparation before a
        // server is started with it.
        DownloadHandlerFactory pull = pullHandlerFactory(run.prepared);
        EXPECT_TRUE(pull);
        // As the feature hook does it: the extension goes onto what the given class makes.
        DownloadHandlerFactory hooked = [pull, probe = probe](Server& s) {
            auto handler = pull(s);
            handler->addExtension(probe);
            return handler;
        };
        // Whatever credentials the caller's config held are overwritten, so the server asks for
        // those the tell announced. Other settings, such as maxDownloads, stay as the test set
        // them.
        config.authUser = "pwk";
        config.authPassword = PASSWORD;
        // Zero stands for "not set by the test"; a test about the timeout sets its own value, in
        // seconds.
        if (config.timeout == 0) config.timeout = 120; // a safety net only
        RunningServer running(createServer(reader, static_cast<std::uint16_t>(port), UID,
                                           "127.0.0.1:" + std::to_string(port), hooked, {},
                                           config));
        // Blocks until the server has stopped by itself. Output, exception and count are read only
        // afterwards, when they can no longer change.
        running.join();
        run.output = running.output();
        run.thrown = running.thrown;
        run.downloadCount = running.server->downloadCount();
        return run;
    }

    Dict pullRecord() {
        Value pulls = service.control("GET", "pulls").asDict().at("pulls");
        const Value* record = pulls.asDict().find(UID);
        return record && record->isDict() ? record->asDict() : Dict{};
    }
    void scriptPull(const Dict& options) {
        service.script(Dict{{"path", "/api/upload"}, {"pull", Value(options)}, {"times", 1}});
    }

    ServiceStandin service;
    std::shared_ptr<CryptoInterface> crypto;
    std::string privateKey;
    std::filesystem::path source;
    // The bytes written to source; sizes and hashes are checked against these and not against a
    // second read of the file.
    std::string content;
    std::unique_ptr<PullUpload> strategy;
    // Created along with the fixture object, so each test starts with both counters at zero.
    std::shared_ptr<ProbeExtension> probe = std::make_shared<ProbeExtension>();
    std::mutex printedMutex;
    std::vector<std::string> printed;
};

TEST_F(PullRig, TheServicePullsTheShareAndTheLinkIsPublished) {
    EventLog events({&PWKEvent::downloadStarted, &PWKEvent::downloadCompleted,
                     &PWKEvent::maxDownloadsReached});
    ServerConfig config;
    // With a limit of one, a single counted download would reach it and raise the limit event.
    // That makes the zero counts further down a real check that the pull is left out.
    config.maxDownloads = 1;
    Run run = runPull(config);

    // The stand-in fetched the whole content with the tell's credentials and checks.
    Dict pull = pullRecord();
    ASSERT_EQ(pull.get("status"), Value("done")) << toJson(Value(pull), JSON_COMPACT_UTF8);
    EXPECT_EQ(pull.get("sha256"), Value(hex(sha256(asBytes(content)))));
    Dict sent = pull.get("headers").asDict();
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(sent.get("Authorization").asString().rfind("Basic ", 0), 0u);
    EXPECT_EQ(sent.get("X-PWK-Pickup"), Value("4711"));

    // Tell and end, as the service saw them.
    auto tell = service.requests("/api/upload", 1);
    ASSERT_EQ(tell.size(), 1u);
    auto tq = queryMap(tell[0]);
    EXPECT_EQ(tq["mode"], "pull");
    // The value is still URL-encoded, so only the identifier is looked for, not the whole link.
    EXPECT_NE(tq["link"].find(UID), std::string::npos);
    auto end = service.requests("/api/upload/end", 1);
    ASSERT_EQ(end.size(), 1u);
    auto eq = queryMap(end[0]);
    EXPECT_EQ(eq["mode"], "pull");
    EXPECT_EQ(eq["uid"], UID);
    EXPECT_EQ(eq["size"], std::to_string(content.size()));
    // Form encoding: the space becomes '+', and below the '@' of the receipt becomes %40. The
    // expected values are written encoded because queryMap does not decode.
    EXPECT_EQ(eq["filename"], "pulled+report.bin");
    EXPECT_EQ(eq["t"], "6+hours");
    EXPECT_EQ(eq["receipt"], "r%40x.test");
    // Neither tell nor execute is given this value by the test; it has to be carried over from the
    // tell's reply to the end request.
    EXPECT_EQ(eq["context"], "ctx-tell");
    EXPECT_EQ(eq["algorithm"], "blake2b");
    // The checksum sent by the uploading side must equal the one recorded on the receiving side,
    // so both have seen the same content.
    EXPECT_EQ(eq["checksum"], pull.get("blake2b").asString()); // the server's own record
    EXPECT_EQ(queryMap(end[0]).count("authPassword"), 1u);
    // The recipient checks travel with tell and end.
    for (const Value* request : {&tell[0], &end[0]})
        EXPECT_EQ(request->asDict().at("headers").asDict().get("X-PWK-Pickup"), Value("4711"));

    // The console: the upload's lines, in order.
    const std::regex started(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Uploading to server)");
    // Fatal, because the first and last lines are used below and an empty list has neither.
    ASSERT_GE(run.output.size(), 3u);
    // regex_match must cover the whole line, such as "[2026-03-01 18:30:00] Uploading to server",
    // so extra text before or after it fails.
    EXPECT_TRUE(std::regex_match(run.output[0], started)) << run.output[0];
    EXPECT_TRUE(anyContains(run.output, "Finish uploading, please still wait a moment because "
                                        "the Parcelwick server is processing your file.\n"));
    EXPECT_EQ(run.output.back(), "Server verification completed successfully!");
    EXPECT_EQ(run.thrown, nullptr);

    // No ordinary download: no events, no count toward the limit; the extension still ran.
    EXPECT_EQ(run.downloadCount, 0);
    EXPECT_EQ(events.count("/download/create"), 0u);
    EXPECT_EQ(events.count("/download/complete"), 0u);
    EXPECT_EQ(events.count("/download/limit/reach"), 0u);
    // Exactly one of each: the hook sees the pull as one start and one completed step, even though
    // it does not count as a download.
    EXPECT_EQ(probe->starts.load(), 1);
    EXPECT_EQ(probe->posts.load(), 1);

    const std::string expectedLink =
        "https://share.example/f/" + UID + "?until=2026_03_01-18_30";
    // The strategy learns the outcome while the server runs, so result() has its final value only
    // after runPull has returned.
    UploadResult done = strategy->result();
    EXPECT_TRUE(done.success);
    EXPECT_EQ(done.link, std::optional<std::string>(expectedLink));
    EXPECT_EQ(publishPullUpload(*strategy), std::optional<std::string>(expectedLink));
    // This text arrives through the print service and not the server's console, which is why
    // printed is searched and not run.output. Its date is the same moment as the one in the link.
    EXPECT_TRUE(anyContains(printed, "Your file will be stored on our servers until 2026-03-01 18:30"));
}

TEST_F(PullRig, AnEndWithoutLinkFailsVerificationEvenWhenValid) {
    // The transfer itself still completes, as the "done" status shows; only the link is missing
    // from the outcome. A valid upload nobody can be pointed to must count as failed.
    scriptPull(Dict{{"noLink", true}});
    Run run = runPull();
    EXPECT_EQ(pullRecord().get("status"), Value("done"));
    EXPECT_EQ(run.output.back(), "Server verification failed.");
    UploadResult done = strategy->result();
    EXPECT_FALSE(done.success);
    EXPECT_EQ(done.message, std::optional<std::string>("Server verification failed"));
    // No link is returned and none is announced, so a caller can rely on nullopt alone to know
    // that there is nothing to share.
    EXPECT_EQ(publishPullUpload(*strategy), std::nullopt);
    EXPECT_FALSE(anyContains(printed, "Please share the link below"));
}

TEST_F(PullRig, AServerThatStopsBeforeAnyPullReportsNoSuccess) {
    scriptPull(Dict{{"noFetch", true}});
    ServerConfig config;
    // Nothing will fetch here, so the timeout is what ends the run. Two seconds replace the 120
    // that runPull would otherwise set.
    config.timeout = 2;
    Run run = runPull(config);
    EXPECT_TRUE(anyContains(run.output, "Timeout (2 seconds) reached"));
    EXPECT_FALSE(anyContains(run.output, "Uploading to server"));
    UploadResult done = strategy->result();
    EXPECT_FALSE(done.success);
    // The strategy's answer as long as no pull has ended: an early stop must not pass for success
    // just because no error was seen.
    EXPECT_EQ(done.message, std::optional<std::string>("Upload did not complete"));
    EXPECT_EQ(publishPullUpload(*strategy), std::nullopt);
    // The end request belongs to a finished transfer; without a fetch none may be sent.
    EXPECT_EQ(service.count("/api/upload/end"), 0);
}

TEST_F(PullRig, AnErrorReportedThroughShutdownFailsTheShareOnceThePullEnded) {
    std::vector<std::string> block;
    // The sink catches output that does not go to run.output. It holds a reference to the local
    // block, so it is taken out again before the test returns.
    setPrintSink([&](std::string_view line) { block.emplace_back(line); });
    scriptPull(Dict{{"shutdownMessage", "disk full"}});
    Run run = runPull();
    setPrintSink({});

    Dict pull = pullRecord();
    EXPECT_EQ(pull.get("shutdown").asDict().get("status"), Value(200));
    EXPECT_EQ(pull.get("shutdown").asDict().get("body"), Value("{\"success\": true}"));
    EXPECT_EQ(pull.get("status"), Value("done"));
    EXPECT_TRUE(anyContains(run.output, "Server error reported: disk full"));
    EXPECT_TRUE(anyContains(block, "disk full")); // the error block
    // The run went on to its end, then the share ended failed.
    EXPECT_EQ(run.output.back(), "Server verification completed successfully!");
    // Fatal, because rethrow_exception on a null pointer is undefined behaviour.
    ASSERT_NE(run.thrown, nullptr);
    EXPECT_THROW(std::rethrow_exception(run.thrown), ServerFailure);
}

TEST_F(PullRig, AFetchCutShortStopsTheServerWithAFailure) {
    // 48 << 20 is 50331648 bytes. With a small file the server could hand everything to the socket
    // buffers and finish before it noticed that the other side had gone.
    writeContent(48u << 20); // far beyond what the sockets buffer
    scriptPull(Dict{{"stopMidBody", true}});
    Run run = runPull();
    EXPECT_EQ(pullRecord().get("status"), Value("stopped"));
    // Shows that the broken connection itself ended the run, and not the 120 second net from
    // runPull.
    EXPECT_FALSE(anyContains(run.output, "Timeout ("));
    UploadResult done = strategy->result();
    EXPECT_FALSE(done.success);
    // Fatal, since the next line dereferences the optional message.
    ASSERT_TRUE(done.message);
    EXPECT_EQ(done.message->rfind("Download exception: ", 0), 0u) << *done.message;
    EXPECT_TRUE(anyContains(run.output, "\nServer closes the connection, please try again.\n"));
    EXPECT_EQ(publishPullUpload(*strategy), std::nullopt);
}

TEST_F(PullRig, ExecuteRefusesWhatAPullCannotDoInOrder) {
    // A minimal producer with fixed answers. It only has to exist, so that execute meets a sidecar
    // it must ignore.
    class Sidecar : public UploadSidecarProducer {
    public:
        std::string tell() override { return "eyJzaXplIjogMTB9"; }
        std::uint64_t size() const override { return 10; }
    };
    // The payload carries a pointer to the tell's own dictionary, so setting a key here changes
    // what the strategy itself sees. The value is stored under the base class pointer type, not
    // under Sidecar.
    auto observer = makeObserver([](const Payload& p) {
        Dict* context = *p.at("context").objectAs<Dict*>();
        context->set("sidecarProducer", Value::object(std::shared_ptr<UploadSidecarProducer>(
                                            std::make_shared<Sidecar>())));
    });
    BaseUpload::TellArgs a;
    a.uid = UID;
    a.filePath = source.string();
    a.t = "6 hours";
    a.link = "http://127.0.0.1:9/" + UID;
    // Subscribed around this one tell only. The event service is shared by the process, so the
    // observer is removed before the ASSERT, whose early return would otherwise leave it in place
    // for later tests.
    EventService::getInstance().subscribe(UploadEvent::uploadTell, observer);
    PullUpload encrypted("SN-1", true, services());
    ServiceReply told = encrypted.tell(a);
    EventService::getInstance().unsubscribe(UploadEvent::uploadTell, observer);
    ASSERT_TRUE(told.success);
    {
        // Capturing starts after the tell, so the sidecar warning checked below comes from
        // execute. It is there although execute throws, so it was logged before the refusal.
        testing::CaptureLog log("addons.Upload");
        try {
            // Both reasons for refusal are present, encryption and a pause, and the encryption one
            // must win. The same dictionary given to the plain strategy below then brings out the
            // pause one.
            encrypted.execute(Dict{{"response", told.body}, {"pausePercentage", 50}});
            ADD_FAILURE() << "no refusal";
        } catch (const E2EENotSupportedError& e) {
            EXPECT_EQ(e.strategyName, "PullUpload");
        }
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().front(),
                  "Sidecar upload is not supported for PullUpload strategy, ignoring sidecar data");
    }
    PullUpload plain("SN-1", false, services());
    try {
        plain.execute(Dict{{"response", told.body}, {"pausePercentage", 50}});
        ADD_FAILURE() << "no refusal";
    } catch (const PauseNotSupportedError& e) {
        EXPECT_EQ(e.strategyName, "PullUpload");
    }
    EXPECT_THROW(plain.resume(Dict{}), ResumeNotSupportedError);

    // A failed tell: its message, or "Unknown error"; no handler either way.
    struct Case {
        Value reply;
        std::string message;
    };
    // Together these fix two rules: success must be the boolean true, so the string "true" fails,
    // and a successful reply still fails when its token is missing or empty.
    const std::vector<Case> failed = {
        {Value(Dict{{"success", false}, {"message", "quota"}}), "quota"},
        {Value(Dict{{"success", false}}), "Unknown error"},
        {Value(Dict{{"success", "true"}}), "Unknown error"},
        // Nothing would tell the service's fetch from a stranger's.
        {Value(Dict{{"success", true}, {"retentionPeriod", "6 hours"}}),
         "The service named no token for its fetch of the share"},
        {Value(Dict{{"success", true}, {"pullToken", ""}}),
         "The service named no token for its fetch of the share"},
    };
    // One strategy takes all the failures and then the good reply, so a failed execute must leave
    // nothing behind that spoils the next one.
    for (const auto& c : failed) {
        UploadResult r = plain.execute(Dict{{"response", c.reply}});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, std::optional<std::string>(c.message));
        EXPECT_FALSE(pullHandlerFactory(r));
    }
    // A good one: a handler class; the upload itself has not completed yet.
    UploadResult r = plain.execute(Dict{{"response", told.body}});
    // Success here means only that the upload is prepared. The outcome of the transfer is in
    // result(), which stays unsuccessful until a pull has ended.
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(pullHandlerFactory(r));
    EXPECT_FALSE(plain.result().success);
    EXPECT_EQ(plain.result().message, std::optional<std::string>("Upload did not complete"));
    // This strategy never ran a tell itself; it was given just the reply the encrypted one got,
    // and the context must still be complete.
    EXPECT_EQ(plain.context()->t, "6 hours");
    EXPECT_EQ(plain.context()->filename, "pulled report.bin");
    EXPECT_EQ(plain.context()->fileSize, content.size());
}

// The /shutdown routes on a live pull server, without a pull.
TEST(PullShutdownRoutes, OnlyUnderTheIdentifierAndOneMessagePerRun) {
    // Empty services are enough, since this test never lets a pull through to its end.
    PullUpload strategy("SN-1", false, UploadServices{});
    auto context = std::make_shared<PullUploadContext>(strategy, "6 hours", "f.bin", 10,
                                                       BaseUpload::ShareTerms{}, "svc-token");
    // Declared before the server, so it is destroyed after it and the sink's reference stays valid
    // while requests are handled.
    std::vector<std::string> block;
    setPrintSink([&](std::string_view line) { block.emplace_back(line); });
    // Port 0 leaves the choice to the system, so send asks running.port() for the real one.
    RunningServer running(createServer(std::make_shared<testing::FixedReader>("f.bin", 10), 0,
                                       UID, "example.test",
                                       DownloadByUploadHandler::classFor(context)));
    // As the service sends them, unless another token (or none) is given.
    auto send = [&](const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& token = "svc-token") {
        // Each request gets its own connection, so a refusal that closes one cannot affect the
        // next.
        RawClient c(running.port());
        std::string head = method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
        // An empty token leaves the header out altogether, which is a different case from sending
        // a wrong value.
        if (!token.empty()) head += "X-Upload-Pull-Token: " + token + "\r\n";
        c.send(head + "\r\n" + body);
        // A HEAD reply carries no body even if its headers state a length, so the reader must be
        // told not to wait for one.
        return c.readReply(method == "HEAD");
    };
    // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the three digits
    // start at index 9.
    auto status = [](const std::string& reply) { return reply.substr(9, 3); };

    // Anyone else with the link: refused, and nothing reported or ended.
    struct Stranger {
        const char* method;
        std::string target;
        const char* token;
    };
    // Besides no token and a plainly wrong one, two differ from "svc-token" by one character at
    // the end, one longer and one shorter. A comparison that stops at the shorter length would let
    // one of them in.
    const Stranger strangers[] = {
        {"POST", "/" + UID + "/shutdown", ""},
        {"POST", "/" + UID + "/shutdown", "svc-token2"},
        {"POST", "/" + UID + "/shutdown", "svc-toke"},
        {"GET", "/" + UID + "/download", ""},
        {"HEAD", "/" + UID + "/download", "wrong"},
        {"GET", "/" + UID + "/offer", ""},
    };
    for (const auto& c : strangers) {
        std::string reply = send(c.method, c.target, "{\"message\": \"from a stranger\"}", c.token);
        EXPECT_EQ(status(reply), "403") << c.method << " " << c.target << " " << c.token;
        EXPECT_EQ(bodyOf(reply), "") << c.method << " " << c.target;
    }
    EXPECT_FALSE(running.server->failed());
    EXPECT_FALSE(running.server->stopping());

    // Carries the right token and is still refused: on this route the method counts too.
    std::string head = send("HEAD", "/" + UID + "/shutdown");
    EXPECT_EQ(status(head), "403");
    EXPECT_EQ(bodyOf(head), "");
    // The token alone is not enough either; without the identifier in the path the message is
    // refused and must not be reported.
    std::string bare = send("POST", "/shutdown", "{\"message\": \"from outside\"}");
    EXPECT_EQ(status(bare), "403");
    EXPECT_EQ(bodyOf(bare), "");
    EXPECT_FALSE(running.server->failed());

    // An empty body is accepted but reports no error, while a body that is not JSON gets 400.
    // Neither may mark the server as failed, as checked below.
    std::string empty = send("POST", "/" + UID + "/shutdown");
    EXPECT_EQ(status(empty), "200");
    EXPECT_EQ(bodyOf(empty), "{\"success\": true}");
    EXPECT_EQ(status(send("POST", "/" + UID + "/shutdown", "{not json")), "400");
    EXPECT_FALSE(running.server->failed());

    EXPECT_EQ(bodyOf(send("POST", "/" + UID + "/shutdown", "{\"message\": \"disk full\"}")),
              "{\"success\": true}");
    // The reply goes out first; the report follows on the request's thread.
    EXPECT_TRUE(test::waitFor([&] {
        return running.server->failed() &&
               anyContains(running.output(), "Server error reported: disk full");
    }));
    // A later message gets the same successful reply, so the sender sees no difference, but it is
    // not reported again. The checks on out and block below confirm that.
    EXPECT_EQ(bodyOf(send("POST", "/" + UID + "/shutdown", "{\"message\": \"second\"}")),
              "{\"success\": true}");
    // The share keeps serving (and the second request has been answered whole).
    EXPECT_EQ(status(send("GET", "/" + UID + "/checksum")), "200");
    EXPECT_FALSE(running.server->stopping());
    setPrintSink({});

    auto out = running.output();
    // std::count compares whole lines, so this proves exactly one report, where anyContains would
    // also accept two.
    EXPECT_EQ(std::count(out.begin(), out.end(), std::string("Server error reported: disk full")), 1);
    EXPECT_FALSE(anyContains(out, "second"));
    EXPECT_FALSE(anyContains(block, "from outside"));
    EXPECT_FALSE(anyContains(block, "from a stranger"));
    EXPECT_FALSE(anyContains(out, "Uploading to server"))
        << "a stranger's fetch passed for the pull";
    EXPECT_TRUE(anyContains(block, "disk full"));
    EXPECT_FALSE(anyContains(block, "second"));
}

TEST(PullFallback, OnlyForAPlainPushThatFailedWithoutCancelResumeOrNoRetry) {
    // Just enough of a push strategy to ask for a fallback; its execute is never called.
    class Push : public BaseUpload {
    public:
        using BaseUpload::BaseUpload;
        std::string strategyName() const override { return "PushUpload"; }
        std::string mode() const override { return "push"; }
        UploadResult execute(const Dict&) override { return {}; }
    };
    Push plain("SN-7", false, UploadServices{});
    auto fallback = createPullFallback(plain, false);
    ASSERT_NE(fallback, nullptr);
    // The fallback takes over the serial number of the strategy it replaces and, unlike what a
    // push needs to state, requires a server, because the service fetches from it.
    EXPECT_EQ(fallback->serialNumber(), "SN-7");
    EXPECT_FALSE(fallback->e2eeEnabled());
    EXPECT_TRUE(fallback->requireServer());
    EXPECT_EQ(createPullFallback(plain, true), nullptr);
    // The temporary lives until the end of this full expression, and with a null result nothing
    // made from it remains.
    EXPECT_EQ(createPullFallback(Push("SN-7", true, UploadServices{}), false), nullptr);

    struct Case {
        std::optional<std::string> noRetry;
        bool resume, cancelled, retries;
    };
    // Only the exact text "True" turns the retry off; "true", "TRUE", an empty value and an unset
    // one all leave it on. A resume or a cancel stops it even when the variable is unset.
    const std::vector<Case> cases = {
        {std::nullopt, false, false, true}, {"True", false, false, false},
        {"true", false, false, true},       {"TRUE", false, false, true},
        {"", false, false, true},           {std::nullopt, true, false, false},
        {std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, for example "<unset> resume", since all rows share
        // one EXPECT line.
        SCOPED_TRACE(c.noRetry.value_or("<unset>") + (c.resume ? " resume" : "") +
                     (c.cancelled ? " cancelled" : ""));
        EXPECT_EQ(retriesAsPull(c.noRetry, c.resume, c.cancelled), c.retries);
    }
}

TEST(PullFallback, ThePushStrategyOffersItUnlessEncrypted) {
    PushUpload plain("SN-8", false, UploadServices{}, PushUploadSettings{});
    std::unique_ptr<BaseUpload> fallback = plain.createFallbackStrategy();
    // The cast gives null both for no fallback and for one of another type, so one check covers
    // both. get() leaves ownership with the unique_ptr, which is used again below.
    ASSERT_NE(dynamic_cast<PullUpload*>(fallback.get()), nullptr);
    EXPECT_EQ(fallback->serialNumber(), "SN-8");
    // The fallback asks for no fallback of its own.
    EXPECT_EQ(fallback->createFallbackStrategy(), nullptr);
    PushUpload encrypted("SN-8", true, UploadServices{}, PushUploadSettings{});
    // The pull strategy refuses encrypted uploads in execute, so offering it here would only trade
    // one failure for another.
    EXPECT_EQ(encrypted.createFallbackStrategy(), nullptr);
}

} // namespace
} // namespace pwk
