// The folder's thumbnail sidecar: its stream and index, the size limit, the wait for the
// generation, and the sidecar of a pushed folder through the upload's events (the stand-in
// receives it), paused and resumed.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Preview/FolderSidecarObservers.h"
#include "addons/Preview/FolderThumbnailSidecarProducer.h"
#include "addons/Preview/PreviewManifest.h"
#include "addons/Upload/PushRig.h"
#include "addons/Upload/UploadErrors.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "fixtures/CaptureLog.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using Producer = FolderThumbnailSidecarProducer;

std::string decoded(const std::string& b64) {
    Bytes b = base64Decode(b64);
    return std::string(b.begin(), b.end());
}

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string assembledZip(SourceReader& reader) {
    std::string out;
    ChunkIterator pass = reader.iterChunks(1 << 20, 0);
    Bytes piece;
    while (pass->nextInto(piece))
        out.append(piece.begin(), piece.end());
    return out;
}

// The thumbnail a seam makes for an archive path: `size` bytes that name it.
std::string fakeThumb(const std::string& arcname, std::size_t size) {
    std::string s;
    while (s.size() < size)
        s += arcname + ";";
    s.resize(size);
    return s;
}

// Three images, a text and an empty folder; image files of `imageSize` bytes each.
fs::path makeFolder(const fs::path& root, std::size_t imageSize = 3000) {
    fs::path folder = root / "photos";
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"})
        writeFile(folder / name, std::string(imageSize, name[0]));
    writeFile(folder / "4.txt", "some text\n");
    fs::create_directories(folder / "empty");
    return folder;
}

// The archive path of a file of that folder.
std::string arc(const std::string& name) { return "photos/" + name; }

std::vector<Producer::FileItem> filesOf(SourceReader& reader) {
    std::vector<Producer::FileItem> files;
    for (const auto& e : previewFileEntries(reader)) {
        const std::string mime = previewMimeType(e->arcname);
        files.emplace_back(*e->path,
                           mime == "application/octet-stream" ? std::nullopt : std::optional(mime));
    }
    return files;
}

struct Seam {
    std::size_t imageSize = 51200;
    std::mutex mutex;
    std::vector<std::string> asked;
    std::string blockOn; // an arcname whose thumbnail waits for the stop
    Producer::Options options(double wait = 300) {
        Producer::Options o;
        o.obtainGenerator = [] {};
        o.makeThumbnail = [this](const std::string&, const std::string& arcname,
                                 const std::string& mime, std::stop_token stop) {
            {
                std::lock_guard lock(mutex);
                asked.push_back(arcname);
            }
            if (arcname == blockOn) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
            }
            return std::optional<std::string>(
                fakeThumb(arcname, mime.rfind("image/", 0) == 0 ? imageSize : 100));
        };
        o.generationWait = wait;
        return o;
    }
};

std::string pieces(Producer& p, std::uint64_t chunk) {
    std::string out;
    p.upload(chunk, [&](std::string_view piece) {
        EXPECT_LE(piece.size(), chunk);
        out.append(piece);
        return true;
    });
    return out;
}

// [start, end] of one range of the index.
std::pair<std::int64_t, std::int64_t> rangeOf(const Value& v) {
    return {v.asList().at(0).asInt(), v.asList().at(1).asInt()};
}

class FolderSidecar : public ::testing::Test {
protected:
    test::TempDir dir{"pwk-sidecar"};
};

TEST_F(FolderSidecar, TheStreamHoldsTheManifestThenThumbnailsUpToTheEstimate) {
    fs::path folder = makeFolder(dir.path());
    auto reader = std::make_shared<ZipDirSourceReader>(folder.string());
    Seam seam; // 50 KiB per image: two fit into 1.5 × the estimate, the third does not
    const std::string uid = "up/1 x";
    Producer p(uid, folder.string(), "photos.zip", *reader->size(), filesOf(*reader), reader,
               seam.options());
    const std::string manifest =
        toJson(Value(*buildPreviewManifest(*reader, uid)), JSON_COMPACT_ASCII);
    const std::uint64_t estimate = manifest.size() + (3 * 24816 + 14985) * 3 / 2;
    EXPECT_EQ(decoded(p.tell()), "{\"size\": " + std::to_string(estimate) + "}");
    EXPECT_EQ(p.size(), estimate);

    // The temporary file: private, named by the uid cut to safe characters.
    const std::string temp = p.tempFilePath().value_or("");
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(fs::path(temp).parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fs::path(temp).filename().string().rfind("sidecar_up_1_x_folder_", 0), 0u) << temp;
    EXPECT_EQ(fs::path(temp).extension(), ".bin");
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string stream = pieces(p, 7000);
    EXPECT_EQ(stream.substr(0, manifest.size()), manifest);
    EXPECT_EQ(parseJson(manifest).asDict().at("uid"), Value(uid));
    EXPECT_LE(stream.size(), estimate);
    // The limit stops at the third image; the small text after it is not tried.
    EXPECT_EQ(seam.asked, (std::vector<std::string>{arc("1.jpg"), arc("2.jpg"), arc("3.jpg")}));

    const Dict index = parseJson(decoded(p.commit())).asDict().at("manifest").asDict();
    EXPECT_FALSE(fs::exists(temp)) << "the commit deletes the temporary file";
    EXPECT_EQ(rangeOf(index.at("manifest")),
              std::make_pair(std::int64_t{0}, static_cast<std::int64_t>(manifest.size())));
    const Dict& thumbs = index.at("thumb").asDict().at("hash").asDict();
    ASSERT_EQ(thumbs.size(), 2u);
    std::int64_t at = static_cast<std::int64_t>(manifest.size());
    for (const char* name : {"1.jpg", "2.jpg"}) {
        auto [start, end] = rangeOf(thumbs.at(entryHash(arc(name))));
        EXPECT_EQ(start, at) << name;
        EXPECT_EQ(stream.substr(start, end - start), fakeThumb(arc(name), 51200)) << name;
        at = end;
    }
    EXPECT_EQ(static_cast<std::size_t>(at), stream.size());

    // "file" ranges point into the uploaded archive, for every file.
    const std::string zip = assembledZip(*reader);
    const Dict& files = index.at("file").asDict().at("hash").asDict();
    ASSERT_EQ(files.size(), 4u);
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg", "4.txt"}) {
        const List& r = files.at(entryHash(arc(name))).asList();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2], Value("file"));
        EXPECT_EQ(zip.substr(r[0].asInt(), r[1].asInt() - r[0].asInt()), fileText(folder / name))
            << name;
    }
}

TEST_F(FolderSidecar, WithoutAThumbnailGeneratorTheSidecarIsTheManifestAlone) {
    fs::path folder = makeFolder(dir.path());
    auto reader = std::make_shared<ZipDirSourceReader>(folder.string());
    Seam seam;
    Producer::Options o = seam.options();
    o.obtainGenerator = [] { throw RuntimeError("Display not available for wx: no display"); };
    testing::CaptureLog log("addons.Preview.Sidecar");
    Producer p("u2", folder.string(), "photos.zip", *reader->size(), filesOf(*reader), reader, o);
    p.tell();
    const std::string manifest =
        toJson(Value(*buildPreviewManifest(*reader, "u2")), JSON_COMPACT_ASCII);
    EXPECT_EQ(p.size(), manifest.size());
    EXPECT_EQ(pieces(p, 1 << 20), manifest);
    const Dict index = parseJson(decoded(p.commit())).asDict().at("manifest").asDict();
    EXPECT_EQ(index, (Dict{{"manifest", Value(List{Value(0), Value(manifest.size())})}}));
    EXPECT_TRUE(seam.asked.empty());
    EXPECT_TRUE(log.contains("[Sidecar] Thumbnail generator unavailable, skipping thumbnails: "
                             "Display not available for wx: no display"));
    EXPECT_TRUE(log.contains("[Sidecar] Skipping thumbnail generation (wx unavailable), "
                             "manifest-only sidecar"));
}

// upload stops waiting after its limit: the generation is stopped and joined, so the index
// committed is exactly what upload read, and nothing writes the file afterwards.
TEST_F(FolderSidecar, AGenerationOutlastingTheWaitIsStoppedBeforeUploadReads) {
    fs::path folder = makeFolder(dir.path());
    auto reader = std::make_shared<ZipDirSourceReader>(folder.string());
    Seam seam;
    seam.blockOn = arc("2.jpg");
    seam.imageSize = 1000;
    Producer p("u3", folder.string(), "photos.zip", *reader->size(), filesOf(*reader), reader,
               seam.options(0.2));
    p.tell();
    const std::string temp = *p.tempFilePath();
    const std::string stream = pieces(p, 4096);
    const Dict index = parseJson(decoded(p.commit())).asDict().at("manifest").asDict();
    const Dict& thumbs = index.at("thumb").asDict().at("hash").asDict();
    ASSERT_EQ(thumbs.size(), 1u);
    auto [start, end] = rangeOf(thumbs.at(entryHash(arc("1.jpg"))));
    EXPECT_EQ(static_cast<std::size_t>(end), stream.size());
    EXPECT_EQ(stream.substr(start), fakeThumb(arc("1.jpg"), 1000));
    // Stopped, the stream is final: the archive's ranges go with it.
    EXPECT_EQ(index.at("file").asDict().at("hash").asDict().size(), 4u);
    EXPECT_EQ(seam.asked, (std::vector<std::string>{arc("1.jpg"), arc("2.jpg")}));
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FolderSidecar, StateRoundTripAndTheRegistryHoldsNoProducerAlive) {
    fs::path folder = makeFolder(dir.path());
    auto reader = std::make_shared<ZipDirSourceReader>(folder.string());
    Seam seam;
    auto p = std::make_shared<Producer>("u4", folder.string(), "photos.zip", *reader->size(),
                                        filesOf(*reader), reader, seam.options());
    p->tell();
    pieces(*p, 1 << 20); // waits for the generation
    Dict state = p->getState();
    std::vector<std::string> keys;
    for (const auto& [k, _] : state)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tempFilePath", "sidecarManifest",
                                              "thumbnailsGenerated", "folderPath", "zipFileName",
                                              "zipFileSize", "allFiles", "uid", "estimatedSize"}));
    EXPECT_EQ(state.at("allFiles").asList().back(),
              Value(List{Value((folder / "4.txt").string()), Value("text/plain")}));
    // A completed state with its file is reused as it is.
    auto again = Producer::fromState(state, reader, false, seam.options());
    EXPECT_EQ(again->tempFilePath(), p->tempFilePath());
    EXPECT_EQ(again->size(), p->size());
    EXPECT_EQ(again->getState(), state);

    auto& registry = FolderSidecarRegistry::getInstance();
    registry.add("u4", p);
    EXPECT_EQ(registry.find("u4"), p);
    std::weak_ptr<Producer> watch = p;
    const std::string temp = *p->tempFilePath();
    p.reset();
    again.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(registry.find("u4"), nullptr);
    fs::remove(temp);
}

// The temporary file holds every name of the folder: when no resume state names it (a failed
// announcement drops the producer), it goes with the producer; a paused upload keeps it.
TEST_F(FolderSidecar, ATempFileThatNoResumeStateNamesGoesWithItsProducer) {
    fs::path folder = makeFolder(dir.path());
    auto reader = std::make_shared<ZipDirSourceReader>(folder.string());
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved);
        Seam seam;
        auto p = std::make_unique<Producer>("u6", folder.string(), "photos.zip", *reader->size(),
                                            filesOf(*reader), reader, seam.options());
        p->tell();
        const std::string temp = p->tempFilePath().value_or("");
        ASSERT_TRUE(fs::exists(temp));
        if (saved) p->getState();
        p.reset();
        EXPECT_EQ(fs::exists(temp), saved);
        fs::remove(temp);
    }
}

// --- through a push upload --------------------------------------------------------------------

class PushedFolder : public uploadtest::PushRig {
protected:
    void SetUp() override {
        PushRig::SetUp();
        registerFolderSidecarObservers();
        FolderSidecarRegistry::getInstance().setProducerOptions(seam.options());
        service.control("POST", "tell", Dict{{"chunkSize", uploadtest::MiB}});
    }
    void TearDown() override {
        FolderSidecarRegistry::getInstance().setProducerOptions(Producer::Options::defaults());
    }

    std::unique_ptr<PushUpload> serial() {
        PushUploadSettings s = settings();
        s.concurrency = 1;
        return strategy(s);
    }
    Dict lastCommit() {
        Value all = chunkRecords();
        return all.asDict().at("commits").asList().back().asDict();
    }
    Dict committedIndex() {
        return parseJson(decoded(lastCommit().at("sidecar").asString()))
            .asDict()
            .at("manifest")
            .asDict();
    }
    std::string chunk(const std::string& uid, int index) {
        return fileText(service.store() / uid / (std::to_string(index) + ".bin"));
    }
    Value stateOf(const fs::path& source) { return parseJson(fileText(stateFile(source))); }

    Seam seam;
};

TEST_F(PushedFolder, TheSidecarFollowsTheArchiveAndItsIndexGoesWithTheCommit) {
    seam.imageSize = 20000;
    fs::path folder = makeFolder(service.dir().path(), 600 * 1024); // two content chunks
    auto push = strategy(settings());
    ServiceReply told = push->tell(tellArgs(folder, "pf"));
    ASSERT_TRUE(told.success);
    UploadResult r = push->execute(options(told.body.asDict(), folder));
    ASSERT_TRUE(r.success) << r.message.value_or("");

    Dict chunks = chunksOf("pf");
    ASSERT_EQ(chunks.size(), 3u);
    const std::string sidecar = chunk("pf", 3);
    const Dict index = committedIndex();
    auto [mStart, mEnd] = rangeOf(index.at("manifest"));
    Dict head = parseJson(sidecar.substr(mStart, mEnd - mStart)).asDict();
    EXPECT_EQ(head.at("uid"), Value("pf"));
    EXPECT_EQ(head.at("count"), Value(4));
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) {
        auto [start, end] =
            rangeOf(index.at("thumb").asDict().at("hash").asDict().at(entryHash(arc(name))));
        EXPECT_EQ(sidecar.substr(start, end - start), fakeThumb(arc(name), 20000)) << name;
    }
    const std::string zip = chunk("pf", 1) + chunk("pf", 2);
    for (const char* name : {"1.jpg", "4.txt"}) {
        const List& range =
            index.at("file").asDict().at("hash").asDict().at(entryHash(arc(name))).asList();
        EXPECT_EQ(zip.substr(range[0].asInt(), range[1].asInt() - range[0].asInt()),
                  fileText(folder / name));
    }
    EXPECT_FALSE(fs::exists(stateFile(folder)));
}

// Paused after the archive's chunks, the temporary file lost, resumed: no sidecar chunk and no
// ranges into a stream the service never got. Paused after every chunk, the index stands.
TEST_F(PushedFolder, AResumeWithoutTheSidecarFileCommitsNoRangesIntoIt) {
    struct Case {
        const char* name;
        double pause;
        bool rangesKept;
    };
    int n = 0;
    for (const Case& c :
         {Case{"after the content", 66.0, false}, Case{"after every chunk", 100.0, true}}) {
        SCOPED_TRACE(c.name);
        const std::string uid = "pr-" + std::to_string(n++);
        fs::path folder = makeFolder(service.dir().path() / uid, 600 * 1024); // 2 + 1 chunks
        std::string temp;
        bool sidecarAcknowledged = false;
        {
            auto push = serial();
            ServiceReply told = push->tell(tellArgs(folder, uid));
            ASSERT_TRUE(told.success);
            EXPECT_THROW(push->execute(options(told.body.asDict(), folder, c.pause)),
                         PauseUploadError);
            Value state = stateOf(folder);
            temp = state.asDict().at("sidecar").asDict().at("tempFilePath").asString();
            EXPECT_TRUE(fs::exists(temp)) << "a pause keeps the sidecar file";
            const Value* results = state.asDict().find("results");
            sidecarAcknowledged = results && results->isDict() && results->asDict().contains("3");
        }
        fs::remove(temp);
        // A chunk in flight at the pause may have reached the stand-in unrecorded.
        const Value before = chunksOf(uid).get("3");
        auto push = serial();
        Dict resumed = push->resume({folder.string(), std::nullopt, nullptr, std::nullopt, {}});
        UploadResult r = push->execute(options(resumed, folder));
        ASSERT_TRUE(r.success) << r.message.value_or("");
        EXPECT_EQ(chunksOf(uid).get("3"), before) << "the resume sends no sidecar chunk";
        // The sidecar's chunk may have been acknowledged before the pause took effect: the
        // service then has its stream, and the ranges into it stand.
        const bool kept = c.rangesKept || sidecarAcknowledged;
        const Dict index = committedIndex();
        EXPECT_EQ(index.contains("manifest"), kept);
        EXPECT_EQ(index.contains("thumb"), kept);
        EXPECT_TRUE(index.contains("file"));
        EXPECT_EQ(lastCommit().at("uploadResponses").asList().size(), kept ? 3u : 2u);
    }
}

TEST_F(PushedFolder, ASingleFileGetsNoSidecar) {
    fs::path source = makeSource("one.jpg", 5000);
    auto push = strategy(settings());
    ServiceReply told = push->tell(tellArgs(source, "single"));
    ASSERT_TRUE(told.success);
    EXPECT_EQ(push->sidecarProducer(), nullptr);
    UploadResult r = push->execute(options(told.body.asDict(), source));
    ASSERT_TRUE(r.success) << r.message.value_or("");
    EXPECT_FALSE(lastCommit().contains("sidecar"));
    EXPECT_TRUE(seam.asked.empty());
}

} // namespace
} // namespace pwk
