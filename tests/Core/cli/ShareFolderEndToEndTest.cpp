// `pwk share DIR` with the real binary through the fixed-URL tunnel: curl downloads the
// archive, outside programs check and extract it, and a download cut half-way and resumed
// with `curl -C -` gives the same bytes.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Port.h"

namespace {

using namespace clitest;

const std::string LINK_PREFIX = "http://127.0.0.1:";

// A chain of folders too deep for whole paths: each level holds a file "f" and the folder "dd"
// of the next. Built and removed through folder descriptors, one level open at a time.
class DeepTree {
public:
    DeepTree(const fs::path& top, int depth) : top_(top) {
        fs::create_directories(top);
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; fd >= 0 && i < depth; ++i) {
            int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            if (file >= 0) ::close(file);
            int next =
                ::mkdirat(fd, "dd", 0755) == 0 ? ::openat(fd, "dd", O_RDONLY | O_DIRECTORY) : -1;
            ::close(fd);
            fd = next;
            if (fd >= 0) ++built_;
        }
        if (fd >= 0) ::close(fd);
    }
    ~DeepTree() { remove(); }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    int built() const { return built_; }

private:
    // Files go at once and the first sub-folder is entered; an emptied folder is left through
    // ".." and removed from there.
    void remove() {
        int parent = ::open(top_.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        const std::string topName = top_.filename();
        int fd = ::openat(parent, topName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        std::vector<std::string> down; // the folders entered below the top
        while (fd >= 0) {
            std::optional<std::string> sub;
            std::vector<std::string> others;
            DIR* d = ::fdopendir(::dup(fd));
            while (struct dirent* e = d ? ::readdir(d) : nullptr) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                struct stat st {};
                bool isDir =
                    ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                if (isDir && !sub)
                    sub = n;
                else if (!isDir)
                    others.push_back(n);
            }
            if (d) ::closedir(d);
            for (const auto& n : others)
                ::unlinkat(fd, n.c_str(), 0);
            if (sub) {
                int next = ::openat(fd, sub->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (next < 0) break;
                ::close(fd);
                fd = next;
                down.push_back(*sub);
                continue;
            }
            int up = down.empty() ? -1 : ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            if (down.empty()) {
                ::unlinkat(parent, topName.c_str(), AT_REMOVEDIR);
                fd = -1;
                break;
            }
            ::unlinkat(up, down.back().c_str(), AT_REMOVEDIR);
            down.pop_back();
            fd = up;
        }
        if (fd >= 0) ::close(fd);
        if (parent >= 0) ::close(parent);
    }

    fs::path top_;
    int built_ = 0;
};

class ShareFolderEndToEnd : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        fs::create_directories(dir_ / "shared/sub/deeper");
        fs::create_directories(dir_ / "shared/empty-dir");
        writeFile(dir_ / "shared/big.bin", patternedBytes(900 * 1024 + 77, 7919, 251));
        writeFile(dir_ / "shared/sub/notes.txt", "notes\n");
        writeFile(dir_ / "shared/sub/deeper/été.txt", "accents\n");
        writeFile(dir_ / "shared/empty.txt", "");
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    }

    int shell(const std::string& command) {
        int status = std::system(("cd '" + dir_.string() + "' && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The standard output of a shell command run in the test's folder.
    std::string shellOutput(const std::string& command) {
        return ProgramRun(dir_, {"/bin/sh", "-c", command}, "shell").wait().out;
    }

    // Starts a share of the folder for one download and returns its link.
    std::string startShare(std::unique_ptr<ProgramRun>& share, const std::string& tag) {
        share = std::make_unique<ProgramRun>(dir_, shareCommand({"shared", "--max-downloads", "1"}),
                                             tag);
        return share->waitForLine(LINK_PREFIX);
    }
};

TEST_F(ShareFolderEndToEnd, CurlGetsTheWholeTreeAndAResumedDownloadGivesTheSameBytes) {
    std::unique_ptr<ProgramRun> share;
    std::string link = startShare(share, "share1");
    ASSERT_FALSE(link.empty()) << share->out() << share->err();
    EXPECT_NE(share->out().find("Sharing folder as ZIP"), std::string::npos) << share->out();

    ASSERT_EQ(shell("curl -fsS -D headers.txt -o whole.zip '" + link + "'"), 0);
    std::string headers = readFile(dir_ / "headers.txt");
    EXPECT_NE(headers.find("shared.zip"), std::string::npos) << headers;
    EXPECT_NE(headers.find("application/zip"), std::string::npos) << headers;
    Outcome o = share->wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;

    EXPECT_EQ(shell("unzip -t -qq whole.zip > unzip.log 2>&1"), 0) << readFile(dir_ / "unzip.log");
    ASSERT_EQ(shell("mkdir out && bsdtar -xf whole.zip -C out"), 0);
    EXPECT_EQ(shell("diff -r shared out/shared > diff.log 2>&1"), 0) << readFile(dir_ / "diff.log");

    // A second share of the same folder: a download cut after 300000 bytes, then resumed. The
    // cut is the client's own range: a reader that stops early may leave the whole archive in
    // the socket buffers, and a download whose last byte went out holds the share's only place.
    std::string link2 = startShare(share, "share2");
    ASSERT_FALSE(link2.empty()) << share->out() << share->err();
    shell("curl -fsS -r 0-299999 -o part.zip '" + link2 + "'");
    ASSERT_EQ(fs::file_size(dir_ / "part.zip"), 300000u);
    ASSERT_EQ(shell("curl -fsS -C - -o part.zip '" + link2 + "'"), 0);
    EXPECT_EQ(shell("cmp whole.zip part.zip"), 0);
    o = share->wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
}

// `pwk share a.txt x/a.txt data/ y/data/ b.bin` as one flat-root archive: equal names are
// numbered in the order given, every path arrives, and outside readers accept the archive.
TEST_F(ShareFolderEndToEnd, SeveralPathsShareAsOneArchiveWithNumberedNames) {
    for (const char* d : {"x", "data", "y/data"})
        fs::create_directories(dir_ / d);
    writeFile(dir_ / "a.txt", "top a\n");
    writeFile(dir_ / "x/a.txt", "x a\n");
    writeFile(dir_ / "data/one.txt", "one\n");
    writeFile(dir_ / "y/data/two.txt", "two\n");
    writeFile(dir_ / "b.bin", std::string(70000, 'b'));
    ProgramRun share(
        dir_, shareCommand({"a.txt", "x/a.txt", "data", "y/data", "b.bin", "--max-downloads", "1"}),
        "list");
    std::string link = share.waitForLine(LINK_PREFIX);
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    ASSERT_EQ(shell("curl -fsS -D headers.txt -o list.zip '" + link + "'"), 0);
    EXPECT_NE(readFile(dir_ / "headers.txt").find("archive.zip"), std::string::npos);
    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;

    EXPECT_EQ(shell("unzip -t -qq list.zip > unzip.log 2>&1"), 0) << readFile(dir_ / "unzip.log");
    ASSERT_EQ(shell("python3 -c 'import zipfile; print(\"\\n\".join(sorted(zipfile.ZipFile("
                    "\"list.zip\").namelist())))' > names.txt"),
              0);
    EXPECT_EQ(readFile(dir_ / "names.txt"),
              "a.txt\na_1.txt\nb.bin\ndata/\ndata/one.txt\ndata_1/\ndata_1/two.txt\n");
    ASSERT_EQ(shell("mkdir got && bsdtar -xf list.zip -C got"), 0);
    EXPECT_EQ(shell("cmp got/a.txt a.txt && cmp got/a_1.txt x/a.txt && cmp got/b.bin b.bin && "
                    "diff -r got/data data && diff -r got/data_1 y/data"),
              0);
}

// `--exclude` on a folder share: what the patterns name, at any depth and folders with all
// they hold, is missing from the served archive, and everything else arrives as it is.
TEST_F(ShareFolderEndToEnd, ExcludedNamesAreLeftOutOfTheArchiveAtAnyDepth) {
    fs::create_directories(dir_ / "shared/cache/inner");
    writeFile(dir_ / "shared/cache/inner/kept-in-cache.txt", "cached\n");
    writeFile(dir_ / "shared/sub/run.log", "log\n");
    writeFile(dir_ / "shared/sub/deeper/old.log", "old log\n");
    writeFile(dir_ / "shared/run.log.txt", "not a log\n");
    struct Case {
        std::string patterns;
        std::vector<std::string> excluded; // paths under shared/ that must not arrive
    };
    const Case cases[] = {
        // Wildcards on whole names: "*.log" is no suffix match of "run.log.txt".
        {"*.log, cache", {"sub/run.log", "sub/deeper/old.log", "cache"}},
        // An expression searches the name; "?" is one character, "é" included.
        {"re:^not,?t?.txt,empty-dir", {"sub/notes.txt", "sub/deeper/été.txt", "empty-dir"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns);
        const std::string n = std::to_string(++round);
        // What should arrive: the folder with the excluded paths taken out.
        ASSERT_EQ(shell("rm -rf expected" + n + " && mkdir expected" + n +
                        " && cp -a shared expected" + n + "/"),
                  0);
        for (const auto& path : c.excluded)
            fs::remove_all(dir_ / ("expected" + n) / "shared" / path);
        ProgramRun share(dir_,
                         shareCommand({"shared", "--exclude", c.patterns, "--max-downloads", "1"}),
                         "exclude" + n);
        std::string link = share.waitForLine(LINK_PREFIX);
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        ASSERT_EQ(shell("curl -fsS -o got" + n + ".zip '" + link + "'"), 0);
        Outcome o = share.wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;

        EXPECT_EQ(shell("unzip -t -qq got" + n + ".zip > unzip.log 2>&1"), 0)
            << readFile(dir_ / "unzip.log");
        ASSERT_EQ(shell("python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile("
                        "sys.argv[1]).namelist()))' got" +
                        n + ".zip > names" + n + ".txt"),
                  0);
        std::string names = readFile(dir_ / ("names" + n + ".txt"));
        for (const auto& path : c.excluded)
            EXPECT_EQ(names.find("shared/" + path), std::string::npos) << path << " in\n" << names;
        ASSERT_EQ(shell("mkdir out" + n + " && bsdtar -xf got" + n + ".zip -C out" + n), 0);
        EXPECT_EQ(shell("diff -r expected" + n + "/shared out" + n + "/shared > diff.log 2>&1"), 0)
            << readFile(dir_ / "diff.log") << "\nnames:\n"
            << names;
    }
}

// Paths past what the system takes cannot be listed or read: the console says so at its
// default level, counting every entry left out, those below a left-out folder included, and
// the archive holds exactly the rest.
TEST_F(ShareFolderEndToEnd, PathsPastTheSystemLimitAreCountedOnTheDefaultConsole) {
    const int depth = 2000;
    DeepTree tree(dir_ / "deep", depth);
    ASSERT_EQ(tree.built(), depth);
    // At depth k (the top is 0) lie "f" (3k + 2 bytes past the top's path) and "dd" (3k + 3).
    const std::size_t top = (dir_ / "deep").string().size();
    std::size_t leftOut = 0;
    for (int k = 0; k < depth; ++k) {
        leftOut += top + 3 * k + 2 > PATH_MAX - 1;
        leftOut += top + 3 * k + 3 > PATH_MAX - 1;
    }
    ASSERT_GT(leftOut, 1000u);

    std::unique_ptr<ProgramRun> share =
        std::make_unique<ProgramRun>(dir_, shareCommand({"deep", "--max-downloads", "1"}), "deep");
    std::string link = share->waitForLine(LINK_PREFIX, 120s);
    ASSERT_FALSE(link.empty()) << share->out() << share->err();
    std::string told = "Left out " + std::to_string(leftOut) +
                       " path(s) longer than the file system takes (4095 bytes), the first: " +
                       (dir_ / "deep/dd/dd").string();
    EXPECT_NE(share->out().find(told), std::string::npos) << share->out();

    ASSERT_EQ(shell("curl -fsS -o deep.zip '" + link + "'"), 0);
    EXPECT_EQ(share->wait().code, 0);
    std::string members =
        shellOutput("python3 -c 'import zipfile; print(len(zipfile.ZipFile(\"deep.zip\")"
                    ".namelist()))'");
    EXPECT_EQ(members, std::to_string(2 * depth - leftOut) + "\n");
}

} // namespace
