// What the shared upload layer asks of its API handlers, through a handler that records every
// call and answers from a script: the time-out of each request and how the validation poll
// treats each kind of failure.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Upload/BaseUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "bases/Kernel/Errors.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Settings/APIHandlerBase.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

// Notes each GET before answering it from the queue, and gives a ready reply once the queue is
// empty. POST and PUT throw, so a request sent by one of those methods cannot pass for a success.
class ScriptedHandler : public APIHandlerBase {
public:
    struct Call {
        std::string endpoint;
        Value timeout;
    };
    using Answer = std::function<Value()>;

    Value get(const std::string& endpoint, const Value&, const Dict& options) override {
        // Stored before the answer runs, so a request whose answer throws is still counted. The
        // poll test needs this to see two calls when the first one fails.
        calls.push_back({endpoint, options.get("timeout")});
        if (answers.empty()) return Value(Dict{{"success", true}, {"status", "ok"}});
        // Taken off the queue before it is called: an answer that throws is then used up, and the
        // next request gets the one after it instead of the same failure again.
        Answer next = answers.front();
        answers.pop_front();
        return next();
    }
    Value post(const std::string&, const Value&, const Value&, const Dict&) override {
        throw std::logic_error("no POST here");
    }
    Value put(const std::string&, const Value&, const Dict&) override {
        throw std::logic_error("no PUT here");
    }
    std::string getServerURL() const override { return "http://127.0.0.1:9"; }

    std::vector<Call> calls;
    std::deque<Answer> answers;
};

class Probe : public BaseUpload {
public:
    using BaseUpload::BaseUpload;
    std::string strategyName() const override { return "PushUpload"; }
    std::string mode() const override { return "push"; }
    UploadResult execute(const Dict&) override { return {}; }
};

// Wires a Probe to two recording handlers and to lists in place of the real sleep and output. The
// lambdas hold this, so a Rig has to stay where it was built; after a move they would still write
// to the old object.
struct Rig {
    Rig() {
        UploadServices s;
        s.settings = UploadAddon::load();
        s.deviceAPIHandler = device;
        s.apiHandler = plain;
        s.sleeper = [this](double d) { waits.push_back(d); };
        s.print = [this](const std::string& t) { printed.push_back(t); };
        upload = std::make_unique<Probe>("SN-1", false, s);
    }
    bool printedContains(const std::string& needle) const {
        for (const auto& p : printed)
            if (p.find(needle) != std::string::npos) return true;
        return false;
    }
    // Default member initializers run before the constructor body, so both handlers exist when the
    // body passes them on. Keeping them separate lets a test tell which one a request went
    // through.
    std::shared_ptr<ScriptedHandler> device = std::make_shared<ScriptedHandler>();
    std::shared_ptr<ScriptedHandler> plain = std::make_shared<ScriptedHandler>();
    std::vector<double> waits;
    std::vector<std::string> printed;
    std::unique_ptr<Probe> upload;
};

TEST(UploadRequestTimeouts, TellWaitsAMinuteEndFiveMinutesAndValidationThreeSeconds) {
    Rig rig;
    // One answer for tell and one for end, in that order; the link belongs to the second. The poll
    // uses the other handler, which has no script and so answers ready at once.
    rig.device->answers = {[] {
                               return Value(Dict{{"success", true}});
                           },
                           [] {
                               return Value(Dict{{"success", true}, {"link", "https://l/x"}});
                           }};
    BaseUpload::TellArgs tell;
    tell.uid = "u";
    tell.t = "6 hours";
    tell.filePath = std::string(PWK_FIXTURES_DIR) + "/service/standin.py";
    ASSERT_TRUE(rig.upload->tell(tell).success);
    BaseUpload::EndArgs end;
    end.uid = "u";
    end.t = "6 hours";
    ASSERT_TRUE(rig.upload->end(end).success);
    ASSERT_TRUE(rig.upload->_waitForServerReady("u", "standin.py", 1));

    ASSERT_EQ(rig.device->calls.size(), 2u);
    EXPECT_EQ(rig.device->calls[0].endpoint, "upload");
    EXPECT_EQ(rig.device->calls[0].timeout, Value(60.0));
    EXPECT_EQ(rig.device->calls[1].endpoint, "upload/end");
    EXPECT_EQ(rig.device->calls[1].timeout, Value(300.0));
    ASSERT_EQ(rig.plain->calls.size(), 1u);
    EXPECT_EQ(rig.plain->calls[0].endpoint, "upload/valid");
    EXPECT_EQ(rig.plain->calls[0].timeout, Value(3.0));
}

TEST(UploadValidationPoll, EveryKindOfFailureIsReportedAndThePollGoesOn) {
    struct Case {
        const char* name;
        ScriptedHandler::Answer failure;
        std::string printed;
    };
    // The checks at the end of the loop look for the password of this query in each printed line
    // and log message. The first case expects the address to appear cut off before the question
    // mark.
    const std::string url = "http://127.0.0.1:9/api/upload/valid?authPassword=hidden";
    // Each lambda that only throws names Value as its return type, since it would otherwise be
    // deduced as void and not fit Answer. The error status case fixes just the beginning of the
    // line, because the text is searched for as a part.
    const Case cases[] = {
        {"no reply",
         [url]() -> Value { throw HttpRequestError(HttpErrorKind::Connect, url, "refused"); },
         "Retrying server ready check for UID u1 due to request error: Request to "
         "http://127.0.0.1:9/api/upload/valid failed: refused"},
        {"error status", [url]() -> Value { throw HttpStatusError(502, url); },
         "Retrying server ready check for UID u1 due to request error: "},
        {"anything else", []() -> Value { throw std::runtime_error("reply is not JSON"); },
         "Retrying server ready check for UID u1 due to unexpected error: reply is not JSON"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.plain->answers = {c.failure, [] {
                                  return Value(Dict{{"success", true}, {"status", "ok"}});
                              }};
        testing::CaptureLog log("addons.Upload");
        EXPECT_TRUE(rig.upload->_waitForServerReady("u1", "f", 1)) << c.name;
        EXPECT_EQ(rig.plain->calls.size(), 2u) << c.name;
        // One failure and then a ready reply gives two calls with a single pause of 3 seconds
        // between them; a poll that gave up would show one call.
        EXPECT_EQ(rig.waits, std::vector<double>{3.0}) << c.name;
        EXPECT_TRUE(rig.printedContains(c.printed)) << c.name;
        EXPECT_EQ(log.messages().size(), 1u) << c.name;
        for (const auto& text : rig.printed)
            EXPECT_EQ(text.find("hidden"), std::string::npos) << c.name << ": " << text;
        for (const auto& text : log.messages())
            EXPECT_EQ(text.find("hidden"), std::string::npos) << c.name << ": " << text;
    }
}

// The path does not exist, so building the reader fails inside tell. That must come back as a
// reply naming the path, with success false in the body too, and the device handler must not have
// been called.
TEST(UploadTell, AReaderThatCannotBeBuiltIsAFailedReplyWithoutARequest) {
    Rig rig;
    BaseUpload::TellArgs tell;
    tell.uid = "u";
    tell.t = "6 hours";
    tell.filePath = std::string("/nonexistent/pwk-upload-source");
    ServiceReply r = rig.upload->tell(tell);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.message.find("/nonexistent/pwk-upload-source"), std::string::npos) << r.message;
    EXPECT_EQ(r.body.asDict().get("success"), Value(false));
    EXPECT_TRUE(rig.device->calls.empty());
}

TEST(UploadContext, AContextWithALineBreakNeverBecomesAHeader) {
    Rig rig;
    rig.upload->_handleResponse(Value(Dict{{"context", "abc"}}));
    EXPECT_EQ(rig.upload->_addContextToHeaders(Dict{{"X-A", "1"}}),
              (Dict{{"X-A", "1"}, {"X-Upload-Context", "abc"}}));
    // The new context replaces abc and is accepted here; the refusal comes only when headers are
    // built from it.
    rig.upload->_handleResponse(Value(Dict{{"context", "abc\r\nX-Evil: 1"}}));
    EXPECT_THROW(rig.upload->_addContextToHeaders(Dict{}), ValueError);
    // In a query or a body it is only a value.
    EXPECT_EQ(rig.upload->_addContextToData(Dict{}).get("context"), Value("abc\r\nX-Evil: 1"));
}

} // namespace
} // namespace pwk
