/*
 * Runs LocalFileSystem against real temporary trees and checks path helpers, file status, reading,
 * walking and counting. Most walk tests go through collect, which drains a walker into a
 * WalkResult; the walker hands out one directory at a time and descends into the names still in
 * that entry when next() is called. Python supplies the reference modification time. Permission
 * tests run in a forked child without root rights and report back through its exit code.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "Oracle.h"
#include "bases/FileSystems/LocalFileSystem.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

using nlohmann::json;

// Everything a walk produced, keyed by directory, with the order directories came in.
struct WalkResult {
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> dirs;
};

// Sorts the lists inside the walker's own entry, before next() is called again, so the visiting
// order no longer depends on the order the disk returns. With `reverse` the directory names are
// flipped, both in the walk and in the recorded lists; file names stay ascending.
WalkResult collect(const LocalFileSystem& fs, const std::string& top, bool reverse = false) {
    WalkResult r;
    auto walker = fs.walk(top);
    while (WalkEntry* e = walker->next()) {
        std::sort(e->dirNames.begin(), e->dirNames.end());
        std::sort(e->fileNames.begin(), e->fileNames.end());
        if (reverse) std::reverse(e->dirNames.begin(), e->dirNames.end());
        r.order.push_back(e->dirPath);
        r.dirs[e->dirPath] = {e->dirNames, e->fileNames};
    }
    return r;
}

TEST(LocalFileSystemTest, NamesAndPaths) {
    // "/" has no last component to use as a name, so a fixed word stands in.
    EXPECT_EQ(LocalFileSystem("/").rootName(), "folder");
    test::TempDir t;
    t.mkdir("some dir");
    LocalFileSystem fs(t / "some dir/");
    EXPECT_EQ(fs.rootName(), "some dir");
    EXPECT_EQ(fs.rootPath(), t / "some dir");
    EXPECT_TRUE(fs.rootIsDir());
    EXPECT_EQ(fs.relPath(t / "some dir", t / "some dir/"), "");
    EXPECT_EQ(fs.relPath(t / "some dir/a/b", t / "some dir"), "a/b");
    EXPECT_EQ(fs.baseName("/x/y/z.txt"), "z.txt");
    EXPECT_EQ(fs.dirName("/x/y/z.txt"), "/x/y");
    EXPECT_EQ(fs.dirName("/z.txt"), "/");
    EXPECT_EQ(fs.joinPath("/x", "y"), "/x/y");
    EXPECT_EQ(fs.joinPath("/", "y"), "/y");
    EXPECT_EQ(fs.normPath("/a/b/../c/"), "/a/c");
    // realPath is the absolute form; it does not resolve links.
    std::filesystem::create_directory_symlink(t / "some dir", t / "link");
    EXPECT_EQ(fs.realPath(t / "link/./x"), t / "link/x");
}

TEST(LocalFileSystemTest, StatFollowsLinksAndKeepsNanoseconds) {
    test::TempDir t;
    std::string f = t.write("f.bin", std::string(1234, 'x'));
    ASSERT_EQ(std::system(("touch -d '2021-03-04 05:06:07.123456789' '" + f + "'").c_str()), 0);
    std::filesystem::create_symlink(f, t / "ln");
    LocalFileSystem fs(t.path());
    // json::array keeps this a list of questions; a plain braced {{"mtime", f}} would become an
    // object with the key "mtime".
    json a = test::askOracle(json::array({{"mtime", f}}));
    for (const std::string& p : {f, t / "ln"}) {
        Stat st = fs.stat(p);
        EXPECT_EQ(st.size, 1234u);
        EXPECT_FALSE(st.isDir);
        ASSERT_TRUE(st.mtime.has_value());
        // Seconds for a 2021 date held in a double come in steps of about 0.24 microseconds, so
        // the nanoseconds are rounded. Exact equality demands the same rounding as Python's.
        EXPECT_EQ(*st.mtime, a[0].get<double>()); // bit for bit
    }
    EXPECT_TRUE(fs.stat(t.path()).isDir);
    EXPECT_TRUE(fs.isFile(t / "ln"));
    EXPECT_FALSE(fs.isDir(t / "ln"));
    EXPECT_EQ(fs.getSize(f), 1234u);
    EXPECT_FALSE(fs.exists(t / "missing"));
    EXPECT_THROW(fs.stat(t / "missing"), FileNotFoundError);
    EXPECT_THROW(fs.open(t / "missing"), FileNotFoundError);
    // A read-only open(2) succeeds on a directory, but the refusal is wanted here at open, not at
    // the first read.
    EXPECT_THROW(fs.open(t.path()), IsADirectoryError);

    auto in = fs.open(f);
    // From 1230 of 1234 bytes, 4 remain; the next read returns 0 for the end of the file.
    in->seek(1230);
    std::uint8_t buf[16];
    EXPECT_EQ(in->read(buf, sizeof buf), 4u);
    EXPECT_EQ(in->read(buf, sizeof buf), 0u);
}

TEST(LocalFileSystemTest, AnOpenFileKnowsItsOwnStatusAndAFifoNeverBlocks) {
    test::TempDir t;
    std::string f = t.write("f.bin", std::string(300000, 'x'));
    ASSERT_EQ(std::system(("touch -d '2021-03-04 05:06:07.123456789' '" + f + "'").c_str()), 0);
    std::filesystem::create_symlink(f, t / "ln");
    LocalFileSystem fs(t.path());
    for (const std::string& p : {f, t / "ln"}) {
        SCOPED_TRACE(p);
        auto in = fs.open(p);
        auto status = in->openedStatus();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->regular);
        Stat st = fs.stat(p);
        EXPECT_EQ(status->stat.size, st.size);
        EXPECT_EQ(status->stat.mtime, st.mtime); // bit for bit, as the change check compares
        // One byte more than the file holds, so the read must stop at 300000 by itself. It also
        // shows that asking for the status did not move the read position.
        std::vector<std::uint8_t> buf(st.size + 1);
        EXPECT_EQ(in->read(buf.data(), buf.size()), st.size);
    }
    // A FIFO without a writer opens at once, is not taken for a regular file, and reads as
    // empty instead of waiting.
    std::string fifo = t / "p";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A blocking open would wait here for a writer, so a regression hangs the test instead of
    // failing it.
    auto in = fs.open(fifo);
    auto status = in->openedStatus();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->regular);
    std::uint8_t byte;
    EXPECT_EQ(in->read(&byte, 1), 0u);
}

TEST(LocalFileSystemTest, WalkListsLinksWithoutEnteringThemAndFiltersEveryDepth) {
    test::TempDir t;
    t.write("root/a.txt", "a");
    t.write("root/run.log", "l");
    t.write("root/sub/b.txt", "b");
    t.write("root/sub/node_modules/x.js", "x");
    t.write("root/node_modules/y.js", "y");
    t.write("root/sub/deep/c.log", "c");
    t.write("root/other/d.txt", "d");
    std::filesystem::create_directory_symlink(t / "root/other", t / "root/dirlink");
    std::filesystem::create_symlink(t / "nowhere", t / "root/broken");

    LocalFileSystem plain(t / "root");
    WalkResult all = collect(plain, plain.rootPath());
    ASSERT_EQ(all.order.front(), t / "root");
    EXPECT_EQ(all.dirs[t / "root"].first,
              (std::vector<std::string>{"dirlink", "node_modules", "other", "sub"}));
    EXPECT_EQ(all.dirs[t / "root"].second,
              (std::vector<std::string>{"a.txt", "broken", "run.log"}));
    EXPECT_EQ(all.dirs.count(t / "root/dirlink"), 0u); // listed, never entered
    // The root, other, sub, sub/deep and the two node_modules folders.
    EXPECT_EQ(all.order.size(), 6u);

    auto filter = std::make_shared<ExcludeFilter>("node_modules, *.log, root");
    LocalFileSystem filtered(t / "root", filter);
    // "dirlink" passes the filter but is still not entered. sub/deep is visited although its one
    // file is filtered out, so it appears with an empty file list.
    WalkResult f = collect(filtered, filtered.rootPath());
    // The top itself is never tested, even when its name matches.
    EXPECT_EQ(f.order, (std::vector<std::string>{t / "root", t / "root/other", t / "root/sub",
                                                 t / "root/sub/deep"}));
    EXPECT_EQ(f.dirs[t / "root"].second, (std::vector<std::string>{"a.txt", "broken"}));
    EXPECT_EQ(f.dirs[t / "root/sub"].first, (std::vector<std::string>{"deep"}));
    EXPECT_TRUE(f.dirs[t / "root/sub/deep"].second.empty());

    // A top that is itself a link is followed.
    std::filesystem::create_directory_symlink(t / "root/sub", t / "toplink");
    LocalFileSystem viaLink(t / "toplink");
    WalkResult l = collect(viaLink, viaLink.rootPath());
    EXPECT_EQ(l.order, (std::vector<std::string>{t / "toplink", t / "toplink/deep",
                                                 t / "toplink/node_modules"}));
}

// The count below a folder, taken through descriptors, is what a walk of the same tree lists
// below it: links counted and not entered, filtered names neither counted nor entered.
TEST(LocalFileSystemTest, CountBelowAFolderMatchesWhatAWalkListsThere) {
    test::TempDir t;
    t.write("root/sub/b.txt", "b");
    t.write("root/sub/node_modules/x.js", "x");
    t.write("root/sub/deep/c.log", "c");
    t.write("root/sub/deep/er/est/d.txt", "d");
    t.write("root/other/d.txt", "d");
    t.mkdir("root/empty");
    std::filesystem::create_directory_symlink(t / "root/other", t / "root/sub/dirlink");
    std::filesystem::create_directory_symlink(t / "root/other", t / "root/dirlink");
    std::filesystem::create_symlink(t / "nowhere", t / "root/sub/broken");

    auto filter = std::make_shared<ExcludeFilter>("node_modules, *.log");
    for (const auto& fs : {LocalFileSystem(t / "root"), LocalFileSystem(t / "root", filter)}) {
        WalkResult walked = collect(fs, fs.rootPath());
        for (std::string name : {"sub", "other", "empty", "dirlink"}) {
            SCOPED_TRACE(name + (fs.excludeFilter() ? " filtered" : ""));
            const std::string folder = t / ("root/" + name);
            std::uint64_t listed = 0;
            for (const auto& [dir, lists] : walked.dirs)
                if (dir == folder || dir.rfind(folder + "/", 0) == 0)
                    listed += lists.first.size() + lists.second.size();
            EXPECT_EQ(fs.countBelow(t / "root", name), listed);
        }
    }
    // Five entries in sub, one in node_modules, two in deep, then est and d.txt make 10. The
    // filter removes node_modules with its x.js, and c.log, which leaves 7.
    EXPECT_EQ(LocalFileSystem(t / "root").countBelow(t / "root", "sub"), 10u);
    EXPECT_EQ(LocalFileSystem(t / "root", filter).countBelow(t / "root", "sub"), 7u);
    // A missing parent gives no value, which differs from the 0 of an empty folder.
    EXPECT_EQ(LocalFileSystem(t / "root").countBelow(t / "gone", "sub"), std::nullopt);
}

TEST(LocalFileSystemTest, WalkDescendsInTheOrderTheConsumerLeaves) {
    test::TempDir t;
    for (auto d : {"a", "b", "c"})
        t.write(std::string("r/") + d + "/f", "x");
    LocalFileSystem fs(t / "r");
    WalkResult r = collect(fs, fs.rootPath(), /*reverse=*/true);
    EXPECT_EQ(r.order, (std::vector<std::string>{t / "r", t / "r/c", t / "r/b", t / "r/a"}));

    // Names the consumer removes are not entered.
    auto walker = fs.walk(fs.rootPath());
    WalkEntry* top = walker->next();
    ASSERT_NE(top, nullptr);
    // The walker reads this list at the following next(), so the edit has to happen before that
    // call.
    top->dirNames = {"b"};
    WalkEntry* next = walker->next();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->dirPath, t / "r/b");
    EXPECT_EQ(walker->next(), nullptr);
}

// Runs `body` in a child process as an unprivileged user, so mode bits count even when the
// tests run as root. Returns the child's exit code.
template <class F> int runAsNobody(F body) {
    // The child works on a copy of the parent's memory, so `body` can read captured variables but
    // can report only through its return value, of which the exit status keeps 8 bits. Failed
    // gtest checks inside it would not reach the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0) {
            // Groups go first and the user id last, because giving up root also gives up the right
            // to change the others. Setting all three ids leaves no saved root id to return to.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(90);
        }
        // Codes from 90 up mark trouble outside the body's own results: 90 for ids that could not
        // be changed, 92 for an exception, 99 for a child that did not exit normally. The child
        // leaves through _exit, so it neither runs the parent's exit handlers nor flushes its
        // copied output buffers.
        int rc = 91;
        try {
            rc = body();
        } catch (...) {
            rc = 92;
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(LocalFileSystemTest, UnreadableTopFailsButUnreadableSubFolderIsSkipped) {
    test::TempDir t;
    t.write("shared/ok.txt", "1");
    t.write("shared/locked/secret.txt", "2");
    t.mkdir("closed");
    ::chmod((t / "shared").c_str(), 0755);
    ::chmod((t / "shared/locked").c_str(), 0000);
    ::chmod((t / "closed").c_str(), 0000);

    // The try block spans both walk() and next(), so the error may come from either. 0 means
    // EACCES, 1 another error code.
    int top = runAsNobody([&] {
        LocalFileSystem fs(t / "closed");
        try {
            auto w = fs.walk(fs.rootPath());
            w->next();
        } catch (const FileSystemError& e) {
            return e.code() == EACCES ? 0 : 1;
        }
        return 2; // no error: an unreadable share would look empty
    });
    EXPECT_EQ(top, 0);

    // The locked folder must still be listed by its parent, but the walk yields no entry for it,
    // so `order` holds just the top.
    int sub = runAsNobody([&] {
        LocalFileSystem fs(t / "shared");
        WalkResult r = collect(fs, fs.rootPath());
        if (r.dirs[t / "shared"].first != std::vector<std::string>{"locked"}) return 3;
        if (r.dirs[t / "shared"].second != std::vector<std::string>{"ok.txt"}) return 4;
        return r.order.size() == 1 ? 0 : 5;
    });
    EXPECT_EQ(sub, 0);
}

} // namespace
} // namespace pwk
