// `pwk download` with the real binary against a loopback stand-in of a share: what reaches
// standard output and standard error with and without --stdout (or "-o -"), the credentials it
// sends, the exit codes of success, failure, a usage error and Ctrl+C with its resume, the lines
// of an unverified download, replies without end, a full disk, links and names a sender
// chooses. (A reader of standard output that stops early is covered with the downloader's own
// tests.)

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "fixtures/FixtureProcess.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

const std::string UID = "dlCmd42x";
const std::vector<std::string> NO_WEBRTC{"DISABLE_WEBRTC=True"};

// It starts with two line breaks because it is appended to the sentence that names the folder
// change. One find() then checks the sentence, the blank line and the advice as a single unbroken
// block.
const char* FOLDER_ADVICE =
    "\n\nThe shared folder contents changed during the transfer.\nPlease contact the person who "
    "shared the file and ask them to share it again.\n";

class DownloadCLI : public BinaryTest {
protected:
    void SetUp() override {
        // The base goes first: it empties and recreates dir_, so a source written before it would
        // be deleted.
        BinaryTest::SetUp();
        // More than a pipe buffer, every byte value.
        content_ = patternedBytes(300 * 1024 + 7, 131, 509);
        writeFile(dir_ / "source.bin", content_);
    }

    // Options go after the fixed arguments. The command is separate from standIn() so that the
    // failure test can hand several copies of it to FixtureProcess::startAll().
    std::vector<std::string> standInCommand(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"python3", fixturePath("downloader/share_standin.py"),
                                      (dir_ / "source.bin").string(), "--uid", UID};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    FixtureProcess standIn(std::vector<std::string> extra = {}) {
        return FixtureProcess(standInCommand(std::move(extra)));
    }
    static std::string linkOf(const FixtureProcess& p, const std::string& uid = UID) {
        return "http://127.0.0.1:" + std::to_string(p.port()) + "/" + uid;
    }

    // The source's bytes, 307,207 of them; the bounds test spells that number out in an expected
    // message, so a new size must be changed there too. The pattern's step alone would repeat
    // every 256 bytes; the stride adds one after each 509, so byte 509 is 120 where the step alone
    // gives 119, and a long chunk written 256 bytes off its place does not compare equal.
    std::string content_;
};

TEST_F(DownloadCLI, StdoutCarriesOnlyTheContentAndMessagesGoToStderr) {
    FixtureProcess share = standIn();
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"--stdout"}, std::vector<std::string>{"-o", "-"}}) {
        SCOPED_TRACE(output.back());
        std::vector<std::string> argv{BINARY.string(), "--cli", "download", linkOf(share)};
        argv.insert(argv.end(), output.begin(), output.end());
        Outcome o = ProgramRun(dir_, argv, "stdout", NO_WEBRTC).wait();
        EXPECT_EQ(o.code, 0) << o.err;
        // The comparison is made outside EXPECT_EQ so that a failure prints a size instead of 300
        // KiB of binary data.
        EXPECT_TRUE(o.out == content_) << "stdout holds " << o.out.size() << " bytes";
        EXPECT_NE(o.err.find("Download complete\n"), std::string::npos) << o.err;
        // The program runs inside dir_, so taking "-" for a file name would leave a file here.
        EXPECT_FALSE(fs::exists(dir_ / "-"));
    }

    // Without --stdout the file is written and the line names the returned path.
    Outcome f =
        ProgramRun(dir_, {BINARY.string(), "--cli", "download", linkOf(share), "-o", "got.bin"},
                   "file", NO_WEBRTC)
            .wait();
    EXPECT_EQ(f.code, 0) << f.out << f.err;
    EXPECT_NE(f.out.find("Downloaded: got.bin\n"), std::string::npos) << f.out;
    EXPECT_EQ(f.out.find("Download complete"), std::string::npos);
    EXPECT_TRUE(readFile(dir_ / "got.bin") == content_);
}

// Each failure with --stdout or "-o -": standard output is a byte prefix of the content, the
// whole failure block is on standard error, exit 1. Into a file the same block is on stdout.
TEST_F(DownloadCLI, FailuresNeverEnterThePipedData) {
    // One way to fail, run once per output. An empty `uid` means a link to a port where nothing
    // listens, and `firstLine` is searched for as a substring, so it may stop before a part that
    // varies, such as the port.
    struct Case {
        const char* name;
        std::vector<std::string> standInOptions;
        std::string uid; // the link's identifier
        std::vector<std::string> env;
        std::string firstLine;
        // A link that leads nowhere gets a direction instead of the block that asks to try
        // again or to write to support.
        bool ended = false;
    };
    const std::string ended = "\nThe share may have ended: ask the sender for a new link.\n";
    const std::vector<Case> cases{
        {"missing share (404)",
         {},
         "noSuchId",
         {},
         "Invalid download URL: HTTP error 404 for http://127.0.0.1:",
         true},
        {"nothing listens", {}, "", {}, "Invalid download URL: ", true},
        {"stalled mid-body",
         {"--stall"},
         UID,
         {"HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS=2"},
         "Oops, something went wrong: Download failed: Network error during HTTP download: "},
        {"folder changed mid-body",
         {"--stall", "--status-error", "FolderChangedException"},
         UID,
         {},
         std::string("Oops, something went wrong: The folder changed on the sender's side") +
             FOLDER_ADVICE},
    };
    // The last word of each entry identifies it: it labels the trace, and "partial.bin" is what
    // tells the file run from the two that write to standard output.
    const std::vector<std::vector<std::string>> outputs{
        {"--stdout"}, {"-o", "-"}, {"-o", "partial.bin"}};
    for (const auto& c : cases) {
        // The outputs of a case run at once, each against a stand-in of its own: a stalled body
        // takes several seconds to be given up on, whatever the load.
        auto shares = FixtureProcess::startAll(std::vector<std::vector<std::string>>(
            outputs.size(), standInCommand(c.standInOptions)));
        std::vector<std::unique_ptr<ProgramRun>> runs;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            std::string link =
                c.uid.empty()
                    ? "http://127.0.0.1:" + std::to_string(pwk::getAvailablePort()) + "/" + UID
                    : linkOf(*shares[i], c.uid);
            std::vector<std::string> argv{BINARY.string(), "--cli", "download", link};
            argv.insert(argv.end(), outputs[i].begin(), outputs[i].end());
            std::vector<std::string> env = NO_WEBRTC;
            env.insert(env.end(), c.env.begin(), c.env.end());
            // The runs share dir_ at the same time, so each needs a tag of its own (fail0, fail1,
            // fail2) or they would write over each other's captured output. The next case can
            // reuse the tags, because this case's runs have ended and the files are truncated on
            // opening.
            runs.push_back(
                std::make_unique<ProgramRun>(dir_, argv, "fail" + std::to_string(i), env));
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& output = outputs[i];
            bool toStdout = output.back() != "partial.bin";
            SCOPED_TRACE(std::string(c.name) + " " + output.back());
            // The limit counts from this call, not from the start of the run. A run that exceeds
            // it is killed and keeps the code -1, so the check for 1 below also catches a hang.
            Outcome o = runs[i]->wait(60s);
            EXPECT_EQ(o.code, 1) << o.out << o.err;
            const std::string& messages = toStdout ? o.err : o.out;
            EXPECT_NE(messages.find(c.firstLine), std::string::npos) << messages;
            // Comparing two truth values checks both directions: the text must be present in an
            // ordinary failure and absent when the link leads nowhere. The next three checks work
            // the same way, the last one reversed.
            EXPECT_EQ(messages.find("Please try again or try later.\n") != std::string::npos,
                      !c.ended)
                << messages;
            EXPECT_EQ(messages.find("contact us") != std::string::npos, !c.ended) << messages;
            EXPECT_EQ(messages.find("Oops") != std::string::npos, !c.ended) << messages;
            EXPECT_EQ(messages.find(ended) != std::string::npos, c.ended) << messages;
            if (toStdout) {
                // compare() clamps to the content's length, so output longer than the content
                // fails too, while empty output counts as a valid prefix.
                EXPECT_TRUE(content_.compare(0, o.out.size(), o.out) == 0)
                    << "stdout is not a prefix of the content (" << o.out.size() << " bytes)";
                EXPECT_EQ(o.out.find("Oops"), std::string::npos);
                if (c.uid != UID) { // nothing of a share that is not there
                    EXPECT_TRUE(o.out.empty()) << o.out.size();
                }
            }
        }
    }
}

TEST_F(DownloadCLI, CredentialsGoOnlyWithANonEmptyPassword) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        std::string authorization; // empty: no Authorization header on any request
    };
    // The expected values are the Base64 of "user:password": "bob:pw" gives Ym9iOnB3, and with no
    // user named "pwk:pw" gives cHdrOnB3. A password found only in the environment must not be
    // sent.
    const std::vector<Case> cases{
        {"user alone", {"--auth-user", "bob"}, {}, ""},
        {"empty password", {"--auth-user", "bob", "--auth-password", ""}, {}, ""},
        {"environment password", {}, {"PWK_AUTH_PASSWORD=fromenv"}, ""},
        {"user and password",
         {"--auth-user", "bob", "--auth-password", "pw"},
         {},
         "Basic Ym9iOnB3"},
        {"default user", {"--auth-password", "pw"}, {}, "Basic cHdrOnB3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureProcess share = standIn();
        std::vector<std::string> argv{BINARY.string(), "--cli", "download",
                                      linkOf(share),   "-o",    "got.bin"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::vector<std::string> env = NO_WEBRTC;
        env.insert(env.end(), c.env.begin(), c.env.end());
        Outcome o = ProgramRun(dir_, argv, "auth", env).wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        auto requests = share.lines();
        // The loop skips the first line, so without a second one it would check nothing and the
        // case would pass without any request examined.
        ASSERT_GT(requests.size(), 1u);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            bool sent = requests[i].find("\"Authorization\"") != std::string::npos;
            if (c.authorization.empty()) {
                EXPECT_FALSE(sent) << requests[i];
            } else {
                EXPECT_NE(requests[i].find("\"Authorization\": \"" + c.authorization + "\""),
                          std::string::npos)
                    << requests[i];
            }
        }
    }
}

TEST_F(DownloadCLI, UsageErrorExitsTwo) {
    Outcome o = ProgramRun(dir_, {BINARY.string(), "--cli", "download"}, "usage").wait();
    EXPECT_EQ(o.code, 2) << o.out << o.err;
    EXPECT_NE(o.err.find("usage:"), std::string::npos) << o.err;
}

// The bytes written so far: of the file, or of the run's standard output.
std::uintmax_t arrivedAt(const fs::path& p) {
    // The error_code form returns 0 for a file that does not exist yet instead of throwing, which
    // lets callers poll before the download has created it.
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

TEST_F(DownloadCLI, CtrlCIsNoSuccessAndResumeFinishesThePartFile) {
    struct Case {
        std::string what;
        std::vector<std::string> output;
    };
    const std::size_t half = content_.size() / 2;
    for (const Case& c : {Case{"file", {"-o", "partial.bin"}}, Case{"stdout", {"--stdout"}}}) {
        SCOPED_TRACE(c.what);
        const bool toFile = c.what == "file";
        // Half the body, then silence: the download is under way when the signal comes.
        FixtureProcess share = standIn({"--stall"});
        std::vector<std::string> argv{BINARY.string(), "--cli", "download", linkOf(share)};
        argv.insert(argv.end(), c.output.begin(), c.output.end());
        ProgramRun run(dir_, argv, "ctrlc-" + c.what, NO_WEBRTC);
        // In file mode the bytes gather in the ".part" file; in stdout mode they are seen in the
        // file that captures the run's standard output, whose name comes from the run's tag.
        const fs::path watched = toFile ? dir_ / "partial.bin.part" : dir_ / ("ctrlc-" + c.what + ".out");
        auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end && arrivedAt(watched) < half)
            std::this_thread::sleep_for(20ms);
        // Equality and not "at least": more than half would mean the body had not stopped, and the
        // signal could then arrive after the download had finished.
        ASSERT_EQ(arrivedAt(watched), half) << run.err();
        ::kill(run.pid(), SIGINT);
        Outcome o = run.wait();
        // The program has to handle the signal and exit by itself with 130, that is 128 + SIGINT
        // (2). Had the signal killed it, wait() would report signal 2 and code -1.
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.code, 130) << o.out << o.err;
        if (!toFile) {
            // Nothing but content on standard output, the exit line included.
            EXPECT_TRUE(o.out == content_.substr(0, half)) << o.out.size() << " bytes";
            EXPECT_NE(o.err.find("\nExiting on user request (Ctrl+C)...\n"), std::string::npos)
                << o.err;
            continue;
        }
        EXPECT_NE(o.err.find("Download interrupted: run the same command with --resume to "
                             "continue\n"),
                  std::string::npos)
            << o.err;
        EXPECT_FALSE(fs::exists(dir_ / "partial.bin")) << "a partial file under the final name";
        EXPECT_EQ(readFile(dir_ / "partial.bin.part"), content_.substr(0, half));

        FixtureProcess whole = standIn();
        argv = {BINARY.string(), "--cli",   "download", linkOf(whole), "-o",
                "partial.bin",   "--resume"};
        Outcome r = ProgramRun(dir_, argv, "resume", NO_WEBRTC).wait();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(readFile(dir_ / "partial.bin") == content_);
        EXPECT_FALSE(fs::exists(dir_ / "partial.bin.part"));
        EXPECT_NE(r.out.find("Checksum verified"), std::string::npos) << r.out << r.err;
        bool ranged = false;
        for (const auto& line : whole.lines())
            ranged = ranged || line.find("\"range\": \"bytes=" + std::to_string(half) + "-\"") !=
                                   std::string::npos;
        EXPECT_TRUE(ranged) << "the resume fetched more than the rest";
    }
}

TEST_F(DownloadCLI, AnUnverifiedDownloadSaysWhyOnStandardError) {
    struct Case {
        std::string checksum, reason; // empty reason: verified
    };
    for (const Case& c : std::vector<Case>{
             {"not-ready", "the sender's checksum did not become ready"},
             {"webrtc", "the sender's checksum is of a transfer over webrtc, this one went over http"},
             {"sha256", "the sender's checksum algorithm sha256 is not supported"},
             {"good", ""},
         }) {
        SCOPED_TRACE(c.checksum);
        FixtureProcess share = standIn({"--checksum", c.checksum});
        Outcome o =
            ProgramRun(dir_, {BINARY.string(), "--cli", "download", linkOf(share), "-o", "v.bin"},
                       "verify", NO_WEBRTC)
                .wait();
        // Being unverified is no failure: the exit code is 0 and the file is complete in every
        // case here.
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_TRUE(readFile(dir_ / "v.bin") == content_);
        const std::string line = "Download not verified: ";
        if (c.reason.empty()) {
            EXPECT_EQ(o.err.find(line), std::string::npos) << o.err;
            EXPECT_NE(o.out.find("Checksum verified"), std::string::npos) << o.out;
            continue;
        }
        EXPECT_NE(o.err.find(line + c.reason + "\n"), std::string::npos) << o.err;
        // The first and the last occurrence coincide only when there is one. Both would also be
        // equal if the line were absent, which the check above rules out.
        EXPECT_EQ(o.err.find(line), o.err.rfind(line)) << "one line: " << o.err;
        EXPECT_EQ(o.out.find("Checksum verified"), std::string::npos) << o.out;
    }
}

// The peak memory of a running process, sampled until it ends.
std::size_t peakKiB(ProgramRun& run, Outcome& outcome) {
    std::size_t peak = 0;
    // The process is read through /proc and not reaped here. Until run.wait() collects it, an
    // ended process stays as a zombie, so its entry cannot pass to another process with the same
    // number.
    const std::string status = "/proc/" + std::to_string(run.pid()) + "/status";
    auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::ifstream in(status);
        std::string line;
        bool zombie = false;
        while (std::getline(in, line)) {
            if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) zombie = true;
            // VmHWM is the kernel's own high-water mark, so a peak between two samples is still
            // seen by the next one. A line such as "VmHWM:   51200 kB" gives 51200: stoul skips
            // the blanks and stops before the unit. A zombie has no such line, and the last value
            // read is kept.
            if (line.rfind("VmHWM:", 0) == 0) peak = std::max<std::size_t>(peak, std::stoul(line.substr(6)));
        }
        if (zombie || !in.is_open() || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(20ms);
    }
    outcome = run.wait();
    return peak;
}

TEST_F(DownloadCLI, RepliesAndBodiesAreBoundedByWhatWasAnnounced) {
    struct Case {
        std::string endless, failure;
    };
    // The first limit is 1 MiB, for a reply that never ends. The second is the size of content_,
    // written with a thousands separator.
    for (const Case& c : std::vector<Case>{
             {"checksum", "Reply body larger than 1048576 bytes"},
             {"body", "The server sent more than the announced 307,207 bytes"},
         }) {
        SCOPED_TRACE(c.endless);
        FixtureProcess share = standIn({"--endless", c.endless});
        ProgramRun run(dir_, {BINARY.string(), "--cli", "download", linkOf(share), "-o", "e.bin"},
                       "endless-" + c.endless, NO_WEBRTC);
        Outcome o;
        std::size_t peak = peakKiB(run, o);
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_NE(o.out.find(c.failure), std::string::npos) << o.out;
        // 100 * 1024 KiB is 100 MiB. A program that gathered an endless reply would keep growing
        // past it.
        EXPECT_LT(peak, 100u * 1024) << "peak memory in KiB";
        EXPECT_FALSE(fs::exists(dir_ / "e.bin"));
        // The part file may hold what was announced, but none of the surplus.
        EXPECT_LE(arrivedAt(dir_ / "e.bin.part"), content_.size());
    }
}

TEST_F(DownloadCLI, AFullDiskStopsTheTransferAndKeepsThePartFile) {
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    // 128 KiB is less than half of the content, so the disk fills midway. Mounting needs
    // privileges, and the test is skipped where it is refused.
    std::string mount = "mount -t tmpfs -o size=128k tmpfs " + small.string() + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a small file system here";
    // Created only once the mount has succeeded, and destroyed when the test body ends, before
    // TearDown() removes dir_, which could not delete a folder that is still a mount point. The
    // "!" is there because GCC warns about an ignored system() result even under a cast to void.
    struct Unmount {
        fs::path p;
        ~Unmount() { (void)!std::system(("umount " + p.string()).c_str()); }
    } unmount{small};
    FixtureProcess share = standIn();
    Outcome o = ProgramRun(dir_,
                           {BINARY.string(), "--cli", "download", linkOf(share), "-o",
                            (small / "x.bin").string()},
                           "full", NO_WEBRTC)
                    .wait();
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.out.find("No space left on device"), std::string::npos) << o.out;
    // A full disk must be reported as itself and not as a failure of both ways to transfer.
    EXPECT_EQ(o.out.find("Both WebRTC and HTTP"), std::string::npos) << o.out;
    EXPECT_GT(arrivedAt(small / "x.bin.part"), 0u);
    EXPECT_TRUE(readFile(small / "x.bin.part") == content_.substr(0, arrivedAt(small / "x.bin.part")));
    EXPECT_FALSE(fs::exists(small / "x.bin"));
}

TEST_F(DownloadCLI, ResumeNeverFollowsALinkWithTheSendersName) {
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    struct Case {
        std::string what, link; // the symbolic link's name
        std::string saved;      // where the content lands
    };
    // When the final name is taken by the link, the content goes to a numbered name beside it.
    // When only the part name is taken, the final name is free and is used.
    for (const Case& c : std::vector<Case>{
             {"the name itself", "link.txt", "link (1).txt"},
             {"its part file", "link.txt.part", "link.txt"},
         }) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / ("f-" + c.link);
        fs::create_directories(folder);
        // Written again for each case, so that damage done in the first would not show up as a
        // failure of the second.
        writeFile(elsewhere, "precious\n");
        fs::create_symlink(elsewhere, folder / c.link);
        // No -o is given below, so the file name comes from this header and meets the link planted
        // in the folder.
        FixtureProcess share = standIn({"--disposition", "attachment; filename=link.txt"});
        Outcome o =
            ProgramRun(folder, {BINARY.string(), "--cli", "download", linkOf(share), "--resume"},
                       "resume", NO_WEBRTC)
                .wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_EQ(readFile(elsewhere), "precious\n");
        EXPECT_TRUE(readFile(folder / c.saved) == content_);
        EXPECT_NE(o.out.find("Downloaded: " + c.saved), std::string::npos) << o.out;
    }
}

// A file a sender names "-", ".bashrc" or with terminal controls, through a real share.
TEST_F(DownloadCLI, ASendersNameIsAlwaysAPlainVisibleFileName) {
    // The share runs in dir_ and prefers the tunnel configured here, which makes its link a
    // loopback address that waitForLine() can recognise.
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    writeFile(dir_ / "small.txt", "small content\n");
    struct Case {
        std::string name, saved;
    };
    // Each control character becomes one underscore: in the last name the leading ESC gives "_",
    // and the BEL followed by the second ESC gives "__". The printable rest of the sequences
    // stays.
    for (const Case& c : std::vector<Case>{
             {"-", "download.bin"},
             {".bashrc", "_bashrc"},
             {"\x1b]0;owned\x07\x1b[31mred.txt", "_]0;owned__[31mred.txt"},
         }) {
        SCOPED_TRACE(c.saved);
        // The tag is built from the saved name because it becomes part of a file name, where the
        // raw one would bring its control characters along.
        ProgramRun sender(dir_, shareCommand({"small.txt", "--name", c.name}),
                          "share-" + c.saved);
        std::string link = sender.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << sender.out() << sender.err();
        const fs::path folder = dir_ / ("in-" + c.saved);
        fs::create_directories(folder);
        Outcome o =
            ProgramRun(folder, {BINARY.string(), "--cli", "download", link}, "download").wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_EQ(readFile(folder / c.saved), "small content\n");
        // This matters for the name "-": treated as an output option, it would send the content to
        // standard output.
        EXPECT_EQ(o.out.find("small content"), std::string::npos) << "content on the terminal";
        // None of the sender's controls: no title (OSC), no colour, no bell. (The progress
        // bar's own line erase is the program's, not the sender's.)
        for (const std::string& text : {o.out, o.err}) {
            EXPECT_EQ(text.find("\x1b]"), std::string::npos) << text;
            EXPECT_EQ(text.find("\x1b[31m"), std::string::npos) << text;
            EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        }
        ::kill(sender.pid(), SIGINT);
        // Waiting lets the share end by itself before the next case starts one. If an assertion
        // leaves the loop earlier, the destructor kills it instead.
        sender.wait();
    }
}

} // namespace
