/*
 * Compares path normalising, absolute paths and relative paths with Python's posixpath and ntpath
 * rules, for the POSIX class and the Windows class. Both classes get their current folder from a
 * function passed in, so the results do not depend on where the tests run, and the Windows rules
 * can be checked on any platform. Conversion to and from access paths is checked against fixed
 * strings.
 */
#include <gtest/gtest.h>

#include "Oracle.h"
#include "bases/FileSystems/PathAccess.h"
#include "bases/Kernel/Errors.h"

namespace pwk {
namespace {

using nlohmann::json;

TEST(LocalPathAccessTest, NormalisesAbsolutisesAndRelatesLikeThePlatform) {
    const std::string cwd = "/home/u/work";
    LocalPathAccess access([&] { return cwd; });
    const std::vector<std::string> paths = {
        "",  ".",  "a/b/..", "//x", "///x",         "/../a",          "../a/../..", "a//b/./c/",
        "/", "//", "a/..",   "./.", "a/b/../../..", "/a/./b/../../c", "x/../../y",  "////a//b"};
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"/a/b/c", "/a"}, {"/a", "/a/b/c"},  {"/a/b", "/a/b"}, {"/x/y", "/a/b"},
        {"b/c", "."},     {"../q", "/home"}, {"/", "/a"},      {"/a/b/", "/a/b/.."}};
    json q = json::array();
    for (auto& p : paths)
        q.push_back({"normpath", p});
    for (auto& p : paths)
        q.push_back({"abspath", p, cwd});
    // Both sides are made absolute under `cwd`, so Python's own current folder plays no part.
    // "/a/b" becomes "/home/u/work//a/b", which also tests doubled slashes.
    for (auto& [p, b] : pairs)
        q.push_back({"relpath", cwd + "/" + p, cwd + "/" + b});
    json a = test::askOracle(q);
    // Answers come back in question order: 0 to 15 for normpath, 16 to 31 for abspath, 32 to 39
    // for relpath. A loop added above needs its counterpart at the same place below.
    std::size_t i = 0;
    for (auto& p : paths)
        EXPECT_EQ(LocalPathAccess::normpath(p), a[i++]) << "normpath " << p;
    for (auto& p : paths)
        EXPECT_EQ(access.absolutePath(p), a[i++]) << "abspath " << p;
    for (auto& [p, b] : pairs) {
        std::string expected = a[i++];
        // Python writes "." for equal paths, where relativePath returns an empty string.
        if (expected == ".") expected = "";
        EXPECT_EQ(access.relativePath(cwd + "/" + p, cwd + "/" + b), expected) << p << " " << b;
    }
    // Relative inputs are taken from the current folder.
    EXPECT_EQ(access.relativePath("sub/f.txt", "."), "sub/f.txt");
    EXPECT_EQ(access.toAccessPath("x"), "/home/u/work/x");
    EXPECT_EQ(access.fromAccessPath("/any//thing"), "/any//thing");
}

class WindowsPathTest : public ::testing::Test {
protected:
    // The first function gives the current folder, used for "sub\\f.bin", and the second the home
    // folder, used for "~\\docs".
    WindowsLocalPathAccess access{[] { return std::string("C:\\Users\\ann\\work"); },
                                  [] { return std::string("C:\\Users\\ann"); }};
};

TEST_F(WindowsPathTest, VerbatimAccessPathsGoBothWays) {
    struct Case {
        std::string path, access;
    } cases[] = {
        {"C:\\data\\a.txt", "\\\\?\\C:\\data\\a.txt"},
        {"\\\\server\\share\\a.txt", "\\\\?\\UNC\\server\\share\\a.txt"},
        {"C:/data/./x/../a.txt", "\\\\?\\C:\\data\\a.txt"},
        {"sub\\f.bin", "\\\\?\\C:\\Users\\ann\\work\\sub\\f.bin"},
        {"~\\docs", "\\\\?\\C:\\Users\\ann\\docs"},
        {"\\\\?\\D:\\long\\path", "\\\\?\\D:\\long\\path"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(access.toAccessPath(c.path), c.access) << c.path;
    }
    EXPECT_EQ(access.fromAccessPath("\\\\?\\C:\\data\\a.txt"), "C:\\data\\a.txt");
    EXPECT_EQ(access.fromAccessPath("\\\\?\\UNC\\server\\share\\a.txt"),
              "\\\\server\\share\\a.txt");
    EXPECT_EQ(access.fromAccessPath("C:\\plain"), "C:\\plain");
}

TEST_F(WindowsPathTest, NormaliseAndRelateAgreeWithTheWindowsRules) {
    const std::vector<std::string> paths = {"C:\\a\\..\\b",
                                            "C:/x//y/./z/",
                                            "\\\\server\\share\\..\\x",
                                            "a\\..\\..",
                                            "C:\\..\\..",
                                            "C:",
                                            "",
                                            "\\a\\b\\..",
                                            "C:x\\..\\y"};
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"C:\\Data\\Sub\\x.bin", "c:\\data"},
        {"C:\\a\\b", "C:\\a\\b"},
        {"C:\\a", "C:\\a\\b\\c"},
        {"C:\\x\\y", "C:\\a"},
        {"C:\\Data\\Sub\\x.bin", "D:\\data"},
        {"\\\\srv\\sh\\a\\b", "\\\\srv\\sh\\a"}};
    json q = json::array();
    for (auto& p : paths)
        q.push_back({"ntnormpath", p});
    for (auto& [p, b] : pairs)
        q.push_back({"ntrelpath", p, b});
    json a = test::askOracle(q);
    std::size_t i = 0;
    for (auto& p : paths)
        EXPECT_EQ(WindowsLocalPathAccess::normpath(p), a[i++]) << p;
    for (auto& [p, b] : pairs) {
        const json& expected = a[i++];
        // The oracle reports a Python error as an object holding its message, as for a path on C:
        // seen from D:. relativePath must then throw ValueError with the same text; returning
        // normally is a failure.
        if (expected.is_object()) {
            try {
                access.relativePath(p, b);
                ADD_FAILURE() << "no error for " << p << " from " << b;
            } catch (const ValueError& e) {
                EXPECT_EQ(e.what(), expected["error"].get<std::string>());
            }
        } else {
            std::string want = expected;
            if (want == ".") want = "";
            EXPECT_EQ(access.relativePath(p, b), want) << p << " from " << b;
        }
    }
    // The folder is matched without regard to case, but the result keeps the spelling of the input
    // path.
    EXPECT_EQ(access.relativePath("C:\\Data\\Sub\\x.bin", "c:\\data"), "Sub\\x.bin");
}

} // namespace
} // namespace pwk
