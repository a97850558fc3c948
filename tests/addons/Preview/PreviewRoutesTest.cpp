// The preview routes of the real `pwk share` of a folder, fetched with curl: the listing
// against an oracle over the downloaded archive, file bodies and ranges, thumbnails under an X
// server of the test's own (and without one), a stuck ffmpeg, and end-to-end encryption.

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCommand.h"

namespace {

using namespace clitest;
using pwk::test::runShell;
using pwk::test::shellQuote;

const fs::path WITH_XVFB = fs::path(PWK_SOURCE_DIR) / "tests/support/with-xvfb";
const fs::path FIXTURES = fs::path(PWK_FIXTURES_DIR) / "preview";

struct Reply {
    int code = 0;
    std::string headers;
    std::string body;
};

std::string hashOf(const std::string& arcname) {
    auto r = runShell("python3 -c 'import hashlib,sys;print(hashlib.blake2b(sys.argv[1].encode(),"
                      "digest_size=32).hexdigest(),end=\"\")' " +
                      shellQuote(arcname));
    return r.out;
}

class PreviewRoutes : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    }

    int shell(const std::string& command) {
        int status = std::system(("cd " + shellQuote(dir_.string()) + " && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // `ffmpeg` makes the pictures and the clip: the program the thumbnails read them with too.
    void makeMedia(const std::string& source, const std::string& file) {
        ASSERT_EQ(shell("ffmpeg -loglevel error -y " + source + " " + shellQuote(file)), 0) << file;
    }

    void makeAlbum() {
        fs::create_directories(dir_ / "album/photos");
        fs::create_directories(dir_ / "album/empty");
        makeMedia("-f lavfi -i color=red:s=1000x500 -frames:v 1", "album/photos/ä b\".jpg");
        makeMedia("-f lavfi -i color=green:s=500x1000 -frames:v 1", "album/tall.png");
        makeMedia("-f lavfi -i color=blue:s=100x50 -frames:v 1", "album/small.png");
        makeMedia("-f lavfi -i testsrc=size=640x360:rate=10 -t 1 -pix_fmt yuv420p",
                  "album/clip.mp4");
        makeMedia("-f lavfi -i color=yellow:s=1000x500 -frames:v 1", "album/still.webp");
        writeFile(dir_ / "album/notes.txt", "some notes\n");
        writeFile(dir_ / "album/movie.mkv", patternedBytes(5000, 31, 7)); // no video in it
        writeFile(dir_ / "album/empty.txt", "");
        writeFile(dir_ / "album/big.bin", patternedBytes(3 * 262144 + 777, 131, 7));
    }

    std::unique_ptr<ProgramRun> share(const std::vector<std::string>& words, bool display,
                                      const std::vector<std::string>& env = {},
                                      const std::string& tag = "share") {
        std::vector<std::string> argv = shareCommand(words);
        if (display) argv.insert(argv.begin(), {"python3", WITH_XVFB.string()});
        auto run = std::make_unique<ProgramRun>(dir_, argv, tag, env);
        link_ = run->waitForLine("http://127.0.0.1:");
        return run;
    }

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
        writeFile(dir_ / "image.bin", body);
        return runShell("identify -format '%m %w %h' " + shellQuote((dir_ / "image.bin").string()) +
                        " 2>&1")
            .out;
    }

    std::string header(const Reply& r, const std::string& name) {
        std::istringstream lines(r.headers);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > name.size() && line.compare(0, name.size() + 2, name + ": ") == 0)
                return line.substr(name.size() + 2);
        }
        return {};
    }

    std::string link_;
};

TEST_F(PreviewRoutes, ManifestAndFilesMatchTheArchive) {
    makeAlbum();
    auto run = share({"album"}, false);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    std::string uid = link_.substr(link_.rfind('/') + 1);

    ASSERT_EQ(shell("curl -fsS -o all.zip " + shellQuote(link_)), 0);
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
    EXPECT_TRUE(whole.body == big);
    EXPECT_EQ(header(whole, "Content-Type"), "application/octet-stream");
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
    EXPECT_EQ(get("/file?hash=" + bigHash, "-r " + size + "-").code, 416);

    Reply photo = get("/file?hash=" + hashOf("album/photos/ä b\".jpg"));
    EXPECT_EQ(photo.code, 200);
    EXPECT_TRUE(photo.body == readFile(dir_ / "album/photos/ä b\".jpg"));
    EXPECT_EQ(header(photo, "Content-Disposition"),
              "inline; filename=album/photos/%C3%A4%20b%22.jpg");
    EXPECT_EQ(header(photo, "Content-Type"), "image/jpeg");

    Reply empty = get("/file?hash=" + hashOf("album/empty.txt"));
    EXPECT_EQ(empty.code, 200);
    EXPECT_EQ(header(empty, "Content-Length"), "0");

    EXPECT_EQ(get("/file").code, 400);
    EXPECT_EQ(get("/file?hash=" + std::string(64, '0')).code, 404);
    EXPECT_EQ(get("/thumb").code, 400);
    EXPECT_EQ(get("/thumb?hash=" + std::string(64, '0')).code, 404);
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
    EXPECT_TRUE(run->waitForOutput("Maximum downloads (1) reached.")) << run->out();
    for (const char* name : {"box/second.bin", "box/first.bin"}) {
        SCOPED_TRACE(name);
        fs::remove(dir_ / "reply.body"); // a share that has ended leaves no body to read
        Reply after = get("/file?hash=" + hashOf(name));
        EXPECT_NE(after.code, 200);
        EXPECT_TRUE(after.body.size() < 5000) << after.body.size();
    }
    Outcome o = run->wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Downloading by user"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("File sending is complete."), std::string::npos) << o.out;
}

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

TEST_F(PreviewRoutes, ThumbnailsUnderADisplay) {
    makeAlbum();
    auto run = share({"album"}, true);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    struct Case {
        std::string arcname, query, expected;
    };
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
    EXPECT_EQ(
        runShell(
            "compare -metric AE " + shellQuote((dir_ / "movie.png").string()) + " " +
            shellQuote((fs::path(PWK_SOURCE_DIR) / "static/assets/thumbnails/Video.png").string()) +
            " null: 2>&1")
            .out,
        "0");
}

TEST_F(PreviewRoutes, AStuckFfmpegIsKilledAndAtMostTwoRunAtOnce) {
    makeAlbum();
    fs::create_directories(dir_ / "stub");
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
    std::string pid = readFile(dir_ / "pids");
    ASSERT_FALSE(pid.empty()) << "the stub never ran";
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the stub still runs";

    std::string urls;
    for (int i = 0; i < 5; ++i)
        urls +=
            " " +
            shellQuote(link_ + "/thumb?hash=" + hashOf("album/clip" + std::to_string(i) + ".mp4")) +
            " -o thumb" + std::to_string(i);
    ASSERT_EQ(shell("curl -s -f --no-progress-meter -Z --parallel-max 5" + urls), 0);
    std::istringstream alive(readFile(dir_ / "alive"));
    int most = 0, runs = 0;
    for (int n; alive >> n; ++runs)
        most = std::max(most, n);
    EXPECT_GE(runs, 2);
    EXPECT_LE(most, 2);
    std::istringstream pids(readFile(dir_ / "pids"));
    for (int p; pids >> p;)
        EXPECT_NE(::kill(p, 0), 0) << "stub " << p << " still runs";
}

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

} // namespace
