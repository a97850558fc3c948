/*
 * Checks which disk path a request path leads to, how a folder listing is rendered and which media
 * type a name gets. The fixture builds a small tree on disk with two links that lead out of the
 * served folder, since containment has to hold against the real file system and not just against
 * the text of a path. The listing and media type tests call static functions and need no folder.
 */
#include "bases/Server/StaticFileServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pwk {
namespace {

namespace fs = std::filesystem;
using Kind = StaticFileServer::Target::Kind;

// base/static/{js/a.js, list/, index.html, out.txt -> ../secret.txt, up -> ..}, base/secret.txt
class StaticFolder : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::path(::testing::TempDir()) / ("pwk_static_files_" + std::to_string(::getpid()));
        // The process id keeps parallel runs apart, and the removal clears leftovers of an aborted
        // run. remove_all deletes links without following them, so `up`, which points back at
        // base_, causes no loop.
        fs::remove_all(base_);
        fs::create_directories(root() / "js");
        fs::create_directories(root() / "list");
        std::ofstream(root() / "js" / "a.js") << "let a = 1;";
        std::ofstream(root() / "index.html") << "<p></p>";
        std::ofstream(base_ / "secret.txt") << "secret";
        fs::create_symlink(base_ / "secret.txt", root() / "out.txt");
        fs::create_directory_symlink(base_, root() / "up");
    }
    void TearDown() override { fs::remove_all(base_); }
    fs::path root() const { return base_ / "static"; }
    // resolve() returns paths with links resolved, and the temporary directory may itself lie
    // behind a link.
    fs::path canonicalRoot() const { return fs::canonical(root()); }

    fs::path base_;
};

TEST_F(StaticFolder, RequestPathsResolveOnlyInsideTheFolder) {
    StaticFileServer files(root());
    struct Case {
        const char* path;
        Kind kind;
        const char* file; // relative to the static folder, for FOUND
    };
    // Climbing in the text, plain or percent-encoded, makes a path NOT_STATIC, even where the dots
    // lead to an existing file. A path that stays inside as text but leaves through a link is
    // NOT_FOUND.
    const Case cases[] = {
        {"/static/js/a.js", Kind::FOUND, "js/a.js"},
        {"/static/js/./a.js", Kind::FOUND, "js/a.js"},
        {"/static/list/../js/a.js", Kind::FOUND, "js/a.js"},
        {"/static/js/%61.js", Kind::FOUND, "js/a.js"},
        {"/static/js/a.js#top", Kind::FOUND, "js/a.js"},
        {"/static//js//a.js", Kind::FOUND, "js/a.js"},
        {"/static/list/", Kind::FOUND, "list"},
        {"/static/nothere.js", Kind::FOUND, "nothere.js"}, // inside, so the file check says 404
        {"/static/", Kind::FOUND, ""},
        // Climbing out, by dots, escapes or links.
        {"/static/../secret.txt", Kind::NOT_STATIC, nullptr},
        {"/static/%2e%2e/secret.txt", Kind::NOT_STATIC, nullptr},
        {"/static/..%2fsecret.txt", Kind::NOT_STATIC, nullptr},
        {"/static/../../etc/passwd", Kind::NOT_STATIC, nullptr},
        {"/static/out.txt", Kind::NOT_FOUND, nullptr},
        {"/static/up/secret.txt", Kind::NOT_FOUND, nullptr},
        {"/static/js/%00a.js", Kind::NOT_STATIC, nullptr},
        // Not below "/static/" at all.
        {"/static", Kind::NOT_STATIC, nullptr},
        {"/staticx/a.js", Kind::NOT_STATIC, nullptr},
        {"/elsewhere.txt", Kind::NOT_STATIC, nullptr},
        {"static/js/a.js", Kind::NOT_STATIC, nullptr},
        {"", Kind::NOT_STATIC, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto target = files.resolve(c.path);
        EXPECT_EQ(target.kind, c.kind);
        if (c.kind == Kind::FOUND) {
            fs::path expected = canonicalRoot();
            // Appending an empty path would add a trailing separator, and "static/" does not
            // compare equal to "static".
            if (*c.file) expected /= c.file;
            EXPECT_EQ(target.file, expected);
        }
    }
}

TEST_F(StaticFolder, WithoutAFolderNothingIsServed) {
    // The path is below "/static/", so a folder that is unset or does not exist makes it
    // NOT_FOUND, not NOT_STATIC.
    EXPECT_EQ(StaticFileServer({}).resolve("/static/js/a.js").kind, Kind::NOT_FOUND);
    EXPECT_EQ(StaticFileServer(base_ / "missing").resolve("/static/js/a.js").kind, Kind::NOT_FOUND);
    // A path that is not static stays the caller's, folder or none.
    EXPECT_EQ(StaticFileServer({}).resolve("/download").kind, Kind::NOT_STATIC);
}

TEST(StaticFileServerListing, NamesAreSortedLinkedAndEscaped) {
    // The names come unsorted. Expected is unsigned byte order, '<' first and 0xFF last. The link
    // keeps the raw byte as %FF, while the visible text shows U+FFFD, because that byte alone is
    // not UTF-8.
    std::string page = StaticFileServer::listingPage(
        "/uid/static/l%C3%BCst/", {"z.txt", "<b>.txt", "sub/", "a b&c.js", "\xff.bin"});
    EXPECT_NE(page.find("<title>Directory listing for /uid/static/l\xc3\xbcst/</title>"),
              std::string::npos);
    std::size_t a = page.find("<li><a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a></li>");
    std::size_t b = page.find("<li><a href=\"a%20b%26c.js\">a b&amp;c.js</a></li>");
    std::size_t c = page.find("<li><a href=\"sub/\">sub/</a></li>");
    std::size_t d = page.find("<li><a href=\"z.txt\">z.txt</a></li>");
    std::size_t e = page.find("<li><a href=\"%FF.bin\">\xef\xbf\xbd.bin</a></li>");
    // npos is the largest size_t, so without these checks a missing last entry would still pass
    // the comparisons below.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_LT(d, e);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // A request path with markup in it is shown escaped too.
    std::string hostile = StaticFileServer::listingPage("/static/%3Cscript%3E/", {});
    // Escaping must follow decoding: %3C turns into '<' only once the path is decoded.
    EXPECT_EQ(hostile.find("<script>"), std::string::npos);
    EXPECT_NE(hostile.find("&lt;script&gt;"), std::string::npos);
}

TEST(StaticFileServerListing, MediaTypesByExtension) {
    // The extension is matched without regard to case; a missing or unknown one gives the generic
    // binary type.
    const std::pair<const char*, const char*> cases[] = {
        {"a.js", "text/javascript"},           {"A.JS", "text/javascript"},
        {"index.html", "text/html"},           {"s.css", "text/css"},
        {"m.wasm", "application/wasm"},        {"i.webp", "image/webp"},
        {"noext", "application/octet-stream"}, {"x.unknown", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StaticFileServer::mediaType(name), type);
    }
}

} // namespace
} // namespace pwk
