/*
 * Exercises what the GUI remembers between runs: an upload offer armed by a peer-to-peer
 * announcement, a pending upload handed to a worker as JSON, and the check whether a stopped
 * upload can resume. The offer and the pending upload live behind static functions, so state set
 * by one call is read, and used up, by the next. The resume check asks whichever probe was last
 * installed with setResumeProbe. It is tested first with a fake probe whose answers are set by
 * hand, then with the tracker probe reading state files written to a scratch folder. Tests that
 * install a probe remove it again at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "addons/GUI/InProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/ResumeOffer.h"
#include "addons/GUI/TrackerResumeProbe.h"
#include "addons/Upload/ResumeTracker.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

// armsOffer looks only at the announcement's data. A tunnel type must be present and not empty, it
// must not be "vfs", and "upload" must hold nothing: a missing key, an empty string and a null
// count alike. So "builtin" with a null upload arms, while "builtin" with "3 days" does not,
// because the file is already being uploaded.
TEST(UploadOffer, OnlyAPeerToPeerAnnouncementArmsTheOffer) {
    struct Case {
        std::string name;
        Dict data;
        bool arms;
    };
    const std::vector<Case> cases = {
        {"tunnel, no upload", {{"tunnelType", "builtin"}}, true},
        {"tunnel, empty upload", {{"tunnelType", "builtin"}, {"upload", ""}}, true},
        {"tunnel, null upload", {{"tunnelType", "cloudflare"}, {"upload", Value()}}, true},
        {"an upload", {{"tunnelType", "builtin"}, {"upload", "3 days"}}, false},
        {"a VFS share", {{"tunnelType", "vfs"}}, false},
        {"no tunnel type", {{"upload", ""}}, false},
        {"an empty tunnel type", {{"tunnelType", ""}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(P2PUploadController::armsOffer(c.data), c.arms) << c.name;
}

// activate stores the path and arms the offer, takeOffer hands the path out and clears it, and a
// completion event clears it without handing it out. The three steps run on one shared state, so
// their order matters: each activate below starts from a spent or disarmed offer.
TEST(UploadOffer, EachAnnouncementArmsOnceAndACompletedDownloadDisarms) {
    loadKernel();
    P2PUploadController::activate("/tmp/a.bin");
    EXPECT_EQ(P2PUploadController::takeOffer(), "/tmp/a.bin");
    EXPECT_EQ(P2PUploadController::takeOffer(), std::nullopt) << "shown at most once";

    // Either event alone must disarm, so each gets its own activation. The loop holds pointers to
    // the events, so it triggers the very objects the controller observes.
    for (const Event* done : {&PWKEvent::downloadCompleted, &PWKEvent::webrtcTransferCompleted}) {
        P2PUploadController::activate("/tmp/b.bin"); // a second activation: still one observer
        EXPECT_TRUE(P2PUploadController::armed());
        done->trigger({});
        EXPECT_FALSE(P2PUploadController::armed()) << done->key();
        EXPECT_EQ(P2PUploadController::takeOffer(), std::nullopt);
    }
    // Disarming is not final: the completion events above end one offer, and the next announcement
    // starts another.
    P2PUploadController::activate("/tmp/c.bin");
    EXPECT_EQ(P2PUploadController::takeOffer(), "/tmp/c.bin") << "armed afresh";
}

TEST(UploadOffer, ThePendingUploadTravelsAsEscapedJsonToOneWorkerOnly) {
    P2PUploadController::schedulePendingUpload("/home/\u00e9t\u00e9/\u6587\u4ef6.bin");
    EXPECT_TRUE(P2PUploadController::hasPendingUpload());
    auto text = P2PUploadController::takeWorkerEnvironment();
    // Must stop the test when empty, since the text is dereferenced here and again as the first
    // decode case.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"filePath\":\"/home/\\u00e9t\\u00e9/\\u6587\\u4ef6.bin\","
                     "\"retention\":\"3 days\"}");
    // Taking the text also clears the pending upload, so a second worker started later cannot
    // repeat the same upload.
    EXPECT_FALSE(P2PUploadController::takeWorkerEnvironment()) << "one worker only";
    EXPECT_FALSE(P2PUploadController::hasPendingUpload());

    struct Case {
        std::string text;
        // Both empty means that decode must refuse the text.
        std::optional<std::string> file, retention;
    };
    // The first row is a round trip of the text produced above. A missing retention falls back to
    // "3 days", but a missing file cannot be made up, so an empty path is refused just like a JSON
    // array or text that is not JSON.
    const std::vector<Case> cases = {
        {*text, "/home/\u00e9t\u00e9/\u6587\u4ef6.bin", "3 days"},
        {"{\"filePath\":\"/x\"}", "/x", "3 days"},
        {"{\"filePath\":\"\"}", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto pending = P2PUploadController::decode(c.text);
        EXPECT_EQ(pending.has_value(), c.file.has_value()) << c.text;
        // Both sides are checked so that a mismatch, already reported above, does not go on to
        // dereference an empty optional.
        if (pending && c.file) {
            EXPECT_EQ(pending->filePath, *c.file);
            EXPECT_EQ(pending->retention, *c.retention);
        }
    }
}

// A saved upload state as the upload addon would report it.
struct FakeProbe : ResumeProbe {
    std::optional<ResumeRecord> record;
    // The defaults describe a file that can be resumed as soon as a record is set; a test changes
    // only what it wants to go wrong.
    bool unchanged = true;
    bool throws = false;
    // Path and size are ignored, so the record comes back even for a file that does not exist.
    // Refusing a missing path or another retention is thus left to checkResumeAvailability itself.
    std::optional<ResumeRecord> load(const std::string&, std::uint64_t) override {
        // Stands for a state that cannot be read; the caller has to turn it into "no resume"
        // instead of passing the exception on.
        if (throws) throw std::runtime_error("damaged state");
        return record;
    }
    bool integrityHolds(const std::string&) override { return unchanged; }
};

// Each refused row differs from the "resumable" row in a single condition, so a failure points at
// the check that was missed.
TEST(ResumeOffer, FourTestsInOrderThenTheDialogsTexts) {
    test::TempDir dir("pwk-resume");
    fs::path file = dir.write("big.bin", "0123456789");
    auto probe = std::make_shared<FakeProbe>();
    probe->record = ResumeRecord{3, 10, "6 hours"};
    // The probe is shared, not copied: the loop below changes this same object and the installed
    // probe answers accordingly.
    setResumeProbe(probe);

    struct Case {
        std::string name;
        std::string path, retention;
        bool hasRecord, unchanged, throws;
        bool possible;
    };
    const std::vector<Case> cases = {
        {"resumable", file.string(), "6 hours", true, true, false, true},
        {"another retention", file.string(), "3 days", true, true, false, false},
        {"no such path", (dir.path() / "gone").string(), "6 hours", true, true, false, false},
        {"no state", file.string(), "6 hours", false, true, false, false},
        {"a file touched since", file.string(), "6 hours", true, false, false, false},
        {"a damaged state", file.string(), "6 hours", true, true, true, false},
    };
    for (const auto& c : cases) {
        // The explicit std::optional gives both branches of the conditional a common type; a bare
        // ResumeRecord and std::nullopt have none.
        probe->record = c.hasRecord ? std::optional(ResumeRecord{3, 10, "6 hours"}) : std::nullopt;
        probe->unchanged = c.unchanged;
        probe->throws = c.throws;
        auto [possible, data] = checkResumeAvailability(c.path, c.retention);
        EXPECT_EQ(possible, c.possible) << c.name;
        // The flag and the data must agree: data is present exactly when resuming is possible.
        EXPECT_EQ(data.has_value(), c.possible) << c.name;
    }
    // Path and retention are those of the resumable row, so only the absent probe can be the
    // reason for the refusal.
    setResumeProbe(nullptr);
    EXPECT_FALSE(checkResumeAvailability(file.string(), "6 hours").first) << "no probe, no resume";

    struct Texts {
        std::uint64_t done, total;
        std::string progress, chunks;
        int gauge;
    };
    // The text rounds to one decimal while the gauge cuts to a whole number: 2 of 3 is 66.67
    // percent, shown as 66.7 and as 66. With 0 of 0 chunks the result must be 0 rather than a
    // division by zero. A no-break space keeps the percentage and the next word on one line.
    const std::vector<Texts> texts = {
        {3, 10, "Progress: 30.0%\u00a0completed", "3 of 10 chunks uploaded", 30},
        {2, 3, "Progress: 66.7%\u00a0completed", "2 of 3 chunks uploaded", 66},
        {0, 0, "Progress: 0.0%\u00a0completed", "0 of 0 chunks uploaded", 0},
    };
    for (const auto& t : texts) {
        auto p = std::make_shared<FakeProbe>();
        p->record = ResumeRecord{t.done, t.total, "6 hours"};
        setResumeProbe(p);
        auto [possible, data] = checkResumeAvailability(file.string(), "6 hours");
        ASSERT_TRUE(possible && data);
        EXPECT_EQ(resumeProgressText(*data), t.progress);
        EXPECT_EQ(resumeChunksText(*data), t.chunks);
        EXPECT_EQ(resumeGaugeValue(*data), t.gauge);
    }
    // The installed probe outlives the test, so it is taken out before another test can meet it.
    setResumeProbe(nullptr);
}

// The upload's real saved state, read through the tracker: the four tests in order, and any
// refusal on the way (damaged, expired) is no resume rather than an error.
TEST(ResumeOffer, TheTrackerProbeReadsTheUploadsOwnStateAndRefusesWhatTheTrackerRefuses) {
    loadKernel();
    test::TempDir dir("pwk-resume-tracker");
    fs::path folder = dir.path() / "resume";
    struct Case {
        std::string name;
        std::string savedRetention; // "" for no state at all
        std::string requested;
        // Changes the tracker in memory before it is written, as the expired row does with its
        // creation time.
        std::function<void(ResumeTracker&)> beforeSave;
        // Changes the disk after the state was written, either the uploaded file or the state file
        // itself.
        std::function<void(const fs::path& file, const fs::path& state)> afterSave;
        bool possible;
    };
    // Rows that change nothing still need a callable, because calling an empty std::function
    // throws.
    auto none = [](ResumeTracker&) {};
    auto untouched = [](const fs::path&, const fs::path&) {};
    const std::vector<Case> cases = {
        {"3 of 10 chunks, same retention", "6 hours", "6 hours", none, untouched, true},
        {"another retention", "6 hours", "3 days", none, untouched, false},
        {"no state", "", "6 hours", none, untouched, false},
        {"the file is gone", "6 hours", "6 hours", none,
         [](const fs::path& file, const fs::path&) { fs::remove(file); }, false},
        {"the file was touched since", "6 hours", "6 hours", none,
         [](const fs::path& file, const fs::path&) {
             // The content and the size of 10 bytes stay the same, so only the modification time
             // can give the change away.
             fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(30));
         },
         false},
        {"the file grew", "6 hours", "6 hours", none,
         [](const fs::path& file, const fs::path&) {
             // Appending makes the file 14 bytes long while the saved state says 10.
             std::ofstream(file, std::ios::app) << "more";
         },
         false},
        {"a damaged state file", "6 hours", "6 hours", none,
         [](const fs::path&, const fs::path& state) { std::ofstream(state) << "{not json"; },
         false},
        {"an expired state", "6 hours", "6 hours",
         [](ResumeTracker& t) { t.data().set("created", Value(1000.0)); }, untouched, false},
    };
    for (const auto& c : cases) {
        // Rows must not see each other's leftovers: the saved state goes, and the file is written
        // anew because an earlier row may have deleted, touched or extended it.
        fs::remove_all(folder);
        fs::path file = dir.write("movie.bin", "0123456789");
        std::string path = file.string();
        if (!c.savedRetention.empty()) {
            ResumeTracker::CreateArgs args;
            args.uid = "u1";
            args.retentionPeriod = c.savedRetention;
            args.filePath = path;
            // Size, chunk size and chunk count have to fit together and match the ten bytes
            // written above: 10 chunks of 1 byte. There is one endpoint per chunk, and nothing is
            // sent to them here.
            args.fileSize = 10;
            args.chunkSize = 1;
            args.totalChunks = 10;
            args.uploadEndpoints = std::vector<std::string>(10, "http://127.0.0.1:1/chunk");
            ResumeTracker tracker = ResumeTracker::create(args, folder);
            // Chunk numbers start at 1. Marking 1, 2 and 3 gives the 3 of 10, or 30.0%, expected
            // below.
            for (int i = 1; i <= 3; ++i)
                tracker.markDone(i, Value(Dict{{"etag", "e" + std::to_string(i)}}));
            c.beforeSave(tracker);
            // The state file has to exist before afterSave can damage it, and later changes to the
            // file must come after the state recorded it.
            tracker.save();
            c.afterSave(file, tracker.stateFile());
        }
        setResumeProbe(std::make_shared<TrackerResumeProbe>(folder));
        // Declared outside the macro so that it can be read afterwards. If the call throws, it
        // keeps its initial value of false and no data.
        std::pair<bool, std::optional<ResumeData>> answer;
        EXPECT_NO_THROW(answer = checkResumeAvailability(path, c.requested)) << c.name;
        EXPECT_EQ(answer.first, c.possible) << c.name;
        EXPECT_EQ(answer.second.has_value(), c.possible) << c.name;
        if (answer.second) {
            EXPECT_EQ(answer.second->completedChunks, 3u);
            EXPECT_EQ(answer.second->totalChunks, 10u);
            EXPECT_EQ(answer.second->originalRetention, "6 hours");
            EXPECT_EQ(resumeProgressText(*answer.second), "Progress: 30.0%\u00a0completed");
        }
    }
    setResumeProbe(nullptr);
}

} // namespace
} // namespace pwk
