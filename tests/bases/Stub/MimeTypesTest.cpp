/*
 * Checks how a file name becomes a MIME type when the built-in table is merged with the system
 * type files given to the constructor. The tests write such files into a temporary folder, build a
 * table from their paths and compare guess() with the expected type, so the machine's own files
 * play no part except in the test of the process-wide instance.
 */
#include "bases/Stub/MimeTypes.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pwk {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

TEST(MimeTypesTest, BuiltInTableSurvivesUnreadableSystemFiles) {
    TempDir dir;
    fs::create_directory(dir.path() / "a-folder");
    // A missing file and a folder where a file is expected are both skipped.
    MimeTypes table({(dir.path() / "missing.types").string(), (dir.path() / "a-folder").string()});
    struct Case {
        const char* name;
        const char* type;
    };
    // The last extension decides, in either case: "archive.tar.gz" is looked up by "gz". A leading
    // dot starts no extension, so ".bashrc" gets the fallback type like "README".
    const Case cases[] = {
        {"index.html", "text/html"},
        {"A.HTML", "text/html"},
        {"x/y/photo.webp", "image/webp"},
        {"sw.js", "text/javascript"},
        {"archive.tar.gz", "application/gzip"},
        {".bashrc", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"file.unknownext", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.guess(c.name), c.type) << c.name;
}

TEST(MimeTypesTest, SystemEntriesOverrideBuiltInOnesAndWebpOnlyWhenAbsent) {
    TempDir dir;
    auto file = dir.path() / "mime.types";
    std::ofstream(file) << "# comment line\n"
                           "text/x-custom-html html htm # trailing comment\n"
                           "image/x-webp-variant webp\n"
                           "application/x-thing   thing\n";
    MimeTypes table({file.string()});
    EXPECT_EQ(table.guess("a.html"), "text/x-custom-html");
    EXPECT_EQ(table.guess("a.THING"), "application/x-thing");
    EXPECT_EQ(table.guess("a.webp"), "image/x-webp-variant");
    // An extension the file does not list keeps its built-in type.
    EXPECT_EQ(table.guess("a.css"), "text/css");
}

TEST(MimeTypesTest, ProcessTableKnowsWebp) {
    EXPECT_EQ(MimeTypes::instance().guess("a.webp"), "image/webp");
}

} // namespace
} // namespace pwk
