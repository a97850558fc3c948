// The preview routes of the real `pwk share` of a folder, fetched with curl: the listing
// against an oracle over the downloaded archive, file bodies and ranges, thumbnails under an X
// server of the test's own (and without one), a stuck ffmpeg, and end-to-end encryption.

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addons/Preview/PreviewManifest.h"
#include "support/RunCommand.h"

namespace {

using namespace clitest;
using pwk::test::runShell;
using pwk::test::shellQuote;

// Put in front of the share's command line, after python3, when a test asks for a display; the
// process a test then holds is this wrapper and pwk is its child.
const fs::path WITH_XVFB = fs::path(PWK_SOURCE_DIR) / "tests/support/with-xvfb";
const fs::path FIXTURES = fs::path(PWK_FIXTURES_DIR) / "preview";

// One answer as curl left it: the raw header block, still with its CR LF line ends, and the body
// bytes. The code is 0 when no HTTP answer came at all, because curl then prints 000.
struct Reply {
    int code = 0;
    std::string headers;
    std::string body;
};

// The `hash` value of a member: BLAKE2b with a 32-byte digest, so 64 hex digits, over the name as
// it stands in the archive, shared folder included ("album/big.bin", not "big.bin"). It is worked
// out in Python so that the program's own hash is checked against something independent. Each call
// starts an interpreter, which is slow in a loop.
std::string hashOf(const std::string& arcname) {
    auto r = runShell("python3 -c 'import hashlib,sys;print(hashlib.blake2b(sys.argv[1].encode(),"
                      "digest_size=32).hexdigest(),end=\"\")' " +
                      shellQuote(arcname));
    return r.out;
}

// Fixture for one share at a time. A test first lays out its files in dir_, then calls share(),
// which sets link_, and only then get(), which builds its URLs on link_. Replies pass through
// fixed file names in dir_, so get() and identify() must not run in two threads at once.
class PreviewRoutes : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    }

    // Runs in dir_, so commands may use relative names. Gives the exit code, or -1 when the shell
    // did not exit normally, so a comparison with 0 catches both kinds of failure.
    int shell(const std::string& command) {
        int status = std::system(("cd " + shellQuote(dir_.string()) + " && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // `ffmpeg` makes the pictures and the clip: the program the thumbnails read them with too.
    void makeMedia(const std::string& source, const std::string& file) {
        // An ASSERT in a helper leaves only the helper: the test is marked failed but its next
        // lines still run.
        ASSERT_EQ(shell("ffmpeg -loglevel error -y " + source + " " + shellQuote(file)), 0) << file;
    }

    // The folder most tests share. Its pictures are wide, tall and already small, so that each way
    // of fitting a thumbnail shows; beside them lie a clip, a false video, plain text, an empty
    // file and a larger binary.
    void makeAlbum() {
        fs::create_directories(dir_ / "album/photos");
        // Holds no file, so that the manifest test can see that a bare folder gets no entry.
        fs::create_directories(dir_ / "album/empty");
        // One ffmpeg run makes them all: its start costs more than any of these pictures.
        struct Media {
            const char* source;
            const char* output;
            const char* file;
        };
        // The first name carries a non-ASCII letter, a space and a double quote to exercise
        // hashing, shell quoting and the encoded Content-Disposition.
        const Media media[] = {
            {"color=red:s=1000x500", "-frames:v 1", "album/photos/ä b\".jpg"},
            {"color=green:s=500x1000", "-frames:v 1", "album/tall.png"},
            {"color=blue:s=100x50", "-frames:v 1", "album/small.png"},
            {"testsrc=size=640x360:rate=10", "-t 1 -pix_fmt yuv420p", "album/clip.mp4"},
            {"color=yellow:s=1000x500", "-frames:v 1", "album/still.webp"},
        };
        std::string inputs, outputs;
        // Input i is tied to output i by `-map i`; without it ffmpeg would choose a stream from
        // among all the inputs for each output. For i = 1 this adds "-f lavfi -i
        // color=green:s=500x1000" to the inputs and "-map 1 -frames:v 1 'album/tall.png'" to the
        // outputs. The two strings are kept apart because ffmpeg wants the inputs first.
        for (std::size_t i = 0; i < std::size(media); ++i) {
            inputs += std::string(" -f lavfi -i ") + media[i].source;
            outputs += " -map " + std::to_string(i) + " " + media[i].output + " " +
                       shellQuote(media[i].file);
        }
        ASSERT_EQ(shell("ffmpeg -loglevel error -y" + inputs + outputs), 0);
        writeFile(dir_ / "album/notes.txt", "some notes\n");
        writeFile(dir_ / "album/movie.mkv", patternedBytes(5000, 31, 7)); // no video in it
        writeFile(dir_ / "album/empty.txt", "");
        // 787209 bytes: three times 256 KiB and a remainder, so a body cut or padded at such a
        // boundary would not compare equal.
        writeFile(dir_ / "album/big.bin", patternedBytes(3 * 262144 + 777, 131, 7));
    }

    // Starts the program on `words` and returns once its link has been seen or the wait is over.
    // In the second case link_ is empty, which is why callers assert on it before any request. A
    // later call overwrites link_, so get() talks to the newest share. The caller owns the run and
    // has to keep it while it sends requests.
    std::unique_ptr<ProgramRun> share(const std::vector<std::string>& words, bool display,
                                      const std::vector<std::string>& env = {},
                                      const std::string& tag = "share") {
        std::vector<std::string> argv = shareCommand(words);
        // The wrapper goes in front, so run->pid() is then the wrapper's and not pwk's; pwkPid()
        // finds the child.
        if (display) argv.insert(argv.begin(), {"python3", WITH_XVFB.string()});
        auto run = std::make_unique<ProgramRun>(dir_, argv, tag, env);
        link_ = run->waitForLine("http://127.0.0.1:");
        return run;
    }

    // Fetches link_ + pathAndQuery. There is no -f, so an error status comes back with its body;
    // -g keeps curl from expanding brackets and braces in the URL. The body goes to a file, which
    // leaves standard output to the status code alone. `curlOptions` enters the shell line
    // unquoted, so the caller quotes within it. When curl cannot connect, reply.body stays as the
    // reply before left it.
    Reply get(const std::string& pathAndQuery, const std::string& curlOptions = "") {
        Reply r;
        std::string url = link_ + pathAndQuery;
        auto out =
            runShell("cd " + shellQuote(dir_.string()) + " && curl -s -g -D reply.head " +
                     "-o reply.body -w '%{http_code}' " + curlOptions + " " + shellQuote(url));
        r.code = std::atoi(out.out.c_str());
        r.headers = readFile(dir_ / "reply.head");
        r.body = readFile(dir_ / "reply.body");
        return r;
    }

    // "%m %w %h" of an image body.
    std::string identify(const std::string& body) {
        // ImageMagick tells the format from the bytes, so the neutral file name gives nothing
        // away. Error text is merged into the result, so a body that is no image fails the
        // comparison with the reason on view.
        writeFile(dir_ / "image.bin", body);
        return runShell("identify -format '%m %w %h' " + shellQuote((dir_ / "image.bin").string()) +
                        " 2>&1")
            .out;
    }

    // Value of the first header of that name, matched with exact case. A missing header and an
    // empty one both give "", and a repeated one does not show.
    std::string header(const Reply& r, const std::string& name) {
        std::istringstream lines(r.headers);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The match takes in ": ", so a longer header name with the same start is passed over.
            // For "Content-Type: image/png" the name has 12 characters and the value starts at 14.
            if (line.size() > name.size() && line.compare(0, name.size() + 2, name + ": ") == 0)
                return line.substr(name.size() + 2);
        }
        return {};
    }

    // The pwk process of a share started with a display (the X wrapper's child).
    pid_t pwkPid(const ProgramRun& run) {
        // Looks only at direct children named exactly pwk. With none found, as when the share was
        // started without the wrapper, the run's own PID is the answer.
        auto r = runShell("pgrep -P " + std::to_string(run.pid()) + " -x pwk");
        return r.out.empty() ? run.pid() : static_cast<pid_t>(std::stoi(r.out));
    }

    // Peak resident memory of `pid` in KiB (VmHWM).
    long peakKiB(pid_t pid) {
        // The kernel's high-water mark does not fall when memory is given back, so one reading
        // after the load still shows the peak during it. Gives -1 when the process is gone or the
        // line is absent; a caller that only checks an upper bound would take that for a pass.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    // Waits for `path` to exist, at most `limit` (a hang guard).
    bool waitForFile(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Sees only that the name exists, not that its content is complete; a writer should fill
        // another file and rename it, as the stubs do with their PID.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!fs::exists(path)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Waits until no process `pid` is left, at most `limit` (a hang guard).
    bool waitGone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        // Signal 0 delivers nothing and only asks whether the PID exists. It succeeds for a zombie
        // too, hence the reaping in the loop; for a process that is not our child waitpid just
        // fails and the polling goes on.
        while (::kill(pid, 0) == 0) {
            // A zombie of ours would never go: reap what we can.
            ::waitpid(pid, nullptr, WNOHANG);
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Link of the newest share, without a slash at its end: the last path segment is the share's
    // identifier, and tests append "/manifest", "/file?..." or "/thumb?..." to it.
    std::string link_;
};

// Runs without a display, so the thumbnail checks here cover status codes and the fallback; real
// thumbnails have tests of their own.
TEST_F(PreviewRoutes, ManifestAndFilesMatchTheArchive) {
    makeAlbum();
    auto run = share({"album"}, false);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    std::string uid = link_.substr(link_.rfind('/') + 1);

    ASSERT_EQ(shell("curl -fsS -o all.zip " + shellQuote(link_)), 0);
    // The oracle works from the downloaded archive, the folder on disk, the identifier and the
    // archive's name. Its output is compared as text, so key order and spacing count as well as
    // the values.
    auto expected = runShell("cd " + shellQuote(dir_.string()) + " && python3 " +
                             shellQuote((FIXTURES / "manifest_oracle.py").string()) +
                             " all.zip . " + uid + " album.zip");
    ASSERT_EQ(expected.status, 0);
    Reply manifest = get("/manifest");
    EXPECT_EQ(manifest.code, 200);
    EXPECT_EQ(manifest.body, expected.out);
    EXPECT_EQ(header(manifest, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(manifest, "Cache-Control"), "no-cache");
    EXPECT_EQ(manifest.body.find("album/empty/"), std::string::npos) << "folders are left out";

    const std::string big = readFile(dir_ / "album/big.bin");
    const std::string bigHash = hashOf("album/big.bin");
    Reply whole = get("/file?hash=" + bigHash);
    EXPECT_EQ(whole.code, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
    // binary.
    EXPECT_TRUE(whole.body == big);
    EXPECT_EQ(header(whole, "Content-Type"), "application/octet-stream");
    // header() stops at the first match, so a header sent twice would go unseen; the raw block is
    // searched instead.
    std::size_t acceptRanges = 0;
    for (std::size_t at = whole.headers.find("Accept-Ranges:"); at != std::string::npos;
         at = whole.headers.find("Accept-Ranges:", at + 1))
        ++acceptRanges;
    EXPECT_EQ(acceptRanges, 1u) << whole.headers;

    struct RangeCase {
        std::string options;
        int code;
        std::size_t from, to; // the expected body: big[from, to)
        std::string contentRange;
    };
    std::string size = std::to_string(big.size());
    // Range ends are inclusive, so 0-99 is 100 bytes. An end past the file is clamped: 10-999999
    // of 787209 bytes is answered as 10-787208. A range whose end lies before its start is
    // ignored, which gives the whole body with 200 and no Content-Range.
    for (const RangeCase& c : {RangeCase{"-r 0-99", 206, 0, 100, "bytes 0-99/" + size},
                               RangeCase{"-r 10-999999", 206, 10, big.size(),
                                         "bytes 10-" + std::to_string(big.size() - 1) + "/" + size},
                               RangeCase{"-H 'Range: bytes=5-2'", 200, 0, big.size(), ""}}) {
        SCOPED_TRACE(c.options);
        Reply r = get("/file?hash=" + bigHash, c.options);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.body == big.substr(c.from, c.to - c.from)) << r.body.size();
        EXPECT_EQ(header(r, "Content-Range"), c.contentRange);
    }
    // A start equal to the size is the first position past the end: the last byte is at 787208, so
    // 787209- cannot be met.
    EXPECT_EQ(get("/file?hash=" + bigHash, "-r " + size + "-").code, 416);

    // In the expected name the UTF-8 bytes of ä become %C3%A4, the space %20 and the quote %22,
    // while the slashes stay as they are.
    Reply photo = get("/file?hash=" + hashOf("album/photos/ä b\".jpg"));
    EXPECT_EQ(photo.code, 200);
    EXPECT_TRUE(photo.body == readFile(dir_ / "album/photos/ä b\".jpg"));
    EXPECT_EQ(header(photo, "Content-Disposition"),
              "inline; filename=album/photos/%C3%A4%20b%22.jpg");
    EXPECT_EQ(header(photo, "Content-Type"), "image/jpeg");

    Reply empty = get("/file?hash=" + hashOf("album/empty.txt"));
    EXPECT_EQ(empty.code, 200);
    EXPECT_EQ(header(empty, "Content-Length"), "0");

    // A request without a hash is malformed (400); a well-formed hash that no member has is simply
    // not found (404).
    EXPECT_EQ(get("/file").code, 400);
    EXPECT_EQ(get("/file?hash=" + std::string(64, '0')).code, 404);
    EXPECT_EQ(get("/thumb").code, 400);
    EXPECT_EQ(get("/thumb?hash=" + std::string(64, '0')).code, 404);
    // Not a number, zero, negative, and above the upper bound.
    for (const char* w : {"abc", "0", "-5", "99999"}) {
        SCOPED_TRACE(w);
        // A bad size is refused before any lookup: the unknown hash would give 404.
        EXPECT_EQ(get("/thumb?hash=unknown&w=" + std::string(w)).code, 400);
        EXPECT_EQ(get("/thumb?hash=unknown&h=" + std::string(w)).code, 400);
    }
    // Without a display every thumbnail is the stock fallback.
    Reply noDisplay = get("/thumb?hash=" + hashOf("album/photos/ä b\".jpg"));
    EXPECT_EQ(noDisplay.code, 200);
    EXPECT_TRUE(noDisplay.body ==
                readFile(fs::path(PWK_SOURCE_DIR) / "static/assets/thumbnails/Thumb.png"));

    // Outside the share's identifier the routes hand out nothing.
    std::string origin = link_.substr(0, link_.rfind('/'));
    EXPECT_EQ(
        runShell("curl -s -o /dev/null -w '%{http_code}' " + shellQuote(origin + "/manifest")).out,
        "403");

    // The member was listed when the share began but its file is gone now. The thumbnail must
    // answer 404 as well and not the stock picture, which a member still on disk gets here with
    // 200.
    fs::remove(dir_ / "album/notes.txt");
    EXPECT_EQ(get("/file?hash=" + hashOf("album/notes.txt")).code, 404);
    EXPECT_EQ(get("/thumb?hash=" + hashOf("album/notes.txt")).code, 404);
}

// A member fetched through /file is a download of the share: the start and end lines are
// printed, it counts toward --max-downloads, and past the limit no member is handed out.
TEST_F(PreviewRoutes, AFileFetchCountsTowardTheDownloadLimit) {
    fs::create_directories(dir_ / "box");
    const std::string first = patternedBytes(700 * 1024 + 3, 17, 31);
    writeFile(dir_ / "box/first.bin", first);
    writeFile(dir_ / "box/second.bin", patternedBytes(5000, 3, 7));
    auto run = share({"box", "--max-downloads", "1"}, false);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();

    Reply whole = get("/file?hash=" + hashOf("box/first.bin"));
    EXPECT_EQ(whole.code, 200);
    EXPECT_TRUE(whole.body == first);
    // The limit line has to be seen before the next request is sent, or that request could race
    // with the counting of the first download.
    EXPECT_TRUE(run->waitForOutput("Maximum downloads (1) reached.")) << run->out();
    // One member that was never fetched and the one that was: having been handed out before gives
    // no right to a second copy.
    for (const char* name : {"box/second.bin", "box/first.bin"}) {
        SCOPED_TRACE(name);
        fs::remove(dir_ / "reply.body"); // a share that has ended leaves no body to read
        Reply after = get("/file?hash=" + hashOf(name));
        // A status is not fixed here, as the share may refuse the request or already be gone, in
        // which case the code is 0. The smaller file has 5000 bytes, so a shorter body cannot hold
        // either member whole.
        EXPECT_NE(after.code, 200);
        EXPECT_TRUE(after.body.size() < 5000) << after.body.size();
    }
    // Nobody stops this share: reaching the limit ends it, and that counts as success.
    Outcome o = run->wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Downloading by user"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("File sending is complete."), std::string::npos) << o.out;
}

// A single file is not sent as an archive of members, so there is nothing to list, and even the
// hash of its own name is unknown to the routes.
TEST_F(PreviewRoutes, ASingleFileShareHasNoPreview) {
    writeFile(dir_ / "a.txt", "just one file\n");
    auto run = share({"a.txt"}, false);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    EXPECT_EQ(get("/manifest").code, 404);
    EXPECT_NE(get("/manifest").body.find("Manifest not available for this file type"),
              std::string::npos);
    EXPECT_EQ(get("/file?hash=" + hashOf("a.txt")).code, 404);
    EXPECT_EQ(get("/thumb?hash=" + hashOf("a.txt")).code, 404);
}

// Checks sizes and formats on a real display, then starts a second share with no icon theme to
// reach the last fallback.
TEST_F(PreviewRoutes, ThumbnailsUnderADisplay) {
    makeAlbum();
    auto run = share({"album"}, true);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    struct Case {
        std::string arcname, query, expected;
    };
    // The default sizes fit a box of 420 x 320 with the proportions kept and no enlarging.
    // 1000x500 scales by 0.42 to 420x210, 500x1000 by 0.32 to 160x320, 640x360 by 0.65625 to
    // 420x236, and 100x50 stays. With w=100 the first becomes 100x50. The format name is matched
    // without regard to case, and gif, which is not offered, comes out as PNG.
    for (const Case& c :
         {Case{"album/photos/ä b\".jpg", "", "JPEG 420 210"},
          Case{"album/tall.png", "", "JPEG 160 320"}, Case{"album/small.png", "", "JPEG 100 50"},
          Case{"album/photos/ä b\".jpg", "&fmt=png", "PNG 420 210"},
          Case{"album/photos/ä b\".jpg", "&fmt=gif", "PNG 420 210"},
          Case{"album/photos/ä b\".jpg", "&fmt=JPG&w=100", "JPEG 100 50"},
          Case{"album/clip.mp4", "", "JPEG 420 236"},
          Case{"album/still.webp", "", "JPEG 420 210"}}) {
        SCOPED_TRACE(c.arcname + c.query);
        Reply r = get("/thumb?hash=" + hashOf(c.arcname) + c.query);
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(identify(r.body), c.expected);
        EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    }
    // Not a picture: its type icon, always PNG.
    Reply notes = get("/thumb?hash=" + hashOf("album/notes.txt"));
    EXPECT_EQ(notes.code, 200);
    // Only the format is checked, since the icon and its size depend on the desktop theme of the
    // machine.
    EXPECT_EQ(identify(notes.body).substr(0, 4), "PNG ");
    EXPECT_EQ(header(notes, "Content-Type"), "image/png");
    run.reset();

    // A video ffmpeg cannot read, on a desktop without an icon theme: the stock video image.
    fs::create_directories(dir_ / "no-desktop-data");
    std::string none = (dir_ / "no-desktop-data").string();
    run = share({"album"}, true, {"XDG_DATA_DIRS=" + none, "XDG_DATA_HOME=" + none}, "bare");
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    Reply movie = get("/thumb?hash=" + hashOf("album/movie.mkv"));
    EXPECT_EQ(movie.code, 200);
    writeFile(dir_ / "movie.png", movie.body);
    // Counts the pixels that differ, so the same picture encoded in another way still passes.
    // ImageMagick prints the count on standard error, hence the redirection; `null:` drops the
    // difference image.
    EXPECT_EQ(
        runShell(
            "compare -metric AE " + shellQuote((dir_ / "movie.png").string()) + " " +
            shellQuote((fs::path(PWK_SOURCE_DIR) / "static/assets/thumbnails/Video.png").string()) +
            " null: 2>&1")
            .out,
        "0");
}

// First one request alone, to time the kill, then five at once, to see how many runs overlap.
TEST_F(PreviewRoutes, AStuckFfmpegIsKilledAndAtMostTwoRunAtOnce) {
    makeAlbum();
    fs::create_directories(dir_ / "stub");
    // Copies under names of their own have different hashes, so the five requests below ask for
    // five separate thumbnails. They must exist before the share starts.
    for (int i = 0; i < 5; ++i)
        fs::copy_file(dir_ / "album/clip.mp4", dir_ / ("album/clip" + std::to_string(i) + ".mp4"));
    // Each run notes its PID and how many runs are alive as it starts, then hangs.
    writeFile(dir_ / "stub/ffmpeg", "#!/bin/sh\n"
                                    "echo $$ >> " +
                                        (dir_ / "pids").string() +
                                        "\n"
                                        "alive=0\n"
                                        "for p in $(cat " +
                                        (dir_ / "pids").string() +
                                        "); do\n"
                                        "  kill -0 $p 2>/dev/null && alive=$((alive+1))\n"
                                        "done\n"
                                        "echo $alive >> " +
                                        (dir_ / "alive").string() +
                                        "\n"
                                        "exec sleep 1000\n");
    // The stub is found through PATH, so it must be executable. Its last line uses exec, so the
    // sleeping process keeps the PID that was noted, and the checks below look at the process that
    // really hangs.
    fs::permissions(dir_ / "stub/ffmpeg", fs::perms::owner_all);
    const int limit = 3;
    auto run = share({"album"}, true,
                     {"PATH=" + (dir_ / "stub").string() + ":/usr/bin:/bin",
                      "PREVIEW_FFMPEG_TIMEOUT=" + std::to_string(limit)});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();

    auto started = std::chrono::steady_clock::now();
    Reply one = get("/thumb?hash=" + hashOf("album/clip.mp4"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(one.code, 200);
    EXPECT_EQ(identify(one.body).substr(0, 4), "PNG ") << "the type icon";
    // The time-out ended the run: not before it, and long before the stub's own 1000 s (a
    // loaded machine may add seconds to the reply, so the upper bound only tells the two apart).
    EXPECT_GE(took, std::chrono::seconds(limit));
    EXPECT_LT(took, std::chrono::seconds(100));
    // Just one run has happened so far, so the file holds a single number.
    std::string pid = readFile(dir_ / "pids");
    ASSERT_FALSE(pid.empty()) << "the stub never ran";
    // A killed child that nobody reaped would still answer signal 0, so this also shows that the
    // share collected it.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the stub still runs";

    std::string urls;
    for (int i = 0; i < 5; ++i)
        urls +=
            " " +
            shellQuote(link_ + "/thumb?hash=" + hashOf("album/clip" + std::to_string(i) + ".mp4")) +
            " -o thumb" + std::to_string(i);
    // With -f an error status counts as a failed transfer, so a zero exit means that all five were
    // answered with a picture despite the hanging runs.
    ASSERT_EQ(shell("curl -s -f --no-progress-meter -Z --parallel-max 5" + urls), 0);
    // A run notes its PID before it counts, so it counts itself: 1 means alone, 2 means one other
    // beside it. The line left by the single request above is read here too.
    std::istringstream alive(readFile(dir_ / "alive"));
    int most = 0, runs = 0;
    for (int n; alive >> n; ++runs)
        most = std::max(most, n);
    // Keeps the upper bound below from passing on an empty file.
    EXPECT_GE(runs, 2);
    EXPECT_LE(most, 2);
    std::istringstream pids(readFile(dir_ / "pids"));
    for (int p; pids >> p;)
        EXPECT_NE(::kill(p, 0), 0) << "stub " << p << " still runs";
}

// The script is given one picture and one file of 787209 bytes to open. Its error output is merged
// in, so a warning or traceback fails the exact match with "ok" as well.
TEST_F(PreviewRoutes, EncryptedBodiesOpenUnderTheirOwnStreams) {
    makeAlbum();
    auto run = share({"album", "--e2ee"}, true);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    auto r =
        runShell("cd " + shellQuote(dir_.string()) + " && python3 " +
                 shellQuote((FIXTURES / "preview_e2ee.py").string()) + " " + shellQuote(link_) +
                 " . " + shellQuote("album/photos/ä b\".jpg") + " album/big.bin 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ok\n");
}

// A 16000 x 16000 PNG of a few hundred KB (deflated zeros): what a hostile folder would hold.
const char* PNG_BOMB = R"py(
import struct, sys, zlib
w = h = 16000
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
z = zlib.compressobj(9)
row = b"\0" * (w + 1)
data = b"".join(z.compress(row) for _ in range(h)) + z.flush()
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))
)py";

// Sends 46 thumbnail requests at once and bounds the peak memory of pwk itself, then checks that
// pictures and download are still right. Decoded at one byte per pixel the bomb takes 256,000,000
// bytes, and a photo at three bytes per pixel takes 72,000,000, so 40 photos decoded side by side
// would need 2.88 GB.
TEST_F(PreviewRoutes, HostilePicturesStayWithinTheSendersMemory) {
    fs::create_directories(dir_ / "big");
    writeFile(dir_ / "bomb.py", PNG_BOMB);
    ASSERT_EQ(shell("python3 bomb.py big/bomb.png"), 0);
    // Makes sure the bomb is small on disk, so that a limit on file size alone would be unlikely
    // to explain its refusal.
    ASSERT_LT(fs::file_size(dir_ / "big/bomb.png"), 1u << 20);
    makeMedia("-f lavfi -i color=gray:s=6000x4000 -frames:v 1", "big/photo0.jpg");
    const int photos = 40;
    for (int i = 1; i < photos; ++i)
        fs::copy_file(dir_ / "big/photo0.jpg", dir_ / ("big/photo" + std::to_string(i) + ".jpg"));
    writeFile(dir_ / "big/data.bin", patternedBytes(3 * 1048576 + 5, 97, 13));
    // Room in the queue for every request: the bound under test here is memory.
    auto run = share({"big"}, true, {"PREVIEW_THUMB_QUEUE=64"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    // Memory has to be read from pwk and not from the X wrapper, whose figure would pass without
    // proving anything.
    const pid_t pwk = pwkPid(*run);
    const long before = peakKiB(pwk);

    // All at once: six sizes of the bomb and every photo.
    std::string urls;
    std::vector<std::string> outputs;
    // Widths 400 to 405: each request asks for a size of its own, so one finished answer cannot
    // simply serve the other five.
    for (int i = 0; i < 6; ++i) {
        outputs.push_back("bomb" + std::to_string(i));
        urls += " " +
                shellQuote(link_ + "/thumb?hash=" + hashOf("big/bomb.png") +
                           "&w=" + std::to_string(400 + i)) +
                " -o " + outputs.back();
    }
    for (int i = 0; i < photos; ++i) {
        outputs.push_back("photo" + std::to_string(i));
        // The program's own hash (checked against an independent one above) keeps this quick.
        urls += " " +
                shellQuote(link_ + "/thumb?hash=" +
                           pwk::entryHash("big/photo" + std::to_string(i) + ".jpg")) +
                " -o " + outputs.back();
    }
    auto started = std::chrono::steady_clock::now();
    // 50 transfers may run together, more than the 46 asked for, so curl itself holds none back.
    ASSERT_EQ(shell("curl -s -f --no-progress-meter -Z --parallel-max 50" + urls), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& name : outputs) {
        SCOPED_TRACE(name);
        std::string body = readFile(dir_ / name);
        // A PNG starts with the byte 0x89 followed by "PNG", so the letters are at 1 to 3; a JPEG
        // starts with FF D8 FF.
        if (name.rfind("bomb", 0) == 0)
            EXPECT_EQ(body.substr(1, 3), "PNG") << "the type icon, never a decode";
        else
            EXPECT_EQ(body.substr(0, 3), "\xFF\xD8\xFF");
    }
    // 6000x4000 scales by 0.07 to 420x280. The first and the last photo stand for the rest, whose
    // first bytes were checked above.
    EXPECT_EQ(identify(readFile(dir_ / "photo0")), "JPEG 420 280");
    EXPECT_EQ(identify(readFile(dir_ / ("photo" + std::to_string(photos - 1)))), "JPEG 420 280");
    ASSERT_EQ(shell("curl -fsS -o all.zip " + shellQuote(link_)), 0);
    EXPECT_EQ(shell("unzip -p all.zip big/data.bin | cmp -s - big/data.bin"), 0);
    // Read after the download too, so the mark covers both. The check above zero catches the -1 of
    // a share that has died, which would otherwise pass as little memory.
    const long peak = peakKiB(pwk);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 400 * 1024) << "before the thumbnails: " << before << " KiB";
    std::printf("[ figure ] peak RSS %ld KiB (%ld KiB before the thumbnails), %.1f s\n", peak,
                before, took);
}

TEST_F(PreviewRoutes, FfmpegReadsOnlyTheFileItWasGiven) {
    // Tracing may be forbidden, as in some containers; then the stub could not run ffmpeg at all
    // and the test would tell nothing.
    if (runShell("strace -f -qq -o /dev/null true 2>&1").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "album");
    fs::create_directories(dir_ / "stub");
    // A real, readable video: if ffmpeg followed a playlist to it, a JPEG would come out where the
    // type icon is expected.
    makeMedia("-f lavfi -i color=red:s=320x240:rate=10 -t 1 -pix_fmt yuv420p", "outside/secret.ts");
    makeMedia("-f lavfi -i testsrc=size=640x360:rate=10 -t 1 -pix_fmt yuv420p", "album/clip.mp4");
    const std::string secret = (dir_ / "outside/secret.ts").string();
    // A "video" that is an HLS playlist naming a file outside the share, one that names
    // itself, and a concat list.
    writeFile(dir_ / "album/hls.mp4",
              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + secret + "\n#EXT-X-ENDLIST\n");
    writeFile(dir_ / "album/loop.mp4", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.mp4\n");
    writeFile(dir_ / "album/list.mkv", "ffconcat version 1.0\nfile " + secret + "\n");
    // Every run is traced: which files it opens.
    writeFile(dir_ / "stub/ffmpeg", "#!/bin/sh\nexec strace -f -qq -e trace=open,openat -o " +
                                        (dir_ / "trace").string() + ".$$ /usr/bin/ffmpeg \"$@\"\n");
    // The stub calls ffmpeg by its full path, as a search through PATH would find the stub again.
    // Its PID in the name gives each run a trace of its own, written beside the shared folder and
    // not into it.
    fs::permissions(dir_ / "stub/ffmpeg", fs::perms::owner_all);
    auto run = share({"album"}, true, {"PATH=" + (dir_ / "stub").string() + ":/usr/bin:/bin"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();

    // The control: without a true thumbnail here, the icons below could just as well come from a
    // stub that does not work.
    Reply clip = get("/thumb?hash=" + hashOf("album/clip.mp4"));
    EXPECT_EQ(identify(clip.body), "JPEG 420 236") << "the traced ffmpeg works";
    for (const char* name : {"album/hls.mp4", "album/loop.mp4", "album/list.mkv"}) {
        SCOPED_TRACE(name);
        Reply r = get("/thumb?hash=" + hashOf(name));
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(identify(r.body).substr(0, 4), "PNG ") << "the type icon";
    }
    int traces = 0;
    for (const auto& item : fs::directory_iterator(dir_)) {
        if (item.path().filename().string().rfind("trace.", 0) != 0) continue;
        ++traces;
        // Only open calls are traced, so the word turns up when the file was opened or tried,
        // whatever the reply looked like.
        EXPECT_EQ(readFile(item.path()).find("outside"), std::string::npos) << item.path();
    }
    // Without any trace the loop above would have checked nothing.
    EXPECT_GE(traces, 1);
}

TEST_F(PreviewRoutes, FfmpegRunsAreBoundedAndNeverOutliveTheShare) {
    makeAlbum();
    fs::create_directories(dir_ / "stub");
    // Notes its limits, then its PID (last, so both are there once the PID is), then hangs.
    writeFile(dir_ / "stub/ffmpeg", "#!/bin/sh\ncd " + shellQuote(dir_.string()) +
                                        "\n{ ulimit -v; ulimit -t; } > limits.tmp\n"
                                        "mv limits.tmp limits\necho $$ > pid.tmp\nmv pid.tmp pid\n"
                                        "exec sleep 1000\n");
    fs::permissions(dir_ / "stub/ffmpeg", fs::perms::owner_all);
    // kill -9, Ctrl+C, SIGTERM, and Ctrl+C twice (the road that ends without unwinding).
    const int TWICE = 0;
    // TWICE is 0, which is no signal that can be delivered, so it cannot collide with the real
    // ones in the list.
    for (int road : {SIGKILL, SIGINT, SIGTERM, TWICE}) {
        SCOPED_TRACE(road == SIGKILL ? "kill -9"
                     : road == TWICE ? "Ctrl+C twice"
                                     : strsignal(road));
        // Files of the round before would satisfy waitForFile at once and give the PID of a stub
        // that is already gone.
        fs::remove(dir_ / "pid");
        fs::remove(dir_ / "limits");
        // A time limit far beyond the hang guards below: only the share's end may stop the run.
        auto run = share({"album"}, true,
                         {"PATH=" + (dir_ / "stub").string() + ":/usr/bin:/bin",
                          "PREVIEW_FFMPEG_TIMEOUT=900", "PREVIEW_FFMPEG_MEMORY=300",
                          "PREVIEW_FFMPEG_CPU_SECONDS=45"},
                         "share" + std::to_string(road));
        ASSERT_FALSE(link_.empty()) << run->out() << run->err();
        // The request hangs as long as the stub does, so it needs a thread of its own. The URL is
        // captured by value, and curl's own time limit makes sure the join below returns.
        std::thread asker([url = link_ + "/thumb?hash=" + hashOf("album/clip.mp4")] {
            runShell("curl -s -o /dev/null --max-time 120 " + shellQuote(url));
        });
        ASSERT_TRUE(waitForFile(dir_ / "pid"));
        // The memory setting is in MiB while `ulimit -v` counts KiB: 300 * 1024 = 307200. The CPU
        // limit is in seconds in both.
        EXPECT_EQ(readFile(dir_ / "limits"), "307200\n45\n");
        const pid_t stub = std::stoi(readFile(dir_ / "pid"));
        // This signal must hit pwk itself, not the wrapper. It cannot be caught, so the share has
        // no chance to clean up and the stub must end all the same.
        if (road == SIGKILL) {
            ::kill(pwkPid(*run), SIGKILL);
        } else {
            // The X wrapper hands them to the share.
            ::kill(run->pid(), road == TWICE ? SIGINT : road);
            // Sent straight after the first, while the orderly end may still be under way.
            if (road == TWICE) ::kill(run->pid(), SIGINT);
            auto outcome = run->wait(std::chrono::seconds(60));
            EXPECT_NE(outcome.signal, SIGKILL) << "the share did not end on Ctrl+C";
        }
        EXPECT_TRUE(waitGone(stub)) << "ffmpeg outlived the share";
        asker.join();
    }
}

// Floods one hanging video thumbnail with requests, downloads the archive meanwhile, then releases
// the stub and counts how the flood was answered.
TEST_F(PreviewRoutes, AThumbnailFloodLeavesTheDownloadItsWorkers) {
    makeAlbum();
    fs::create_directories(dir_ / "stub");
    // Every video thumbnail hangs until the download below is done (or its run's time limit),
    // then fails: the type icon.
    const fs::path release = dir_ / "release";
    writeFile(dir_ / "stub/ffmpeg", "#!/bin/sh\nwhile [ ! -e " + shellQuote(release.string()) +
                                        " ]; do sleep 0.1; done\nexit 1\n");
    fs::permissions(dir_ / "stub/ffmpeg", fs::perms::owner_all);
    auto run = share({"album"}, true, {"PATH=" + (dir_ / "stub").string() + ":/usr/bin:/bin"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    std::string rest = link_.substr(std::string("http://127.0.0.1:").size());
    std::string port = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(rest.find('/')) + "/thumb?hash=" + hashOf("album/clip.mp4");
    const int count = 2000;
    ProgramRun flood(
        dir_,
        {"python3", (FIXTURES / "thumb_flood.py").string(), port, path, std::to_string(count)},
        "flood");
    // The download must not start before the requests are out, or it would meet an idle share and
    // prove nothing.
    ASSERT_FALSE(flood.waitForLine("sent", std::chrono::seconds(120)).empty()) << flood.err();
    // Taken while the flood's requests wait: a waiting thumbnail holds no worker.
    ASSERT_EQ(shell("curl -fsS --max-time 120 -o all.zip " + shellQuote(link_)), 0);
    EXPECT_EQ(shell("unzip -p all.zip album/big.bin | cmp -s - album/big.bin"), 0);
    // Lets the stubs leave their loop. It has to come after the download, which is meant to
    // succeed while the thumbnails are stuck.
    writeFile(release, "");
    auto done = flood.wait(std::chrono::seconds(290));
    int answered = 0, ok = 0, busy = 0, other = 0;
    // All four numbers have to be read; output in another form gives fewer than 4 and stops the
    // test before unset counts are judged.
    ASSERT_EQ(std::sscanf(done.out.c_str(), "sent\nanswered %d 200=%d 503=%d other=%d", &answered,
                          &ok, &busy, &other),
              4)
        << done.out << done.err;
    // The flood's further lines say how each other ending looked; the share's log says why.
    EXPECT_EQ(answered, count) << done.out;
    // A request may end in a thumbnail or in 503, but not in a dropped connection or another
    // status.
    EXPECT_EQ(other, 0) << done.out << "the share's log:\n" << run->out() << run->err();
    // With 2000 requests waiting some must be turned away, and the next check asks that not all of
    // them are.
    EXPECT_GT(busy, 0) << "the queue has a bound";
    EXPECT_GT(ok, 0);
}

// 1100 members with names and contents of their own, so 1100 hashes. The exact match on the
// script's one line means that a single thumbnail that fails to load fails the test.
TEST_F(PreviewRoutes, EveryEncryptedDefaultThumbnailLoadsAfterACrowdOfSizes) {
    fs::create_directories(dir_ / "many");
    for (int i = 0; i < 1100; ++i)
        writeFile(dir_ / "many" / ("note" + std::to_string(i) + ".txt"), std::to_string(i));
    auto run = share({"many", "--e2ee"}, true);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    auto r = runShell("python3 " + shellQuote((FIXTURES / "e2ee_thumb_crowd.py").string()) + " " +
                      shellQuote(link_) + " 1030 2>&1");
    EXPECT_EQ(r.out, "loaded 1100 of 1100\n");
}

TEST_F(PreviewRoutes, TheManifestIsBuiltOnceAndAThumbnailNeverFollowsASwappedFile) {
    makeAlbum();
    fs::create_directories(dir_ / "outside");
    // A real picture of 300x300: if the share followed the link made below, a JPEG would come back
    // and give it away.
    makeMedia("-f lavfi -i color=blue:s=300x300 -frames:v 1", "outside/secret.png");
    auto run = share({"album", "--log-level", "INFO"}, true);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    // The 20 requests are the first for this manifest and arrive together, so a build that is not
    // shared between them would show up as a second log line.
    std::string urls;
    for (int i = 0; i < 20; ++i)
        urls += " " + shellQuote(link_ + "/manifest") + " -o manifest" + std::to_string(i);
    ASSERT_EQ(shell("curl -s -f --no-progress-meter -Z --parallel-max 20" + urls), 0);
    for (int i = 1; i < 20; ++i)
        EXPECT_EQ(readFile(dir_ / ("manifest" + std::to_string(i))), readFile(dir_ / "manifest0"));
    std::string logs = run->out() + run->err();
    // Builds are counted by their log line, which is why the share runs at level INFO; both output
    // streams are searched.
    std::size_t builds = 0;
    for (auto at = logs.find("[ZIP Manifest]"); at != std::string::npos;
         at = logs.find("[ZIP Manifest]", at + 1))
        ++builds;
    EXPECT_EQ(builds, 1u) << logs;

    // A member swapped for a link to a picture outside the share after the start.
    fs::remove(dir_ / "album/small.png");
    // The link takes the name of a listed member, so its hash is still known and the refusal has
    // to come from looking at the file itself.
    fs::create_symlink(dir_ / "outside/secret.png", dir_ / "album/small.png");
    Reply swapped = get("/thumb?hash=" + hashOf("album/small.png"));
    EXPECT_EQ(swapped.code, 404);
    EXPECT_EQ(identify(swapped.body).find("JPEG"), std::string::npos);
    // The members left alone still have theirs.
    EXPECT_EQ(identify(get("/thumb?hash=" + hashOf("album/tall.png")).body), "JPEG 160 320");
}

} // namespace
