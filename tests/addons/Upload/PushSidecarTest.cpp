// A push upload carrying a sidecar, against the service stand-in: the pieces after the content's
// chunks, the lowered total, the commit's "sidecar", PWK_DISABLE_SIDECAR and resumes.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Upload/HookSidecarProducer.h"
#include "addons/Upload/PushRig.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/Checksum/Blake2.h"
#include "bases/Kernel/EventService.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"

namespace pwk {
namespace {

using namespace uploadtest;

// The commit's "sidecar" for an empty manifest, compared in its encoded form.
constexpr const char* EMPTY_MANIFEST = "eyJtYW5pZmVzdCI6IHt9fQ==";

std::string decoded(const std::string& b64) {
    Bytes b = base64Decode(b64);
    return std::string(b.begin(), b.end());
}

// A producer with fixed bytes: it announces `announced` and yields `bytes`.
class FixedSidecar : public SidecarProducer {
public:
    // The announced size and the real bytes are independent, so a test can announce more than the
    // producer later yields.
    FixedSidecar(std::uint64_t announced, std::string bytes)
        : announced_(announced), bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return announced_; }
    std::string tell() override {
        ++tells;
        return _encodeSidecarInfo(Value(Dict{{"size", static_cast<std::int64_t>(announced_)}}));
    }
    void upload(std::uint64_t chunkSize, const PieceSink& sink) override {
        // The last piece is whatever remains: 2.5 MiB at a chunk size of 1 MiB gives pieces of 1
        // MiB, 1 MiB and 512 KiB. Without bytes the sink is not called at all, and a sink that
        // returns false ends the loop early. Each view points into bytes_, so it holds only while
        // the producer lives. A chunkSize of 0 would loop forever on non-empty bytes.
        for (std::size_t at = 0; at < bytes_.size(); at += chunkSize)
            if (!sink(std::string_view(bytes_).substr(at, chunkSize))) return;
    }
    std::string commit() override {
        // Counted so that a test can show the manifest was asked for exactly once. The fixed {"n":
        // 1} tells this producer's manifest apart from an empty one.
        ++commits;
        return _encodeSidecarInfo(Value(Dict{{"manifest", Value(Dict{{"n", 1}})}}));
    }
    std::atomic<int> tells{0}, commits{0};

private:
    std::uint64_t announced_;
    std::string bytes_;
};

// Places the made producer (none when null) into the context of every "/upload/tell" (or "/upload/resume/load") while
// it lives.
class Offer {
public:
    // The observer keeps a copy of `make`, but the tests' lambdas capture locals by reference, so
    // those locals must be declared before the Offer and outlive it.
    Offer(const char* event, std::function<std::shared_ptr<UploadSidecarProducer>()> make)
        : event_(event), observer_(makeObserver([make](const Payload& p) {
              auto* context = p.get("context").objectAs<Dict*>();
              // A context that already holds a producer is left as it is, so the first one placed
              // wins.
              if (!context || !*context || (*context)->find("sidecarProducer")) return;
              // A null result sets no key, so the upload sees the same context as with no Offer.
              if (auto made = make()) (*context)->set("sidecarProducer", Value::object(made));
          })) {
        EventService::getInstance().subscribe(event_, observer_);
    }
    // The event service is shared by the whole process. Without this, a producer from one case
    // would turn up in the next upload, with dangling captures.
    ~Offer() { EventService::getInstance().unsubscribe(event_, observer_); }

private:
    std::string event_;
    ObserverPtr observer_;
};

std::string patterned(std::size_t n, char seed) {
    std::string s(n, '\0');
    // The product and the remainder bind before the sum, so the pattern repeats every 251 bytes. 1
    // MiB leaves 149 when divided by 251, so pieces of 1 MiB start at phases 0, 149 and 47. A
    // piece stored at another's index therefore differs in content.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

class PushSidecar : public PushRig {
protected:
    // Tells with a sidecar answer chunks of `chunk` and targets for content and sidecar.
    void tellChunkSize(std::uint64_t chunk) { service.control("POST", "tell", Dict{{"chunkSize", chunk}}); }

    Value tellOf(const std::string& uid) {
        Value all = chunkRecords();
        return all.asDict().at("tells").asDict().get(uid);
    }
    // Takes the newest commit over all uploads of the test, so call it right after the upload in
    // question. At least one commit must exist.
    Dict lastCommit() {
        Value all = chunkRecords();
        return all.asDict().at("commits").asList().back().asDict();
    }
    // A chunk lies at <uid>/<index>.bin, counted from 1, and the assembled file beside that folder
    // at <uid>.bin.
    std::string storedChunk(const std::string& uid, std::int64_t index) {
        return readAll(service.store() / uid / (std::to_string(index) + ".bin"));
    }
    std::int64_t highestIndex(const std::string& uid) {
        std::int64_t top = 0;
        // Indexes are text keys, where "10" sorts before "9", hence the numeric comparison.
        // Without chunks the result is 0.
        for (const auto& [index, _] : chunksOf(uid)) top = std::max<std::int64_t>(top, std::stoll(index));
        return top;
    }
    UploadResult upload(PushUpload& push, const fs::path& source, const std::string& uid,
                        std::optional<double> pause = std::nullopt) {
        // The tell must come first, as its reply is the base of what execute gets. With `pause`
        // set, execute can leave by throwing PauseUploadError, so callers that pause expect the
        // throw from here.
        ServiceReply told = push.tell(tellArgs(source, uid));
        EXPECT_TRUE(told.success);
        return push.execute(options(told.body.asDict(), source, pause));
    }
    UploadResult resumeUpload(PushUpload& push, const fs::path& source) {
        // The resume reply takes the place of the tell reply in execute, and no pause point is
        // set, so the upload runs to its end.
        Dict resumed = push.resume({source.string(), std::nullopt, nullptr, std::nullopt, {}});
        return push.execute(options(resumed, source));
    }
    std::unique_ptr<PushUpload> serialStrategy(bool e2ee = false, bool disableSidecar = false) {
        PushUploadSettings s = settings();
        s.concurrency = 1; // in order, so that a pause falls where the test puts it
        auto push = strategy(s, e2ee);
        if (disableSidecar) {
            // strategy() fills in the addon settings itself and has no parameter for this switch.
            // So the services of a first strategy are copied, changed and given to a second one,
            // which replaces the first.
            UploadServices u = push->services();
            u.settings.disableSidecar = true;
            push = std::make_unique<PushUpload>("SN-1", e2ee, std::move(u), s,
                                                DeviceKeyAccess{privateKey, crypto});
        }
        return push;
    }
};

TEST_F(PushSidecar, AHookSidecarFollowsTheContentAndItsManifestGoesWithTheCommit) {
    tellChunkSize(4 * MiB);
    // At 4 MiB a chunk this is two content chunks, 4 MiB and 1 MiB + 100 bytes. The 54321 sidecar
    // bytes fit into one piece, which gets index 3.
    fs::path source = makeSource("hook.bin", 5 * MiB + 100);
    const std::string bytes = patterned(54321, 'a');
    // Here the answer nests bytes and manifest inside an outer "data". The test with too many hook
    // bytes returns them side by side, so both shapes are exercised.
    auto fetch = [&](const std::string&, const Payload&, double) -> std::optional<Dict> {
        return Dict{{"data", Value(Dict{{"data", base64Encode(std::string_view(bytes))},
                                        {"manifest", Value(Dict{{"z", 1}, {"caf\xc3\xa9", List{}}})}})}};
    };
    Offer offer(UploadEvent::uploadTell,
                [&] { return std::make_shared<HookSidecarProducer>(fetch, "hk", 54321); });
    auto push = strategy(settings());
    UploadResult r = upload(*push, source, "hk");
    ASSERT_TRUE(r.success) << r.message.value_or("");

    EXPECT_EQ(tellOf("hk").asDict().at("sidecar"), Value("eyJzaXplIjogNTQzMjF9"));
    Dict chunks = chunksOf("hk");
    ASSERT_EQ(chunks.size(), 3u); // two content chunks and one sidecar chunk
    EXPECT_EQ(storedChunk("hk", 3), bytes);
    EXPECT_EQ(chunks.at("3").asDict().at("headers").asDict().at("X-Upload-Total-Chunks"), Value("3"));
    Dict commit = lastCommit();
    // The whole text is compared: "z" stays ahead of the later key, so the keys are not sorted,
    // and the two UTF-8 bytes of the accented letter come back as an ASCII escape.
    EXPECT_EQ(decoded(commit.at("sidecar").asString()),
              "{\"manifest\": {\"z\": 1, \"caf\\u00e9\": []}}");
    EXPECT_EQ(commit.at("uploadResponses").asList().size(), 3u);
    // The transfer checksum covers the content alone.
    const std::string content = readAll(source);
    const std::string blake = blake2bHex(
        ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // The end request carries the checksum in its query. Had the sidecar's bytes been hashed too,
    // the value would differ from `blake`.
    auto ends = service.requests("/api/upload/end", 1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].asDict().at("query").asString().find("checksum=" + blake), std::string::npos);
}

TEST_F(PushSidecar, ASidecarSmallerThanAnnouncedLowersTheTotal) {
    tellChunkSize(MiB);
    struct Case {
        const char* name;
        std::uint64_t announced;
        std::string bytes;
        std::int64_t total; // content chunks are 3
    };
    // 2 MiB + 5 bytes make 3 content chunks. The first case announces 3 pieces, 6 in total, but
    // yields 1000 bytes, one piece, so the total falls to 4. The second announces 2 pieces, 5 in
    // total, and yields none, which leaves 3.
    const std::vector<Case> cases = {
        {"one piece of three", 3 * MiB, patterned(1000, 'b'), 4},
        {"nothing", 2 * MiB, "", 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A uid and a source of its own for each case keep one case's chunks out of the other's
        // counts.
        const std::string uid = "small-" + std::to_string(n++);
        fs::path source = makeSource(uid + ".bin", 2 * MiB + 5);
        Offer offer(UploadEvent::uploadTell,
                    [&] { return std::make_shared<FixedSidecar>(c.announced, c.bytes); });
        auto push = strategy(settings());
        UploadResult r = upload(*push, source, uid);
        ASSERT_TRUE(r.success) << r.message.value_or("");
        // The highest index shows that nothing was sent past the lowered total, and the number of
        // upload responses in the commit has to agree with it.
        EXPECT_EQ(highestIndex(uid), c.total);
        EXPECT_EQ(lastCommit().at("uploadResponses").asList().size(), static_cast<std::size_t>(c.total));
        if (c.total == 4) {
            EXPECT_EQ(storedChunk(uid, 4), c.bytes);
        }
    }
}

TEST_F(PushSidecar, MoreHookBytesThanAnnouncedAreDroppedAndTheUploadSucceeds) {
    tellChunkSize(MiB);
    fs::path source = makeSource("over.bin", 2 * MiB + 5); // 3 content chunks
    const std::string three(3 * MiB, 'x');
    auto fetch = [&](const std::string&, const Payload&, double) -> std::optional<Dict> {
        return Dict{{"data", base64Encode(std::string_view(three))},
                    {"manifest", Value(Dict{{"a", 1}})}};
    };
    // 10 bytes are announced but the hook delivers 3 MiB.
    Offer offer(UploadEvent::uploadTell,
                [&] { return std::make_shared<HookSidecarProducer>(fetch, "over", 10); });
    auto push = strategy(settings());
    UploadResult r = upload(*push, source, "over");
    ASSERT_TRUE(r.success) << r.message.value_or("");
    // Index 3 is the last content chunk, so the surplus is not cut down to the announced 10 bytes:
    // no sidecar piece goes out at all.
    EXPECT_EQ(highestIndex("over"), 3);
    // The hook's manifest {"a": 1} is dropped together with its bytes.
    EXPECT_EQ(lastCommit().at("sidecar"), Value(EMPTY_MANIFEST));
    EXPECT_EQ(readAll(service.store() / "over.bin"), readAll(source));
}

TEST_F(PushSidecar, DisabledSidecarsSendNoQueryKeyNoChunksAndNoCommitKey) {
    tellChunkSize(MiB);
    fs::path source = makeSource("off.bin", 2 * MiB);
    // The test keeps its own reference, so the tell counter can still be read after the upload has
    // let go of the producer.
    auto producer = std::make_shared<FixedSidecar>(MiB, patterned(MiB, 'c'));
    Offer offer(UploadEvent::uploadTell, [&] { return producer; });
    // The producer is still offered through the event. It is the setting that keeps it out of the
    // upload.
    auto push = serialStrategy(false, true);
    UploadResult r = upload(*push, source, "off");
    ASSERT_TRUE(r.success) << r.message.value_or("");
    EXPECT_TRUE(tellOf("off").asDict().at("sidecar").isNull());
    EXPECT_EQ(highestIndex("off"), 1); // told without a sidecar: one chunk of 2 MiB
    EXPECT_FALSE(lastCommit().contains("sidecar"));
    EXPECT_EQ(producer->tells, 0) << "a dropped producer is never told";
}

// A resume with a producer again (as the folder preview gives one): pieces done before the
// pause are skipped, the rest keep their indexes after the content's.
TEST_F(PushSidecar, AResumeSendsTheRemainingPiecesAtTheirOwnIndexes) {
    for (bool e2ee : {false, true}) {
        SCOPED_TRACE(e2ee ? "encrypted" : "plain");
        tellChunkSize(MiB);
        const std::string uid = e2ee ? "rs-e" : "rs-p";
        fs::path source = makeSource(uid + ".bin", 3 * MiB); // 3 content chunks
        // The pieces are 1 MiB, 1 MiB and 512 KiB and take indexes 4, 5 and 6 after the content's
        // 1 to 3.
        const std::string bytes = patterned(2 * MiB + 512 * 1024, 'd'); // 3 pieces
        {
            Offer offer(UploadEvent::uploadTell,
                        [&] { return std::make_shared<FixedSidecar>(bytes.size(), bytes); });
            auto push = serialStrategy(e2ee);
            // 4 of 6: the content and the first piece.
            EXPECT_THROW(upload(*push, source, uid, 66.0), PauseUploadError);
        }
        Value state = parseJson(readAll(stateFile(source)));
        // Three chunks are 50 % and four are 66.7 %, so a pause at 66 falls right after index 4,
        // the first sidecar piece.
        ASSERT_TRUE(state.asDict().at("results").asDict().contains("4"));
        EXPECT_EQ(state.asDict().at("sidecarSize"), Value(static_cast<std::int64_t>(bytes.size())));

        auto producer = std::make_shared<FixedSidecar>(bytes.size(), bytes);
        Offer again(UploadEvent::resumeLoad, [&] { return producer; });
        // Built without encryption in both rounds: for the encrypted upload the resume still has
        // to produce a tag for every chunk, as checked below.
        auto push = serialStrategy(false);
        UploadResult r = resumeUpload(*push, source);
        ASSERT_TRUE(r.success) << r.message.value_or("");
        Dict chunks = chunksOf(uid);
        ASSERT_EQ(chunks.size(), 6u);
        EXPECT_EQ(chunks.at("4").asDict().at("sends"), Value(1)) << "a done piece is not sent again";
        EXPECT_EQ(producer->commits, 1);
        EXPECT_EQ(decoded(lastCommit().at("sidecar").asString()), "{\"manifest\": {\"n\": 1}}");
        if (!e2ee) {
            // Index 5 is the second piece, so its bytes start 1 MiB into the sidecar. Restarting
            // the producer's pieces at the first free index would put the wrong bytes here.
            EXPECT_EQ(storedChunk(uid, 5), bytes.substr(MiB, MiB));
            EXPECT_EQ(storedChunk(uid, 6), bytes.substr(2 * MiB));
            continue;
        }
        // Encrypted: the sidecar continues the content's indexes, so every index has its tag.
        const Dict commit = lastCommit();
        // `tags` refers into `commit`, which is why the commit is held in a named local. Tags
        // count from 0, while the stored chunks count from 1.
        const List& tags = commit.at("e2ee").asDict().at("tags").asList();
        ASSERT_EQ(tags.size(), 6u);
        for (std::size_t i = 0; i < tags.size(); ++i)
            EXPECT_EQ(tags[i].asDict().at("chunkIndex"), Value(static_cast<std::int64_t>(i)));
        // The encrypted piece is as long as the plain one. The next check shows that its bytes are
        // nevertheless different.
        EXPECT_EQ(storedChunk(uid, 6).size(), 512u * 1024u);
        EXPECT_NE(storedChunk(uid, 6), bytes.substr(2 * MiB));
    }
}

// A resume that has no producer for the stored sidecar (hook-fed, or switched off since)
// completes with the content's chunks and an empty manifest.
TEST_F(PushSidecar, AResumeWithoutItsProducerCompletesWithoutTheSidecar) {
    struct Case {
        const char* name;
        bool hook;
        bool disabledAtResume;
    };
    const std::vector<Case> cases = {{"hook sidecar", true, false},
                                     {"switched off since", false, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tellChunkSize(MiB);
        const std::string uid = "np-" + std::to_string(n++);
        fs::path source = makeSource(uid + ".bin", 4 * MiB); // 4 content chunks
        const std::string bytes = patterned(MiB + 10, 'e');  // 2 pieces
        auto fetch = [&](const std::string&, const Payload&, double) -> std::optional<Dict> {
            return Dict{{"data", base64Encode(std::string_view(bytes))},
                        {"manifest", Value(Dict{{"a", 1}})}};
        };
        {
            // The branches return different pointer types, so the lambda has to name the common
            // base.
            Offer offer(UploadEvent::uploadTell, [&]() -> std::shared_ptr<UploadSidecarProducer> {
                if (c.hook) return std::make_shared<HookSidecarProducer>(fetch, uid, bytes.size());
                return std::make_shared<FixedSidecar>(bytes.size(), bytes);
            });
            auto push = serialStrategy();
            // 4 content chunks and 2 pieces make 6, so 50 % is reached within the content, before
            // any sidecar piece has gone out.
            EXPECT_THROW(upload(*push, source, uid, 50.0), PauseUploadError); // 3 of 6
        }
        // The hook case offers nothing on resume. The other case does offer a producer, which the
        // disabled setting must then ignore.
        Offer again(UploadEvent::resumeLoad, [&]() -> std::shared_ptr<UploadSidecarProducer> {
            if (c.hook) return nullptr;
            return std::make_shared<FixedSidecar>(bytes.size(), bytes);
        });
        auto push = serialStrategy(false, c.disabledAtResume);
        UploadResult r = resumeUpload(*push, source);
        ASSERT_TRUE(r.success) << r.message.value_or("");
        // The total stored at the tell was 6. Without the two pieces the upload has to finish at
        // 4, with four responses in the commit.
        EXPECT_LE(highestIndex(uid), 4);
        Dict commit = lastCommit();
        EXPECT_EQ(commit.at("sidecar"), Value(EMPTY_MANIFEST));
        EXPECT_EQ(commit.at("uploadResponses").asList().size(), 4u);
        EXPECT_EQ(readAll(service.store() / (uid + ".bin")), readAll(source));
        EXPECT_FALSE(fs::exists(stateFile(source)));
    }
}

} // namespace
} // namespace pwk
