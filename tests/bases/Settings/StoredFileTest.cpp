// The bounded reader of stored files: every kind refuses what is not a small regular file, at
// once and with the file's name, and the program's own files are never read through a link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Settings/FileOps.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

struct Kind {
    const char* name;
    StoredFile kind;
    bool own; // the program writes it: never read through a link
};

const std::vector<Kind> KINDS{
    {"credential", StoredFile::CREDENTIAL, true},
    {"secret", StoredFile::SECRET, true},
    {"preferences", StoredFile::PREFERENCES, true},
    {"cache", StoredFile::CACHE, true},
    {"resume state", StoredFile::RESUME_STATE, true},
    {".env", StoredFile::ENV, false},
    {"arguments", StoredFile::ARGUMENTS, false},
    {"tunnels", StoredFile::TUNNELS, false},
    {"config", StoredFile::CONFIG, false},
};

// What reading gave: the content, or the error's kind and text.
struct Outcome {
    std::string content;
    std::string error; // empty: read
    bool isDirectory = false;
};

// Reads on another thread, so that a reader that blocks fails the test instead of hanging it;
// a writer opened on the FIFO then sets the reader free.
Outcome readGuarded(const fs::path& path, StoredFile kind) {
    auto reading = std::async(std::launch::async, [&] {
        Outcome o;
        try {
            o.content = readStoredFile(path, kind);
        } catch (const IsADirectoryError& e) {
            o.error = e.what();
            o.isDirectory = true;
        } catch (const StoredFileError& e) {
            o.error = e.what();
        }
        return o;
    });
    if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        reading.wait();
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "the reader blocked on " << path;
    }
    return reading.get();
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

TEST(StoredFile, RefusesWhatIsNotASmallRegularFileAndNamesIt) {
    test::TempDir dir("pwk-stored");
    const fs::path regular = dir.path() / "regular";
    {
        int fd = ::open(regular.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "{}", 2), 2);
        ::close(fd);
    }
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.name);
        const fs::path zero = dir.path() / (std::string(k.name) + ".zero");
        fs::create_symlink("/dev/zero", zero);
        const fs::path fifo = dir.path() / (std::string(k.name) + ".fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const fs::path folder = dir.path() / (std::string(k.name) + ".folder");
        fs::create_directory(folder);
        const fs::path big = dir.path() / (std::string(k.name) + ".big");
        const fs::path full = dir.path() / (std::string(k.name) + ".full");
        {
            int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(storedFileLimit(k.kind) + 1)), 0);
            ::close(fd);
            fd = ::open(full.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(storedFileLimit(k.kind))), 0);
            ::close(fd);
        }
        const fs::path link = dir.path() / (std::string(k.name) + ".link");
        fs::create_symlink(regular, link);

        Outcome o = readGuarded(zero, k.kind);
        EXPECT_EQ(o.error,
                  (k.own ? "Refusing a link in place of the file: '" : "Not a regular file: '") +
                      zero.string() + "'");
        o = readGuarded(fifo, k.kind);
        EXPECT_EQ(o.error, "Not a regular file: '" + fifo.string() + "'");
        o = readGuarded(folder, k.kind);
        EXPECT_TRUE(o.isDirectory);
        EXPECT_EQ(o.error, "[Errno 21] Is a directory: '" + folder.string() + "'");
        o = readGuarded(big, k.kind);
        EXPECT_TRUE(has(o.error, "File too large (over ")) << o.error;
        EXPECT_TRUE(has(o.error, "'" + big.string() + "'")) << o.error;
        // The cap itself is still read whole.
        o = readGuarded(full, k.kind);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.content.size(), storedFileLimit(k.kind));
        // A user's file may be a link to a regular file; the program's own may not.
        o = readGuarded(link, k.kind);
        if (k.own) {
            EXPECT_TRUE(has(o.error, "Refusing a link")) << o.error;
        } else {
            EXPECT_EQ(o.error, "");
            EXPECT_EQ(o.content, "{}");
        }
        o = readGuarded(dir.path() / "missing", k.kind);
        EXPECT_EQ(o.error, "[Errno 2] No such file or directory: '" +
                               (dir.path() / "missing").string() + "'");
    }
}

} // namespace
} // namespace pwk
