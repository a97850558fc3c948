/*
 * Checks which reader SourceReader::build chooses for a source and how the options shape it. A
 * dash gives standard input, a folder or a list of paths gives a ZIP archive reader, a regular
 * file gives a FileSourceReader, and a vfs address is connected to within the call. The tests
 * identify the result by className or a downcast and then look at its name, path and compression.
 * Refused input is checked by the exact exception text, which errorOf returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ReaderTestUtil.h"
#include "bases/FileSystems/ExcludeFilter.h"
#include "bases/Readers/FileSourceReader.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

using test::errorOf;

TEST(SourceReaderBuildTest, DashIsStandardInputEvenWhenAFileOfThatNameExists) {
    test::TempDir t;
    t.write("-", "not stdin");
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // Only from inside the folder does "-" also name the file written above, which is what makes
    // the choice ambiguous.
    ASSERT_EQ(::chdir(t.path().c_str()), 0);
    auto reader = SourceReader::build(std::string("-"));
    // Goes back before the checks, because the working directory belongs to the whole process and
    // the folder goes away with the test.
    EXPECT_EQ(::chdir(old), 0);
    EXPECT_EQ(reader->className(), "StdinSourceReader");
    EXPECT_EQ(reader->path(), "-");
    EXPECT_FALSE(reader->size().has_value());
}

TEST(SourceReaderBuildTest, FoldersAndListsAreArchivesAndRemoteAddressesAreConnected) {
    EXPECT_EQ(errorOf<ValueError>([] { SourceReader::build(std::vector<std::string>{}); }),
              "Path list is empty");
    test::TempDir t;
    std::string f = t.write("a.txt", "abc");
    // A one-file list is a flat-root archive, never a plain file reader.
    auto list = SourceReader::build(std::vector<std::string>{f});
    auto* zip = dynamic_cast<ZipDirSourceReader*>(list.get());
    // A reader of another type makes the cast null, so the test must stop here before using it.
    ASSERT_NE(zip, nullptr);
    EXPECT_TRUE(zip->flatRoot());
    EXPECT_EQ(zip->contentName(), "archive.zip");
    // Nothing listens on port 1: the address is connected during build.
    EXPECT_THROW(SourceReader::build(std::string("vfs://127.0.0.1:1/")), RuntimeError);
    {
        // Unset for this scope, so a value from the outer environment cannot affect the build.
        test::ScopedEnv env("READER_FOLDER_COMPRESSION", std::nullopt);
        auto reader = SourceReader::build(t.path());
        EXPECT_EQ(reader->className(), "ZipDirSourceReader");
        EXPECT_EQ(reader->contentType(), "application/zip");
    }
}

// The mode must match exactly, so "Deflate" is refused. An argument wins over the variable, whose
// bad value is then not even looked at, and with neither given the mode is "store".
TEST(SourceReaderBuildTest, FolderCompressionIsReadAsTypedAtEveryCall) {
    test::TempDir t;
    struct Case {
        // No value means the variable is unset, which falls back to the default; an empty string
        // means it is set but empty, which is an error.
        std::optional<std::string> env;
        std::optional<std::string> argument;
        std::string error; // empty: accepted
        std::string mode;
    } cases[] = {
        {"Deflate", std::nullopt, "Invalid compression: Deflate", ""},
        {"", std::nullopt, "Invalid compression: ", ""},
        {"deflate", std::nullopt, "", "deflate"},
        {"bad", std::string("store"), "", "store"},
        {std::nullopt, std::nullopt, "", "store"},
        {std::nullopt, std::string("zip"), "Invalid compression: zip", ""},
    };
    // All cases run in one process with a changing variable, so a value remembered from an earlier
    // build would fail a later case.
    for (auto& c : cases) {
        test::ScopedEnv env("READER_FOLDER_COMPRESSION", c.env);
        SourceReader::BuildOptions options;
        options.compression = c.argument;
        if (c.error.empty()) {
            auto reader = SourceReader::build(t.path(), options);
            auto* zip = dynamic_cast<ZipDirSourceReader*>(reader.get());
            ASSERT_NE(zip, nullptr);
            EXPECT_EQ(zip->compression(), c.mode);
        } else {
            EXPECT_EQ(errorOf<ValueError>([&] { SourceReader::build(t.path(), options); }),
                      c.error);
        }
    }
}

// The relative path is resolved while the working directory is the test folder: "sub/./data.bin"
// becomes absolute and loses its dot, so it still holds after the directory is changed back.
TEST(SourceReaderBuildTest, AFileGetsTheFileSystemsRootPathAndItsOwnName) {
    test::TempDir t;
    t.write("sub/data.bin", std::string(10, 'z'));
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(t.path().c_str()), 0);
    auto reader = SourceReader::build(std::string("sub/./data.bin"));
    EXPECT_EQ(::chdir(old), 0);
    EXPECT_EQ(reader->className(), "FileSourceReader");
    EXPECT_EQ(reader->path(), t / "sub/data.bin");
    EXPECT_EQ(reader->contentName(), "data.bin");
    EXPECT_EQ(reader->file(), "data.bin");
    EXPECT_EQ(reader->directory(), t / "sub");
    EXPECT_EQ(reader->contentType(), "application/octet-stream");
    EXPECT_EQ(reader->size(), 10u);
    EXPECT_TRUE(reader->supportsRange());
    EXPECT_TRUE(reader->supportsUploadResume());
    EXPECT_FALSE(reader->consumed());
    EXPECT_FALSE(reader->supportManifest());
    EXPECT_FALSE(reader->supportFileAccess());
    EXPECT_TRUE(reader->canResumeFrom(0));
    EXPECT_FALSE(reader->canResumeFrom(-1));
    // A plain file has no members to look up, so both member calls throw and name the reader's
    // class.
    EXPECT_EQ(errorOf<NotImplementedError>([&] { reader->getManifestEntry("x"); }),
              "FileSourceReader does not support file access");
    EXPECT_EQ(errorOf<NotImplementedError>([&] { reader->iterFileChunks("x", 10); }),
              "FileSourceReader does not support file access");
}

TEST(SourceReaderBuildTest, MissingPathsAndSpecialFilesAreNotFiles) {
    test::TempDir t;
    EXPECT_EQ(errorOf<ValueError>([&] { SourceReader::build(t / "missing"); }),
              "Not a file: " + t / "missing");
    // Opening a fifo for reading normally blocks until a writer appears, so the path has to be
    // refused by its type, not by trying to read it.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(errorOf<ValueError>([&] { SourceReader::build(t / "fifo"); }),
              "Not a file: " + t / "fifo");
}

TEST(SourceReaderBuildTest, NameArgumentAsTextOrFunctionCalledOnce) {
    test::TempDir t;
    std::string f = t.write("a.txt", "abc");
    int calls = 0;
    std::string next = "first.bin";
    SourceReader::BuildOptions options;
    options.fileName = std::function<std::string()>([&] {
        ++calls;
        return next;
    });
    auto reader = SourceReader::build(f, options);
    // Changed after the build, yet the name stays "first.bin": the function ran during build and
    // its result was kept, so the two getters below do not call it again.
    next = "second.bin";
    EXPECT_EQ(reader->contentName(), "first.bin");
    EXPECT_EQ(reader->file(), "first.bin");
    EXPECT_EQ(calls, 1);

    options.fileName = std::string("given.txt");
    EXPECT_EQ(SourceReader::build(f, options)->contentName(), "given.txt");
    // The options object is reused, and the new text replaces the earlier name; a given name
    // applies to standard input as well.
    options.fileName = std::string("x.bin");
    options.stdinCache = false;
    EXPECT_EQ(SourceReader::build(std::string("-"), options)->contentName(), "x.bin");
}

} // namespace
} // namespace pwk
