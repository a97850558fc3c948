/*
 * Pins down the saved state of an interrupted upload: its file name, its form on disk, how a
 * failed write behaves, when a load is refused, the per-chunk records and the sealed content key.
 * Most tests build a Rig, save a tracker made from it, then open a second tracker on the same
 * source and folder and load what the first one wrote. Python 3 runs as an independent reference
 * for hashes, JSON text, file times and decryption, so it must be on the path, with the
 * cryptography package for the sealing test. Time and file operations are replaced through
 * setClock and setFileOps where a test needs an exact age or a failing step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/Upload/ResumeTracker.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/Kernel/EventService.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"
#include "fixtures/CaptureLog.h"
#include "support/Files.h"
#include "support/RunCommand.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

using test::readAll;

// Keeps the permission bits with setuid, setgid and sticky. A path that cannot be read gives 0,
// which fails a comparison with a real mode. stat follows links, so a link reports its target's
// mode.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The result reads the same to the shell and to Python: it's becomes 'it'"'"'s', three adjacent
// literals that both join into one. This lets python() quote a whole script that already holds
// quoted paths. Backslashes pass through unchanged, and a Python literal would interpret them, so
// paths put into scripts must not contain any.
std::string pyQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

// A failing script is reported with its text but does not end the test, so the caller's own
// comparison still runs on whatever was printed. Trailing newlines are dropped, so a plain print()
// can be compared directly.
std::string python(const std::string& script) {
    test::CommandResult r = test::runShell("python3 -c " + pyQuote(script));
    EXPECT_EQ(r.status, 0) << script;
    while (!r.out.empty() && (r.out.back() == '\n')) r.out.pop_back();
    return r.out;
}

// A tracker of a real source file in a folder of its own.
struct Rig {
    // Must stay the first member: source and folder are initialised from it, in declaration order.
    test::TempDir dir{"pwk-resume"};
    fs::path source = dir.path() / "data.bin";
    // Not created here, nor its parent, so a save has to make both levels.
    fs::path folder = dir.path() / "state" / "resume";
    // The temporary stream closes at the end of the statement, so the ten bytes are on disk before
    // a tracker looks at the file.
    Rig() { std::ofstream(source) << "0123456789"; }

    ResumeTracker::CreateArgs args() const {
        ResumeTracker::CreateArgs a;
        a.uid = "u1";
        a.retentionPeriod = "6 hours";
        a.filePath = source.string();
        // These three agree with the source: 10 bytes in chunks of 4 give 4 + 4 + 2, so 3 chunks
        // and one endpoint for each.
        a.fileSize = 10;
        a.chunkSize = 4;
        a.totalChunks = 3;
        a.commitEndpoint = "https://svc/commit";
        a.uploadEndpoints = {"https://svc/1", "https://svc/2", "https://svc/3"};
        a.serverContext = "ctx-0";
        a.fileName = "data.bin";
        return a;
    }
    ResumeTracker make() const { return ResumeTracker::create(args(), folder); }
    // Knows just the path, the size and the folder. Nothing is read from the state file until the
    // test calls load(), whose result or exception is usually what is being checked.
    ResumeTracker reopen() const { return ResumeTracker(source.string(), 10, nullptr, folder); }
};

TEST(ResumeTrackerNames, MatchPythonsHashOfTheAbsolutePath) {
    test::TempDir dir("pwk-resume-names");
    const std::string d = dir.str();
    // The paths cover "..", ".", a doubled slash, a trailing slash, and UTF-8 characters of two
    // and four bytes. All have to be normalised as os.path.abspath does before hashing.
    const std::vector<std::string> singles = {
        d + "/a.txt", d + "/x/../b.txt", d + "/./c", d + "//inner/d", d + "/trail/",
        d + "/caf\xc3\xa9.txt", d + "/\xf0\x9f\x98\x80"};
    for (const std::string& p : singles) {
        std::string expected = python("import hashlib,os\np=" + pyQuote(p) +
                                      ".encode().decode('utf-8')\nprint(hashlib.sha256("
                                      "os.path.abspath(p).encode()).hexdigest()[:16])");
        EXPECT_EQ(ResumeTracker::stateFileName(p), expected + ".json") << p;
    }
    const std::vector<std::string> list = {d + "/z", d + "/caf\xc3\xa9", d + "/a/../\xf0\x9f\x98\x80",
                                           d + "/b/"};
    std::string pyList = "[";
    for (const auto& p : list) pyList += pyQuote(p) + ",";
    pyList += "]";
    std::string expected = python(
        "import hashlib,os,json\nps=" + pyList +
        "\nprint(hashlib.sha256(json.dumps(sorted(os.path.abspath(p) for p in ps))"
        ".encode()).hexdigest()[:16])");
    EXPECT_EQ(ResumeTracker::stateFileName(list), expected + ".json");
    std::vector<std::string> reversed(list.rbegin(), list.rend());
    EXPECT_EQ(ResumeTracker::stateFileName(reversed), ResumeTracker::stateFileName(list));
    // A list of one is hashed as a JSON array, brackets and quotes included, so it does not share
    // a state file with the same path given alone.
    EXPECT_NE(ResumeTracker::stateFileName(std::vector<std::string>{d + "/z"}),
              ResumeTracker::stateFileName(d + "/z"));
}

TEST(ResumeTrackerSave, WritesPythonsIndentedFormPrivately) {
    Rig rig;
    // With this mask, default creation modes would end as 0755 and 0644, so the 0700 and 0600
    // checked below must come from the tracker. The mask belongs to the whole process and is put
    // back after the save.
    const mode_t old = ::umask(022);
    ResumeTracker t = rig.make();
    t.markDone(1, Value(Dict{{"etag", "e1"}}));
    t.save();
    ::umask(old);
    const std::string text = readAll(t.stateFile());
    // Loading and dumping again in Python yields the same text only if indentation, separators,
    // escapes and number forms all match. Since python() strips final newlines, a newline at the
    // end of the state file would fail here too.
    EXPECT_EQ(python("import json\nf=open(" + pyQuote(t.stateFile().string()) +
                     ")\nprint(json.dumps(json.load(f), indent=2), end='')") + "",
              text);
    EXPECT_EQ(modeOf(rig.folder), 0700u);
    EXPECT_EQ(modeOf(t.stateFile()), 0600u);
    Value v = parseJson(text);
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this also relies on parsing keeping the keys in
    // file order.
    for (const auto& [k, _] : v.asDict()) keys.push_back(k);
    const std::vector<std::string> expected = {
        "uid",         "t",          "filePath",       "size",         "mtime",
        "chunkSize",   "totalChunks", "fileChunks",    "sidecarSize",  "commitEndpoint",
        "uploadEndpoints", "uploadMethod", "serverContext", "fileName", "results",
        "created"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(v.asDict().at("results").asDict().at("1").asDict().at("etag"), Value("e1"));
    // The mtime round-trips as Python's os.path.getmtime gives it.
    EXPECT_EQ(python("import os\nprint(repr(os.path.getmtime(" + pyQuote(rig.source.string()) +
                     ")))"),
              toJson(v.asDict().at("mtime"), JSON_COMPACT_ASCII));
}

// A "resume" that is a link to another folder: the state is written there, but the mode of the
// folder it points at is left as it was.
TEST(ResumeTrackerSave, AFolderLinkIsNotFollowedToNarrowItsTarget) {
    Rig rig;
    fs::path shared = rig.dir.path() / "shared";
    // The mode is set separately afterwards because the umask may narrow what create_directories
    // makes.
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    // The link can be created only once its parent exists, and it has to be in place before the
    // save, so that the tracker finds the folder already there.
    fs::create_directories(rig.folder.parent_path());
    fs::create_directory_symlink(shared, rig.folder);
    ResumeTracker t = rig.make();
    t.save();
    EXPECT_EQ(modeOf(shared), 0755u);
    EXPECT_TRUE(fs::exists(shared / t.stateFile().filename()));
    EXPECT_TRUE(rig.reopen().load());
}

// Observers of the save see the tracker before the write (what they add is saved); observers
// of the load get the tracker and a context to answer in, and only once the state is accepted.
TEST(ResumeTrackerEvents, SaveAndLoadObserversGetTheTrackerAndTheLoadContext) {
    UploadAddon::load();
    Rig rig;
    std::vector<const ResumeTracker*> saved, loaded;
    // Starts true so that the final check also fails if the save observer did not run.
    bool fileExistedAtFirstSave = true;
    auto onSave = makeObserver([&](const Payload& p) {
        ResumeTracker* t = *p.at("tracker").objectAs<ResumeTracker*>();
        if (saved.empty()) fileExistedAtFirstSave = fs::exists(t->stateFile());
        saved.push_back(t);
        // Stores 1 on the first save and 2 on the second. Reading 2 back from the reloaded state
        // shows that the change made here reached the file of that same save.
        t->data().set("observerMark", Value(static_cast<std::int64_t>(saved.size())));
    });
    auto onLoad = makeObserver([&](const Payload& p) {
        loaded.push_back(*p.at("tracker").objectAs<ResumeTracker*>());
        Dict* context = *p.at("context").objectAs<Dict*>();
        context->set("sidecarProducer", "from the observer");
    });
    EventService::getInstance().subscribe(UploadEvent::resumeSave, onSave);
    EventService::getInstance().subscribe(UploadEvent::resumeLoad, onLoad);

    ResumeTracker t = rig.make();
    t.save();
    t.save();
    ResumeTracker again = rig.reopen();
    ASSERT_TRUE(again.load());
    // A clock at 4,000,000,000 seconds puts the state far past its limit. This refused load and
    // the one after the file is removed must not reach the load observer, which is why loaded ends
    // with a single entry.
    ResumeTracker expired = rig.reopen();
    expired.setClock([] { return 4'000'000'000.0; });
    EXPECT_THROW(expired.load(), ResumeValidationError);
    fs::remove(t.stateFile());
    EXPECT_FALSE(rig.reopen().load());

    // The event service is shared and both observers refer to locals of this test, so they are
    // removed before those locals go away.
    EventService::getInstance().unsubscribe(UploadEvent::resumeSave, onSave);
    EventService::getInstance().unsubscribe(UploadEvent::resumeLoad, onLoad);
    // Compares addresses: observers must receive the very tracker being saved, not a copy, or
    // their changes would be lost.
    EXPECT_EQ(saved, (std::vector<const ResumeTracker*>{&t, &t}));
    EXPECT_FALSE(fileExistedAtFirstSave);
    EXPECT_EQ(again.data().at("observerMark"), Value(2));
    EXPECT_EQ(loaded, std::vector<const ResumeTracker*>{&again});
    EXPECT_EQ(again.loadContext().get("sidecarProducer"), Value("from the observer"));
}

TEST(ResumeTrackerSave, EveryFailedStepKeepsThePreviousStateAndNoTemporaryFile) {
    struct Case {
        const char* step;
        bool replaced; // whether the new state is in place once the step failed
    };
    // The folder sync comes after the rename, so its failure still throws although the new state
    // is already under its final name. The three earlier failures leave the old file untouched.
    const Case cases[] = {{"write", false}, {"fsync", false}, {"rename", false},
                          {"fsyncFolder", true}};
    for (const Case& c : cases) {
        Rig rig;
        ResumeTracker t = rig.make();
        // This save uses the real file operations and provides the previous state that a failed
        // step must preserve.
        t.save();
        const std::string before = readAll(t.stateFile());
        std::vector<std::string> calls;
        AtomicWriteOps ops;
        // Records the step, then reports failure just for the one under test, setting errno as a
        // system call returning -1 would. The other steps go on to the real calls, so the files on
        // disk show a true partial run.
        auto failing = [&](const char* step) {
            calls.push_back(step);
            if (std::string(step) == c.step) {
                errno = EIO;
                return true;
            }
            return false;
        };
        ops.write = [&](int fd, const void* data, std::size_t n) -> long {
            return failing("write") ? -1 : ::write(fd, data, n);
        };
        ops.fsync = [&](int fd) { return failing("fsync") ? -1 : ::fsync(fd); };
        ops.rename = [&](const char* a, const char* b) {
            return failing("rename") ? -1 : ::rename(a, b);
        };
        ops.fsyncFolder = [&](int fd) { return failing("fsyncFolder") ? -1 : ::fsync(fd); };
        t.setFileOps(ops);
        t.markDone(1, Value(Dict{{"etag", "e1"}}));
        EXPECT_THROW(t.save(), FileWriteError) << c.step;
        const std::string after = readAll(t.stateFile());
        // Chunk 1 is marked between the two saves, so one result means the new state and byte
        // equality means the old one.
        if (c.replaced) EXPECT_EQ(parseJson(after).asDict().at("results").asDict().size(), 1u);
        else EXPECT_EQ(after, before) << c.step;
        // Lists the whole folder, so a leftover temporary file shows up whatever its name is.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(rig.folder)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{t.stateFile().filename().string()}) << c.step;
        // The steps run in this order, and stop at the failed one.
        const std::vector<std::string> order = {"write", "fsync", "rename", "fsyncFolder"};
        // For "rename" this builds write, fsync, rename. The comparison is exact, so it also
        // requires the small state to go out in a single write call.
        std::vector<std::string> expected;
        for (const auto& s : order) {
            expected.push_back(s);
            if (s == c.step) break;
        }
        EXPECT_EQ(calls, expected) << c.step;
    }
}

TEST(ResumeTrackerLoad, RefusesWhatCannotBeResumed) {
    constexpr double DAY = 86400;
    struct Case {
        const char* name;
        std::function<void(Rig&, ResumeTracker&)> arrange; // after the first save
        double ageSeconds;
        std::string reason; // empty: accepted
    };
    // The text is captured by value because the returned function runs later, when the parameter
    // is gone.
    auto writeState = [](const std::string& text) {
        return [text](Rig&, ResumeTracker& t) { std::ofstream(t.stateFile()) << text; };
    };
    // The age limit is inclusive: 7 * 86400 = 604800 seconds is accepted and 604801 is refused.
    // The corruption cases give only the start of the reason, and the last one is valid JSON whose
    // results has the wrong type.
    const Case cases[] = {
        {"exactly 7 days", nullptr, 7 * DAY, ""},
        {"7 days and 1 s", nullptr, 7 * DAY + 1,
         "resume state has expired (older than 7 days)"},
        {"source gone", [](Rig& r, ResumeTracker&) { fs::remove(r.source); }, 0,
         "file no longer exists"},
        {"not JSON", writeState("{\"uid\": "), 0, "corrupted resume state file: "},
        {"top-level array", writeState("[1, 2]"), 0, "corrupted resume state file: "},
        {"results a list", writeState("{\"results\": []}"), 0, "corrupted resume state file: "},
    };
    for (const Case& c : cases) {
        Rig rig;
        ResumeTracker t = rig.make();
        double clock = 1'800'000'000;
        // Set before the first save so that the age does not depend on real time: saved at
        // 1,800,000,000 and loaded at 1,800,604,800 is exactly seven days.
        t.setClock([&] { return clock; });
        t.save();
        if (c.arrange) c.arrange(rig, t);
        ResumeTracker again = rig.reopen();
        again.setClock([&] { return clock + c.ageSeconds; });
        const std::string& expected = c.reason;
        if (expected.empty()) {
            EXPECT_TRUE(again.load()) << c.name;
            continue;
        }
        try {
            again.load();
            // Records the failure without leaving the function, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ResumeValidationError& e) {
            EXPECT_EQ(e.reason.substr(0, expected.size()), expected) << c.name;
            // The message names the file even when the state cannot be parsed, so the name must
            // not depend on the state's contents.
            EXPECT_EQ(std::string(e.what()),
                      "Cannot resume upload for data.bin: " + e.reason) << c.name;
        }
    }
}

TEST(ResumeTrackerLoad, FileModifiedAfterStartIsRefusedEvenAfterLaterSaves) {
    Rig rig;
    ResumeTracker t = rig.make();
    t.save();
    const Value mtime = t.data().at("mtime");
    // The new content is also ten bytes, so the size cannot reveal the change and the modification
    // time has to.
    std::ofstream(rig.source) << "abcdefghij";
    // Leaves the access time alone and sets the modification time to 1000 seconds after the epoch.
    // That is older than the recorded one, so the check must look for a different time, not just a
    // newer one.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ::utimensat(AT_FDCWD, rig.source.c_str(), times, 0);
    t.markDone(1, Value(Dict{{"etag", "x"}}));
    t.save();
    // A later save must keep the time recorded at the start. Refreshing it would make the changed
    // source look like the one whose chunks were already sent.
    EXPECT_EQ(parseJson(readAll(t.stateFile())).asDict().at("mtime"), mtime);
    ResumeTracker again = rig.reopen();
    try {
        again.load();
        FAIL() << "a modified source was accepted";
    } catch (const ResumeValidationError& e) {
        EXPECT_EQ(e.reason, "File modified: " + rig.source.string());
        EXPECT_EQ(e.action(), std::optional<std::string>(
                                  "Please start a new upload with the current file."));
    }
}

TEST(ResumeTrackerLoad, MissingStateIsNoResumeAndMissingCreatedUsesTheFilesTime) {
    Rig rig;
    EXPECT_FALSE(rig.reopen().load());
    ResumeTracker t = rig.make();
    t.save();
    Value v = parseJson(readAll(t.stateFile()));
    v.asDict().erase("created");
    // Rewriting the file also gives it a fresh modification time, which stands in for the missing
    // "created" value and is therefore read after this line.
    std::ofstream(t.stateFile()) << toJson(v, JSON_INDENT2_ASCII);
    ResumeTracker again = rig.reopen();
    double now = 0;
    again.setClock([&] { return now; });
    struct stat st {};
    ::stat(t.stateFile().c_str(), &st);
    const double created = double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    // One second inside the limit here and two seconds past it below, so rounding in the
    // conversion to double cannot decide the result. The same tracker loads twice, so the age must
    // be judged anew on each load.
    now = created + 7 * 86400 - 1;
    EXPECT_TRUE(again.load());
    now = created + 7 * 86400 + 2;
    EXPECT_THROW(again.load(), ResumeValidationError);
}

TEST(ResumeTrackerRecords, OneEntryPerChunkAndEveryChunkBeforeTheCommit) {
    Rig rig;
    ResumeTracker t = rig.make();
    // The tag counts chunks from 0 while markDone counts from 1, so index 0 belongs to part 1.
    const Value tag(Dict{{"chunkIndex", 0}, {"tag", "dGFn"}});
    t.markDone(1, Value(Dict{{"etag", "a"}}), tag);
    // Marking a part again replaces its result and its tag: the count is 2, for parts 1 and 3, and
    // one tag remains.
    t.markDone(1, Value(Dict{{"etag", "b"}}), tag);
    t.markDone(3, Value(Dict{{"etag", "c"}}));
    EXPECT_EQ(t.getCompletedCount(), 2);
    EXPECT_EQ(t.data().at("e2eeTags").asList().size(), 1u);
    EXPECT_EQ(t.data().at("results").asDict().at("1"), Value(Dict{{"etag", "b"}}));
    EXPECT_TRUE(t.isDone(3));
    EXPECT_FALSE(t.isDone(2));
    try {
        t.getUploadResponses();
        FAIL() << "a missing chunk was not noticed";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Missing result for chunk 2");
    }
    t.markDone(2, Value(Dict{{"etag", "d"}}));
    auto replies = t.getUploadResponses();
    ASSERT_EQ(replies.size(), 3u);
    // Part 2 finished last but comes back second: replies follow part order, not completion order.
    EXPECT_EQ(replies[1], Value(Dict{{"etag", "d"}}));
    t.save();
    EXPECT_TRUE(fs::exists(t.stateFile()));
    t.cleanup();
    EXPECT_FALSE(fs::exists(t.stateFile()));
}

TEST(ResumeTrackerSealing, PythonOpensTheKeyAndAnotherDeviceCannot) {
    Rig rig;
    registerCryptoBackends();
    CryptoInterface crypto;
    const std::string deviceKey = "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBdevicekeytext";
    const Bytes contentKey = randomBytes(32);
    const Bytes nonceBase = randomBytes(12);
    // Opened before the key is stored, so the check at the end covers the messages of sealing,
    // saving, loading and each refusal.
    testing::CaptureLog log("");
    ResumeTracker t = rig.make();
    t.storeContentKey(contentKey, nonceBase, deviceKey, crypto);
    t.save();
    const std::string text = readAll(t.stateFile());
    const std::string rawB64 = base64Encode(contentKey);
    EXPECT_EQ(text.find(rawB64), std::string::npos);
    const std::string sealed = t.data().at("contentKey").asString();
    // 12 bytes of nonce, 32 of encrypted key and 16 of GCM tag make 60.
    EXPECT_EQ(base64Decode(sealed).size(), 60u);

    // Rebuilds the format from outside: HKDF with SHA-256, no salt and the seal label as info
    // turns the device key's text, not its decoded bytes, into a 32-byte AES key. The first 12
    // bytes of the blob are the nonce, and no associated data is used. A change to any of these
    // makes decryption fail.
    const std::string opened = python(
        "import base64,json\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "d=json.load(open(" + pyQuote(t.stateFile().string()) + "))\n"
        "blob=base64.b64decode(d['contentKey'])\n"
        "k=HKDF(hashes.SHA256(),32,None," + pyQuote(CONTENT_KEY_SEAL_LABEL) + ".encode())"
        ".derive(" + pyQuote(deviceKey) + ".encode())\n"
        "print(base64.b64encode(AESGCM(k).decrypt(blob[:12],blob[12:],None)).decode())");
    EXPECT_EQ(opened, rawB64);

    ResumeTracker again = rig.reopen();
    ASSERT_TRUE(again.load());
    auto keys = again.openContentKey(deviceKey, crypto);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->first, contentKey);
    EXPECT_EQ(keys->second, nonceBase);

    struct Refusal {
        const char* name;
        std::string sealedValue;
        std::string key;
    };
    // Valid base64 one byte below and one above the 60 a sealed key takes, so these two cases get
    // past decoding.
    std::string shortBlob = base64Encode(Bytes(59, 1));
    std::string longBlob = base64Encode(Bytes(61, 1));
    // One extra character in the device key derives a different AES key, so the GCM tag does not
    // verify. The "!!" is outside the base64 alphabet and replaces two characters, keeping the
    // length the same.
    const Refusal refusals[] = {
        {"another device", sealed, deviceKey + "x"},
        {"broken base64", "!!" + sealed.substr(2), deviceKey},
        {"59 bytes", shortBlob, deviceKey},
        {"61 bytes", longBlob, deviceKey},
    };
    for (const Refusal& r : refusals) {
        // Changes the loaded tracker in memory only; the state file keeps the good value.
        again.data().set("contentKey", r.sealedValue);
        try {
            again.openContentKey(r.key, crypto);
            ADD_FAILURE() << r.name << ": opened";
        } catch (const ResumeValidationError& e) {
            EXPECT_EQ(e.action(), std::optional<std::string>(
                                      "Please start a new upload with the current file."))
                << r.name;
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot resume upload for data.bin: ", 0), 0u)
                << r.name << ": the refusal names the file: " << e.what();
        }
    }
    // The rest of the state stays readable for the resume offer.
    EXPECT_EQ(again.data().at("uid"), Value("u1"));
    for (const auto& m : log.messages()) EXPECT_EQ(m.find(rawB64), std::string::npos) << m;
}

} // namespace
} // namespace pwk
