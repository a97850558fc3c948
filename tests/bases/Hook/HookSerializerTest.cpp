// The hook message: member order, timestamps, the extractor rows, the JSON-safety rules and
// the event file's lines as Python reads and writes them.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Hook/HookEventSerializer.h"
#include "bases/Hook/HookFileWriter.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/Http/RawClient.h"
#include "bases/Kernel/EventService.h"
#include "bases/Readers/SourceReader.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using Ser = HookEventSerializer;

// The keys come out in the Dict's own iteration order, so comparing the result with a vector
// checks the order of members as well as their presence.
std::vector<std::string> keysOf(const Dict& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d)
        out.push_back(k);
    return out;
}

class FakeReader : public SourceReader {
public:
    // The base is built from a copy of the name before the body moves it into contentName_; moving
    // it any earlier would leave the path without its last part.
    explicit FakeReader(bool manifest, std::string name = "x")
        : SourceReader("/data/" + name), manifest_(manifest) {
        contentName_ = std::move(name);
    }
    bool supportManifest() const override { return manifest_; }
    std::string directory() const override { return "/data"; }
    bool consumed() const override { return false; }

private:
    bool manifest_;
};

// Records what the forwarder hands over.
class RecordingSender : public HookSender {
public:
    // The payload is copied into the list, so a test can still read it after the caller's
    // temporary is gone.
    void sendEvent(const std::string& eventName, const Payload& eventData) override {
        sent.emplace_back(eventName, eventData);
    }
    std::vector<std::pair<std::string, Payload>> sent;
};

// The process id keeps test processes running side by side apart, and the name keeps the files
// within one process apart. Nothing is created here, and removal is left to the caller.
fs::path tempFile(const std::string& name) {
    return fs::temp_directory_path() / ("pwk-hook-" + std::to_string(::getpid()) + "-" + name);
}

TEST(HookSerializer, MessageMembersAndTimestampForm) {
    Dict m = Ser::serialize("/x/y", Payload{{"a", 1}});
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"event", "timestamp", "data"}));
    EXPECT_EQ(m.at("event").asString(), "/x/y");
    // regex_match must cover the whole string, so a trailing "Z" or "+00:00" fails, as does a
    // fraction with other than six digits.
    std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
    // Microseconds appear only when they are not zero; never an offset.
    for (int i = 0; i < 50; ++i) {
        std::string ts = Ser::serialize("/x", {}).at("timestamp").asString();
        ASSERT_TRUE(std::regex_match(ts, form)) << ts;
        // The form up to the seconds is 19 characters long; a dot then sits at index 19 and the
        // six digits start at 20.
        if (ts.size() > 19) {
            EXPECT_NE(ts.substr(20), "000000") << ts;
        }
    }
    // An empty payload still gives a data member, written as an empty object and not as null.
    EXPECT_EQ(Ser::toJson(Value(Ser::serialize("/x", {}).at("data"))), "{}");
}

TEST(HookSerializer, ExtractorRowsDropTheirKeysAndLeaveThePayloadAlone) {
    struct Row {
        std::string event;
        std::vector<std::string> dropped;
    };
    const std::vector<Row> rows{
        {"/share/link/create", {"args", "reader"}},
        {"/download/create", {"request", "handler", "server"}},
        {"/download/progress", {"progressObj", "handler"}},
        {"/download/complete", {"handler", "server"}},
        {"/download/fail", {"exception", "handler"}},
        {"/webrtc/connect/complete", {"peerConnection", "dataChannel"}},
        {"/webrtc/transfer/progress", {"progressObj", "dataChannel"}},
        {"/webrtc/transfer/complete", {"peerConnection", "dataChannel"}},
        {"/error/occur", {"exception", "stack"}},
        {"/cli/arguments/get", {"parser", "args"}},
        {"/cli/arguments/share/options/create", {"parser", "args"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event);
        // The test keeps its own pointer to the nested dict, so it can look at that dict directly
        // after serializing.
        auto nested = makeDict(Dict{{"n", 1}});
        Payload payload{{"kept", "yes"}, {"nested", Value(nested)}};
        // The keys to drop are added after "kept" and "nested" and hold opaque objects. One that
        // slipped through would show up as an extra key in the data.
        for (const auto& k : row.dropped)
            payload.set(k, Value::object(42, "Thing"));
        Payload before = payload;
        // The data is copied out because the serialized message is a temporary that ends with this
        // statement; a reference into it would dangle.
        Dict data = Ser::serialize(row.event, payload).at("data").asDict();
        EXPECT_EQ(keysOf(data), (std::vector<std::string>{"kept", "nested"}));
        EXPECT_EQ(payload, before);
        EXPECT_EQ(payload.size(), 2 + row.dropped.size());
        // If the payload and its copy share the nested dict, a change inside it would leave them
        // equal, so its size is checked on its own.
        EXPECT_EQ(nested->size(), 1u);
    }
    // Without a row nothing is dropped.
    Dict data = Ser::serialize("/tunnel/create", Payload{{"handler", 1}}).at("data").asDict();
    // "handler" is dropped for several events in the table above, so its survival here shows that
    // the dropping goes by event and not by key name.
    EXPECT_EQ(keysOf(data), (std::vector<std::string>{"handler"}));
}

TEST(HookSerializer, CommandRegistryCarriesHelpOnly) {
    // Two entries are maps whose setupFunction must go, and one is plain text. The text entry has
    // no help to carry and vanishes from the output entirely, rather than becoming null or an
    // empty object.
    auto registry = makeDict(Dict{
        {"login", Value(Dict{{"help", "Sign in"}, {"setupFunction", Value::object(1, "F")}})},
        {"odd", "not a map"},
        {"shell", Value(Dict{{"help", "Shell"}, {"setupFunction", Value::object(2, "F")}})},
    });
    Payload payload{{"parser", Value::object(0, "P")}, {"commandRegistry", Value(registry)}};
    std::string json =
        Ser::toJson(Ser::serialize("/cli/arguments/commands/create", payload).at("data"));
    EXPECT_EQ(json,
              R"({"commandRegistry": {"login": {"help": "Sign in"}, "shell": {"help": "Shell"}}})");
    // The observers' registry keeps everything.
    EXPECT_TRUE(registry->at("login").asDict().contains("setupFunction"));
    EXPECT_TRUE(registry->contains("odd"));
}

TEST(HookSerializer, ExactKeyWinsAndPrefixesGoInRegistrationOrder) {
    // The registrations outlive the test, as nothing here takes them back. The "/t1/" keys are
    // used by no other test in the file, so the results elsewhere do not change.
    Ser::registerExtractorPrefix("/t1/", [](const Payload&) { return Dict{{"by", "t1"}}; });
    Ser::registerExtractorPrefix("/t1/deep/", [](const Payload&) { return Dict{{"by", "deep"}}; });
    Ser::registerExtractor("/t1/deep/exact", [](const Payload&) { return Dict{{"by", "exact"}}; });
    auto by = [](const std::string& key) {
        return Ser::serialize(key, Payload{}).at("data").asDict().at("by").asString();
    };
    // "/t1/deep/other" begins with both prefixes. The one registered first wins, even though the
    // second is longer and closer.
    EXPECT_EQ(by("/t1/deep/other"), "t1");
    EXPECT_EQ(by("/t1/deep/exact"), "exact");
    // A later registration replaces the row in its place.
    Ser::registerExtractorPrefix("/t1/", [](const Payload&) { return Dict{{"by", "t1b"}}; });
    // The value pins down the place too: a second row added at the end would leave "t1" winning,
    // and a row moved to the end would let "deep" win.
    EXPECT_EQ(by("/t1/deep/other"), "t1b");
}

TEST(HookSerializer, ShareLinkManifestOnlyForFolders) {
    // The source is shared by later serialize calls, so it must be cleared at the end of the test.
    // It answers with an empty list for the name "deflated" and with one entry for other names.
    Ser::setManifestSource([](const SourceReader& r) -> std::optional<Value> {
        if (r.contentName() == "deflated") return Value(List{});
        return Value(List{Value(Dict{
            {"index", 0}, {"arcname", "a/b.txt"}, {"isDir", false}, {"size", 3}, {"mtime", 1.5}})});
    });
    auto linkData = [](std::shared_ptr<SourceReader> reader) {
        Payload p{{"link", "http://x/UID"},
                  {"reader", Value::object(reader, "SourceReader")},
                  {"args", Value(Dict{{"file", "x"}})}};
        return Ser::toJson(Ser::serialize("/share/link/create", p).at("data"));
    };
    // The source would give an entry for this reader as well; the manifest is absent because
    // supportManifest() is false. The reader and args members are gone in each of the three cases.
    EXPECT_EQ(linkData(std::make_shared<FakeReader>(false)), R"({"link": "http://x/UID"})");
    EXPECT_EQ(linkData(std::make_shared<FakeReader>(true)),
              R"({"link": "http://x/UID", "manifest": [{"index": 0, "arcname": "a/b.txt", )"
              R"("isDir": false, "size": 3, "mtime": 1.5}]})");
    // An empty manifest is still written as [], which a receiver can tell apart from a link that
    // has no manifest member.
    auto deflated = std::make_shared<FakeReader>(true, "deflated");
    EXPECT_EQ(linkData(deflated), R"({"link": "http://x/UID", "manifest": []})");
    // An empty function takes the source away again, so tests that run later in the process do not
    // get its made-up entries.
    Ser::setManifestSource({});
}

TEST(HookSerializer, RecipientChecksTravelWithoutTheirChallenges) {
    auto auth = std::make_shared<RecipientAuth>();
    auth->mode = RecipientAuthMode::PUBKEY_PICKUP;
    auth->pickupCode = "012345";
    auth->publicKeyPems = {"PEM1"};
    auth->challenges = {Bytes{9, 9, 9}};
    // These bytes are not valid UTF-8 and travel as Base64: ff 00 41 splits into the six-bit
    // values 63, 48, 1, 1, which are written "/wBB".
    auth->challengeCiphertexts = {Bytes{0xff, 0x00, 0x41}};
    auth->recipientEmails = {"a@b.c"};
    std::shared_ptr<const RecipientAuth> shared = auth;
    Payload p{{"recipientAuth", Value::object(shared, "RecipientAuth")}};
    // The challenges are the one filled field missing from the expected text. The two URLs were
    // not set and appear as null instead of being left out.
    EXPECT_EQ(Ser::toJson(Ser::serialize("/share/link/create", p).at("data")),
              R"({"recipientAuth": {"mode": "pubkey+pickup", "pickupCode": "012345", )"
              R"("publicKeyPems": ["PEM1"], "challengeCiphertexts": ["/wBB"], )"
              R"("recipientEmails": ["a@b.c"], "otpRequestUrl": null, "otpVerifyUrl": null}})");
}

// Class-create events carry objects and factories: readers see class names, never symbols.
struct ShownClass {};

TEST(HookSerializer, TypeValuesAreNamedByTheirClasses) {
    using Factory = std::function<std::unique_ptr<ShownClass>(int)>;
    // The pointer is null and the factory is empty, so both names have to come from the static
    // types: the pointed-to class for one, the class inside the returned unique_ptr for the other.
    // Calling the empty factory would throw.
    auto context = makeDict(Dict{{"self", Value::object(static_cast<ShownClass*>(nullptr))},
                                 {"handlerClass", Value::object(Factory())},
                                 {"classes", Value(List{Value::object(ShownClass()), "Named"})},
                                 {"event", "/feature/class/x/create"}});
    Dict kept = extractTypeValues(Payload{{"context", Value(context)}}, "context");
    const Dict& c = kept.at("context").asDict();
    EXPECT_EQ(c.at("self"), Value("ShownClass"));
    EXPECT_EQ(c.at("handlerClass"), Value("ShownClass"));
    // Lists are walked too: the object becomes its class name, while the text beside it is kept.
    EXPECT_EQ(c.at("classes"), Value(List{"ShownClass", "Named"}));
    EXPECT_EQ(c.at("event"), Value("/feature/class/x/create"));
    // A name given on purpose, and text that is no symbol, stay as they are.
    EXPECT_EQ(classNameOf("SourceReader"), "SourceReader");
    EXPECT_EQ(classNameOf("not a symbol"), "not a symbol");
}

TEST(HookSerializer, ValuesWithoutJsonFormNeverFail) {
    struct Case {
        const char* what;
        Value value;
        std::string json;
    };
    const std::vector<Case> cases{
        {"UTF-8 bytes", Value(Bytes{'c', 'a', 'f', 0xc3, 0xa9}), R"("caf\u00e9")"},
        {"other bytes", Value(Bytes{0xff, 0xfe, 0x00}), R"("//4A")"},
        {"overlong bytes", Value(Bytes{0xc0, 0xaf}), R"("wK8=")"},
        {"opaque", Value::object(7, "SourceReader"), R"("<SourceReader object>")"},
        {"record",
         Value::object(7, "Rec",
                       [] {
                           // What the function returns goes through the same rules as the rest, so
                           // the bytes inside the record come out as the text "z".
                           return Dict{{"a", Value(Bytes{'z'})}};
                       }),
         R"({"a": "z"})"},
        {"NaN", Value(std::nan("")), "null"},
        {"fraction", Value(0.1), "0.1"},
        {"whole fraction", Value(2.0), "2.0"},
        {"text outside the BMP", Value("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {"control and quote", Value(std::string("a\"\\\n\x01\x7f", 6)), R"("a\"\\\n\u0001\u007f")"},
        {"broken UTF-8 text", Value(std::string("n\xe9.txt")), R"("n\udce9.txt")"},
        {"surrogate encoded in UTF-8", Value(std::string("\xed\xa0\x80")),
         R"("\udced\udca0\udc80")"},
        {"truncated sequence",
         Value(std::string("\xe2\x82"
                           "A")),
         R"("\udce2\udc82A")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Payload p{{"v", c.value}};
        EXPECT_EQ(Ser::toJson(Ser::serialize("/x", p).at("data")), R"({"v": )" + c.json + "}");
    }
}

TEST(HookForwarderTest, WildcardObserverSendsWithoutEventNameAndNeverTheEndpointEvent) {
    EventService bus;
    auto sender = std::make_shared<RecordingSender>();
    bus.subscribe(EventService::WILDCARD, makeHookForwarder(sender));
    bus.registerEvent("/server/endpoints/create");
    bus.trigger("/download/complete", Payload{{"downloadId", "d1"}});
    bus.trigger("/server/endpoints/create", Payload{{"handler", 1}});
    // An assertion that stops the test, since the lines below index the first element. Two events
    // were triggered, and the endpoint event must not be the one that arrived.
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].first, "/download/complete");
    EXPECT_EQ(keysOf(sender->sent[0].second), (std::vector<std::string>{"downloadId"}));
}

// Every line must be what Python writes for the object it reads back.
void expectPythonRoundTrip(const fs::path& file) {
    fs::path script = tempFile("roundtrip.py");
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before python3 starts.
    std::ofstream(script) << "import json,sys\n"
                             "for n,l in enumerate(open(sys.argv[1],encoding='utf-8')):\n"
                             "    assert l.endswith('\\n')\n"
                             "    l=l[:-1]\n"
                             "    assert l.isascii()\n"
                             "    assert json.dumps(json.loads(l))==l,(n,l)\n"
                             "print('OK',n+1)\n";
    int status = 0;
    // Standard error is merged into the output, so a failed Python assertion shows the offending
    // line in the test's message.
    std::string out =
        testing::runCommand("python3 " + script.string() + " " + file.string() + " 2>&1", &status);
    fs::remove(script);
    EXPECT_EQ(status, 0) << out;
    // An empty file fails as well: the loop never sets n, so the last print raises an error
    // instead of writing "OK".
    EXPECT_EQ(out.rfind("OK ", 0), 0u) << out;
}

TEST(HookFileWriterTest, LinesRoundTripThroughPythonAndStopAtClose) {
    fs::path file = tempFile("events.jsonl");
    // A leftover under the same process id could otherwise add to the line count.
    fs::remove(file);
    {
        HookFileWriter writer(file.string());
        // The values are ones where writers tend to differ: Python puts 1e-5 as 1e-05 and 1e16 as
        // 1e+16, NaN has no JSON form, and the path mixes valid UTF-8 with a stray byte.
        writer.sendEvent("/share/link/create",
                         Payload{{"link", "http://h/UID"},
                                 {"filePath", std::string("/tmp/caf\xc3\xa9 \xff.bin")},
                                 {"emoji", "\xf0\x9f\x98\x80"},
                                 {"ratio", 1e-5},
                                 {"big", 1e16},
                                 {"nan", std::nan("")},
                                 {"list", Value(List{1, "two", Value(), true})},
                                 {"bytes", Value(Bytes{0xff})}});
        writer.sendEvent("/download/progress", Payload{{"percentage", 33.333333333333336}});
        writer.close();
        // Sending after close neither throws nor writes, and closing twice is allowed. The two
        // lines sent before close are all the file may hold.
        writer.sendEvent("/application/shutdown", Payload{});
        writer.close();
    }
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find("/application/shutdown"), std::string::npos);
    EXPECT_NE(text.find(R"("filePath": "/tmp/caf\u00e9 \udcff.bin")"), std::string::npos) << text;
    expectPythonRoundTrip(file);
    fs::remove(file);

    // The failure comes from the constructor, so a bad path shows up before the first event is
    // sent.
    EXPECT_THROW(HookFileWriter("/nonexistent-dir/x/events.jsonl"), OSError);
}

TEST(HookFileWriterTest, ThreadsNeverInterleaveLines) {
    fs::path file = tempFile("threads.jsonl");
    fs::remove(file);
    {
        HookFileWriter writer(file.string());
        // Declared after the writer and so destroyed before it: each jthread joins in its
        // destructor, and the writer outlives the threads that use it.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&writer, t] {
                // Each thread sends 200 events with 3000 characters of padding, long enough that
                // lines written in pieces would be likely to mix. The thread number is captured by
                // value because the loop variable moves on.
                for (int i = 0; i < 200; ++i)
                    writer.sendEvent("/download/progress",
                                     Payload{{"t", t}, {"pad", std::string(3000, 'x')}});
            });
    }
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // A line cut into by another thread would break the opening or closing text checked here,
        // or change the total of 4 times 200 lines checked below.
        ASSERT_TRUE(line.starts_with("{\"event\": ") && line.ends_with("}")) << n;
    }
    EXPECT_EQ(n, 800);
    fs::remove(file);
}

} // namespace
} // namespace pwk
