// Replacing a file in one step: readers see a whole old or new content, never a part, and
// nothing is left behind on failure.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bases/Settings/FileOps.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(WriteFileAtomic, ConcurrentWritersNeverShowAReaderAPartialFile) {
    test::TempDir dir("pwk-atomic");
    fs::path target = dir.path() / "entry.json";
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i)
        contents.push_back(std::string(300000 + i * 977, static_cast<char>('a' + i)));
    writeFileAtomic(target, contents[0], 0600);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        std::set<std::string> known(contents.begin(), contents.end());
        while (!done) {
            if (!known.count(readAll(target))) ++torn;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                writeFileAtomic(target, contents[static_cast<std::size_t>(i)], 0600);
        });
    for (auto& w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(entries(dir.path()), 1u) << "a temporary file was left";
}

TEST(WriteFileAtomic, TheModeIsTheOneAskedForWhateverTheUmask) {
    test::TempDir dir("pwk-atomic");
    mode_t old = ::umask(077);
    for (unsigned mode : {0600u, 0644u, 0640u}) {
        fs::path target = dir.path() / ("f" + std::to_string(mode));
        writeFileAtomic(target, "x", mode);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(readAll(target), "x");
    }
    ::umask(old);
}

TEST(WriteFileAtomic, AFailureNamesTheTargetLeavesItAndRemovesTheTemporaryFile) {
    test::TempDir dir("pwk-atomic");
    // The target is a folder: the rename fails after the temporary file was written.
    fs::create_directories(dir.path() / "taken");
    try {
        writeFileAtomic(dir.path() / "taken", "data", 0600);
        ADD_FAILURE() << "no error";
    } catch (const FileWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("taken"), std::string::npos) << e.what();
        EXPECT_NE(e.errnum(), 0);
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    EXPECT_EQ(entries(dir.path()), 1u);

    // The folder does not exist: nothing to create the temporary file in.
    EXPECT_THROW(writeFileAtomic(dir.path() / "missing" / "f", "data", 0600), FileWriteError);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // A failed replacement keeps the old content.
    fs::path kept = dir.path() / "kept";
    writeFileAtomic(kept, "old", 0600);
    ::chmod(dir.str().c_str(), 0500);
    if (::access(dir.str().c_str(), W_OK) != 0) { // not root
        EXPECT_THROW(writeFileAtomic(kept, "new", 0600), FileWriteError);
        EXPECT_EQ(readAll(kept), "old");
    }
    ::chmod(dir.str().c_str(), 0755);
}

// Creating never replaces: an existing file, or a link in the name's place (dangling or not),
// stays as it was, the link's target untouched, and no temporary file is left.
TEST(WriteFileAtomic, CreatingNeverReplacesWhatHoldsTheName) {
    test::TempDir dir("pwk-atomic");
    fs::path fresh = dir.path() / "fresh";
    mode_t old = ::umask(077);
    EXPECT_TRUE(createFileAtomic(fresh, "new", 0644));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(readAll(fresh), "new");

    EXPECT_FALSE(createFileAtomic(fresh, "other", 0600));
    EXPECT_EQ(readAll(fresh), "new");
    fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_symlink(elsewhere, dir.path() / "dangling");
    EXPECT_FALSE(createFileAtomic(dir.path() / "dangling", "other", 0600));
    EXPECT_FALSE(fs::exists(elsewhere));
    fs::create_symlink(fresh, dir.path() / "link");
    EXPECT_FALSE(createFileAtomic(dir.path() / "link", "other", 0600));
    EXPECT_EQ(readAll(fresh), "new");
    EXPECT_EQ(entries(dir.path()), 3u) << "a temporary file was left";
}

} // namespace
} // namespace pwk
