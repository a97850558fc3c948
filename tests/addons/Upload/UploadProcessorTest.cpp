// The upload driver over a strategy that answers from a script: what it hands the strategy,
// how it maps every failure to the user's texts and exit codes, publishing and announcing a
// finished upload, and when it falls back.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadProcessor.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/CLI/Arguments.h"
#include "bases/Kernel/Errors.h"
#include "bases/Readers/SourceReader.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

// One call of the driver's report service. The defaulted comparison lets whole lists be checked at
// once, where an absent action or prefix differs from an empty one.
struct Report {
    std::string message;
    std::optional<std::string> action;
    std::optional<std::string> prefix;
    bool operator==(const Report&) const = default;
};

// Everything the driver and the strategies did, in order.
struct Record {
    // The driver and the strategies write to this one list, so their lines stay in the order they
    // were printed.
    std::vector<std::string> printed;
    std::vector<Report> reports;
    std::vector<Payload> announced;
    std::vector<BaseUpload::TellArgs> tells;
    std::vector<Dict> resumes;
    std::vector<Dict> executes;
    std::vector<std::pair<std::string, bool>> created; // serial number, e2ee
    // Counted for a strategy and for its fallback together, since both hold the same Record; a
    // value of 1 after a fallback shows that the second strategy was not asked.
    int fallbacksAsked = 0;
};

struct Script {
    // The uid in this reply differs from the uid-77 the driver generates, so a test can tell the
    // service's answer from the driver's own value.
    ServiceReply told = ServiceReply::fromBody(Value(Dict{{"success", true}, {"uid", "u-1"}}));
    std::function<ServiceReply(const Dict&)> resumed; // empty: the shared layer's refusal
    std::function<UploadResult(const Dict&)> run = [](const Dict&) {
        UploadResult r;
        r.success = true;
        // The until part is what the driver turns into the end date it prints, here 2026-03-01
        // 18:30.
        r.link = "https://svc.test/f/u-1?until=2026_03_01-18_30";
        return r;
    };
    bool hasFallback = true;
    bool needsServer = false;
    std::function<UploadResult(const Dict&)> fallbackRun; // empty: the default run
};

// Replaces the steps the driver calls and writes each call's arguments to the shared Record before
// answering. The Record is held by reference and belongs to the fixture; tests empty it by
// assignment, which keeps the reference valid. The Script is a copy, so changes to the fixture's
// script after construction have no effect on it.
class ScriptedStrategy : public BaseUpload {
public:
    ScriptedStrategy(Script script, Record& record, UploadServices services)
        : BaseUpload("SN-9", false, services), script_(std::move(script)), record_(record) {}
    std::string strategyName() const override { return "ScriptedUpload"; }
    std::string mode() const override { return "push"; }
    bool requireServer() const override { return script_.needsServer; }
    ServiceReply tell(const TellArgs& args) override {
        record_.tells.push_back(args);
        return script_.told;
    }
    ServiceReply resume(const Dict& options) override {
        record_.resumes.push_back(options);
        // With no answer scripted the call goes to the base class, which throws
        // ResumeNotSupportedError.
        return script_.resumed ? script_.resumed(options) : BaseUpload::resume(options);
    }
    UploadResult execute(const Dict& options) override {
        record_.executes.push_back(options);
        return script_.run(options);
    }
    // The fallback starts from a fresh Script, not from this one: its tell succeeds even if this
    // strategy's was refused. It needs a server, as a pull does, and has no fallback itself, so
    // the chain ends after one step. The request is counted even when the answer is null.
    std::unique_ptr<BaseUpload> createFallbackStrategy() override {
        ++record_.fallbacksAsked;
        if (!script_.hasFallback) return nullptr;
        Script pull;
        pull.needsServer = true;
        pull.hasFallback = false;
        if (script_.fallbackRun) pull.run = script_.fallbackRun;
        return std::make_unique<ScriptedStrategy>(pull, record_, services_);
    }

private:
    Script script_;
    Record& record_;
};

// Makes a run that throws a copy of the error. The type is kept from the template parameter, so
// the driver's handlers see the exact class and not a base of it.
template <class E> std::function<UploadResult(const Dict&)> throws(E error) {
    return [error](const Dict&) -> UploadResult { throw error; };
}

UploadResult failedWith(std::optional<std::string> message) {
    UploadResult r;
    r.message = std::move(message);
    return r;
}

// The handler class a scripted pull hands the server; told apart by its address.
std::unique_ptr<DownloadHandler> scriptedHandler(Server&) { return nullptr; }
using HandlerFunction = std::unique_ptr<DownloadHandler> (*)(Server&);

// This pull moves no data when executed: its result is successful and carries a handler factory,
// wrapped in a Value, for the share's server to use.
UploadResult preparedPull(const Dict&) {
    UploadResult r;
    r.success = true;
    r.requestHandler = Value::object(DownloadHandlerFactory(scriptedHandler),
                                     "DownloadHandlerFactory");
    return r;
}

// Two std::function objects cannot be compared, so the stored function pointer is looked up by its
// exact type. An empty factory or one holding something else gives null and counts as no match.
bool isScriptedHandler(const DownloadHandlerFactory& f) {
    const HandlerFunction* target = f.target<HandlerFunction>();
    return target && *target == &scriptedHandler;
}

const std::string DEFAULT_PREFIX = "Oops, something went wrong";
const std::string SERVER_PREFIX = "Server temporarily cannot process this file";

// Runs processUpload on a small real file with its services replaced by scripted and recording
// ones. Set script and gui before calling run, because they are read while it runs. Each test gets
// a new fixture, but tests that go through several cases have to reset record and script
// themselves.
class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        UploadAddon::load();
        source = dir.path() / "notes.txt";
        // The announced fileSize of 1000 comes from this length.
        std::ofstream(source) << std::string(1000, 'n');
        reader = SourceReader::build(SourceReader::BuildPath(source.string()), {});
    }

    // The lambdas hold this and write into the fixture, so the fixture has to outlive whatever
    // processor is built with them. The factory copies script at the moment it is called and notes
    // the serial number and the encryption choice, the two things the driver passes it.
    UploadDriverServices services() {
        UploadDriverServices s;
        s.createStrategy = [this](const std::string& serial, bool e2ee) {
            record.created.emplace_back(serial, e2ee);
            UploadServices strategyServices;
            strategyServices.print = [this](const std::string& t) { record.printed.push_back(t); };
            // Does nothing, so that a test run leaves the user's clipboard alone.
            strategyServices.copyToClipboard = [](const std::string&) {};
            return std::make_unique<ScriptedStrategy>(script, record, strategyServices);
        };
        s.serialNumber = [] { return std::string("SN-9"); };
        s.generateUid = [] { return std::string("uid-77"); };
        // A user name without a password is dropped, so the pair is either complete, a password
        // alone or empty.
        s.authentication = [](const Arguments& a) -> AuthenticationPair {
            auto password = a.str("authPassword");
            return {password ? a.str("authUser") : std::nullopt, password};
        };
        s.print = [this](const std::string& t) { record.printed.push_back(t); };
        s.report = [this](const std::string& m, const std::optional<std::string>& a,
                          const std::optional<std::string>& p) {
            record.reports.push_back({m, a, p});
        };
        s.announceLink = [this](const Payload& p) { record.announced.push_back(p); };
        s.guiMode = [this] { return gui; };
        return s;
    }

    // `share notes.txt --upload "6 hours"` with these options added.
    UploadProcessor run(const Dict& options = {}) {
        auto data = makeDict();
        data->set("file", source.string());
        data->set("upload", "6 hours");
        // Set last, so an option can also replace the file or the retention.
        for (const auto& [k, v] : options)
            data->set(k, v);
        Arguments args(data);
        UploadDriverServices s = services();
        // A push is finished when this returns; a pull still waits for getDownloadHandlerClass.
        return processUpload(args, reader, std::nullopt, s);
    }

    bool printedLine(const std::string& line) const {
        return std::find(record.printed.begin(), record.printed.end(), line) !=
               record.printed.end();
    }

    test::TempDir dir{"pwk-upload-driver"};
    std::filesystem::path source;
    std::shared_ptr<SourceReader> reader;
    Script script;
    Record record;
    bool gui = false;
};

// Gives the keys in the Dict's own order, so comparing them checks the order as well as the set.
std::vector<std::string> keysOf(const Dict& d) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : d)
        keys.push_back(k);
    return keys;
}

// Each error thrown by execute must end the share at once. Only the pause is no failure: it is
// printed as two plain lines and exits with 0, while the others make one report and exit with 1.
// The errors with a text of their own carry no prefix; operational and unknown errors get the
// server prefix, and the unknown one also loses the query of its address.
TEST_F(Driver, EveryFailureOfTheTransferHasItsTextAndExitCode) {
    struct Case {
        const char* name;
        std::function<UploadResult(const Dict&)> run;
        std::vector<std::string> printed; // plain output
        std::optional<Report> report;
        int exitCode;
    };
    const Case cases[] = {
        {"pause",
         throws(PauseUploadError(50.0, 5, 10)),
         {"Upload paused at 50.0% (5/10 chunks completed)", "Use --resume to continue upload"},
         std::nullopt,
         0},
        {"resume not supported",
         throws(ResumeNotSupportedError("PushUpload")),
         {},
         Report{"Resume is only available for direct upload mode (without external tunnels).\n"
                "Please restart the upload without --resume to upload the file normally.",
                std::nullopt, std::nullopt},
         1},
        {"pause not supported",
         throws(PauseNotSupportedError("PushUpload")),
         {},
         Report{"Pause functionality is only available for direct upload mode (without "
                "external tunnels).\nPlease restart the upload without --pause to upload the "
                "file normally.",
                std::nullopt, std::nullopt},
         1},
        {"e2ee not supported",
         throws(E2EENotSupportedError("PushUpload")),
         {},
         Report{"End-to-end encryption is only available for direct upload mode (without "
                "external tunnels).\nPlease restart the upload without --e2ee to upload the "
                "file normally.",
                std::nullopt, std::nullopt},
         1},
        {"mismatch",
         throws(UploadParameterMismatchError("retention", "6 hours", "1 day")),
         {},
         Report{"Cannot resume: retention mismatch.\n"
                "Original upload used \"6 hours\" but \"1 day\" was requested.\n"
                "Please use the same parameters as the original upload.",
                std::nullopt, std::nullopt},
         1},
        {"validation",
         throws(ResumeValidationError("File modified: /d/notes.txt", std::string("/d/notes.txt"),
                                      std::string("Please start a new upload with the current "
                                                  "file."))),
         {},
         Report{"Cannot resume upload for notes.txt: File modified: /d/notes.txt",
                std::string("Please start a new upload with the current file."), std::nullopt},
         1},
        {"source changed",
         throws(SourceChangedError("File modified: /d/notes.txt")),
         {},
         Report{"The content changed during the upload, so it was not published: File "
                "modified: /d/notes.txt",
                std::string("Please start a new upload with the current file."), std::nullopt},
         1},
        {"operational",
         throws(UploadOperationalException("Upload tell failed: quota")),
         {},
         Report{"Upload tell failed: quota", std::nullopt, SERVER_PREFIX},
         1},
        {"anything else",
         throws(std::runtime_error("Request to http://svc.test/api/upload?authPassword=pw died")),
         {},
         Report{"Request to http://svc.test/api/upload died", std::nullopt, SERVER_PREFIX},
         1},
    };
    for (const Case& c : cases) {
        record = Record{};
        // The fresh script offers a fallback, so the zero count further down shows that the driver
        // did not ask for it, not that there was none.
        script = Script{};
        script.run = c.run;
        UploadProcessor p = run();
        EXPECT_TRUE(p.isDone()) << c.name;
        EXPECT_EQ(p.exitCode, std::optional<int>(c.exitCode)) << c.name;
        EXPECT_EQ(p.uploadMethod, nullptr) << c.name;
        EXPECT_EQ(record.printed, c.printed) << c.name;
        if (c.report) {
            ASSERT_EQ(record.reports.size(), 1u) << c.name;
            EXPECT_EQ(record.reports[0], *c.report) << c.name;
        } else {
            EXPECT_TRUE(record.reports.empty()) << c.name;
        }
        // A handled end is final: no fallback, no link.
        EXPECT_EQ(record.fallbacksAsked, 0) << c.name;
        EXPECT_TRUE(record.announced.empty()) << c.name;
    }
}

// An interrupt has to leave processUpload as the exception it is, neither reported nor turned into
// an exit code.
TEST_F(Driver, AUserInterruptIsPassedOn) {
    script.run = throws(UserInterrupt());
    EXPECT_THROW(run(), UserInterrupt);
    EXPECT_TRUE(record.reports.empty());
}

// One push from start to end with many options set, to show where each goes. The file name is
// passed to tell but not to execute, recipientAuth appears in the announcement but not among the
// execute options, and receipt is passed on to both although its value is empty, so presence
// counts and not content.
TEST_F(Driver, APushUploadIsToldExecutedPublishedAndAnnounced) {
    UploadProcessor p = run(Dict{{"authUser", "ann"},
                                 {"authPassword", "pw-1"},
                                 {"recipientAuth", "pickup"},
                                 {"pickupCode", "4711"},
                                 {"alias", "team"},
                                 {"receipt", ""},
                                 {"fileName", "given.txt"},
                                 {"pause", 40}});
    EXPECT_EQ(p.exitCode, std::optional<int>(0));
    ASSERT_TRUE(p.uploadResult);
    EXPECT_TRUE(p.uploadResult->success);
    EXPECT_EQ(record.created, (std::vector<std::pair<std::string, bool>>{{"SN-9", false}}));

    ASSERT_EQ(record.tells.size(), 1u);
    const BaseUpload::TellArgs& tell = record.tells[0];
    EXPECT_EQ(tell.uid, "uid-77");
    EXPECT_EQ(tell.t, "6 hours");
    EXPECT_EQ(std::get<std::string>(tell.filePath), source.string());
    // A push has no share link yet when it tells the service; a pull passes one, as its tests
    // below check.
    EXPECT_EQ(tell.link, std::nullopt);
    EXPECT_EQ(tell.reader, reader);
    EXPECT_EQ(tell.fileName, std::optional<std::string>("given.txt"));
    EXPECT_EQ(tell.alias, std::optional<std::string>("team"));
    EXPECT_EQ(tell.authUser, std::optional<std::string>("ann"));
    EXPECT_EQ(tell.authPassword, std::optional<std::string>("pw-1"));
    EXPECT_EQ(tell.pickupCode, std::optional<std::string>("4711"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(tell.recipientPublicKey));
    EXPECT_EQ(tell.extra, (Dict{{"receipt", ""}}));

    ASSERT_EQ(record.executes.size(), 1u);
    const Dict& options = record.executes[0];
    EXPECT_EQ(keysOf(options),
              (std::vector<std::string>{"response", "filePath", "pausePercentage", "alias",
                                        "authUser", "authPassword", "pickupCode", "receipt"}));
    // The whole body of the tell reply is passed on, not just the uid.
    EXPECT_EQ(options.get("response"), Value(Dict{{"success", true}, {"uid", "u-1"}}));
    EXPECT_EQ(options.get("pausePercentage"), Value(40.0));

    // The link, its end, the password and pickup reminders, then the settings page.
    const std::vector<std::string> expected = {
        "Please share the link below with the person you'd like to share the file with.\n",
        "https://svc.test/f/u-1?until=2026_03_01-18_30\n",
        "Your file will be stored on our servers until 2026-03-01 18:30",
        "Once the sharing duration ends, your files will be permanently removed from our "
        "servers.",
        "",
        "Authentication enabled - Username: ann\n",
        "Pickup code: 4711\n",
        "You can adjust this link's settings on the page below:",
        "https://svc.test/f/u-1/settings"};
    // The settings address is the link cut at its query with /settings added, and the blank line
    // comes before the username reminder.
    EXPECT_EQ(record.printed, expected);

    ASSERT_EQ(record.announced.size(), 1u);
    const Payload& link = record.announced[0];
    EXPECT_EQ(keysOf(link), (std::vector<std::string>{"link", "filePath", "fileSize", "e2ee",
                                                      "reader", "recipientAuth"}));
    EXPECT_EQ(link.get("link"), Value("https://svc.test/f/u-1?until=2026_03_01-18_30"));
    EXPECT_EQ(link.get("fileSize"), Value(1000));
    EXPECT_TRUE(record.reports.empty());
}

// The counterpart of the full push: what was not asked for must leave no key and no line. The GUI
// adds its reminder about stopping and resuming in front. The blank line belongs to the
// authentication reminder, so it must be missing too.
TEST_F(Driver, WithoutPasswordOrChecksNothingExtraIsSentOrPrompted) {
    gui = true;
    UploadProcessor p = run();
    EXPECT_EQ(p.exitCode, std::optional<int>(0));
    ASSERT_EQ(record.executes.size(), 1u);
    EXPECT_EQ(keysOf(record.executes[0]), (std::vector<std::string>{"response", "filePath"}));
    EXPECT_TRUE(record.tells[0].extra.empty());
    EXPECT_EQ(record.printed.front(), "You can stop the upload at any time and resume it later.\n");
    EXPECT_FALSE(printedLine(""));
    for (const auto& line : record.printed)
        EXPECT_EQ(line.find("Authentication enabled"), std::string::npos) << line;
}

// A resume takes the place of tell: the reply of the strategy's resume, here with the uid
// "stored", is handed to execute as the response. The retention from the upload option goes along
// as requestedRetention, which lets a strategy notice a mismatch with the original upload.
TEST_F(Driver, ResumeGoesOnFromTheStrategysReplyOrIsRefused) {
    script.resumed = [](const Dict&) {
        return ServiceReply::fromBody(Value(Dict{{"success", true}, {"uid", "stored"}}));
    };
    UploadProcessor p = run(Dict{{"resume", true}, {"fileName", "given.txt"}});
    EXPECT_EQ(p.exitCode, std::optional<int>(0));
    EXPECT_TRUE(record.tells.empty());
    ASSERT_EQ(record.resumes.size(), 1u);
    EXPECT_EQ(keysOf(record.resumes[0]),
              (std::vector<std::string>{"filePath", "requestedRetention", "reader", "fileName"}));
    EXPECT_EQ(record.resumes[0].get("requestedRetention"), Value("6 hours"));
    ASSERT_EQ(record.executes.size(), 1u);
    EXPECT_EQ(record.executes[0].get("response"),
              Value(Dict{{"success", true}, {"uid", "stored"}}));

    // The shared layer cannot resume: the resume text, and no fallback.
    record = Record{};
    script = Script{};
    p = run(Dict{{"resume", true}});
    EXPECT_EQ(p.exitCode, std::optional<int>(1));
    ASSERT_EQ(record.reports.size(), 1u);
    EXPECT_EQ(record.reports[0].message.rfind("Resume is only available for direct upload", 0), 0u);
    EXPECT_TRUE(record.executes.empty());
    EXPECT_EQ(record.fallbacksAsked, 0);
}

// A push that fails turns into a pull unless something forbids it: UPLOAD_NO_RETRY, the user's own
// cancel or a strategy with none to offer. A refused tell is reported first and then falls back as
// well, without execute having run. When there is no way on, the failure is reported and the exit
// code is 1.
TEST_F(Driver, AFailedPushFallsBackOnlyWhenAllowed) {
    struct Case {
        const char* name;
        bool hasFallback;
        std::optional<std::string> noRetry; // UPLOAD_NO_RETRY
        bool resume;
        std::function<UploadResult(const Dict&)> run;
        ServiceReply told;
        std::vector<Report> reports;
        bool retried;
    };
    const ServiceReply ok = Script{}.told;
    const ServiceReply quota = ServiceReply::failure("quota");
    auto failing = [](std::optional<std::string> m) {
        return [m](const Dict&) { return failedWith(m); };
    };
    auto cancelled = [](const Dict&) {
        UploadResult r = failedWith("Upload cancelled by user");
        r.cancelledByUser = true;
        return r;
    };
    // Only the exact text True forbids the retry; true in small letters does not. A result without
    // a message is reported as "Upload failed" and a refusal with an empty one as "Unknown error".
    // In the last case two reports follow each other, quota for the refused tell and "Upload
    // failed" for the upload as a whole. The x of the refused cases never appears, because execute
    // is not reached.
    const Case cases[] = {
        {"fallback", true, std::nullopt, false, failing("chunk 3 failed"), ok, {}, true},
        {"refused tell",
         true,
         std::nullopt,
         false,
         failing("x"),
         quota,
         {{"quota", std::nullopt, SERVER_PREFIX}},
         true},
        {"refused tell without a message",
         true,
         std::nullopt,
         false,
         failing("x"),
         ServiceReply::failure(""),
         {{"Unknown error", std::nullopt, SERVER_PREFIX}},
         true},
        {"no retry",
         true,
         "True",
         false,
         failing("chunk 3 failed"),
         ok,
         {{"chunk 3 failed", std::nullopt, DEFAULT_PREFIX}},
         false},
        {"no retry in other letters", true, "true", false, failing("chunk 3 failed"), ok, {}, true},
        {"cancelled by the user",
         true,
         std::nullopt,
         false,
         cancelled,
         ok,
         {{"Upload cancelled by user", std::nullopt, DEFAULT_PREFIX}},
         false},
        {"no fallback",
         false,
         std::nullopt,
         false,
         failing(std::nullopt),
         ok,
         {{"Upload failed", std::nullopt, DEFAULT_PREFIX}},
         false},
        {"refused tell, no fallback",
         false,
         std::nullopt,
         false,
         failing("x"),
         quota,
         {{"quota", std::nullopt, SERVER_PREFIX}, {"Upload failed", std::nullopt, DEFAULT_PREFIX}},
         false},
    };
    for (const Case& c : cases) {
        record = Record{};
        script = Script{};
        script.hasFallback = c.hasFallback;
        script.run = c.run;
        script.told = c.told;
        // Set in each case but run only if a fallback is made, and then not before
        // getDownloadHandlerClass.
        script.fallbackRun = preparedPull;
        test::ScopedEnv env("UPLOAD_NO_RETRY", c.noRetry);
        UploadProcessor p = run();
        EXPECT_EQ(record.reports, c.reports) << c.name;
        EXPECT_EQ(printedLine("Retrying...\n"), c.retried) << c.name;
        EXPECT_EQ(record.executes.size(), c.told.success ? 1u : 0u) << c.name;
        EXPECT_TRUE(record.announced.empty()) << c.name;
        if (!c.retried) {
            EXPECT_EQ(p.exitCode, std::optional<int>(1)) << c.name;
            EXPECT_EQ(p.uploadMethod, nullptr) << c.name;
            continue;
        }
        // The fallback is a pull that the share carries, under an identifier it makes anew.
        EXPECT_FALSE(p.isDone()) << c.name;
        EXPECT_EQ(p.uid, std::nullopt) << c.name;
        ASSERT_NE(p.uploadMethod, nullptr) << c.name;
        EXPECT_TRUE(p.uploadMethod->requireServer()) << c.name;
        // Drops what the push recorded, so the counts of one below belong to the pull.
        record.tells.clear();
        record.executes.clear();
        // Here the pull tells the service and executes; the link and identifier come from the
        // share that carries it.
        DownloadHandlerFactory handler = p.getDownloadHandlerClass("https://t.test/uid-88", "uid-88");
        EXPECT_TRUE(isScriptedHandler(handler)) << c.name;
        ASSERT_EQ(record.tells.size(), 1u) << c.name;
        EXPECT_EQ(record.tells[0].uid, "uid-88") << c.name;
        EXPECT_EQ(record.tells[0].link, std::optional<std::string>("https://t.test/uid-88"))
            << c.name;
        EXPECT_EQ(record.executes.size(), 1u) << c.name;
        // The fallback asks for no fallback of its own.
        EXPECT_EQ(record.fallbacksAsked, 1) << c.name;
    }
}

// A strategy that needs a server is handled in two steps. processUpload just prepares it and
// returns undone with the generated uid; once the tunnel has given a link, getDownloadHandlerClass
// sends tell with that link, executes and returns the handler factory from the result.
TEST_F(Driver, APullIsToldThroughTheSharesLinkAndHandsItsHandlerToTheServer) {
    script.needsServer = true;
    script.run = preparedPull;
    auto data = Dict{{"authUser", "ann"}, {"authPassword", "pw"}};
    UploadProcessor p = run(data);
    // Nothing goes to the service before the tunnel is up.
    EXPECT_FALSE(p.isDone());
    EXPECT_EQ(p.uid, std::optional<std::string>("uid-77"));
    EXPECT_TRUE(record.tells.empty());
    EXPECT_TRUE(record.executes.empty());

    DownloadHandlerFactory handler = p.getDownloadHandlerClass("https://t.test/uid-77", "uid-77");
    EXPECT_TRUE(isScriptedHandler(handler));
    // Still open after a success, because the share has to go on serving the file.
    EXPECT_FALSE(p.isDone());
    ASSERT_EQ(record.tells.size(), 1u);
    EXPECT_EQ(record.tells[0].uid, "uid-77");
    EXPECT_EQ(record.tells[0].link, std::optional<std::string>("https://t.test/uid-77"));
    EXPECT_EQ(record.tells[0].authPassword, std::optional<std::string>("pw"));
    ASSERT_EQ(record.executes.size(), 1u);
    EXPECT_EQ(record.executes[0].get("authUser"), Value("ann"));
    EXPECT_EQ(record.fallbacksAsked, 0);
    EXPECT_TRUE(record.reports.empty());
}

// Two ways to fail in the second step. A refused tell or a handled upload error gives an empty
// factory, a report and exit code 1; a result that failed or has no handler raises RuntimeError
// and reports nothing.
TEST_F(Driver, APullThatCannotStartEndsTheShareOrRaises) {
    struct Case {
        const char* name;
        ServiceReply told;
        std::function<UploadResult(const Dict&)> run;
        std::optional<int> exitCode;          // absent: RuntimeError
        std::optional<std::string> raised;    // its text
        std::vector<Report> reports;
    };
    const ServiceReply ok = Script{}.told;
    // Builds a run whose result never has a handler, whatever its success flag says.
    auto result = [](bool success, std::optional<std::string> m) {
        return [success, m](const Dict&) {
            UploadResult r = failedWith(m);
            r.success = success;
            return r;
        };
    };
    const std::string e2eeText = "End-to-end encryption is only available for direct upload mode "
                                 "(without external tunnels).\nPlease restart the upload without "
                                 "--e2ee to upload the file normally.";
    // The refused tell is paired with a run that would work, which shows that the refusal alone
    // stops the pull. Success without a handler is treated like a failure, since the server would
    // have nothing to answer with, and a missing message becomes "Unknown error".
    const Case cases[] = {
        {"refused tell", ServiceReply::failure("busy"), preparedPull, 1, std::nullopt,
         {{"busy", std::nullopt, SERVER_PREFIX}}},
        {"e2ee", ok, throws(E2EENotSupportedError("PullUpload")), 1, std::nullopt,
         {{e2eeText, std::nullopt, std::nullopt}}},
        {"failed result", ok, result(false, "tell said no"), std::nullopt, "tell said no", {}},
        {"failed result without message", ok, result(false, std::nullopt), std::nullopt,
         "Unknown error", {}},
        {"success without handler", ok, result(true, std::nullopt), std::nullopt,
         "Unknown error", {}},
    };
    for (const Case& c : cases) {
        record = Record{};
        script = Script{};
        script.needsServer = true;
        script.told = c.told;
        script.run = c.run;
        UploadProcessor p = run();
        ASSERT_FALSE(p.isDone()) << c.name;
        if (c.exitCode) {
            EXPECT_FALSE(p.getDownloadHandlerClass("https://t.test/uid-77", "uid-77")) << c.name;
            EXPECT_EQ(p.exitCode, c.exitCode) << c.name;
        } else {
            try {
                p.getDownloadHandlerClass("https://t.test/uid-77", "uid-77");
                // ADD_FAILURE marks the test as failed but lets the remaining cases run.
                ADD_FAILURE() << c.name << ": no error";
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), *c.raised) << c.name;
            }
        }
        EXPECT_EQ(record.reports, c.reports) << c.name;
        EXPECT_EQ(p.publish(), std::nullopt) << c.name;
        EXPECT_EQ(record.fallbacksAsked, 0) << c.name;
    }
}

// The arguments are built here because run always takes the fixture's own services. An exception
// from the factory must become one report with the default prefix and exit code 1, and not escape
// from processUpload.
TEST_F(Driver, AStrategyThatCannotBeMadeEndsTheShare) {
    UploadDriverServices s = services();
    s.createStrategy = [](const std::string&, bool) -> std::unique_ptr<BaseUpload> {
        throw UploadUnavailableError("push upload is not available in this build");
    };
    auto data = makeDict();
    data->set("file", source.string());
    data->set("upload", "6 hours");
    data->set("e2ee", true);
    Arguments args(data);
    UploadProcessor p = processUpload(args, reader, std::nullopt, s);
    EXPECT_EQ(p.exitCode, std::optional<int>(1));
    EXPECT_EQ(record.reports, (std::vector<Report>{{"push upload is not available in this build",
                                                    std::nullopt, DEFAULT_PREFIX}}));
}

} // namespace
} // namespace pwk
