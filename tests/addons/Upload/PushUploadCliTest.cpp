// `pwk share --upload` of the built program against the service stand-in, signed in with
// `pwk login`: the push upload from the command line to the file the service assembles, its
// pause and resume (also after the program was killed), a chunk that keeps failing, and the
// refused resumes.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addons/Upload/PushCliRig.h"

namespace pwk {
namespace {

using namespace uploadcli;
using namespace std::chrono_literals;

// --- whole uploads ---------------------------------------------------------------------------

struct WholeCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    bool post;
    bool e2ee;
};

class PushUploadWhole : public PushUploadCli, public ::testing::WithParamInterface<WholeCase> {};

TEST_P(PushUploadWhole, TheAssembledFileIsTheSourceAndTheEndCarriesItsChecksum) {
    const WholeCase c = GetParam();
    // Six full chunks take 24 MiB and the remaining 4321 bytes form the seventh.
    const std::size_t size = 24 * MiB + 4321; // 4 MiB chunks: 7
    fs::path source = makeSource("big file.bin", size);
    if (c.post)
        service.script({{"path", "/api/upload"},
                        {"json", Value(Dict{{"success", true},
                                            {"uid", "cli-post"},
                                            {"retentionPeriod", "6 hours"},
                                            {"fileName", "big file.bin"},
                                            {"fileSize", Value(size)},
                                            {"method", "POST"},
                                            {"endpoint", "chunks/in"},
                                            {"commit", "upload/commit"},
                                            {"context", "ctx-tell"}})},
                        {"times", 1}});
    std::vector<std::string> words{source.string(), "--upload", "6 hours"};
    if (c.e2ee) words.push_back("--e2ee");
    Finished run = share(words);
    ASSERT_EQ(run.code, std::optional<int>(0)) << run.output;
    const std::string uid = uidOf(run.output);
    // uidOf() gives an empty string when no link was printed. Stopping here keeps the later
    // lookups from running with an empty uid.
    ASSERT_FALSE(uid.empty()) << run.output;
    if (c.post) {
        EXPECT_EQ(uid, "cli-post");
    }
    EXPECT_TRUE(has(run.output, "Your file will be stored on our servers until 2026-03-01 18:30"))
        << run.output;
    // The upload must not fall back to sharing through a tunnel, which could also end with code 0.
    EXPECT_FALSE(has(run.output, "Establishing tunnel")) << run.output;

    Dict chunks = chunksOf(uid);
    ASSERT_EQ(chunks.size(), 7u);
    if (c.post) {
        EXPECT_EQ(chunks.at("1").asDict().at("headers").asDict().at("fileName"), Value("1"))
            << "sent as a multipart form";
    }
    // With encryption the assembled file is ciphertext and can't be compared with the source
    // directly, so it is first decrypted with the printed key.
    if (c.e2ee) {
        expectOpens(run.output, uid, source, 7);
    } else {
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 24 MiB strings, as
        // EXPECT_EQ would.
        EXPECT_TRUE(contents(service.store() / (uid + ".bin")) == contents(source));
    }
    EXPECT_EQ(lastCommit().at("uploadResponses").asList().size(), 7u);

    // The end's checksum is python's blake2b over the bytes received, in index order.
    std::string pieces;
    // The hash depends on the order, so the paths are built by counting from 1 to 7 and not by
    // listing the folder, whose order is unspecified.
    for (int i = 1; i <= 7; ++i)
        pieces += " " + test::shellQuote((service.store() / uid / (std::to_string(i) + ".bin")).string());
    // Python's hashlib is a reference independent of the program's own hash. It reads the chunks
    // as stored, so in the encrypted case the checksum covers the ciphertext.
    auto blake = test::runShell(
        "python3 -c 'import hashlib,sys\nh=hashlib.blake2b()\nfor p in sys.argv[1:]: "
        "h.update(open(p,\"rb\").read())\nprint(h.hexdigest())'" + pieces);
    ASSERT_EQ(blake.status, 0) << blake.out;
    const std::string hex = blake.out.substr(0, blake.out.find('\n'));
    auto ends = service.requests("/api/upload/end", 1);
    ASSERT_EQ(ends.size(), 1u);
    // The "&" after the digest pins its end: a longer value that merely begins with these digits
    // would not match.
    EXPECT_TRUE(has(ends[0].asDict().at("query").asString(), "checksum=" + hex + "&"))
        << ends[0].asDict().at("query").asString() << " vs " << hex;
    EXPECT_FALSE(fs::exists(stateFile(source))) << "the state goes after validation";
}

INSTANTIATE_TEST_SUITE_P(Uploads, PushUploadWhole,
                         ::testing::Values(WholeCase{"Put", false, false},
                                           WholeCase{"MultipartPost", true, false},
                                           WholeCase{"PutEncrypted", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- pause and resume ------------------------------------------------------------------------

class PushUploadPause : public PushUploadCli, public ::testing::WithParamInterface<bool> {};

// The chunk size decided at tell holds for the resume, whatever UPLOAD_CHUNK_SIZE says then.
TEST_P(PushUploadPause, AResumeSendsWhatThePauseLeftAtTheSizeOfTheTell) {
    const bool e2ee = GetParam();
    // Five chunks of 1 MiB are 20 % each, so the pause at 40 falls after the second.
    fs::path source = makeSource("p.bin", 5 * MiB);
    std::vector<std::string> words{source.string(), "--upload", "6 hours", "--pause", "40"};
    if (e2ee) words.push_back("--e2ee");
    // With one worker no other chunk can complete while the pause takes hold, which makes the
    // count of 2 below exact.
    Finished paused = share(words, {{"UPLOAD_CHUNK_SIZE", "1048576"}, {"UPLOAD_CONCURRENCY", "1"}});
    ASSERT_EQ(paused.code, std::optional<int>(0)) << paused.output;
    EXPECT_EQ(uidOf(paused.output), "") << "no link after a pause";
    EXPECT_FALSE(has(paused.output, "Establishing tunnel")) << paused.output;
    ASSERT_TRUE(fs::exists(stateFile(source))) << paused.output;
    // The state is read now because the completed resume deletes the file.
    const Dict held = state(source);
    EXPECT_EQ(held.at("chunkSize"), Value(1048576));
    EXPECT_EQ(held.at("totalChunks"), Value(5));
    // One worker: the reply that reaches 40 % stops it before it takes another chunk.
    const std::set<std::string> done = recorded(held);
    ASSERT_EQ(done.size(), 2u) << paused.output;
    // 20.0 is one chunk's share of five, so two chunks print as "40.0% (2/5 chunks completed)".
    EXPECT_TRUE(has(paused.output, fmt::format("Upload paused at {:.1f}% ({}/5 chunks completed)\n"
                                               "Use --resume to continue upload",
                                               done.size() * 20.0, done.size())))
        << paused.output;

    const std::string uid = held.at("uid").asString();
    // Snapshot of the send counts before the resume. The loop below subtracts them to tell the two
    // runs apart.
    Dict before = chunksOf(uid);
    // --e2ee is left out for the encrypted upload as well: the resume must take that from the
    // stored upload, and its output must still print the key.
    Finished resumed = share({source.string(), "--upload", "6 hours", "--resume"},
                             {{"UPLOAD_CHUNK_SIZE", "2097152"}});
    ASSERT_EQ(resumed.code, std::optional<int>(0)) << resumed.output;
    EXPECT_TRUE(has(resumed.output,
                    fmt::format("Resuming upload: {}/5 chunks already completed", done.size())))
        << resumed.output;
    EXPECT_EQ(uidOf(resumed.output), uid);
    Dict after = chunksOf(uid);
    ASSERT_EQ(after.size(), 5u);
    for (const auto& [index, record] : after) {
        const Dict& r = record.asDict();
        // Had the resume followed its own 2 MiB setting, the sizes would differ from those of the
        // chunks already stored.
        EXPECT_EQ(r.at("size"), Value(1048576)) << "chunk " << index;
        // A chunk that was not in the snapshot counts as sent 0 times before.
        const std::int64_t earlier =
            before.contains(index) ? before.at(index).asDict().at("sends").asInt() : 0;
        const std::int64_t during = r.at("sends").asInt() - earlier;
        if (done.count(index)) {
            EXPECT_EQ(during, 0) << "chunk " << index << ": a recorded chunk is not sent again";
        } else {
            // The chunk on its way at the pause may reach the stand-in's records only after
            // the paused run ended, so it can count here too.
            EXPECT_GE(during, 1) << "chunk " << index << ": the resume sends what is missing";
            // Two at most: the late arrival from the paused run and the one send of the resume.
            EXPECT_LE(during, 2) << "chunk " << index;
        }
    }
    EXPECT_EQ(lastCommit().at("uploadResponses").asList().size(), 5u);
    if (e2ee) {
        expectOpens(resumed.output, uid, source, 5);
    } else {
        EXPECT_TRUE(contents(service.store() / (uid + ".bin")) == contents(source));
    }
    EXPECT_FALSE(fs::exists(stateFile(source))) << "the state goes after validation";
}

INSTANTIATE_TEST_SUITE_P(Plain, PushUploadPause, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Encrypted, PushUploadPause, ::testing::Values(true));

TEST_F(PushUploadCli, AKilledUploadKeepsOnlyAcknowledgedChunksAndItsResumeCompletes) {
    // 32 chunks at 1 MiB each.
    fs::path source = makeSource("k.bin", 32 * MiB);
    // Set before the program starts, or chunk 12 could slip through. One of the four workers then
    // waits on it while the others carry the progress past 20.
    service.control("POST", "chunk", Dict{{"index", 12}, {"mode", "hold"}, {"times", 1}});
    {
        ChildProcess run = start({source.string(), "--upload", "6 hours"},
                                 {{"UPLOAD_CHUNK_SIZE", "1048576"}, {"UPLOAD_CONCURRENCY", "4"}});
        // Well past chunk 12, which the stand-in holds: then the program dies at once.
        std::string seen;
        // The loop also ends when readLine has no more to give, so the assertion after it tells a
        // reached mark from output that stopped early.
        while (auto line = run.readLine(600s)) {
            seen += *line + "\n";
            if (has(*line, "Progress: 20/32 chunks")) break;
        }
        ASSERT_TRUE(has(seen, "Progress: 20/32 chunks")) << seen;
        // The kill leaves the program no chance to tidy up, so whatever the resume needs must
        // already be on disk.
        run.kill();
        // A child ended by signal 9 is reported as -9. An ordinary exit code would mean that it
        // finished before the kill.
        EXPECT_EQ(run.wait(60s), std::optional<int>(-9));
    }
    ASSERT_TRUE(fs::exists(stateFile(source)));
    const Dict held = state(source);
    const std::string uid = held.at("uid").asString();
    // The stand-in records a chunk as stored before it answers 200 (its log line comes only
    // after the answer, possibly after the kill): whatever the program recorded as done must
    // be among the stored chunks.
    std::set<std::string> acknowledged;
    for (const auto& [index, record] : chunksOf(uid))
        acknowledged.insert(index);
    const std::set<std::string> done = recorded(held);
    // The line for 20 chunks was already printed, so the state may not lag behind it. It can be
    // ahead, as other workers went on until the kill.
    EXPECT_GE(done.size(), 20u);
    EXPECT_FALSE(done.count("12")) << "the held chunk was never acknowledged";
    // Checked in one direction: a chunk may be stored but not yet recorded when the kill lands,
    // and is then simply sent again.
    for (const auto& index : done)
        EXPECT_TRUE(acknowledged.count(index)) << "chunk " << index << " recorded unacknowledged";

    // Chunk 12 is let go before the resume, which has to send it again as it is missing from the
    // state.
    service.control("POST", "release-chunk", Dict{{"index", 12}});
    // No chunk size is given this time, so the resume depends on the one in the state.
    Finished resumed = share({source.string(), "--upload", "6 hours", "--resume"});
    ASSERT_EQ(resumed.code, std::optional<int>(0)) << resumed.output;
    EXPECT_EQ(uidOf(resumed.output), uid) << resumed.output;
    EXPECT_TRUE(contents(service.store() / (uid + ".bin")) == contents(source));
    EXPECT_FALSE(fs::exists(stateFile(source)));
}

// --- failures and refusals -------------------------------------------------------------------

TEST_F(PushUploadCli, AChunkFailingEveryAttemptEndsTheShareWithoutALinkOrAFallback) {
    fs::path source = makeSource("f.bin", 3 * MiB);
    // Without "times" the failure is not limited to a number of requests, unlike the hold in the
    // test before.
    service.control("POST", "chunk", Dict{{"index", 2}, {"mode", "500"}});
    // The short delay without jitter keeps the repeated attempts quick. UPLOAD_NO_RETRY does not
    // reduce the attempts per chunk: five are still expected below.
    Finished run = share({source.string(), "--upload", "6 hours"},
                         {{"UPLOAD_CHUNK_SIZE", "1048576"},
                          {"UPLOAD_NO_RETRY", "True"},
                          {"UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS", "0.05"},
                          {"UPLOAD_DEFAULT_RETRY_JITTER_SECONDS", "0"}});
    EXPECT_EQ(run.code, std::optional<int>(1)) << run.output;
    EXPECT_TRUE(has(run.output, "Chunk #2 FAILED PERMANENTLY after 5 attempts. Last error: "))
        << run.output;
    EXPECT_TRUE(has(run.output, "\nUpload cancelled due to chunk 2 failure: ")) << run.output;
    EXPECT_EQ(uidOf(run.output), "") << run.output;
    EXPECT_FALSE(has(run.output, "Retrying...")) << run.output;
    ASSERT_TRUE(fs::exists(stateFile(source))) << "the state stays for a resume";
    // No link was printed, so the uid has to come from the state file.
    const std::string uid = state(source).at("uid").asString();
    std::vector<Value> second;
    for (const Dict& r : chunkLog(uid))
        if (r.at("index") == Value("2")) second.push_back(r.at("status"));
    // Comparing whole lists checks the number of attempts and each status at once.
    EXPECT_EQ(second, std::vector<Value>(5, Value(500))) << "five attempts, no more";
}

struct Refusal {
    const char* name;
    std::vector<std::string> words; // after the folder
    EnvChanges env;
    // Looked for as a part of the output, so other text may surround it.
    std::string expected;
};

TEST_F(PushUploadCli, ResumesThatDoNotMatchTheStoredUploadAreRefused) {
    fs::path folder = service.dir().path() / "docs";
    fs::create_directories(folder);
    { std::ofstream(folder / "a.bin", std::ios::binary) << std::string(3 * MiB, 'a'); }
    { std::ofstream(folder / "b.txt") << "b\n"; }
    // Leaves an unfinished, plain upload with a retention of "6 hours". Each refusal below departs
    // from it in one respect.
    Finished paused = share({folder.string(), "--upload", "6 hours", "--pause", "30"},
                            {{"UPLOAD_CHUNK_SIZE", "1048576"}, {"UPLOAD_CONCURRENCY", "1"}});
    ASSERT_EQ(paused.code, std::optional<int>(0)) << paused.output;
    ASSERT_TRUE(fs::exists(stateFile(folder))) << paused.output;
    // The raw text is kept, so that even a rewrite with other formatting would show up as a
    // change.
    const std::string stored = contents(stateFile(folder));

    const Refusal refusals[] = {
        {"another retention",
         {"--upload", "1 day", "--resume"},
         {},
         "Cannot resume: retention period mismatch.\nOriginal upload used \"6 hours\" but "
         "\"1 day\" was requested.\nPlease use the same parameters as the original upload."},
        {"encryption of a plain upload",
         {"--upload", "6 hours", "--resume", "--e2ee"},
         {},
         "original upload was not encrypted. Resume without --e2ee flag to continue the "
         "unencrypted upload"},
        {"a deflate-compressed folder",
         {"--upload", "6 hours", "--resume"},
         {{"READER_FOLDER_COMPRESSION", "deflate"}},
         "Resuming deflate-compressed folder uploads is not supported. Please use store mode "
         "(default) for resumable folder uploads."},
    };
    // The cases share one paused upload and run in turn, so each depends on the previous refusal
    // having left the state file in place.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> words{folder.string()};
        words.insert(words.end(), r.words.begin(), r.words.end());
        Finished run = share(words, r.env);
        EXPECT_EQ(run.code, std::optional<int>(1)) << run.output;
        EXPECT_TRUE(has(run.output, r.expected)) << run.output;
        // The output must give the specific reason and not also the general message about the
        // upload mode.
        EXPECT_FALSE(has(run.output, "Resume is only available for direct upload mode"))
            << run.output;
        EXPECT_EQ(uidOf(run.output), "") << run.output;
        EXPECT_EQ(contents(stateFile(folder)), stored) << "a refusal leaves the state alone";
    }
}

} // namespace
} // namespace pwk
