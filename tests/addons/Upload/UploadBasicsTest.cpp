/*
 * Checks the small parts the upload code is built on, each through a table of inputs and expected
 * results: error texts, the event list and the fields hooks receive, the choice between push and
 * pull, chunk counts, recipient headers, the removal of queries from texts and the reading of
 * replies. No strategy is constructed; the shared methods are called as statics. The addon is
 * loaded ahead of the hook serializer, and the other checks need no such preparation.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Upload/BaseUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "addons/Upload/UploadResult.h"
#include "addons/Upload/UploadStrategy.h"
#include "bases/Hook/HookEventSerializer.h"

namespace pwk {
namespace {

TEST(UploadErrors, MessagesNameWhatHappened) {
    struct Case {
        // Holds a copy, because what() points into a temporary exception that is gone once the
        // table is built.
        std::string text;
        std::string expected;
    };
    // The percentage keeps one decimal: 42.25 is a tie and gives 42.2, while 99.96 rounds up to
    // 100.0 although one chunk is missing. For a validation error a single path is cut to its file
    // name, a list gives "multiple files" and no path gives "file".
    const Case cases[] = {
        {PauseUploadError(42.25, 3, 7).what(),
         "Upload paused at 42.2% (3/7 chunks completed)"},
        {PauseUploadError(99.96, 9, 10).what(), "Upload paused at 100.0% (9/10 chunks completed)"},
        {ResumeNotSupportedError().what(),
         "Resume functionality is not supported for this upload method"},
        {ResumeNotSupportedError("PullUpload").what(),
         "Resume functionality is not supported for PullUpload"},
        {ResumeNotSupportedError(ResumeNotSupportedError::WholeMessage{"whole text"}).what(),
         "whole text"},
        {ResumeValidationError("gone", std::string("/a/b/report.pdf")).what(),
         "Cannot resume upload for report.pdf: gone"},
        {ResumeValidationError("gone", std::vector<std::string>{"/a", "/b"}).what(),
         "Cannot resume upload for multiple files: gone"},
        {ResumeValidationError("gone").what(), "Cannot resume upload for file: gone"},
        {PauseNotSupportedError("PullUpload").what(),
         "Pause functionality is not supported for PullUpload"},
        {E2EENotSupportedError().what(),
         "E2E encryption is not supported for this upload method"},
        {UploadParameterMismatchError("chunkSize", "4", "8").what(),
         "Resume parameter mismatch: chunkSize was '4' but '8' was requested"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
    ResumeValidationError withAction("r", {}, "do this");
    EXPECT_EQ(withAction.action(), std::optional<std::string>("do this"));
    EXPECT_EQ(withAction.reason, "r");
    EXPECT_EQ(UploadOperationalException("m").action(), std::nullopt);
    // The reference keeps the temporary alive to the end of the test and leaves it a
    // PauseUploadError, so what() is reached through the base without slicing.
    const UploadOperationalException& base = PauseUploadError(1, 1, 2);
    EXPECT_STREQ(base.what(), "Upload paused at 1.0% (1/2 chunks completed)");
}

TEST(UploadCatalogue, EventsStatusesAndWhatTheHookChannelGets) {
    std::vector<std::string> keys;
    for (const auto& e : UploadEvent::catalogue()) keys.push_back(e.key);
    // Compared as a whole, so a new event or a changed order has to be entered here as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"/upload/tell", "/upload/start", "/upload/create",
                                              "/upload/progress", "/upload/pause",
                                              "/upload/resume", "/upload/complete",
                                              "/upload/fail", "/upload/cancel",
                                              "/upload/resume/save", "/upload/resume/load"}));
    const std::pair<UploadStatus, const char*> statuses[] = {
        {UploadStatus::SUCCESS, "success"},
        {UploadStatus::CANCELLED_BY_CHUNK_FAILURE, "cancelled_by_chunk_failure"},
        {UploadStatus::CANCELLED_BY_USER, "cancelled_by_user"},
        {UploadStatus::TIMEOUT, "timeout"},
        {UploadStatus::ERROR, "error"}};
    for (const auto& [s, v] : statuses) EXPECT_STREQ(uploadStatusValue(s), v);

    UploadAddon::load();
    struct Case {
        const char* event;
        std::vector<std::string> kept; // of the payload below, in its order
    };
    // Holds the fields that one event or another drops, plus uploadId and link, which all the
    // events below keep. For example /upload/progress loses reader, uploadMethod and progressObj,
    // and /upload/tell loses reader and context.
    const Payload payload{{"uploadId", "u"},     {"reader", "r"},   {"uploadMethod", "m"},
                          {"progressObj", "p"},  {"response", "x"}, {"exception", "e"},
                          {"context", "c"},      {"link", "l"}};
    const Case cases[] = {
        {"/upload/start", {"uploadId", "progressObj", "response", "exception", "context", "link"}},
        {"/upload/create", {"uploadId", "progressObj", "response", "exception", "context", "link"}},
        {"/upload/progress", {"uploadId", "response", "exception", "context", "link"}},
        {"/upload/complete", {"uploadId", "progressObj", "exception", "context", "link"}},
        {"/upload/fail", {"uploadId", "reader", "progressObj", "response", "context", "link"}},
        {"/upload/tell", {"uploadId", "uploadMethod", "progressObj", "response", "exception", "link"}},
    };
    for (const Case& c : cases) {
        Dict message = HookEventSerializer::serialize(c.event, payload);
        std::vector<std::string> kept;
        // Reading the keys in iteration order also checks that filtering keeps the payload's
        // order.
        for (const auto& [k, _] : message.at("data").asDict()) kept.push_back(k);
        EXPECT_EQ(kept, c.kept) << c.event;
    }
}

TEST(UploadStrategyChoice, ModeFromTheEnvironmentThenThePreference) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> preferred;
        UploadMode mode;
        std::optional<std::string> notice;
    };
    const std::string note = "UPLOAD_METHOD environment variable detected, using PULL method to upload.";
    // A set variable wins over the preference even when empty: with an empty one, pull is
    // preferred and still push is chosen, without a notice. Letter case is ignored but blanks are
    // not, so a leading space makes the value an unknown one that means push, and the notice
    // repeats it as given, hence the two spaces.
    const Case cases[] = {
        {"PULL", std::nullopt, UploadMode::PULL, note},
        {"", "pull", UploadMode::PUSH, std::nullopt},
        {" pull", std::nullopt, UploadMode::PUSH,
         "UPLOAD_METHOD environment variable detected, using  pull method to upload."},
        {std::nullopt, "Pull", UploadMode::PULL, std::nullopt},
        {std::nullopt, std::nullopt, UploadMode::PUSH, std::nullopt},
        {"push", "pull", UploadMode::PUSH,
         "UPLOAD_METHOD environment variable detected, using push method to upload."},
    };
    for (const Case& c : cases) {
        UploadModeChoice got = chooseUploadMode(c.env, c.preferred);
        EXPECT_EQ(got.mode, c.mode) << c.env.value_or("(unset)");
        EXPECT_EQ(got.notice, c.notice) << c.env.value_or("(unset)");
    }
    struct Fallback {
        UploadMode mode;
        bool e2ee, pause, falls;
    };
    // Only a push that uses neither encryption nor pause may turn into a pull.
    const Fallback rules[] = {{UploadMode::PUSH, false, false, true},
                              {UploadMode::PUSH, true, false, false},
                              {UploadMode::PUSH, false, true, false},
                              {UploadMode::PULL, false, false, false}};
    for (const Fallback& f : rules)
        EXPECT_EQ(fallsBackToPull(f.mode, f.e2ee, f.pause), f.falls) << f.e2ee << f.pause;
}

TEST(UploadShared, ChunkCountsAndRecipientHeaders) {
    // Rounded up, with at least one chunk: 4096 bytes fit one chunk of 4096, 4097 need two, 10
    // bytes in chunks of 3 need four, and an empty source still counts as one.
    const std::tuple<std::uint64_t, std::uint64_t, std::int64_t> counts[] = {
        {0, 4096, 1}, {1, 4096, 1}, {4096, 4096, 1}, {4097, 4096, 2}, {10, 3, 4}};
    for (const auto& [size, chunk, n] : counts)
        EXPECT_EQ(BaseUpload::_calculateChunks(size, chunk), n) << size << "/" << chunk;

    const std::string lf = "-----BEGIN PUBLIC KEY-----\nQUFB\nQkJC\n-----END PUBLIC KEY-----\n";
    // The same key with CRLF line ends and blank space around it; both forms must give one
    // identical line, since a header value cannot hold line breaks.
    const std::string crlf = "\r\n-----BEGIN PUBLIC KEY-----\r\nQUFB\r\nQkJC\r\n-----END PUBLIC KEY-----\r\n  ";
    EXPECT_EQ(BaseUpload::pemBody(lf), "QUFBQkJC");
    EXPECT_EQ(BaseUpload::pemBody(crlf), "QUFBQkJC");

    struct Case {
        const char* name;
        Dict extra;
        std::optional<std::string> pickup;
        BaseUpload::TextOrList keys, emails;
        Dict expected;
    };
    // In the last case the empty entries vanish without leaving a stray comma, the remaining ones
    // are joined by commas, and the recipient address from the arguments replaces the one the
    // caller had put into the extra headers.
    const Case cases[] = {
        {"nothing", Dict{}, std::nullopt, {}, {}, Dict{}},
        {"one of each", Dict{{"X-A", "1"}}, "9", std::string(lf), std::string("a@x"),
         Dict{{"X-A", "1"}, {"X-PWK-Pickup", "9"}, {"X-PWK-Recipient-Public-Key", "QUFBQkJC"},
              {"X-PWK-Recipient-Email", "a@x"}}},
        {"lists with empties", Dict{{"X-PWK-Recipient-Email", "caller"}, {"X-B", "2"}},
         std::nullopt, std::vector<std::string>{lf, "", crlf},
         std::vector<std::string>{"", "a@x", "b@x"},
         Dict{{"X-PWK-Recipient-Email", "a@x,b@x"}, {"X-B", "2"},
              {"X-PWK-Recipient-Public-Key", "QUFBQkJC,QUFBQkJC"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BaseUpload::_buildRecipientAuthHeaders(c.extra, c.pickup, c.keys, c.emails),
                  c.expected)
            << c.name;
    // A line break from outside never reaches a header.
    EXPECT_THROW(BaseUpload::_buildRecipientAuthHeaders({}, std::nullopt, {},
                                                        std::string("a@x\r\nX-Evil: 1")),
                 ValueError);
    // A lone line feed is refused just as the CRLF pair above is, and the pickup code is checked
    // like the address.
    EXPECT_THROW(BaseUpload::_buildRecipientAuthHeaders({}, std::string("1\n2"), {}, {}),
                 ValueError);
}

TEST(UploadShared, ErrorTextsLoseTheQueriesOfAddresses) {
    // The cut runs from the question mark to the next blank or quote and takes a fragment with it,
    // so the text after the address survives. Without a scheme, as in httpd?x=1, nothing is cut.
    const std::pair<const char*, const char*> cases[] = {
        {"Request to http://127.0.0.1:5/api/upload/end?t=6&authPassword=pw failed: reset",
         "Request to http://127.0.0.1:5/api/upload/end failed: reset"},
        {"curl: (7) https://svc/x?a=1#frag then 'http://h/y?pw=2'",
         "curl: (7) https://svc/x then 'http://h/y'"},
        {"no address here: httpd?x=1", "no address here: httpd?x=1"},
        {"http://h/plain", "http://h/plain"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(withoutQueries(in), out) << in;
}

TEST(UploadShared, RepliesCountAsSuccessOnlyWithTheJsonTrue) {
    // The number 1, the text true and a list holding true are all refused: only an object whose
    // success is the boolean true passes. A body that is no object must give false rather than
    // throw.
    const std::pair<Value, bool> replies[] = {
        {Value(Dict{{"success", true}}), true},   {Value(Dict{{"success", 1}}), false},
        {Value(Dict{{"success", "true"}}), false}, {Value(Dict{{"success", false}}), false},
        {Value(Dict{}), false},                   {Value(List{Value(true)}), false},
        {Value("success"), false}};
    for (const auto& [body, success] : replies)
        EXPECT_EQ(ServiceReply::fromBody(body).success, success) << body.toString();
    ServiceReply failed = ServiceReply::failure("why");
    EXPECT_EQ(failed.body, Value(Dict{{"success", false}, {"message", "why"}}));
    // A message that is not text is read as empty.
    EXPECT_EQ(ServiceReply::fromBody(Value(Dict{{"message", 5}})).message, "");
}

} // namespace
} // namespace pwk
