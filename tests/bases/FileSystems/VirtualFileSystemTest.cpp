#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/FileSystems/VirtualFileSystem.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

enum Kind { A_FILE, A_FOLDER, MISSING };

struct Given {
    std::string path; // relative to the test folder
    Kind kind;
};

struct Named {
    std::string name;
    std::string path; // relative to the test folder
    bool dir;
    bool operator==(const Named&) const = default;
};

std::vector<Named> entriesOf(const VirtualFileSystem& vfs, const test::TempDir& t) {
    std::vector<Named> out;
    auto add = [&](const VirtualFileSystem::EntryMap& map, bool dir) {
        for (const auto& [name, path] : map)
            out.push_back({name, path.substr(t.str().size() + 1), dir});
    };
    add(vfs.fileEntries(), false);
    add(vfs.dirEntries(), true);
    std::sort(out.begin(), out.end(),
              [](const Named& a, const Named& b) { return a.name < b.name; });
    return out;
}

std::ostream& operator<<(std::ostream& os, const Named& n) {
    return os << n.name << "->" << n.path << (n.dir ? "/" : "");
}

TEST(VirtualFileSystemTest, TopLevelNamesAreNumberedInTheGivenOrder) {
    struct Case {
        const char* what;
        std::vector<Given> given;
        std::vector<Named> expected; // sorted by name
    };
    const std::vector<Case> cases{
        {"three files of one name",
         {{"x/a.txt", A_FILE}, {"y/a.txt", A_FILE}, {"z/a.txt", A_FILE}},
         {{"a.txt", "x/a.txt", false},
          {"a_1.txt", "y/a.txt", false},
          {"a_2.txt", "z/a.txt", false}}},
        {"two folders",
         {{"x/data", A_FOLDER}, {"y/data", A_FOLDER}},
         {{"data", "x/data", true}, {"data_1", "y/data", true}}},
        {"the last dot splits",
         {{"x/pack.tar.gz", A_FILE}, {"y/pack.tar.gz", A_FILE}},
         {{"pack.tar.gz", "x/pack.tar.gz", false}, {"pack.tar_1.gz", "y/pack.tar.gz", false}}},
        {"a leading dot is no extension",
         {{"x/.bashrc", A_FILE}, {"y/.bashrc", A_FILE}},
         {{".bashrc", "x/.bashrc", false}, {".bashrc_1", "y/.bashrc", false}}},
        {"leading dots only",
         {{"x/..x", A_FILE}, {"y/..x", A_FILE}, {"x/.a.b", A_FILE}, {"y/.a.b", A_FILE}},
         {{"..x", "x/..x", false},
          {"..x_1", "y/..x", false},
          {".a.b", "x/.a.b", false},
          {".a_1.b", "y/.a.b", false}}},
        {"file then folder",
         {{"x/same", A_FILE}, {"y/same", A_FOLDER}},
         {{"same", "x/same", false}, {"same_1", "y/same", true}}},
        {"folder then file",
         {{"y/same", A_FOLDER}, {"x/same", A_FILE}},
         {{"same", "y/same", true}, {"same_1", "x/same", false}}},
        {"files and folders share the count",
         {{"x/a", A_FILE}, {"y/a", A_FOLDER}, {"z/a", A_FILE}},
         {{"a", "x/a", false}, {"a_1", "y/a", true}, {"a_2", "z/a", false}}},
        {"a later own name equal to a numbered one",
         {{"x/a.txt", A_FILE}, {"y/a.txt", A_FILE}, {"z/a_1.txt", A_FILE}},
         {{"a.txt", "x/a.txt", false},
          {"a_1.txt", "y/a.txt", false},
          {"a_1_1.txt", "z/a_1.txt", false}}},
        {"a numbered form taken earlier",
         {{"z/a_1.txt", A_FILE}, {"x/a.txt", A_FILE}, {"y/a.txt", A_FILE}},
         {{"a.txt", "x/a.txt", false},
          {"a_1.txt", "z/a_1.txt", false},
          {"a_2.txt", "y/a.txt", false}}},
        {"a missing path is a file entry",
         {{"x/gone.bin", MISSING}},
         {{"gone.bin", "x/gone.bin", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir t;
        std::vector<std::string> paths;
        for (const auto& g : c.given) {
            if (g.kind == A_FOLDER)
                t.mkdir(g.path);
            else if (g.kind == A_FILE)
                t.write(g.path, g.path);
            paths.push_back(t / g.path);
        }
        VirtualFileSystem vfs(paths);
        EXPECT_EQ(entriesOf(vfs, t), c.expected);
        EXPECT_EQ(vfs.filePaths(), paths);
        // The root's listing holds exactly these names: the archive's top level is flat.
        auto walker = vfs.walk(vfs.rootPath());
        WalkEntry* root = walker->next();
        ASSERT_NE(root, nullptr);
        std::vector<std::string> listed = root->dirNames;
        listed.insert(listed.end(), root->fileNames.begin(), root->fileNames.end());
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> names;
        for (const auto& e : c.expected)
            names.push_back(e.name);
        EXPECT_EQ(listed, names);
    }
}

TEST(VirtualFileSystemTest, ExtensionSplitMatchesTheLeadingDotRule) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"a.txt", "a", ".txt"}, {".bashrc", ".bashrc", ""},
        {"..x", "..x", ""},     {".a.b", ".a", ".b"},
        {"a.", "a", "."},       {"noext", "noext", ""},
        {"a.b.c", "a.b", ".c"}, {"...", "...", ""},
        {"..a.b", "..a", ".b"}, {".", ".", ""},
        {"", "", ""},
    };
    for (const auto& [name, stem, ext] : cases) {
        SCOPED_TRACE(name);
        auto got = VirtualFileSystem::splitExtension(name);
        EXPECT_EQ(got.first, stem);
        EXPECT_EQ(got.second, ext);
    }
}

TEST(VirtualFileSystemTest, GivenRootFolderIsNamedFolder) {
    VirtualFileSystem vfs({"/"});
    ASSERT_EQ(vfs.dirEntries().size(), 1u);
    EXPECT_EQ(vfs.dirEntries().begin()->first, "folder");
    EXPECT_EQ(vfs.dirEntries().begin()->second, "/");
    EXPECT_TRUE(vfs.isDir("/archive/folder"));
}

TEST(VirtualFileSystemTest, RelativePathsAreTakenFromTheCurrentFolder) {
    test::TempDir t;
    t.write("rel/r.txt", "r");
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(t.path());
    VirtualFileSystem vfs({"rel/r.txt", "rel"});
    std::filesystem::current_path(old);
    EXPECT_EQ(vfs.filePaths(), (std::vector<std::string>{t / "rel/r.txt", t / "rel"}));
    EXPECT_EQ(vfs.fileEntries().at("r.txt"), t / "rel/r.txt");
    EXPECT_EQ(vfs.dirEntries().at("rel"), t / "rel");
}

// What a walk produced, in order, with its name lists.
struct Step {
    std::string dir;
    std::vector<std::string> dirs, files;
    bool operator==(const Step&) const = default;
};

std::vector<Step> walkAll(const VirtualFileSystem& vfs, const std::string& top,
                          const std::function<void(WalkEntry&)>& consumer = {}) {
    std::vector<Step> steps;
    auto walker = vfs.walk(top);
    while (WalkEntry* e = walker->next()) {
        steps.push_back({e->dirPath, e->dirNames, e->fileNames});
        if (consumer) consumer(*e);
    }
    return steps;
}

class VirtualFileSystemTree : public ::testing::Test {
protected:
    void SetUp() override {
        t_.write("x/a.txt", "first a");
        t_.write("y/a.txt", "second a, longer");
        t_.write("one/data/b.txt", "b");
        t_.write("one/data/sub/c.txt", "c");
        t_.write("one/data/sub/deeper/d.txt", "d");
        t_.write("one/data/node_modules/m.js", "m");
        t_.write("one/data/a2/z.txt", "z");
        t_.write("two/data/e.txt", "e");
        t_.write("two/node_modules/n.js", "n");
        paths_ = {t_ / "two/data", t_ / "x/a.txt", t_ / "one/data", t_ / "y/a.txt",
                  t_ / "two/node_modules"};
    }
    test::TempDir t_;
    std::vector<std::string> paths_;
};

TEST_F(VirtualFileSystemTree, WalkGivesTheRootThenEachFolderInNameOrderBelowTheRoot) {
    VirtualFileSystem vfs(paths_);
    auto steps = walkAll(vfs, "/archive");
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0],
              (Step{"/archive", {"data", "data_1", "node_modules"}, {"a.txt", "a_1.txt"}}));
    // Each folder's own walk is whole and contiguous, and the folders come in name order.
    std::map<std::string, Step> byDir;
    std::vector<std::string> tops;
    for (std::size_t i = 1; i < steps.size(); ++i) {
        const Step& s = steps[i];
        EXPECT_TRUE(std::is_sorted(s.dirs.begin(), s.dirs.end())) << s.dir;
        EXPECT_TRUE(std::is_sorted(s.files.begin(), s.files.end())) << s.dir;
        byDir[s.dir] = s;
        std::string top = s.dir.substr(std::string("/archive/").size());
        top = top.substr(0, top.find('/'));
        if (tops.empty() || tops.back() != top) tops.push_back(top);
    }
    EXPECT_EQ(tops, (std::vector<std::string>{"data", "data_1", "node_modules"}));
    std::map<std::string, Step> expected{
        {"/archive/data", {"/archive/data", {}, {"e.txt"}}},
        {"/archive/data_1", {"/archive/data_1", {"a2", "node_modules", "sub"}, {"b.txt"}}},
        {"/archive/data_1/a2", {"/archive/data_1/a2", {}, {"z.txt"}}},
        {"/archive/data_1/node_modules", {"/archive/data_1/node_modules", {}, {"m.js"}}},
        {"/archive/data_1/sub", {"/archive/data_1/sub", {"deeper"}, {"c.txt"}}},
        {"/archive/data_1/sub/deeper", {"/archive/data_1/sub/deeper", {}, {"d.txt"}}},
        {"/archive/node_modules", {"/archive/node_modules", {}, {"n.js"}}},
    };
    EXPECT_EQ(byDir, expected);
    EXPECT_EQ(steps.size(), expected.size() + 1);

    // Members as the folder reader names them: flat root, folders below their own name.
    std::set<std::string> members;
    for (const auto& s : steps) {
        std::string rel = vfs.relPath(s.dir, vfs.rootPath());
        std::string prefix = rel.empty() ? "" : rel + "/";
        for (const auto& d : s.dirs)
            members.insert(prefix + d + "/");
        for (const auto& f : s.files)
            members.insert(prefix + f);
    }
    EXPECT_EQ(members, (std::set<std::string>{"a.txt", "a_1.txt", "data/", "data/e.txt", "data_1/",
                                              "data_1/b.txt", "data_1/a2/", "data_1/a2/z.txt",
                                              "data_1/node_modules/", "data_1/node_modules/m.js",
                                              "data_1/sub/", "data_1/sub/c.txt",
                                              "data_1/sub/deeper/", "data_1/sub/deeper/d.txt",
                                              "node_modules/", "node_modules/n.js"}));
}

TEST_F(VirtualFileSystemTree, ReorderingOrEmptyingTheHandedOutListsSteersNothing) {
    VirtualFileSystem vfs(paths_);
    auto plain = walkAll(vfs, "/archive");
    auto reversed = walkAll(vfs, "/archive", [](WalkEntry& e) {
        std::reverse(e.dirNames.begin(), e.dirNames.end());
        std::reverse(e.fileNames.begin(), e.fileNames.end());
    });
    auto emptied = walkAll(vfs, "/archive", [](WalkEntry& e) {
        e.dirNames.clear();
        e.fileNames.clear();
    });
    EXPECT_EQ(reversed, plain);
    EXPECT_EQ(emptied, plain);
}

TEST_F(VirtualFileSystemTree, OnlyTheRootCanBeWalked) {
    VirtualFileSystem vfs(paths_);
    for (const char* top : {"/archive", "archive", "", ".", "/", " /archive "}) {
        SCOPED_TRACE(top);
        EXPECT_EQ(walkAll(vfs, top).size(), 8u);
    }
    for (const char* top :
         {"/archive/data", "data", "/archive/", "/other", "//archive", "/archive/a.txt"}) {
        SCOPED_TRACE(top);
        EXPECT_TRUE(walkAll(vfs, top).empty());
    }
}

TEST_F(VirtualFileSystemTree, ExcludeDropsGivenFoldersAndInnerOnes) {
    auto filter = std::make_shared<const ExcludeFilter>("node_modules");
    VirtualFileSystem vfs(paths_, "archive", nullptr, filter);
    EXPECT_EQ(vfs.filePaths(), (std::vector<std::string>{t_ / "two/data", t_ / "x/a.txt",
                                                         t_ / "one/data", t_ / "y/a.txt"}));
    auto steps = walkAll(vfs, "/archive");
    EXPECT_EQ(steps[0], (Step{"/archive", {"data", "data_1"}, {"a.txt", "a_1.txt"}}));
    for (const auto& s : steps) {
        EXPECT_EQ(s.dir.find("node_modules"), std::string::npos) << s.dir;
        EXPECT_EQ(std::count(s.dirs.begin(), s.dirs.end(), "node_modules"), 0) << s.dir;
    }
    EXPECT_FALSE(vfs.exists("/archive/node_modules"));
    // A filter without items filters nothing.
    VirtualFileSystem none(paths_, "archive", nullptr,
                           std::make_shared<const ExcludeFilter>(" , "));
    EXPECT_EQ(none.filePaths(), paths_);
}

TEST_F(VirtualFileSystemTree, ReadsGoToTheBackingPaths) {
    VirtualFileSystem vfs(paths_);
    EXPECT_EQ(vfs.stat("/archive/a_1.txt").size, 16u);
    EXPECT_EQ(vfs.getSize("a.txt"), 7u);
    EXPECT_TRUE(vfs.stat("/archive/data_1/sub").isDir);
    auto in = vfs.open("/archive/data_1//sub/deeper/d.txt");
    std::uint8_t buf[8];
    ASSERT_EQ(in->read(buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], 'd');
    EXPECT_EQ(vfs.realPath("/archive/data_1/sub/c.txt"), t_ / "one/data/sub/c.txt");
    EXPECT_EQ(vfs.realPath("/archive/a.txt"), t_ / "x/a.txt");
    EXPECT_TRUE(vfs.isFile("/archive/data/e.txt"));
    EXPECT_FALSE(vfs.isDir("/archive/data/e.txt"));
    EXPECT_TRUE(vfs.isDir("/archive/data"));
    EXPECT_TRUE(vfs.exists("/archive/data_1/b.txt"));
    // A path inside a folder that does not exist passes the backing error on.
    EXPECT_THROW(vfs.stat("/archive/data/missing.txt"), FileNotFoundError);
    EXPECT_FALSE(vfs.exists("/archive/data/missing.txt"));
}

TEST_F(VirtualFileSystemTree, UnresolvedPathsAreNotFound) {
    VirtualFileSystem vfs(paths_);
    for (std::string p : {"/archive/nope", "/archive/a.txt/x", "/other/a.txt", "/archive",
                          "/archive/", "//archive/a.txt"}) {
        SCOPED_TRACE(p);
        try {
            vfs.stat(p);
            ADD_FAILURE() << "no error";
        } catch (const NotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "Virtual path not found: " + p);
        }
        EXPECT_THROW(vfs.open(p), NotFoundError);
        EXPECT_THROW(vfs.getSize(p), NotFoundError);
        EXPECT_FALSE(vfs.realPath(p).has_value());
        if (p == "/archive") continue;
        EXPECT_FALSE(vfs.exists(p));
        EXPECT_FALSE(vfs.isFile(p));
        EXPECT_FALSE(vfs.isDir(p));
    }
}

TEST(VirtualFileSystemTest, RootIsAnExistingFolderEvenWithoutPaths) {
    VirtualFileSystem vfs({}, "bundle");
    EXPECT_EQ(vfs.rootName(), "bundle");
    EXPECT_EQ(vfs.rootPath(), "/bundle");
    EXPECT_TRUE(vfs.rootIsDir());
    for (const char* p : {"/bundle", "bundle", "", "/"}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(vfs.exists(p));
        EXPECT_FALSE(vfs.isFile(p));
        EXPECT_TRUE(vfs.isDir(p));
    }
    EXPECT_EQ(walkAll(vfs, "/bundle"), (std::vector<Step>{{"/bundle", {}, {}}}));
}

TEST(VirtualFileSystemTest, PathHelpersFollowTheirTextRules) {
    VirtualFileSystem vfs({});
    struct Case {
        const char* op;
        std::string a, b, expected;
    };
    const std::vector<Case> cases{
        {"norm", "", "", "/archive"},
        {"norm", "  ", "", "/archive"},
        {"norm", ".", "", "/archive"},
        {"norm", "/", "", "/archive"},
        {"norm", "archive", "", "/archive"},
        {"norm", "/archive", "", "/archive"},
        {"norm", " /archive/x\t", "", "/archive/x"},
        {"norm", "x/y", "", "/archive/x/y"},
        {"norm", "./x", "", "/archive/./x"},
        {"norm", "/archive/../etc", "", "/archive/../etc"},
        {"norm", "//archive", "", "//archive"},
        {"norm", "/archive/", "", "/archive/"},
        {"norm", "/other", "", "/other"},
        {"rel", "/archive/a/b", "/archive", "a/b"},
        {"rel", "/archive/a", "/archive/", "a"},
        {"rel", "/archive", "/archive", ""},
        {"rel", "a/b", "", "a/b"},
        {"rel", "/archive/a/b", "a", "b"},
        {"rel", "/archiveX/a", "/archive", "archiveX/a"},
        {"rel", "/other/x", "/archive", "other/x"},
        {"join", "/archive", "a", "/archive/a"},
        {"join", "/archive/d/", "x", "/archive/d/x"},
        {"join", "", "a", "/archive/a"},
        {"join", "d", "x", "/archive/d/x"},
        {"base", "/archive/d/x.txt", "", "x.txt"},
        {"base", "/archive/d/", "", "d"},
        {"base", "", "", "archive"},
        {"base", "x", "", "x"},
        {"dir", "/archive/d/x.txt", "", "/archive/d"},
        {"dir", "/archive/x", "", "/archive"},
        {"dir", "/archive", "", "/"},
        {"dir", "", "", "/"},
        {"dir", "/archive/d/", "", "/archive/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + "('" + c.a + "', '" + c.b + "')");
        std::string op = c.op, got;
        if (op == "norm")
            got = vfs.normPath(c.a);
        else if (op == "rel")
            got = vfs.relPath(c.a, c.b);
        else if (op == "join")
            got = vfs.joinPath(c.a, c.b);
        else if (op == "base")
            got = vfs.baseName(c.a);
        else
            got = vfs.dirName(c.a);
        EXPECT_EQ(got, c.expected);
    }
}

// A backing file system that is not the local disk: paths are taken as given.
TEST(VirtualFileSystemTest, GivenBackingFileSystemTakesThePathsAsTheyAre) {
    test::TempDir t;
    t.write("d/f.txt", "f");
    auto local = std::make_shared<const LocalFileSystem>(t.path());
    VirtualFileSystem vfs({t / "d", t / "d/f.txt"}, "archive", local);
    EXPECT_EQ(&vfs.backingFS(), local.get());
    EXPECT_EQ(vfs.dirEntries().at("d"), t / "d");
    EXPECT_EQ(vfs.fileEntries().at("f.txt"), t / "d/f.txt");
    EXPECT_EQ(vfs.getSize("/archive/d/f.txt"), 1u);
}

} // namespace
} // namespace pwk
