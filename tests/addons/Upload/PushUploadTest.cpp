#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/API/DeviceAPIHandler.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Upload/PushRig.h"
#include "addons/Upload/PushUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "bases/Checksum/Blake2.h"
#include "bases/E2EE/UploadStreamEncryptor.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/Utils/Json.h"
#include "support/RunCommand.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace uploadtest;
using test::ServiceStandin;

// --- sizes and sizing ------------------------------------------------------------------------

TEST(PushUploadSizing, ChunkSizeTableAndItsClamp) {
    PushUploadSettings s;
    PushUpload push("SN", false, UploadServices{}, s);
    const std::uint64_t GiB = PushUpload::ONE_GB;
    // The sizes come in pairs around each step: 524288000 bytes is exactly 500 MiB and still gets
    // 4 MiB, one byte more gets 8 MiB. At the low end the chunk is cut to the file, so 1000 bytes
    // travel as a single chunk of 1000.
    struct Case {
        std::uint64_t size, chunk;
    } cases[] = {
        {524288000, 4 * MiB},       {524288001, 8 * MiB},        {2 * GiB, 8 * MiB},
        {2 * GiB + 1, 16 * MiB},    {8 * GiB, 16 * MiB},         {8 * GiB + 1, 32 * MiB},
        {32 * GiB, 32 * MiB},       {32 * GiB + 1, 64 * MiB},    {128 * GiB, 64 * MiB},
        {128 * GiB + 1, 128 * MiB}, {512 * GiB, 128 * MiB},      {512 * GiB + 1, 256 * MiB},
        {1000, 1000},               {3000000, 3000000},          {600 * MiB, 8 * MiB},
    };
    for (const auto& c : cases)
        EXPECT_EQ(push._calculateOptimalChunkSize(c.size), c.chunk) << c.size;
    // 600 / 8 divides evenly, so no short last chunk is added.
    EXPECT_EQ(BaseUpload::_calculateChunks(600 * MiB, 8 * MiB), 75);
}

TEST(PushUploadSizing, WorkersQueueAndOverallTimeout) {
    // The two cases at 64 GiB show the in-flight limit: three chunks of 128 MiB and six of 64 MiB
    // both come to 384 MiB. With 256 MiB chunks a second worker would already make 512, so one is
    // left, and one is also the lowest result here, as with 1 GiB of memory.
    struct Case {
        std::optional<double> memoryGiB;
        std::uint64_t chunk;
        std::int64_t total;
        std::optional<std::int64_t> concurrency;
        // In every case here the queue is two longer than the number of workers.
        std::int64_t workers, queue;
    } cases[] = {
        {16.0, 8 * MiB, 3, std::nullopt, 3, 5},     // memory gives 8, the count lowers it
        {16.0, 256 * MiB, 100, std::nullopt, 1, 3}, // the in-flight budget
        {64.0, 128 * MiB, 100, std::nullopt, 3, 5},
        {64.0, 64 * MiB, 100, std::nullopt, 6, 8},
        {std::nullopt, 4 * MiB, 100, std::nullopt, 4, 6}, // memory unknown
        {1.0, 256 * MiB, 100, std::nullopt, 1, 3},
        {16.0, 8 * MiB, 100, std::int64_t{1}, 1, 3}, // UPLOAD_CONCURRENCY wins
    };
    for (const auto& c : cases) {
        PushUploadSettings s;
        // The value is copied into the lambda, so the reader does not depend on the loop variable.
        s.availableMemoryGiB = [m = c.memoryGiB] { return m; };
        s.concurrency = c.concurrency;
        PushUpload push("SN", false, UploadServices{}, s);
        EXPECT_EQ(push.workersAndQueue(c.chunk, c.total),
                  std::make_pair(c.workers, c.queue))
            << c.chunk << " " << c.total;
    }
    PushUpload push("SN", false, UploadServices{}, PushUploadSettings{});
    // The time is not proportional to the size: 2 MiB is 1/512 of 1 GiB, which would give about 61
    // s, yet 600 s are expected.
    EXPECT_EQ(push.overallTimeoutSeconds(PushUpload::ONE_GB), 31020);
    EXPECT_EQ(push.overallTimeoutSeconds(2 * MiB), 600);
    EXPECT_EQ(push._adjustConcurrencyForMemory(8 * MiB), 4); // no memory reader given
}

TEST(PushUploadSizing, SizeMessages) {
    EXPECT_EQ(PushUpload::_getUploadMessages(1000).first, "Starting upload...");
    EXPECT_EQ(PushUpload::_getUploadMessages(3 * PushUpload::ONE_GB / 2).first,
              "Preparing your 1.5 GB file...");
    EXPECT_EQ(PushUpload::_getUploadMessages(10 * PushUpload::ONE_GB).second,
              "Reading initial data chunks and starting concurrent uploads...");
}

TEST(UploadAPIHandlerTargets, TargetsAndFailureKinds) {
    // Nothing is sent to this address; the test only joins texts and sorts codes. The base ends in
    // a slash, and targets with and without a leading one must both give a single slash, while a
    // full URL is taken as it stands.
    UploadAPIHandler api("http://127.0.0.1:9/", 1 << 20);
    EXPECT_EQ(api.urlFor("upload"), "http://127.0.0.1:9/upload");
    EXPECT_EQ(api.urlFor("/chunks/3"), "http://127.0.0.1:9/chunks/3");
    EXPECT_EQ(api.urlFor("http://127.0.0.1:7/x"), "http://127.0.0.1:7/x");
    using F = UploadReply::Failure;
    // The first argument is a libcurl error code and the second an HTTP status.
    EXPECT_EQ(UploadAPIHandler::classify(28, 0), F::Timeout);    // operation timed out
    EXPECT_EQ(UploadAPIHandler::classify(7, 0), F::Connection);  // could not connect
    EXPECT_EQ(UploadAPIHandler::classify(52, 0), F::Connection); // got nothing
    EXPECT_EQ(UploadAPIHandler::classify(8, 0), F::Protocol);    // weird server reply
    EXPECT_EQ(UploadAPIHandler::classify(35, 0), F::Ssl);
    // Code 0 means the transfer itself worked, so the status decides.
    EXPECT_EQ(UploadAPIHandler::classify(0, 503), F::Http);
    // libcurl's code for a malformed URL, where nothing was ever sent.
    EXPECT_EQ(UploadAPIHandler::classify(3, 0), F::Request);
}

// --- transport --------------------------------------------------------------------------------

TEST_F(PushRig, TransportSendsNoExpectHeaderAndAMultipartForm) {
    UploadAPIHandler api(service.base(), 4 * MiB);
    const std::string body(3 * MiB, 'z'); // above the size at which a client asks to continue
    UploadRequest put;
    put.method = "PUT";
    put.target = "/upload";
    put.headers = {{"X-Upload-UID", "t-1"}, {"X-Upload-Chunk-Index", "1"},
                   {"X-Upload-Checksum", "1"}};
    put.body = body;
    UploadReply refused = api.send(put);
    EXPECT_EQ(refused.failure, UploadReply::Failure::Http);
    EXPECT_EQ(refused.status, 400);
    auto logged = service.requests("/upload", 1);
    ASSERT_EQ(logged.size(), 1u);
    // For a body of this size libcurl adds Expect: 100-continue by itself and holds the body back
    // until the service answers or a short time passes, so its absence has to come from the
    // transport.
    EXPECT_FALSE(logged[0].asDict().at("headers").asDict().contains("Expect"));
    EXPECT_EQ(logged[0].asDict().at("length"), Value(3 * MiB));

    // The file part last: the stand-in reads the parts in any order.
    UploadRequest post;
    post.method = "POST";
    post.target = "chunks/x";
    // A third member turns a field into a file part with that file name; nullopt leaves it a plain
    // field.
    post.form = {{"uid", "t-2", std::nullopt},
                 {"chunkIndex", "1", std::nullopt},
                 {"checksum", "3808858755", std::nullopt},
                 {"file", "123456789", std::string("1")}};
    UploadReply ok = api.send(post);
    ASSERT_EQ(ok.failure, UploadReply::Failure::None) << ok.error;
    // The literal is above 2147483647, hence the 64-bit suffix.
    EXPECT_EQ(ok.body.asDict().at("checksum"), Value(3808858755LL));
    EXPECT_EQ(readAll(service.store() / "t-2" / "1.bin"), "123456789");
}

TEST_F(PushRig, EachWorkerSendsItsChunksOverOneConnection) {
    // Twelve chunks, three workers: a worker keeps its connection from chunk to chunk, so the
    // stand-in sees the chunks come from at most three client ports.
    fs::path source = makeSource("reuse.bin", 12 * MiB);
    PushUploadSettings s = settings(MiB);
    s.concurrency = 3;
    auto push = strategy(s);
    ServiceReply told = push->tell(tellArgs(source, "reuse"));
    ASSERT_TRUE(told.success);
    // The reply of tell is handed on in the options of execute, so tell has to come first.
    UploadResult r = push->execute(options(told.body.asDict(), source));
    ASSERT_TRUE(r.success) << r.message.value_or("");
    // A request's line comes once its reply is out, so the last ones may trail the upload.
    std::set<std::int64_t> ports;
    std::size_t chunks = 0;
    // Counts afresh on each call, because waitFor calls it again over the whole log and adding up
    // would count lines twice.
    auto count = [&] {
        ports.clear();
        chunks = 0;
        for (const std::string& line : service.process().lines()) {
            if (line.find("\"uid\": \"reuse\"") == std::string::npos) continue;
            ++chunks;
            ports.insert(parseJson(line).asDict().at("port").asInt());
        }
        return chunks >= 12;
    };
    ASSERT_TRUE(test::waitFor(count, std::chrono::seconds(30))) << chunks << " chunk lines";
    // The wait accepts twelve or more, so this line is the one that would catch a chunk sent
    // twice.
    EXPECT_EQ(chunks, 12u);
    // Not exactly three: a worker that finds no chunk left for it may never open a connection.
    EXPECT_LE(ports.size(), 3u) << "12 chunks came over " << ports.size() << " connections";
}

// --- tell -------------------------------------------------------------------------------------

TEST_F(PushRig, TellDecidesChunkSizeAndTargets) {
    fs::path source = makeSource("t.bin", 3 * MiB);
    // A chunk size of 512 MiB is cut to 256 MiB and one of 1000 bytes is raised to 1 MiB. The
    // second case makes three chunks of the 3 MiB file, so its one endpoint is repeated three
    // times. A list of endpoints is kept as given, even where one chunk would need just one of
    // them.
    struct Case {
        Dict extra;
        std::uint64_t chunk;
        std::vector<std::string> targets;
    } cases[] = {
        {Dict{{"chunkSize", 512 * MiB}}, 256 * MiB, {"upload"}},
        {Dict{{"chunkSize", 1000}, {"endpoint", "/one"}}, MiB, {"/one", "/one", "/one"}},
        {Dict{{"endpoints", Value(List{Value("a"), Value("b")})}}, 3 * MiB, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Dict reply{{"success", true},      {"uid", "u"},           {"retentionPeriod", "6 hours"},
                   {"fileName", "t.bin"},  {"fileSize", 3 * MiB}, {"method", "PUT"}};
        for (const auto& [k, v] : c.extra) reply.set(k, v);
        service.script({{"path", "/api/upload"}, {"json", Value(reply)}, {"times", 1}});
        auto push = strategy(settings());
        push->tell(tellArgs(source, "u"));
        EXPECT_EQ(push->chunkSize(), c.chunk);
        EXPECT_EQ(push->uploadEndpoints(), c.targets);
    }
    // Sizes past any integer, negative or as text: clamped, never cast out of range.
    const std::pair<const char*, std::uint64_t> raw[] = {
        {"1e300", 256 * MiB},
        {"18446744073709551615", 256 * MiB},
        {"-5", MiB},
        {"\"2097152\"", 2 * MiB},
    };
    for (const auto& [size, chunk] : raw) {
        // Written as raw JSON text, so each size reaches the parser in exactly the form listed
        // above.
        service.script({{"path", "/api/upload"},
                        {"body", fmt::format("{{\"success\": true, \"uid\": \"u\", "
                                             "\"retentionPeriod\": \"6 hours\", "
                                             "\"fileName\": \"t.bin\", \"fileSize\": "
                                             "3145728, \"chunkSize\": {}}}",
                                             size)},
                        {"contentType", "application/json"},
                        {"times", 1}});
        auto push = strategy(settings());
        push->tell(tellArgs(source, "u"));
        EXPECT_EQ(push->chunkSize(), chunk) << size;
    }
    // UPLOAD_CHUNK_SIZE sizes only an upload whose reply leaves the size and targets to it.
    struct Override {
        // A single endpoint can serve however many chunks there are, so the override stays in
        // force. A list fixes the number of targets: at 1 MiB the 3 MiB file would need three and
        // the last case names one, so the override is set aside and the file goes as one chunk.
        Dict extra;
        std::uint64_t chunk;
        bool ignored;
    } overrides[] = {
        {Dict{}, MiB, false},
        {Dict{{"endpoint", "/one"}}, MiB, false},
        {Dict{{"chunkSize", 2 * MiB}}, 2 * MiB, true},
        {Dict{{"endpoints", Value(List{Value("a")})}}, 3 * MiB, true},
    };
    for (const auto& c : overrides) {
        Dict reply{{"success", true},      {"uid", "u"},           {"retentionPeriod", "6 hours"},
                   {"fileName", "t.bin"},  {"fileSize", 3 * MiB}, {"method", "PUT"}};
        for (const auto& [k, v] : c.extra) reply.set(k, v);
        service.script({{"path", "/api/upload"}, {"json", Value(reply)}, {"times", 1}});
        {
            // Emptied for each case, since the warning of the third case would otherwise also
            // satisfy the fourth. The lock is held for the clearing only.
            std::lock_guard lock(mutex);
            printed.clear();
        }
        auto push = strategy(settings(MiB));
        push->tell(tellArgs(source, "u"));
        EXPECT_EQ(push->chunkSize(), c.chunk) << toJson(Value(c.extra), JSON_COMPACT_UTF8);
        EXPECT_EQ(printedContains("UPLOAD_CHUNK_SIZE is ignored"), c.ignored)
            << toJson(Value(c.extra), JSON_COMPACT_UTF8);
    }

    service.script({{"path", "/api/upload"},
                    {"json", Value(Dict{{"success", false}, {"message", "quota"}})},
                    {"times", 1}});
    auto push = strategy(settings());
    try {
        push->tell(tellArgs(source, "u"));
        FAIL() << "a refused tell raises";
    } catch (const UploadOperationalException& e) {
        EXPECT_STREQ(e.what(), "Upload tell failed: quota");
    }
}

// --- whole uploads ----------------------------------------------------------------------------

class PushMethods : public PushRig, public ::testing::WithParamInterface<const char*> {};

TEST_P(PushMethods, AssembledFileMatchesAndCommitHoldsEveryReply) {
    // A std::string, so the comparisons below look at the text and not at the address of a
    // literal.
    const std::string method = GetParam();
    // The space in the name tests its encoding, and the 1234 bytes past 5 MiB make a short sixth
    // chunk.
    fs::path source = makeSource("a b.bin", 5 * MiB + 1234);
    if (method == "POST")
        service.script({{"path", "/api/upload"},
                        {"json", Value(Dict{{"success", true},
                                            {"uid", "up-1"},
                                            {"retentionPeriod", "6 hours"},
                                            {"fileName", "a b.bin"},
                                            {"fileSize", 5 * MiB + 1234},
                                            {"method", "POST"},
                                            {"endpoint", "chunks/in"},
                                            {"commit", "upload/commit"},
                                            {"context", "ctx-tell"}})},
                        {"times", 1}});
    auto push = strategy(settings(MiB));
    ServiceReply told = push->tell(tellArgs(source, "up-1"));
    ASSERT_TRUE(told.success);
    UploadResult r = push->execute(options(told.body.asDict(), source));
    ASSERT_TRUE(r.success) << r.message.value_or("");
    EXPECT_EQ(r.link, "https://share.example/f/up-1?until=2026_03_01-18_30");
    // Each chunk counted once, however soon a worker records one after the start.
    EXPECT_EQ(progressCounts(), countsFrom(1, 6)) << printedText();

    EXPECT_EQ(readAll(service.store() / "up-1.bin"), readAll(source));
    Dict chunks = chunksOf("up-1");
    ASSERT_EQ(chunks.size(), 6u);
    const Dict& first = chunks.at("1").asDict().at("headers").asDict();
    // PUT carries the chunk's details in headers, where the name is percent-encoded; POST carries
    // them in form fields, where the space stays. Two fields differ in one capital letter:
    // filename is the source's name, fileName is the name of the file part, here the chunk number.
    if (method == "PUT") {
        EXPECT_EQ(first.at("X-Upload-Filename"), Value("a%20b.bin"));
        EXPECT_EQ(first.at("X-Upload-Total-Chunks"), Value("6"));
        EXPECT_EQ(first.at("X-Upload-Size"), Value(std::to_string(5 * MiB + 1234)));
        EXPECT_EQ(first.at("X-Upload-Context"), Value("ctx-tell"));
    } else {
        EXPECT_EQ(first.at("filename"), Value("a b.bin"));
        EXPECT_EQ(first.at("fileName"), Value("1"));
        EXPECT_EQ(first.at("totalChunks"), Value("6"));
    }
    // The commit: keys in order, every reply in index order, from the state.
    Value all = chunkRecords();
    const List& commits = all.asDict().at("commits").asList();
    ASSERT_EQ(commits.size(), 1u);
    std::vector<std::string> keys;
    // Dict hands its keys out in the order they were put in, which is what makes an order check
    // possible.
    for (const auto& [k, _] : commits[0].asDict()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "uid", "size", "serialNumber", "filename",
                                              "uploadResponses", "context"}));
    const List& responses = commits[0].asDict().at("uploadResponses").asList();
    ASSERT_EQ(responses.size(), 6u);
    // The list counts from 0 and the chunks from 1, so entry 0 holds the reply ctx-chunk-1.
    for (std::size_t i = 0; i < responses.size(); ++i)
        EXPECT_EQ(responses[i].asDict().at("context"), Value("ctx-chunk-" + std::to_string(i + 1)));
    // The end carries the blake2b of the bytes as sent, in index order.
    auto ends = service.requests("/api/upload/end", 1);
    ASSERT_EQ(ends.size(), 1u);
    std::string assembled = readAll(service.store() / "up-1.bin");
    // Hashed from the assembled file, which holds the bytes as sent; for this unencrypted upload
    // they equal the source.
    const std::string blake = blake2bHex(
        ByteView(reinterpret_cast<const std::uint8_t*>(assembled.data()), assembled.size()));
    EXPECT_NE(ends[0].asDict().at("query").asString().find("checksum=" + blake),
              std::string::npos);
    EXPECT_FALSE(fs::exists(stateFile(source))) << "the state goes after validation";
}

INSTANTIATE_TEST_SUITE_P(Methods, PushMethods, ::testing::Values("PUT", "POST"));

// --- chunk size fixed at tell, pause and resume, E2EE -----------------------------------------

class PushResume : public PushRig, public ::testing::WithParamInterface<bool> {};

TEST_P(PushResume, ChunkSizeStaysThatOfTheTellAcrossAResume) {
    const bool e2ee = GetParam();
    fs::path source = makeSource("five.bin", 5 * MiB);
    std::string uid = e2ee ? "res-e" : "res-p";
    {
        PushUploadSettings s = settings(MiB);
        s.concurrency = 1; // in order, so the pause falls after chunk 2
        auto push = strategy(s, e2ee);
        ServiceReply told = push->tell(tellArgs(source, uid));
        ASSERT_TRUE(told.success);
        // With one worker two of five chunks make exactly 40 percent, so the pause falls on a
        // chunk boundary.
        try {
            push->execute(options(told.body.asDict(), source, 40.0));
            FAIL() << "the pause point raises";
        } catch (const PauseUploadError& p) {
            EXPECT_DOUBLE_EQ(p.percentage, 40.0);
            EXPECT_EQ(p.completedChunks, 2);
            EXPECT_EQ(p.totalChunks, 5);
        }
        EXPECT_TRUE(printedContains("Pause requested at 40.0%, allowing in-flight chunks to complete..."));
    }
    Value state = parseJson(readAll(stateFile(source)));
    EXPECT_EQ(state.asDict().at("chunkSize"), Value(MiB));
    EXPECT_EQ(state.asDict().at("totalChunks"), Value(5));
    EXPECT_EQ(state.asDict().at("results").asDict().size(), 2u);

    // Another override now: the resume keeps the stored 1 MiB.
    PushUploadSettings s = settings(2 * MiB);
    s.concurrency = 2;
    // Built without encryption even for the encrypted case: the resume has to restore the
    // encryptor from the state, which the check for a null encryptor below relies on.
    auto push = strategy(s, false);
    Dict resumed = push->resume({source.string(), std::string("6 hours"), nullptr, std::nullopt, {}});
    EXPECT_TRUE(printedContains("Resuming upload: 2/5 chunks already completed"));
    // Marks where this run's output begins, so the counts look at new lines only.
    const std::size_t before = printedCount();
    UploadResult r = push->execute(options(resumed, source));
    ASSERT_TRUE(r.success) << r.message.value_or("");
    // The count goes on from the saved chunks, each of this run's counted once.
    EXPECT_EQ(progressCounts(before), countsFrom(3, 5)) << printedText();
    Dict chunks = chunksOf(uid);
    ASSERT_EQ(chunks.size(), 5u);
    // A recorded chunk is never sent again. The one in flight at the pause may have reached
    // the service unrecorded, and then goes again.
    const Dict& recorded = state.asDict().at("results").asDict();
    for (const auto& [index, record] : chunks) {
        if (recorded.contains(index))
            EXPECT_EQ(record.asDict().at("sends"), Value(1)) << "chunk " << index << " sent once";
        else
            EXPECT_LE(record.asDict().at("sends").asInt(), 2)
                << "chunk " << index << " sent at most twice";
        // Holds for the encrypted upload too: the data keeps its length, and the tags travel
        // separately in the commit.
        EXPECT_EQ(record.asDict().at("size"), Value(MiB)) << "chunk " << index;
    }
    const std::string assembled = (service.store() / (uid + ".bin")).string();
    if (!e2ee) {
        EXPECT_EQ(readAll(assembled), readAll(source));
        return;
    }
    // Every chunk opens at its own index under the key of the first run.
    ASSERT_NE(push->encryptor(), nullptr);
    Value all = chunkRecords();
    const Value& commit = all.asDict().at("commits").asList().back();
    const Dict& e2eeBlock = commit.asDict().at("e2ee").asDict();
    const List& tags = e2eeBlock.at("tags").asList();
    ASSERT_EQ(tags.size(), 5u);
    // Tags count from 0, unlike the chunk numbers, which count from 1.
    for (std::size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(tags[i].asDict().at("chunkIndex"), Value(static_cast<std::int64_t>(i)));
    fs::path commitJson = service.dir().path() / "e2ee.json";
    std::ofstream(commitJson) << toJson(Value(e2eeBlock), JSON_COMPACT_UTF8);
    fs::path opened = service.dir().path() / "opened.bin";
    // A separate Python script decrypts the assembled file with the key and the commit's e2ee
    // block, so an error shared by the program's own encrypting and decrypting could not go
    // unnoticed.
    auto run = test::runShell(
        "python3 " + test::shellQuote(std::string(PWK_FIXTURES_DIR) + "/e2ee/upload_decrypt.py") +
        " " + test::shellQuote(push->encryptor()->getContentKeyBase64()) + " " +
        test::shellQuote(commitJson.string()) + " " + test::shellQuote(assembled) + " " +
        test::shellQuote(opened.string()));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(readAll(opened), readAll(source));
    EXPECT_TRUE(printedContains("Encryption Key: " + push->encryptor()->getContentKeyBase64()));
}

INSTANTIATE_TEST_SUITE_P(Plain, PushResume, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Encrypted, PushResume, ::testing::Values(true));

TEST_F(PushRig, ResumeRefusals) {
    fs::path source = makeSource("r.bin", 3 * MiB);
    {
        auto push = strategy(settings(MiB));
        ServiceReply told = push->tell(tellArgs(source, "ref"));
        // One chunk of three is 33.3 percent, so the pause at 30 comes once the first is recorded.
        EXPECT_THROW(push->execute(options(told.body.asDict(), source, 30.0)), PauseUploadError);
    }
    auto push = strategy(settings(), true);
    try {
        // The retention is checked by resume itself, while the encryption mismatch shows only in
        // execute. The first refusal leaves the state intact, so the same object can try again.
        push->resume({source.string(), std::string("1 day"), nullptr, std::nullopt, {}});
        FAIL() << "another retention is refused";
    } catch (const UploadParameterMismatchError& e) {
        EXPECT_EQ(e.parameter, "retention period");
        EXPECT_EQ(e.originalValue, "6 hours");
        EXPECT_EQ(e.requestedValue, "1 day");
    }
    // Without a retention there is nothing to compare with the stored 6 hours, and the resume goes
    // through.
    Dict resumed = push->resume({source.string(), std::nullopt, nullptr, std::nullopt, {}});
    try {
        push->execute(options(resumed, source));
        FAIL() << "--e2ee on a plain upload is refused";
    } catch (const ResumeValidationError& e) {
        EXPECT_EQ(e.reason, "original upload was not encrypted. Resume without --e2ee flag to "
                            "continue the unencrypted upload");
    }
    fs::path other = makeSource("none.bin", 10);
    // No upload was ever started for this file, so there is no state to resume.
    EXPECT_THROW(push->resume({other.string(), std::nullopt, nullptr, std::nullopt, {}}),
                 ResumeValidationError);
}

// --- chunk failures ---------------------------------------------------------------------------

TEST_F(PushRig, FailedAttemptsAreRetriedWithTheirTexts) {
    // A reset is retried inside the attempt: once by the transport, and once more by the HTTP
    // client when the connection had carried an earlier chunk. Three fail the first attempt
    // however its connection came.
    struct Case {
        const char* mode;
        int times;
        const char* text;
    } cases[] = {
        {"500", 1, "Chunk #2 attempt 1 failed: HTTP error 500 for chunk 2 after "},
        {"checksum", 1, "Chunk #2 attempt 1 failed: Checksum mismatch for chunk 2"},
        {"html", 1, "Chunk #2 attempt 1 failed: JSON decode error for chunk 2 after "},
        {"reset", 3, "Chunk #2 attempt 1 failed: Connection error for chunk 2 after "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Both names take the same number, as n moves on only in the second use: f0.bin goes with
        // retry-0. A new file and uid for each case keep its state and stored chunks apart from
        // the others.
        fs::path source = makeSource("f" + std::to_string(n) + ".bin", 3 * MiB);
        std::string uid = "retry-" + std::to_string(n++);
        service.control("POST", "chunk", Dict{{"index", 2}, {"mode", c.mode}, {"times", c.times}});
        auto push = strategy(settings(MiB));
        ServiceReply told = push->tell(tellArgs(source, uid));
        UploadResult r = push->execute(options(told.body.asDict(), source));
        EXPECT_TRUE(r.success) << c.mode << ": " << r.message.value_or("");
        EXPECT_TRUE(printedContains(c.text)) << c.mode << "\n" << printedText();
        EXPECT_TRUE(printedContains("Retrying chunk #2 (attempt 2/5) in ")) << c.mode;
        EXPECT_EQ(readAll(service.store() / (uid + ".bin")), readAll(source)) << c.mode;
    }
}

TEST_F(PushRig, AChunkFailingFiveTimesCancelsTheUploadAndKeepsTheState) {
    fs::path source = makeSource("fail.bin", 4 * MiB);
    // Without times the fault does not wear off, so each of the five attempts fails.
    service.control("POST", "chunk", Dict{{"index", 3}, {"mode", "500"}});
    auto push = strategy(settings(MiB));
    ServiceReply told = push->tell(tellArgs(source, "dead"));
    UploadResult r = push->execute(options(told.body.asDict(), source));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Upload cancelled due to chunk failure");
    EXPECT_TRUE(printedContains("Chunk #3 attempt 5 failed (FINAL): HTTP error 500 for chunk 3"));
    EXPECT_TRUE(printedContains("Chunk #3 FAILED PERMANENTLY after 5 attempts. Last error: HTTP "
                                "error 500 for chunk 3 after "));
    EXPECT_TRUE(printedContains("\nUpload cancelled due to chunk 3 failure: Chunk #3 FAILED "
                                "PERMANENTLY after 5 attempts."));
    EXPECT_TRUE(printedContains("\nUpload was cancelled due to chunk failure!"));
    EXPECT_TRUE(fs::exists(stateFile(source)));
    EXPECT_EQ(service.count("/api/upload/end"), 0);
    // Waits of about 1, 2, 4 and 8 s, each within half a second.
    std::vector<double> expected{1, 2, 4, 8};
    // Five attempts have four waits between them; the fifth failure is final and is followed by
    // none.
    ASSERT_EQ(waits.size(), expected.size());
    for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(waits[i], expected[i], 0.5);
}

TEST_F(PushRig, CommitStillCommittingIsPolledThenSucceeds) {
    fs::path source = makeSource("c.bin", 2 * MiB);
    // Three replies of still committing lead to three waits, each twice the one before, and the
    // fourth commit request succeeds.
    service.control("POST", "commit", Dict{{"committing", 3}});
    auto push = strategy(settings(MiB));
    ServiceReply told = push->tell(tellArgs(source, "com"));
    UploadResult r = push->execute(options(told.body.asDict(), source));
    ASSERT_TRUE(r.success) << r.message.value_or("");
    EXPECT_EQ(waits, (std::vector<double>{3, 6, 12}));
    EXPECT_TRUE(printedContains("Upload commit is still in progress, retrying in 3.0 seconds..."));
    EXPECT_EQ(chunkRecords().asDict().at("commits").asList().size(), 4u);
}

TEST_F(PushRig, ChunksWaitingLongForRoomInTheQueueGoOutWhole) {
    // One worker held on chunk 1 keeps the queue full for longer than the producer's
    // one-second waits for room; every chunk must still reach the service with its bytes.
    fs::path source = makeSource("slow.bin", 6 * MiB);
    service.control("POST", "chunk", Dict{{"index", 1}, {"mode", "hold"}, {"times", 1}});
    PushUploadSettings s = settings(MiB);
    s.concurrency = 1;
    auto push = strategy(s);
    ServiceReply told = push->tell(tellArgs(source, "slow"));
    // Written by the upload thread and read only after the join, so it needs no lock.
    UploadResult r;
    std::thread upload([&] { r = push->execute(options(told.body.asDict(), source)); });
    // Released only once held: a release before chunk 1 arrives would leave it held for good.
    const bool held =
        test::waitFor([&] { return service.count("/upload") >= 1; }, std::chrono::seconds(120));
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // which ends the process.
    EXPECT_TRUE(held) << "chunk 1 never reached the stand-in";
    // Held for longer than a few of the producer's waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    service.control("POST", "release-chunk", Dict{{"index", 1}});
    upload.join();
    ASSERT_TRUE(r.success) << r.message.value_or("");
    Dict chunks = chunksOf("slow");
    ASSERT_EQ(chunks.size(), 6u);
    for (const auto& [index, record] : chunks)
        EXPECT_EQ(record.asDict().at("size"), Value(MiB)) << "chunk " << index;
    EXPECT_TRUE(readAll(service.store() / "slow.bin") == readAll(source))
        << "the assembled file differs from the source";
}

// --- threads ----------------------------------------------------------------------------------

TEST_F(PushRig, APauseWithAHeldChunkLeavesNoWorkerAndTheResumeSendsItAgain) {
    fs::path source = makeSource("held.bin", 10 * MiB);
    // With three workers chunks 1 and 2 can finish while 3 is held; they make the 20 percent of
    // ten chunks at which the pause falls.
    service.control("POST", "chunk", Dict{{"index", 3}, {"mode", "hold"}, {"times", 1}});
    {
        PushUploadSettings s = settings(MiB);
        s.concurrency = 3;
        auto push = strategy(s);
        ServiceReply told = push->tell(tellArgs(source, "held"));
        EXPECT_THROW(push->execute(options(told.body.asDict(), source, 20.0)), PauseUploadError);
        // Asked while push still exists, so the workers must have been joined by execute and not
        // by its destructor.
        EXPECT_FALSE(anyUploadWorker()) << "every worker joined before _postFile returned";
    }
    Value state = parseJson(readAll(stateFile(source)));
    EXPECT_FALSE(state.asDict().at("results").asDict().contains("3"));
    service.control("POST", "release-chunk", Dict{{"index", 3}});

    auto push = strategy(settings());
    Dict resumed = push->resume({source.string(), std::nullopt, nullptr, std::nullopt, {}});
    UploadResult r = push->execute(options(resumed, source));
    ASSERT_TRUE(r.success) << r.message.value_or("");
    EXPECT_EQ(readAll(service.store() / "held.bin"), readAll(source));
    EXPECT_FALSE(anyUploadWorker());
}

} // namespace
} // namespace pwk
