// The sidecar encoding and the hook-fed sidecar producer: what a tell reply offers, the fetch
// and what upload and commit then give.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Upload/HookSidecarProducer.h"
#include "addons/Upload/UploadAddon.h"
#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/Kernel/Errors.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "fixtures/CaptureLog.h"
#include "fixtures/FixtureProcess.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// Turns an encoded sidecar info back into its JSON text, so eyJzaXplIjogMTIzNDV9 reads as {"size":
// 12345}. The tests compare that text whole, which pins the spaces and the member order as well as
// the values.
std::string decoded(const std::string& b64) {
    Bytes b = base64Decode(b64);
    return std::string(b.begin(), b.end());
}

// A fetch that answers `reply` (or throws `failure`) and records what it was asked.
struct FakeHook {
    // Left unset, the fetch returns nullopt, which is the "no reply" case below.
    std::optional<Dict> reply;
    // A non-empty text wins over `reply`: the fetch throws it and returns nothing.
    std::string failure;
    // The three records grow in step, one entry per call. They are filled before the throw, so a
    // fetch that fails is recorded too.
    std::vector<std::string> events;
    std::vector<std::string> uids;
    std::vector<double> timeouts;
    // The returned function holds a pointer to this FakeHook, not a copy. The hook must therefore
    // stay where it is while a producer can still call it, which is why the tests declare it
    // before the producer.
    HookSidecarProducer::Fetch fetch() {
        return [this](const std::string& name, const Payload& data, double timeout) {
            events.push_back(name);
            uids.push_back(data.get("uid").asString());
            timeouts.push_back(timeout);
            if (!failure.empty()) throw RuntimeError(failure);
            return reply;
        };
    }
};

// Collects what upload hands to its sink. The piece arrives as a view, so it is copied into a
// string before the sink returns. Answering true each time turns no piece down, and an upload
// without data leaves the list empty.
std::vector<std::string> pieces(SidecarProducer& p, std::uint64_t chunk) {
    std::vector<std::string> out;
    p.upload(chunk, [&](std::string_view piece) {
        out.emplace_back(piece);
        return true;
    });
    return out;
}

TEST(SidecarEncoding, PythonDefaultJsonThenPaddedBase64) {
    // The JSON is 15 bytes long, a multiple of three, so this encoding ends without padding. The
    // next one has 16 bytes and must end in two '=' signs.
    EXPECT_EQ(_encodeSidecarInfo(Value(Dict{{"size", 12345}})), "eyJzaXplIjogMTIzNDV9");
    EXPECT_EQ(_encodeSidecarInfo(Value(Dict{{"manifest", Value(Dict{})}})),
              "eyJtYW5pZmVzdCI6IHt9fQ==");
    // Members keep their order; non-ASCII goes as \u escapes.
    Value manifest(Dict{{"z", 1}, {"a", List{Value("caf\xc3\xa9"), Value(true)}}});
    EXPECT_EQ(decoded(_encodeSidecarInfo(Value(Dict{{"manifest", manifest}}))),
              "{\"manifest\": {\"z\": 1, \"a\": [\"caf\\u00e9\", true]}}");
}

// An offer is a JSON integer above zero, at the top level or under "data". Nothing is converted:
// the string "10", the float 10.0 and true are refused although each could be read as a number. A
// reply of another shape, even a list, must give no producer rather than an exception.
TEST(HookSidecar, WhatATellReplyOffers) {
    struct Case {
        std::string reply;
        // Unset means that the reply makes no producer.
        std::optional<std::uint64_t> size;
    };
    const std::vector<Case> cases = {
        {R"({"sidecar": {"size": 54321}})", 54321},
        {R"({"data": {"sidecar": {"size": 54321}}})", 54321},
        {R"({"sidecar": {"size": 0}})", std::nullopt},
        {R"({"sidecar": {"size": -3}})", std::nullopt},
        {R"({"sidecar": {"size": "10"}})", std::nullopt},
        {R"({"sidecar": {"size": 10.0}})", std::nullopt},
        {R"({"sidecar": {"size": true}})", std::nullopt},
        {R"({"sidecar": 7})", std::nullopt},
        {R"({"other": 1})", std::nullopt},
        {R"({"data": "x"})", std::nullopt},
        {R"([1, 2])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Made anew for each case, so a message logged for one reply cannot be counted for the
        // next.
        testing::CaptureLog log("addons.Upload.HookSidecar");
        FakeHook hook;
        auto p = HookSidecarProducer::fromTellResponse(hook.fetch(), "u1", parseJson(c.reply));
        if (!c.size) {
            EXPECT_EQ(p, nullptr);
            // A malformed size is passed over as quietly as a reply that has no sidecar at all.
            EXPECT_TRUE(log.messages().empty());
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->size(), *c.size);
        EXPECT_EQ(log.messages(), std::vector<std::string>{
                                      "[HookSidecar] Hook server offering sidecar: 54321 "
                                      "bytes estimated"});
        EXPECT_TRUE(hook.events.empty()); // nothing fetched before tell
    }
}

TEST(HookSidecar, AFetchedSidecarComesInPiecesWithItsManifest) {
    const std::string bytes(10000, 'q');
    // The fetch reply may carry its members directly or one level down under "data". In the
    // wrapped form "data" appears twice, first as the wrapper and then as the base64 text inside
    // it.
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "under data" : "top level");
        FakeHook hook;
        Dict inner{{"data", base64Encode(std::string_view(bytes))},
                   {"manifest", Value(Dict{{"b", 2}, {"a", 1}})}};
        hook.reply = wrapped ? Dict{{"data", Value(inner)}} : inner;
        // The announced 54321 is an estimate. The fetch brings 10000 bytes, and having fewer than
        // announced is no error; tell still reports the announced number.
        HookSidecarProducer p(hook.fetch(), "uid-9", 54321);
        EXPECT_EQ(decoded(p.tell()), "{\"size\": 54321}");
        // With pieces of 4096 bytes, 10000 bytes split into 4096, 4096 and a last piece of 1808.
        auto got = pieces(p, 4096);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].size(), 4096u);
        EXPECT_EQ(got[2].size(), 10000u - 2 * 4096u);
        EXPECT_EQ(got[0] + got[1] + got[2], bytes);
        EXPECT_EQ(decoded(p.commit()), "{\"manifest\": {\"b\": 2, \"a\": 1}}");
        // One event for the whole run shows that upload and commit draw on the same fetch, and do
        // not ask the hook a second time.
        EXPECT_EQ(hook.events, std::vector<std::string>{"/upload/sidecar/fetch"});
        EXPECT_EQ(hook.uids, std::vector<std::string>{"uid-9"});
        // The fetch gets 300 seconds, passed on as the timeout argument.
        EXPECT_EQ(hook.timeouts, std::vector<double>{300.0});
    }
}

TEST(HookSidecar, AFetchThatGivesNothingUsableLeavesNoBytesAndAnEmptyManifest) {
    // 3 << 20 is 3145728, the byte count quoted in the last case's warning, against an announced
    // size of 10.
    const std::string three(3 << 20, 'x');
    struct Case {
        const char* name;
        std::optional<Dict> reply;
        std::string failure;
        // Compared as a prefix, because the text after "Fetch failed: " can come from the decoder
        // and is not pinned here.
        std::string warning;
    };
    // "eHh4" is valid base64 for "xxx", so the first case fails for its missing manifest alone,
    // and the stray characters case for its trailing newline alone. An empty data string counts as
    // missing data.
    const std::vector<Case> cases = {
        {"no manifest", Dict{{"data", "eHh4"}}, "",
         "[HookSidecar] Incomplete fetch response (missing data or manifest)"},
        {"empty data", Dict{{"data", ""}, {"manifest", Value(Dict{{"a", 1}})}}, "",
         "[HookSidecar] Incomplete fetch response (missing data or manifest)"},
        {"no reply", std::nullopt, "",
         "[HookSidecar] Incomplete fetch response (missing data or manifest)"},
        {"stray characters", Dict{{"data", "eHh4\n"}, {"manifest", Value(Dict{{"a", 1}})}}, "",
         "[HookSidecar] Fetch failed: "},
        {"hook error", std::nullopt, "Server returned status 500: boom",
         "[HookSidecar] Fetch failed: Server returned status 500: boom"},
        {"more than announced",
         Dict{{"data", base64Encode(std::string_view(three))}, {"manifest", Value(Dict{{"a", 1}})}},
         "", "[HookSidecar] Fetch response holds 3145728 bytes, more than the 10 announced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CaptureLog log("addons.Upload.HookSidecar");
        FakeHook hook;
        hook.reply = c.reply;
        hook.failure = c.failure;
        HookSidecarProducer p(hook.fetch(), "u1", 10);
        // tell comes first because it sets the fetch going; upload and commit then work with the
        // outcome. None of the failures may surface as an exception from these three calls.
        p.tell();
        EXPECT_TRUE(pieces(p, 1 << 20).empty());
        // This is the encoding of {"manifest": {}}, the same text that the encoding test expects.
        // Commit thus still gives a well-formed answer after a failed fetch.
        EXPECT_EQ(p.commit(), "eyJtYW5pZmVzdCI6IHt9fQ==");
        auto messages = log.messages();
        // One message gives the reason and a second says that there is nothing to upload, in that
        // order.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].rfind(c.warning, 0), 0u) << messages[0];
        EXPECT_EQ(messages[1], "[HookSidecar] No sidecar data to upload");
    }
}

TEST(HookSidecar, DestructionDoesNotWaitForAHookThatDoesNotAnswer) {
    // Shared between the test and the fetch through a shared_ptr. The fetch can outlive both the
    // producer and the test body, so the mutex and the condition must live until the last of the
    // two lets go.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false, entered = false;
    };
    auto gate = std::make_shared<Gate>();
    auto fetch = [gate](const std::string&, const Payload&, double) -> std::optional<Dict> {
        std::unique_lock lock(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        // The predicate covers a gate opened before this wait begins, so the notification cannot
        // be missed.
        gate->cv.wait(lock, [&] { return gate->open; });
        return Dict{{"data", "eHh4"}, {"manifest", Value(Dict{{"a", 1}})}};
    };
    auto p = std::make_unique<HookSidecarProducer>(fetch, "u1", 10);
    p->tell();
    {
        std::unique_lock lock(gate->m);
        // Without this wait the producer could be destroyed before its fetch is blocked, and the
        // test would pass without having tried the case it is about.
        ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->entered; }));
    }
    p.reset(); // returns although the fetch is still blocked
    {
        std::lock_guard lock(gate->m);
        // Lets the blocked fetch return, so that no thread stays behind waiting on the gate.
        gate->open = true;
    }
    gate->cv.notify_all();
}

TEST(HookSidecar, TheTellReplyHandlerNeverReplacesAProducerInPlace) {
    HookClient client("http://127.0.0.1:9/hook");
    Dict context;
    // The event carries a pointer to `context`, not a copy, so what the handler stores can be read
    // back from this very Dict. It must outlive the event.
    Payload event{{"uid", "u5"}, {"context", Value::object(&context, "Dict")}};
    onHookTellReply(client, event, Dict{{"sidecar", Value(Dict{{"size", 100}})}});
    const auto* placed =
        context.get("sidecarProducer").objectAs<std::shared_ptr<UploadSidecarProducer>>();
    ASSERT_NE(placed, nullptr);
    auto hook = std::dynamic_pointer_cast<HookSidecarProducer>(*placed);
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->size(), 100u);
    EXPECT_EQ(hook->uid(), "u5");

    // A second offer for the same context, with another size, must leave the first producer where
    // it is.
    onHookTellReply(client, event, Dict{{"sidecar", Value(Dict{{"size", 999}})}});
    // Looked up afresh instead of read through `placed`, so that a replaced entry would be
    // noticed.
    const auto* kept =
        context.get("sidecarProducer").objectAs<std::shared_ptr<UploadSidecarProducer>>();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ((*kept)->size(), 100u);

    Dict empty;
    Payload none{{"uid", "u6"}, {"context", Value::object(&empty, "Dict")}};
    onHookTellReply(client, none, Dict{{"other", 1}});
    // Without an offer the key itself must be absent; an entry holding null would fail here.
    EXPECT_EQ(empty.find("sidecarProducer"), nullptr);
}

// Through a real hook client and receiver: the forwarded tell's reply makes the producer, whose
// fetch goes to the receiver and reads the "data"-wrapped reply.
TEST(HookSidecar, TheReceiverOffersAndDeliversThroughTheHookChannel) {
    UploadAddon::load(); // registers the tell reply handler
    Dict events{
        {"/upload/tell", Value(Dict{{"body", R"({"data": {"sidecar": {"size": 5}}})"}})},
        {"/upload/sidecar/fetch",
         Value(Dict{{"body", R"({"data": {"data": "aGVsbG8=", "manifest": {"k": "v", "a": []}}})"}})}};
    testing::FixtureProcess receiver({"python3", testing::fixturePath("hook/hook_receiver.py"),
                                      "--config",
                                      toJson(Value(Dict{{"events", Value(events)}}),
                                             JSON_COMPACT_UTF8)});
    HookClient client("http://127.0.0.1:" + std::to_string(receiver.port()) + "/events");
    Dict context;
    // The context is examined right after this call, so the reply must have been handled by the
    // time it returns.
    forwardEventToHook(client, "/upload/tell",
                       Payload{{"uid", "u7"},
                               {"fileName", "f.bin"},
                               {"context", Value::object(&context, "Dict")}});
    const auto* placed =
        context.get("sidecarProducer").objectAs<std::shared_ptr<UploadSidecarProducer>>();
    ASSERT_NE(placed, nullptr);
    auto producer = std::dynamic_pointer_cast<HookSidecarProducer>(*placed);
    ASSERT_NE(producer, nullptr);
    EXPECT_EQ(producer->size(), 5u);
    producer->tell();
    // "aGVsbG8=" is "hello", five bytes as announced, and pieces of two give "he", "ll" and "o".
    EXPECT_EQ(pieces(*producer, 2), (std::vector<std::string>{"he", "ll", "o"}));
    EXPECT_EQ(decoded(producer->commit()), "{\"manifest\": {\"k\": \"v\", \"a\": []}}");
    auto fetched = receiver.waitFor("/upload/sidecar/fetch", std::chrono::seconds(20));
    ASSERT_TRUE(fetched);
    // Parsed twice: the receiver's record is JSON, and its "body" member is a string that holds
    // the request's JSON.
    Dict body = parseJson(parseJson(*fetched).asDict().at("body").asString()).asDict();
    // The fetch sends the uid alone; the file name and the context of the tell do not go along.
    EXPECT_EQ(body.at("data"), Value(Dict{{"uid", "u7"}}));
}

} // namespace
} // namespace pwk
