// The pure helpers of the download client: link splitting, URL building and the names
// a sender gives.

#include <gtest/gtest.h>

#include "bases/Downloader/DownloaderTestSupport.h"

namespace pwk {
namespace {

using namespace downloadertest;
using namespace std::chrono_literals;

TEST(LinkSupport, SplitsLinks) {
    struct Case {
        std::string url, base, uid, fragment;
    };
    for (const Case& c : std::vector<Case>{
             {"https://h.test/abc123", "https://h.test/abc123", "abc123", ""},
             {"https://h.test/abc123/", "https://h.test/abc123/", "abc123", ""},
             {"https://h.test/", "https://h.test", "", ""},
             {"http://127.0.0.1:8080/a/b?x=1#k3y", "http://127.0.0.1:8080/a/b", "b", "k3y"},
         }) {
        SCOPED_TRACE(c.url);
        SplitLink s = splitLink(c.url);
        EXPECT_EQ(s.baseURL, c.base);
        EXPECT_EQ(s.uid, c.uid);
        EXPECT_EQ(s.fragment, c.fragment);
    }
    EXPECT_EQ(buildDownloadURL("https://h.test/uid/", "/e2ee/manifest", true),
              "https://h.test/e2ee/manifest");
    // A plain http link keeps its identifier in the path. A parameter without a value is left out
    // altogether, so "skip" leaves no stray "&", and the space in "a b" is written as "+".
    EXPECT_EQ(buildDownloadURL("http://h.test/uid", "/e2ee/tags", true,
                               {{"start", "0"}, {"skip", std::nullopt}, {"n", "a b"}}),
              "http://h.test/uid/e2ee/tags?start=0&n=a+b");
    // With two path segments nothing is dropped even on https, and the slash missing before
    // "download" is supplied.
    EXPECT_EQ(buildDownloadURL("https://h.test/a/uid", "download", true),
              "https://h.test/a/uid/download");
}

// The third field lets the name come from the URL. With it false and no disposition the result is
// "download.bin", whatever the URL ends in; with it true the last path segment is decoded without
// its query, and a path ending in a slash gives "index.html".
TEST(LinkSupport, NamesAndOutputPaths) {
    struct Case {
        std::optional<std::string> disposition;
        std::string url;
        bool generic;
        std::string name;
    };
    for (const Case& c : std::vector<Case>{
             {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.bin", "http://h/u", false,
              "résumé.bin"},
             {"attachment; filename=\"a b.txt\"; size=3", "http://h/u", false, "a b.txt"},
             {"attachment; filename=r%C3%A9.bin", "http://h/u", false, "ré.bin"},
             {std::nullopt, "http://h/u", false, "download.bin"},
             {std::nullopt, "http://h/dir/", true, "index.html"},
             {std::nullopt, "http://h/dir/f%20x.tar?q=1", true, "f x.tar"},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(remoteFileName(c.disposition, c.url, c.generic), c.name);
    }
    Workspace w(1);
    // Only the last component of a sender's name survives, so "../../etc/passwd" becomes "passwd"
    // in the current folder.
    EXPECT_EQ(resolveOutputPath(std::nullopt, "../../etc/passwd"), "passwd");
    // A backslash separates folders here too, on every platform: "..\\x\\..\\evil.bin" is reduced
    // to "evil.bin".
    EXPECT_EQ(resolveOutputPath(w.out().string(), "..\\x\\..\\evil.bin"),
              (w.out() / "evil.bin").string());
    EXPECT_EQ(resolveOutputPath(w.out().string(), ".."), (w.out() / "download.bin").string());
    EXPECT_EQ(resolveOutputPath("-", "a.bin"), "-");
    // An output path that is no existing folder is the file itself, and the sender's name "a.bin"
    // is ignored.
    EXPECT_EQ(resolveOutputPath((w.out() / "new.bin").string(), "a.bin"),
              (w.out() / "new.bin").string());
    EXPECT_EQ(byteCountText(1234567), "1,234,567 bytes");
    EXPECT_EQ(byteCountText(-1), "unknown bytes");
}

TEST(DownloaderRules, LinkSplittingEdgeCases) {
    struct Case {
        std::string url, base, uid;
    };
    for (const Case& c : std::vector<Case>{
             {"https://h.test/uid7", "https://h.test/uid7", "uid7"},
             {"https://h.test/uid7/", "https://h.test/uid7/", "uid7"},
             {"https://h.test/", "https://h.test", ""},
             {"https://h.test", "https://h.test", ""},
             {"http://h.test:81/a/uid7?q=1#frag", "http://h.test:81/a/uid7", "uid7"},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(splitLink(c.url).baseURL, c.base);
        EXPECT_EQ(splitLink(c.url).uid, c.uid);
    }
    // The identifier is dropped only from "https://host/<one segment>[/]".
    EXPECT_EQ(buildDownloadURL("https://h.test/uid7", "/checksum", true),
              "https://h.test/checksum");
    EXPECT_EQ(buildDownloadURL("http://h.test/uid7", "/checksum", true),
              "http://h.test/uid7/checksum");
    EXPECT_EQ(buildDownloadURL("https://h.test/a/b", "x", true), "https://h.test/a/b/x");
    // The first parameter has no value, so the "?" must go before the first one that is kept. The
    // "&" inside a value becomes "%26", as otherwise it would start a new parameter.
    EXPECT_EQ(buildDownloadURL("https://h.test/u", "/offer", false,
                               {{"offset", std::nullopt}, {"peer", "a b&c"}}),
              "https://h.test/u/offer?peer=a+b%26c");
}

} // namespace
} // namespace pwk
