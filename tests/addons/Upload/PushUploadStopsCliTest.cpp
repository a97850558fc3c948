// `pwk share --upload` off the happy path, with the built program: Ctrl+C in each phase of a
// push upload, a source that changes while it is sent, UPLOAD_CHUNK_SIZE against a service that
// names its chunk size and targets, and resume states whose keys are damaged.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addons/Upload/PushCliRig.h"

namespace pwk {
namespace {

using namespace uploadcli;
using namespace std::chrono_literals;

// A hang guard only: every wait below ends as soon as what it waits for has happened.
constexpr auto GUARD = 120s;

// Both wait helpers answer false when the guard runs out or the output ends, and leave the
// assertion to the caller: gtest's ASSERT macros need a function returning void, and only the
// calling test knows what to print next to the failure.
class PushUploadStops : public PushUploadCli {
protected:
    // Until the stand-in has seen `n` requests of `path`.
    bool waitForCount(const std::string& path, std::int64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + GUARD;
        while (std::chrono::steady_clock::now() < deadline) {
            if (service.count(path) >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Reads the program's output until a line holds `needle`.
    static bool readUntil(ChildProcess& run, const std::string& needle, std::string& seen) {
        // GUARD goes to each readLine call, so it limits the wait for one line and not the loop as
        // a whole. Lines read here will not come again from the child, which is why they are
        // collected in seen for the checks on the full output.
        while (auto line = run.readLine(GUARD)) {
            seen += *line + "\n";
            if (has(*line, needle)) return true;
        }
        return false;
    }
    static std::string sharedLink(const std::string& output) {
        return has(output, "Please share the link below") ? "printed" : "";
    }
};

// --- Ctrl+C ----------------------------------------------------------------------------------

struct InterruptCase {
    const char* name;
    std::function<void(test::ServiceStandin&)> hold; // makes the phase wait
    const char* heldPath;                            // counted once the phase waits ...
    // Counts every request of the path up to and including the held one. Chunk 3 is held with a
    // count of 3, because one worker sends chunks 1, 2 and 3 in that order.
    std::int64_t heldCount;
    const char* line;                                // ... or printed once it waits
    std::function<void(test::ServiceStandin&)> release;
    bool ended;     // the upload was ended before this phase
    bool resumable; // a resume state exists
};

class PushUploadInterrupt : public PushUploadStops,
                            public ::testing::WithParamInterface<InterruptCase> {};

// The stand-in holds the phase's request (or the program waits to retry) and is released only
// after the program ended: an exit before that shows the wait was cut short.
TEST_P(PushUploadInterrupt, CtrlCEndsThePhaseAtOnceAndPublishesNothing) {
    const InterruptCase c = GetParam();
    fs::path source = makeSource("c.bin", 4 * MiB);
    c.hold(service);
    std::string output;
    std::optional<int> code;
    {
        // The 4 MiB file makes four chunks of 1 MiB, and one worker sends them in order. The retry
        // delay of 600 s without jitter is far beyond the 120 s guard, so a program that slept
        // through Ctrl+C would fail the test instead of passing late.
        ChildProcess run = start({source.string(), "--upload", "6 hours"},
                                 {{"UPLOAD_CHUNK_SIZE", "1048576"},
                                  {"UPLOAD_CONCURRENCY", "1"},
                                  {"UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS", "600"},
                                  {"UPLOAD_DEFAULT_RETRY_JITTER_SECONDS", "0"}});
        if (c.heldPath) {
            ASSERT_TRUE(waitForCount(c.heldPath, c.heldCount)) << c.heldPath;
        } else {
            ASSERT_TRUE(readUntil(run, c.line, output)) << output;
        }
        ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
        // Appended, since readUntil may already have taken the first lines and the checks below
        // need the whole output.
        output += run.readAll(GUARD);
        code = run.wait(GUARD);
        if (!code) run.kill();
    }
    // Done ahead of the assertions below, because a failing ASSERT leaves the test at once and
    // would leave the request held.
    c.release(service);
    ASSERT_EQ(code, std::optional<int>(0)) << output;
    EXPECT_TRUE(has(output, "\nExiting on user request (Ctrl+C)...")) << output;
    EXPECT_EQ(sharedLink(output), "") << output;
    EXPECT_FALSE(has(output, "Retrying...")) << "no fallback after Ctrl+C\n" << output;
    // End and commit are expected together: either both were sent once before the signal, as in
    // ValidationPoll, or neither was. This is checked before the resume below, which adds requests
    // of its own.
    EXPECT_EQ(service.count("/api/upload/end"), c.ended ? 1 : 0);
    EXPECT_EQ(service.count("/upload/commit"), c.ended ? 1 : 0);
    // Tell is the one case without a state: its reply is still held when the signal comes, so
    // there is no upload to go on with.
    ASSERT_EQ(fs::exists(stateFile(source)), c.resumable) << output;
    if (!c.resumable) return;

    Finished resumed = share({source.string(), "--upload", "6 hours", "--resume"});
    ASSERT_EQ(resumed.code, std::optional<int>(0)) << resumed.output;
    const std::string uid = uidOf(resumed.output);
    ASSERT_FALSE(uid.empty()) << resumed.output;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file content, as
    // EXPECT_EQ would.
    EXPECT_TRUE(contents(service.store() / (uid + ".bin")) == contents(source));
    EXPECT_FALSE(fs::exists(stateFile(source)));
}

void noRelease(test::ServiceStandin&) {}

INSTANTIATE_TEST_SUITE_P(
    Phases, PushUploadInterrupt,
    ::testing::Values(
        InterruptCase{"Tell",
                      [](test::ServiceStandin& s) {
                          s.script({{"path", "/api/upload"}, {"hold", true}, {"times", 1}});
                      },
                      "/api/upload", 1, nullptr,
                      [](test::ServiceStandin& s) {
                          s.control("POST", "release", Dict{{"path", "/api/upload"}});
                      },
                      false, false},
        InterruptCase{"HeldChunk",
                      [](test::ServiceStandin& s) {
                          s.control("POST", "chunk",
                                    Dict{{"index", 3}, {"mode", "hold"}, {"times", 1}});
                      },
                      "/upload", 3, nullptr,
                      [](test::ServiceStandin& s) {
                          s.control("POST", "release-chunk", Dict{{"index", 3}});
                      },
                      false, true},
        InterruptCase{"RetryWait",
                      [](test::ServiceStandin& s) {
                          // Chunk 2 gets one 500, the program announces attempt 2 of 5 and starts
                          // its 600 s delay. That printed line is the sign to send the signal,
                          // since a wait inside the program shows in no request count.
                          s.control("POST", "chunk",
                                    Dict{{"index", 2}, {"mode", "500"}, {"times", 1}});
                      },
                      nullptr, 0, "Retrying chunk #2 (attempt 2/5)", noRelease, false, true},
        InterruptCase{"ValidationPoll",
                      [](test::ServiceStandin& s) {
                          // The chunks, the end and the commit are through by the time validation
                          // is asked for, yet the state is still there. The resume therefore
                          // starts from a state with no chunks left to send.
                          s.script({{"path", "/api/upload/valid"}, {"hold", true}, {"times", 1}});
                      },
                      "/api/upload/valid", 1, nullptr,
                      [](test::ServiceStandin& s) {
                          s.control("POST", "release", Dict{{"path", "/api/upload/valid"}});
                      },
                      true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a source that changes ---------------------------------------------------------------------

struct ChangeCase {
    const char* name;
    // Runs in the test's process between the arrival of chunk 2 and its release, and has to have
    // finished its write when it returns.
    std::function<void(const fs::path&)> change;
    std::string reason; // after the common text; the path follows or precedes it
};

class PushUploadSourceChange : public PushUploadStops,
                               public ::testing::WithParamInterface<ChangeCase> {};

// With one worker and chunk 2 held, the program has read chunks up to about 6 of 16 when the
// file changes; a shorter file is seen by the reading, a longer or replaced one by the check
// before the commit.
TEST_P(PushUploadSourceChange, TheUploadFailsWithoutAnEndAndKeepsItsState) {
    const ChangeCase c = GetParam();
    fs::path source = makeSource("s.bin", 16 * MiB);
    service.control("POST", "chunk", Dict{{"index", 2}, {"mode", "hold"}, {"times", 1}});
    std::string output;
    std::optional<int> code;
    {
        ChildProcess run = start({source.string(), "--upload", "6 hours"},
                                 {{"UPLOAD_CHUNK_SIZE", "1048576"}, {"UPLOAD_CONCURRENCY", "1"}});
        // The second request is the held chunk 2, so the program is now stalled with much of the
        // file unread. Changing the file before the release keeps it from reading on with the old
        // content.
        ASSERT_TRUE(waitForCount("/upload", 2));
        c.change(source);
        service.control("POST", "release-chunk", Dict{{"index", 2}});
        output = run.readAll(GUARD);
        code = run.wait(GUARD);
    }
    EXPECT_EQ(code, std::optional<int>(1)) << output;
    EXPECT_TRUE(has(output, "The content changed during the upload, so it was not published: "))
        << output;
    EXPECT_TRUE(has(output, c.reason)) << output;
    EXPECT_TRUE(has(output, source.string())) << "the message names the file\n" << output;
    EXPECT_EQ(sharedLink(output), "") << output;
    EXPECT_FALSE(has(output, "Retrying...")) << output;
    EXPECT_EQ(service.count("/api/upload/end"), 0);
    EXPECT_EQ(service.count("/upload/commit"), 0);
    EXPECT_TRUE(fs::exists(stateFile(source)));
}

// Truncated cuts the file to 10.5 MiB: chunks 1 to 10 are still whole, and chunk 11 starts at 10
// MiB and finds 524288 of its 1048576 bytes. That lies beyond the chunks read so far, so the
// reading is sure to meet it.
INSTANTIATE_TEST_SUITE_P(
    Changes, PushUploadSourceChange,
    ::testing::Values(
        ChangeCase{"Truncated",
                   [](const fs::path& p) { fs::resize_file(p, 10 * MiB + MiB / 2); },
                   "changed while it was read: chunk 11 has 524288 bytes where 1048576 were "
                   "announced"},
        ChangeCase{"Appended",
                   [](const fs::path& p) {
                       // The first 16 MiB stay as they were, so every chunk reads at full length
                       // and only the later check can see the 1000 extra bytes. The temporary
                       // stream closes at the end of the statement, before the chunk is released.
                       std::ofstream(p, std::ios::binary | std::ios::app) << std::string(1000, 'x');
                   },
                   "File modified: "},
        ChangeCase{"Replaced",
                   [](const fs::path& p) {
                       // The new file has the same 16 MiB length, so the size alone gives nothing
                       // away. It is written next to the source and renamed over it, which swaps
                       // the file behind the path in one step.
                       fs::path other = p.parent_path() / "replacement.bin";
                       std::ofstream(other, std::ios::binary) << std::string(16 * MiB, 'r');
                       fs::rename(other, p);
                   },
                   "was replaced or removed during the upload"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the chunk-size override -------------------------------------------------------------------

TEST_F(PushUploadStops, TheOverrideGivesWayToAServiceThatSizesTheChunksAndNamesTheirTargets) {
    // Chunks of 2 MiB, 2 MiB and 1 MiB + 100 bytes match the three targets named below. At the
    // override's 1 MiB there would be six chunks and no targets for the last three.
    const std::size_t size = 5 * MiB + 100; // 3 chunks of the service's 2 MiB
    fs::path source = makeSource("named.bin", size);
    service.script({{"path", "/api/upload"},
                    {"json", Value(Dict{{"success", true},
                                        {"uid", "named-targets"},
                                        {"retentionPeriod", "6 hours"},
                                        {"fileName", "named.bin"},
                                        {"fileSize", Value(size)},
                                        {"method", "PUT"},
                                        {"chunkSize", Value(2 * MiB)},
                                        {"endpoints", Value(List{"upload", "upload", "upload"})},
                                        {"commit", "upload/commit"}})},
                    {"times", 1}});
    Finished run = share({source.string(), "--upload", "6 hours"},
                         {{"UPLOAD_CHUNK_SIZE", "1048576"}});
    ASSERT_EQ(run.code, std::optional<int>(0)) << run.output;
    EXPECT_TRUE(has(run.output, "UPLOAD_CHUNK_SIZE is ignored: the service set this upload's "
                                "chunk size (2097152 bytes)"))
        << run.output;
    EXPECT_FALSE(has(run.output, "No upload target")) << run.output;
    EXPECT_EQ(uidOf(run.output), "named-targets");
    Dict chunks = chunksOf("named-targets");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks.at("1").asDict().at("size"), Value(2 * MiB));
    EXPECT_TRUE(contents(service.store() / "named-targets.bin") == contents(source));
}

// The stand-in answers a tell that announces a sidecar with its own chunk size and one target
// per chunk, the sidecar's included.
TEST_F(PushUploadStops, AFolderWithASidecarKeepsTheServicesChunkSizeUnderTheOverride) {
    fs::path folder = service.dir().path() / "pics";
    fs::create_directories(folder);
    const std::string bytes(3 * MiB + 7, 'a');
    { std::ofstream(folder / "a.bin", std::ios::binary) << bytes; }
    { std::ofstream(folder / "1.jpg", std::ios::binary) << std::string(1000, 'j'); }
    Finished run = share({folder.string(), "--upload", "6 hours"},
                         {{"UPLOAD_CHUNK_SIZE", "1048576"}});
    ASSERT_EQ(run.code, std::optional<int>(0)) << run.output;
    const std::string uid = uidOf(run.output);
    ASSERT_FALSE(uid.empty()) << run.output;
    // Kept in a variable because told points into it.
    const Value all = records();
    const Value* told = all.asDict().at("tells").asDict().find(uid);
    ASSERT_TRUE(told && !told->asDict().get("sidecar").isNull()) << "the tell carried a sidecar";
    EXPECT_TRUE(has(run.output, "UPLOAD_CHUNK_SIZE is ignored")) << run.output;
    EXPECT_FALSE(has(run.output, "No upload target")) << run.output;

    // The content's part of what the service assembled is the folder's archive.
    auto tells = service.requests("/api/upload", 1);
    ASSERT_EQ(tells.size(), 1u);
    std::smatch size;
    // A named string, since the match results keep iterators into it. The pattern ties size to the
    // start of a parameter, so a longer key that merely ends in size is not taken.
    const std::string query = tells[0].asDict().at("query").asString();
    ASSERT_TRUE(std::regex_search(query, size, std::regex("(?:^|&)size=([0-9]+)"))) << query;
    // Under the service's 4 MiB the archive of about 3 MiB is one chunk, not three of 1 MiB.
    EXPECT_EQ(chunksOf(uid).at("1").asDict().at("size"), Value(std::stoll(size[1].str())));
    // The assembled file is the archive followed by the sidecar, so the script cuts it to the
    // announced size, opens that part as a zip and compares the a.bin entry with the original. The
    // size needs no quoting because the pattern lets only digits through.
    auto check = test::runShell(
        "python3 -c 'import io,sys,zipfile\nd=open(sys.argv[1],\"rb\").read()[:int(sys.argv[2])]\n"
        "z=zipfile.ZipFile(io.BytesIO(d))\nn=[x for x in z.namelist() if x.endswith(\"a.bin\")]\n"
        "sys.exit(0 if n and z.read(n[0])==open(sys.argv[3],\"rb\").read() else 1)' " +
        test::shellQuote((service.store() / (uid + ".bin")).string()) + " " + size[1].str() + " " +
        test::shellQuote((folder / "a.bin").string()));
    EXPECT_EQ(check.status, 0) << check.out;
}

// --- damaged resume states ---------------------------------------------------------------------

TEST_F(PushUploadStops, AResumeStateWithAMissingOrIllTypedKeyIsRefusedAndKept) {
    fs::path source = makeSource("d.bin", 5 * MiB);
    // Pausing at 40 percent of five chunks leaves a real state with two of them recorded, which
    // every case below damages in one key.
    Finished paused = share({source.string(), "--upload", "6 hours", "--pause", "40"},
                            {{"UPLOAD_CHUNK_SIZE", "1048576"}, {"UPLOAD_CONCURRENCY", "1"}});
    ASSERT_EQ(paused.code, std::optional<int>(0)) << paused.output;
    ASSERT_TRUE(fs::exists(stateFile(source))) << paused.output;
    const Dict good = state(source);

    struct Damage {
        const char* key;
        // An absent value and Value() are different cases: the first erases the key, the second
        // stores a null, as the uploadMethod case does.
        std::optional<Value> value; // absent: the key is removed
        std::string fault;
    };
    std::vector<Damage> damages;
    // These keys have to be present. The keys created, metadataHash, contentKey, e2eeTags and
    // sidecar are not in this list and get only a wrong type below.
    for (const char* key :
         {"uid", "t", "filePath", "size", "mtime", "chunkSize", "totalChunks", "fileChunks",
          "sidecarSize", "commitEndpoint", "uploadEndpoints", "uploadMethod", "serverContext",
          "fileName", "results"})
        damages.push_back({key, std::nullopt, fmt::format("required key \"{}\" is missing", key)});
    auto wrong = [&](const char* key, Value v, const char* type) {
        damages.push_back({key, std::move(v), fmt::format("\"{}\" must be of type {}", key, type)});
    };
    wrong("uid", Value(5), "string");
    wrong("t", Value(true), "string");
    wrong("filePath", Value(List{Value(7)}), "string or array of strings");
    wrong("size", Value("5242880"), "integer >= 0");
    wrong("mtime", Value("yesterday"), "number");
    wrong("chunkSize", Value("1048576x"), "integer > 0");
    wrong("chunkSize", Value(0), "integer > 0");
    wrong("totalChunks", Value(5.5), "integer >= 0");
    wrong("fileChunks", Value(-1), "integer >= 0");
    wrong("sidecarSize", Value("0"), "integer >= 0 or null");
    wrong("commitEndpoint", Value(1), "string or null");
    wrong("uploadEndpoints", Value("upload"), "array of strings");
    wrong("uploadMethod", Value(), "string");
    wrong("serverContext", Value(3), "string or null");
    wrong("fileName", Value(List{}), "string or null");
    wrong("results", Value(List{}), "object");
    wrong("created", Value("now"), "number");
    wrong("metadataHash", Value(1), "string or null");
    wrong("contentKey", Value(5), "string or null");
    // The list and its entry have the right shape, but chunkIndex is text, so the check has to
    // look inside the entries.
    wrong("e2eeTags", Value(List{Value(Dict{{"chunkIndex", "0"}, {"tag", "x"}})}),
          "array of {chunkIndex, tag}");
    wrong("sidecar", Value("x"), "object");

    for (const Damage& d : damages) {
        SCOPED_TRACE(std::string(d.key) + ": " + d.fault);
        Dict damaged = good;
        if (d.value) damaged.set(d.key, *d.value);
        else damaged.erase(d.key);
        // The text is kept to compare the file byte for byte after the run, which catches a
        // rewrite in another layout as well as a deletion.
        const std::string text = toJson(Value(damaged), JSON_INDENT2_ASCII);
        { std::ofstream(stateFile(source), std::ios::binary | std::ios::trunc) << text; }
        Finished run = share({source.string(), "--upload", "6 hours", "--resume"});
        EXPECT_EQ(run.code, std::optional<int>(1)) << run.output;
        EXPECT_TRUE(has(run.output, "Cannot resume upload for d.bin: corrupted resume state file: " +
                                        d.fault))
            << run.output;
        EXPECT_EQ(contents(stateFile(source)), text) << "the refused state stays as it was";
    }
    EXPECT_EQ(service.count("/api/upload/end"), 0);
}

} // namespace
} // namespace pwk
