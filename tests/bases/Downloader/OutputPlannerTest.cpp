// Where a download's bytes go: the output path a name gets, the resume position of what is
// already there, names a sender chooses, devices and pipes, and standard output.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bases/Downloader/DownloaderTestSupport.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace downloadertest;
using namespace std::chrono_literals;

// The cast matters where char is signed: the bytes of UTF-8 letters would be negative there and
// count as control bytes. A newline is allowed, a carriage return or a tab is not.
bool hasControlByte(const std::string& text) {
    for (char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) return true;
    return false;
}

TEST(DownloaderRules, SenderNamesNeverCarryControlBytesNorReplaceFiles) {
    struct Case {
        std::string disposition, name;
    };
    // Each name passes through both steps: remoteFileName decodes the header, then safeFileName
    // replaces what must not stay. In the first case %1B and %07 turn into "_", while "[31m" is
    // printable and remains. When both forms of the parameter are present, filename* wins over
    // filename.
    for (const Case& c : std::vector<Case>{
             {"attachment; filename*=UTF-8''ctl%1B%5B31mred%07.txt", "ctl_[31mred_.txt"},
             {"attachment; filename=victim%00.txt", "victim_.txt"},
             {"attachment; filename*=UTF-8''na%C3%AFve.txt", "naïve.txt"},
             {"attachment; filename=\"q u.txt\"", "q u.txt"},
             {"attachment; filename=a.txt; filename*=UTF-8''b%C3%A9.txt", "bé.txt"},
             {"attachment; filename*=UTF-8''..%2F..%2Fx", "x"},
             {"attachment; filename=del%7F.txt", "del_.txt"},
             // "-" is standard output only when the user says so; dots alone name a folder.
             {"attachment; filename=-", "download.bin"},
             {"attachment; filename=...", "download.bin"},
             {"attachment; filename=.bashrc", "_bashrc"},
         }) {
        SCOPED_TRACE(c.disposition);
        EXPECT_EQ(safeFileName(remoteFileName(c.disposition, "http://h/u", false)), c.name);
    }
    Workspace w(1);
    writeFile(w.out("report.pdf"), "mine");
    writeFile(w.out("report (1).pdf"), "mine too");
    writeFile(w.out(".bashrc"), "rc");
    // The number goes before the extension and counts up to the first free name: "report.pdf" and
    // "report (1).pdf" are taken, so 2 is next.
    EXPECT_EQ(freeOutputPath(w.out("report.pdf").string()), w.out("report (2).pdf").string());
    // The leading dot of ".bashrc" starts no extension, so the number goes at the end.
    EXPECT_EQ(freeOutputPath(w.out(".bashrc").string()), w.out(".bashrc (1)").string());
    EXPECT_EQ(freeOutputPath(w.out("new.bin").string()), w.out("new.bin").string());

    // Output paths: a name from the server moves aside unless a resume finds the part file of
    // that very name; a path from the user keeps the rule that the file is replaced.
    WebRTCDownloader d([](const std::string&) {});
    struct PathCase {
        std::optional<std::string> output;
        std::string name;
        bool resume;
        fs::path expected;
    };
    writeFile(w.out("notes.txt"), "mine");
    writeFile(w.out("notes.txt.part"), "half");
    // No file "linked.txt" exists, so that name is free however the linked part file is judged.
    fs::create_symlink(w.out("notes.txt"), w.out("linked.txt.part"));
    // The folder cases take the sender's name. "report.pdf" has no part file, so even a resume
    // moves on to "report (2).pdf"; "notes.txt" has one, so a resume keeps the name and a fresh
    // download takes "notes (1).txt". In the last two cases the user named the output, and it is
    // kept although "report.pdf" exists.
    for (const PathCase& c : std::vector<PathCase>{
             {w.out().string(), "report.pdf", false, w.out("report (2).pdf")},
             {w.out().string(), "report.pdf", true, w.out("report (2).pdf")},
             {w.out().string(), "notes.txt", true, w.out("notes.txt")},
             {w.out().string(), "notes.txt", false, w.out("notes (1).txt")},
             {w.out().string(), "linked.txt", true, w.out("linked.txt")},
             {w.out("report.pdf").string(), "report.pdf", false, w.out("report.pdf")},
             {std::string("-"), "report.pdf", false, "-"},
         }) {
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(d._chooseOutputPath(c.output, c.name, c.resume), c.expected.string());
    }
}

// The returned position is where writing goes on, and the file must have just that length
// afterwards. If it were longer, appended bytes would land behind stale ones; if it were deleted,
// the position must be 0.
TEST(DownloaderRules, ResumePositionTable) {
    Workspace w(1);
    WebRTCDownloader d([](const std::string&) {});
    fs::path f = w.out("part.bin");
    struct Case {
        std::string what;
        std::size_t existing; // bytes in the file before; npos: no file
        std::int64_t size;
        bool allowResume;
        // When set, a resume can start only at a multiple of this. 1500 bytes with a chunk of 1024
        // hold one whole chunk, so the file is cut to 1024 and the position is 1024.
        std::optional<std::size_t> chunk;
        std::int64_t position;
        std::size_t after; // npos: file deleted
    };
    const auto none = std::string::npos;
    // A size of -1 means unknown. Such a file cannot be recognised as complete, so with resume
    // allowed its 700 bytes are simply the position.
    for (const Case& c : std::vector<Case>{
             {"no file", none, 5000, true, std::nullopt, 0, none},
             {"partial, resume", 1000, 5000, true, std::nullopt, 1000, 1000},
             {"partial, no resume", 1000, 5000, false, std::nullopt, 0, none},
             {"complete", 5000, 5000, true, std::nullopt, 5000, 5000},
             {"unknown size, resume", 700, -1, true, std::nullopt, 700, 700},
             {"unknown size, no resume", 700, -1, false, std::nullopt, 0, none},
             {"encrypted, inside a chunk", 1500, 5000, true, 1024, 1024, 1024},
             // Complete first: a whole file that is not a chunk multiple is not cut.
             {"encrypted, complete", 5000, 5000, true, 1024, 5000, 5000},
         }) {
        SCOPED_TRACE(c.what);
        // The case before may have left a file behind, and "no file" must hold where the table
        // says so. Removing a path that does not exist is no error.
        fs::remove(f);
        if (c.existing != none) writeFile(f, std::string(c.existing, 'a'));
        EXPECT_EQ(d._handleResumeLogic(f.string(), c.size, c.allowResume, c.chunk), c.position);
        if (c.after == none)
            EXPECT_FALSE(fs::exists(f));
        else
            EXPECT_EQ(fs::file_size(f), c.after);
    }
    // A device is written afresh and never deleted.
    EXPECT_EQ(d._handleResumeLogic("/dev/null", 5000, true), 0);
    EXPECT_TRUE(fs::exists("/dev/null"));
    // A symbolic link is no part file of ours: it goes, and what it points to stays as it was.
    fs::path target = w.out("target.bin");
    writeFile(target, std::string(1000, 't'));
    // The last case of the table leaves its 5000 bytes here, and a link cannot be created over an
    // existing file.
    fs::remove(f);
    fs::create_symlink(target, f);
    // Followed through the link, the 1000 bytes of the target would give a position of 1000; 0
    // shows that they were not counted.
    EXPECT_EQ(d._handleResumeLogic(f.string(), 5000, true), 0);
    // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
    // removed link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f)));
    EXPECT_EQ(readFile(target), std::string(1000, 't'));
}

TEST(DownloadCommandRules, SenderNamesNeitherReplaceFilesNorReachTheTerminalRaw) {
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(3000);
    // Both files lie in the folder the command runs in, under names the sender is about to claim.
    // Their content is compared once more after all the downloads.
    writeFile(w.out(".bashrc"), "export MINE=1\n");
    writeFile(w.out("report.pdf"), "my report");
    struct Case {
        std::string disposition, saved;
    };
    for (const Case& c : std::vector<Case>{
             {"attachment; filename=.bashrc", "_bashrc"},
             {"attachment; filename=report.pdf", "report (1).pdf"},
             {"attachment; filename*=UTF-8''ctl%1B%5B31mred%07.txt", "ctl_[31mred_.txt"},
             {"attachment; filename=victim%00.txt", "victim_.txt"},
         }) {
        SCOPED_TRACE(c.saved);
        StandIn s(w, {"--disposition", c.disposition});
        // Without -o the name comes from the sender and the file goes into the current folder,
        // hence the cd.
        Outcome r = shell("cd " + w.out().string() + " && " + pwkBinary().string() +
                          " --cli download " + s.link());
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_NE(r.out.find("Downloaded: " + c.saved), std::string::npos) << r.out;
        auto at = r.out.find("Downloaded: ");
        ASSERT_NE(at, std::string::npos);
        // Only the line that shows the name is searched for every control byte; the bell byte is
        // searched for in the whole output. If no newline follows, the length is huge and substr
        // stops at the end of the text.
        EXPECT_FALSE(hasControlByte(r.out.substr(at, r.out.find('\n', at) - at))) << r.out;
        EXPECT_EQ(r.out.find('\x07'), std::string::npos);
        EXPECT_TRUE(readFile(w.out(c.saved)) == w.content);
    }
    EXPECT_EQ(readFile(w.out(".bashrc")), "export MINE=1\n");
    EXPECT_EQ(readFile(w.out("report.pdf")), "my report");
}

TEST(DownloadCommandRules, DevicesAndNamedPipesAreOutputs) {
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    // 600000 bytes are more than a pipe holds by default on Linux, so the download to the pipe can
    // finish only while a reader drains it.
    Workspace w(600000);
    Share share(w);
    Outcome toNull =
        shell(pwkBinary().string() + " --cli download " + share.link() + " -o /dev/null");
    EXPECT_EQ(toNull.rc, 0) << toNull.out;
    EXPECT_NE(toNull.out.find("Checksum verified"), std::string::npos) << toNull.out;

    fs::path fifo = w.dir / "pipe", got = w.dir / "got.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing blocks until somebody reads, so cat starts first, in the
    // background. The download's exit code is saved before wait overwrites it, and the wait makes
    // sure got.bin is complete before the test reads it.
    Outcome toFifo = shell("cat " + fifo.string() + " >" + got.string() + " & reader=$!; " +
                           pwkBinary().string() + " --cli download " + share.link() + " -o " +
                           fifo.string() + "; rc=$?; wait $reader; exit $rc");
    EXPECT_EQ(toFifo.rc, 0) << toFifo.out;
    EXPECT_TRUE(readFile(got) == w.content);
    // The path must still be the pipe: a download that wrote a part file and renamed it would have
    // put a regular file in its place.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(DownloaderStandIn, HostileNameStaysInTheOutputFolder) {
    Workspace w(100);
    StandIn s(w, {"--disposition", "attachment; filename*=UTF-8''..%2F..%2Fevil.bin"});
    Client client;
    std::string path = client.downloader.downloadFile(s.link(), w.out().string());
    // The decoded name is "../../evil.bin"; only its last component is joined to the output
    // folder.
    EXPECT_EQ(path, w.out("evil.bin").string());
    EXPECT_TRUE(readFile(path) == w.content);
    EXPECT_FALSE(fs::exists(w.dir / "evil.bin"));
}

TEST(DownloadCommand, StdoutIntoHeadFailsAndTheDataComesAlone) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    fs::path pwk = fs::path(PWK_BINARY_DIR) / "pwk";
    if (!fs::exists(pwk)) GTEST_SKIP() << "pwk not built";
    Workspace w(3 * 1048576);
    Share share(w);
    fs::path head = w.dir / "head.bin", err = w.dir / "err.txt";
    int status = -1;
    // With pipefail the pipeline fails when the download does, although head itself ends with 0.
    // It is an option of bash, so bash is called by name, and the single quotes leave "$?" to that
    // inner shell.
    std::string rc = testing::runCommand(
        "bash -c 'set -o pipefail; " + pwk.string() + " --cli download --stdout " + share.link() +
            " 2>" + err.string() + " | head -c 1000 >" + head.string() + "; echo $?'",
        &status);
    // The reader took 1000 bytes of 3 MiB: never reported as a complete download.
    EXPECT_EQ(rc, "1\n") << readFile(err);
    // Said in plain words, without the report block of unexpected failures.
    EXPECT_NE(readFile(err).find("The program reading standard output closed it: the download "
                                 "stopped early\n"),
              std::string::npos)
        << readFile(err);
    EXPECT_EQ(readFile(err).find("Oops"), std::string::npos) << readFile(err);
    // The first 1000 bytes are the content's own, so no message slipped in before the data.
    EXPECT_TRUE(readFile(head) == w.content.substr(0, 1000));

    // The whole stream: data alone on standard output, the messages on standard error.
    fs::path whole = w.dir / "whole.bin";
    // No pipe this time, so "$?" is the exit code of the download itself.
    rc = testing::runCommand("bash -c '" + pwk.string() + " --cli download --stdout " +
                             share.link() + " 2>" + err.string() + " >" + whole.string() +
                             "; echo $?'");
    EXPECT_EQ(rc, "0\n") << readFile(err);
    EXPECT_TRUE(readFile(whole) == w.content);
    EXPECT_NE(readFile(err).find("Download complete"), std::string::npos);

    // To a file: "Downloaded: {path}".
    std::string said = testing::runCommand("cd " + w.out().string() + " && " + pwk.string() +
                                           " --cli download " + share.link() + " 2>&1; echo rc=$?");
    // Standard error is joined in, so the message is found whichever stream it went to.
    EXPECT_NE(said.find("Downloaded: data.bin"), std::string::npos) << said;
    EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
    EXPECT_TRUE(readFile(w.out("data.bin")) == w.content);
}

} // namespace
} // namespace pwk
