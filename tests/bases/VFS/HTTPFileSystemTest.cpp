#include "bases/FileSystems/HTTPFileSystem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bases/FileSystems/VfsHttpFile.h"
#include "bases/Readers/ZipTestUtil.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/VFS/StandInServer.h"
#include "bases/VFS/VFSServer.h"
#include "bases/VFS/VfsTestSupport.h"
#include "bases/crypto/Base64.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

using test::StandInServer;

// Sets one environment variable for the length of a scope, or removes it when no value is given,
// and restores the earlier state at the end. Objects for the same name can nest, because they are
// destroyed in reverse order. The environment is shared by all threads, so it should not change
// while another thread reads it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, since setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty means that the variable did not exist, which is not the same as an empty value: the
    // destructor then removes it.
    std::optional<std::string> old_;
};

// Returns the message of an exception of type E. Another type is not caught and fails the test, so
// callers check the type along with the text. When nothing is thrown, the fixed text at the end
// shows up in the failed comparison.
template <class E = Error, class F> std::string errorOf(F&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

// Makes test content in which misplaced bytes are noticed. With i * 31 alone the bytes would
// repeat every 256 positions; the second term shifts them by one every 4093 bytes, so byte 4096 is
// 1 where byte 0 is 0.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
    return s;
}

// Reads until a read returns 0, which marks the end; shorter reads on the way are fine. The piece
// size is what is asked for in each call, so a caller can choose one that does not line up with
// the client's windows.
std::string readAll(InputStream& in, std::size_t piece = 65536) {
    std::string out;
    std::vector<std::uint8_t> buf(piece);
    while (std::size_t n = in.read(buf.data(), buf.size()))
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    return out;
}

TEST(HTTPFileSystemUri, AddressFormsAndCredentials) {
    // Both variables are cleared because a password in the environment would supply credentials
    // for the addresses that have none.
    ScopedEnv noPass("PWK_VFS_AUTH_PASSWORD", std::nullopt);
    ScopedEnv noUser("PWK_VFS_AUTH_USER", std::nullopt);
    struct Case {
        std::string uri;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> user, password;
    };
    // The credentials end at the last "@" and split at the first ":", so "a@b:c@" gives user
    // "a@b", and "u:p:q@" gives password "p:q". The host is put in lower case, the path and query
    // are dropped, and percent escapes in credentials stay undecoded.
    std::vector<Case> cases = {
        {"vfs://127.0.0.1:8000", "127.0.0.1", 8000, std::nullopt, std::nullopt},
        {"vfs://u:p@127.0.0.1:8000/", "127.0.0.1", 8000, "u", "p"},
        {"http://u:p:q@Host.Example:1/x?y", "host.example", 1, "u", "p:q"},
        {"a@b:c@localhost:9", "localhost", 9, "a@b", "c"},
        {"localhost:65535", "localhost", 65535, std::nullopt, std::nullopt},
        {"vfs://u@[::1]:80", "::1", 80, "u", std::nullopt},
        {"vfs://u%41:p%41@h:2", "h", 2, "u%41", "p%41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto ep = HTTPFileSystem::parseUri(c.uri);
        EXPECT_EQ(ep.host, c.host);
        EXPECT_EQ(ep.port, c.port);
        EXPECT_EQ(ep.username, c.user);
        EXPECT_EQ(ep.password, c.password);
        EXPECT_DOUBLE_EQ(ep.timeout, 30.0);
    }
    // A port is required and must be plain digits from 1 to 65535, so "+80", "0" and "70000" are
    // refused. An empty host and an unclosed bracket fail too. The error repeats the address as it
    // was given.
    for (std::string bad :
         {"vfs://127.0.0.1", "vfs://127.0.0.1:", "vfs://:80", "vfs://h:abc", "vfs://h:70000",
          "vfs://h:0", "vfs://[::1", "vfs://h:+80", "", "vfs://u:p@h"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf<ValueError>([&] { HTTPFileSystem::parseUri(bad); }),
                  "Invalid vfs URI: " + bad);
    }
}

TEST(HTTPFileSystemUri, EnvironmentSuppliesAMissingPassword) {
    {
        ScopedEnv pass("PWK_VFS_AUTH_PASSWORD", "envpw");
        ScopedEnv user("PWK_VFS_AUTH_USER", std::nullopt);
        auto ep = HTTPFileSystem::parseUri("vfs://given@h:1");
        // When the password comes from the environment, so does the user: "given" from the address
        // is dropped, and with no user variable the default name "user" is taken.
        EXPECT_EQ(ep.username, "user");
        EXPECT_EQ(ep.password, "envpw");
        // A password in the address wins, user and all.
        ep = HTTPFileSystem::parseUri("vfs://a:b@h:1");
        EXPECT_EQ(ep.username, "a");
        EXPECT_EQ(ep.password, "b");
    }
    {
        ScopedEnv pass("PWK_VFS_AUTH_PASSWORD", "envpw");
        ScopedEnv user("PWK_VFS_AUTH_USER", "pwk");
        EXPECT_EQ(HTTPFileSystem::parseUri("vfs://h:1").username, "pwk");
    }
    {
        ScopedEnv pass("PWK_VFS_AUTH_PASSWORD", "envpw");
        ScopedEnv user("PWK_VFS_AUTH_USER", "");
        // An empty user variable counts as unset.
        EXPECT_EQ(HTTPFileSystem::parseUri("vfs://h:1").username, "user");
    }
}

TEST(HTTPFileSystemUri, CredentialsReachTheServerOnlyWhenBothAreSet) {
    ScopedEnv noUser("PWK_VFS_AUTH_USER", std::nullopt);
    StandInServer server("abc");
    std::string hp = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string uri;
        std::optional<std::string> envPassword;
        std::string authorization;
    };
    // The header is sent only when a user and a password are both known. In the second case the
    // default user joins the password from the environment; in the third a user without a password
    // sends nothing.
    std::vector<Case> cases = {
        {"vfs://u:p@" + hp, std::nullopt, "Basic " + base64Encode(std::string("u:p"))},
        {"vfs://" + hp, "secret", "Basic " + base64Encode(std::string("user:secret"))},
        {"vfs://u@" + hp, std::nullopt, ""},
        {"vfs://" + hp, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        ScopedEnv pass("PWK_VFS_AUTH_PASSWORD", c.envPassword);
        std::size_t before = server.seen().size();
        HTTPFileSystem fs(c.uri);
        auto seen = server.seen();
        // The constructor sends exactly one request, so the last one recorded is the one to
        // examine. ASSERT also keeps back() from being called on an empty list.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().target, "/meta");
        EXPECT_EQ(seen.back().header("Authorization"), c.authorization);
        EXPECT_EQ(seen.back().header("Connection"), "keep-alive");
        EXPECT_EQ(seen.back().header("Accept"), "application/json");
        EXPECT_EQ(seen.back().header("Host"), hp);
    }
}

TEST(HTTPFileSystemReads, WindowsOfOneMebibyteOnOneConnection) {
    std::string content = pattern(5 * 1048576 / 2); // 2.5 MiB
    StandInServer server(content);
    HTTPFileSystem fs(server.uri());
    auto in = fs.open("/data.bin");
    int connectionsBefore = server.connections();
    // Reads of 300000 bytes do not divide a window evenly, yet the ranges below follow the window
    // size and not the reads. The 2621440 bytes make two windows of 1048576 and a last one of
    // 524288, which ends at byte 2621439.
    EXPECT_EQ(readAll(*in, 300000), content);
    auto seen = server.seen();
    std::vector<std::string> ranges;
    std::set<int> connections;
    for (const auto& r : seen)
        if (r.target == "/file?id=2") {
            ranges.push_back(r.header("Range"));
            connections.insert(r.connection);
            EXPECT_EQ(r.header("Connection"), "keep-alive");
            EXPECT_EQ(r.header("Accept"), "*/*");
        }
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                                "bytes=2097152-2621439"}));
    EXPECT_EQ(connections.size(), 1u);
    // The connection count was taken after open(), so this allows the file at most one new
    // connection for all three windows.
    EXPECT_LE(server.connections() - connectionsBefore, 1);
}

TEST(HTTPFileSystemReads, SeekingSendsOnlyWhatIsNeeded) {
    std::string content = pattern(3000);
    StandInServer server(content);
    HTTPFileSystem fs(server.uri());
    auto in = fs.open("/data.bin");
    // seek() is called on the concrete type; the reference cast throws if open() returned
    // something else.
    auto& file = dynamic_cast<vfs::HttpFile&>(*in);
    std::uint8_t buf[100];
    ASSERT_EQ(file.read(buf, 100), 100u);
    std::size_t windows = server.count("/file");
    // Seeking to the position the file is already at must not discard the window under way, so the
    // next ten bytes come without another request.
    EXPECT_EQ(file.seek(0, SEEK_CUR), 100u);
    EXPECT_EQ(file.seek(100, SEEK_SET), 100u);
    ASSERT_EQ(file.read(buf, 10), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), content.substr(100, 10));
    EXPECT_EQ(server.count("/file"), windows);
    // Positions are clamped to the range 0 to 3000: ten past the end gives 3000, where a read
    // returns 0, and 5000 back from there gives 0.
    EXPECT_EQ(file.seek(10, SEEK_END), 3000u);
    EXPECT_EQ(file.read(buf, 100), 0u);
    EXPECT_EQ(file.seek(-5000, SEEK_CUR), 0u);
    EXPECT_EQ(file.seek(-10, SEEK_END), 2990u);
    // Only ten bytes remain after position 2990, so the read is short, and the range asked for
    // stops at the last byte instead of running a full window.
    ASSERT_EQ(file.read(buf, 100), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), content.substr(2990));
    EXPECT_EQ(server.seen().back().header("Range"), "bytes=2990-2999");
    EXPECT_EQ(errorOf<ValueError>([&] { file.seek(0, 7); }), "Invalid whence");
}

TEST(HTTPFileSystemReads, AServerThatIgnoresRangesIsUsableOnlyFromTheStart) {
    // Just over two windows. A server that ignores Range sends the file from byte 0, which is
    // right for the first window.
    std::string content = pattern(2 * 1048576 + 5);
    StandInServer server(content);
    server.setFileMode(StandInServer::FileMode::IGNORE_RANGE);
    HTTPFileSystem fs(server.uri());
    auto in = fs.open("/data.bin");
    std::vector<std::uint8_t> buf(1048576);
    ASSERT_EQ(in->read(buf.data(), buf.size()), buf.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), buf.size()),
              content.substr(0, 1048576));
    // This read starts the second window at byte 1048576. Accepting an answer that begins at byte
    // 0 would hand out the wrong bytes without notice, so the client throws.
    EXPECT_NE(errorOf<RuntimeError>([&] { in->read(buf.data(), 1); }).find("server ignored Range"),
              std::string::npos);
}

TEST(HTTPFileSystemReads, ACutOrSilentAnswerFailsAfterOneRetry) {
    std::string content = pattern(100000);
    struct Case {
        StandInServer::FileMode mode;
        double timeout;
    };
    // The stalled case gets a timeout of one second, because each of its attempts has to run into
    // it.
    for (const auto& c :
         {Case{StandInServer::FileMode::CUT_MID_BODY, 30.0},
          Case{StandInServer::FileMode::DROP, 30.0}, Case{StandInServer::FileMode::STALL, 1.0}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        StandInServer server(content);
        HTTPFileSystem fs(server.uri(), c.timeout);
        auto in = fs.open("/data.bin");
        // The mode changes after the file is opened, so /meta and the lookup succeed and only the
        // content request fails.
        server.setFileMode(c.mode);
        std::vector<std::uint8_t> buf(1000);
        std::string error = errorOf<RuntimeError>([&] { in->read(buf.data(), buf.size()); });
        EXPECT_EQ(error.rfind("HTTP openStream failed: ", 0), 0u) << error;
        // Two attempts of ours; on a reused connection that dies before any answer, libcurl
        // may add one of its own.
        if (c.mode == StandInServer::FileMode::DROP) {
            EXPECT_GE(server.count("/file"), 2u);
            EXPECT_LE(server.count("/file"), 3u);
        } else {
            // The first attempt and one retry, after which the error reaches the caller.
            EXPECT_EQ(server.count("/file"), 2u);
        }
        // The file system goes on working once the server does.
        server.setFileMode(StandInServer::FileMode::RANGES);
        // The earlier failure must not leave the file system's session unusable: a new open reads
        // the whole content.
        EXPECT_EQ(readAll(*fs.open("/data.bin")), content);
    }
}

TEST(HTTPFileSystemReads, AServerThatClosesEveryConnectionGetsExactlyOneRetry) {
    StandInServer server("abc");
    server.setDropAll(true);
    // The constructor itself throws, since it cannot get /meta.
    std::string error = errorOf<RuntimeError>([&] { HTTPFileSystem fs(server.uri()); });
    EXPECT_EQ(error.rfind("HTTP request failed: ", 0), 0u) << error;
    EXPECT_EQ(server.count("/meta"), 2u);
    // The retry uses a new connection, because the first one is gone.
    EXPECT_EQ(server.connections(), 2);
}

TEST(HTTPFileSystemReads, ConnectionsClosedAfterEachAnswerAreReplaced) {
    std::string content = pattern(2 * 1048576 + 99);
    StandInServer server(content);
    server.setCloseAfterAnswer(true);
    HTTPFileSystem fs(server.uri());
    EXPECT_EQ(fs.stat("/data.bin").size, content.size());
    EXPECT_EQ(readAll(*fs.open("/data.bin")), content);
    // The 2097251 bytes take three windows, each requested once. A connection closed after a
    // complete answer is replaced without repeating the window that came over it.
    EXPECT_EQ(server.count("/file"), 3u);
}

// Release builds turn a second thread inside one session into an error instead of mixed
// answers; debug builds stop at the assertion.
TEST(HTTPFileSystemReads, ASessionRefusesASecondThread) {
#ifndef NDEBUG
    GTEST_SKIP() << "debug builds assert instead";
#endif
    StandInServer server(pattern(100000));
    HTTPFileSystem fs(server.uri(), 1.0);
    auto in = fs.open("/data.bin");
    auto& file = dynamic_cast<vfs::HttpFile&>(*in);
    server.setFileMode(StandInServer::FileMode::STALL);
    // This thread stays inside the session while the server stalls, until the timeout ends its
    // read. As the last object declared with a destructor that matters here, it is joined before
    // the file, the file system and the server go away.
    std::jthread reader([&] {
        std::uint8_t buf[10];
        EXPECT_THROW(file.read(buf, sizeof buf), RuntimeError);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Once the request has reached the server, the reader is known to be inside the session. The
    // deadline keeps the test from spinning for ever if the request never comes.
    while (server.count("/file") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // A count of one also shows that the first attempt is still pending, before any retry.
    ASSERT_EQ(server.count("/file"), 1u);
    EXPECT_EQ(errorOf<RuntimeError>([&] { file.session().getJson("/meta"); }),
              "VFS HTTP session entered by two threads at once");
}

TEST(HTTPFileSystemNames, UnusableRemoteNamesAreLeftOut) {
    StandInServer server("abc");
    server.setJson("/meta", R"({"ok": true, "folderName": "../../evil", "rootId": "1"})");
    // Just two entries are usable. Names that are empty, "." or "..", or that hold a slash or a
    // NUL could leave the folder or break a path, and an entry without an id could not be
    // requested. A numeric id is accepted like a string.
    server.setJson("/list?id=1", R"({"ok": true, "entries": [
        {"id": "2", "name": "data.bin", "isDir": false, "size": 3, "mtime": 1.5},
        {"id": "3", "name": "..", "isDir": true, "size": 0, "mtime": 1},
        {"id": "4", "name": ".", "isDir": true, "size": 0, "mtime": 1},
        {"id": "5", "name": "", "isDir": false, "size": 1, "mtime": 1},
        {"id": "6", "name": "a/../../b", "isDir": false, "size": 1, "mtime": 1},
        {"id": "7", "name": "nul\u0000x", "isDir": false, "size": 1, "mtime": 1},
        {"id": 8, "name": "numeric-id", "isDir": false, "size": 2},
        {"name": "no-id", "isDir": false, "size": 1}]})");
    HTTPFileSystem fs(server.uri());
    // A root name with path parts is refused as well, and the default name takes its place.
    EXPECT_EQ(fs.rootName(), "folder");
    EXPECT_TRUE(fs.rootIsDir()); // rootIsDir defaults to true
    auto w = fs.walk("/");
    WalkEntry* e = w->next();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->dirNames.empty());
    // Sorted first, so that the comparison does not depend on the order within the walk entry.
    std::sort(e->fileNames.begin(), e->fileNames.end());
    EXPECT_EQ(e->fileNames, (std::vector<std::string>{"data.bin", "numeric-id"}));
    EXPECT_EQ(w->next(), nullptr);
    Stat s = fs.stat("/numeric-id");
    EXPECT_EQ(s.size, 2u);
    // A listing without a time leaves the time unset; it does not become zero.
    EXPECT_FALSE(s.mtime.has_value());
}

TEST(HTTPFileSystemMeta, MetaFailuresAreReported) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The server's own error text is passed on when there is one. An answer that is valid JSON but
    // not an object is treated like a failed request, and bytes that are not UTF-8 are reported as
    // invalid JSON.
    std::vector<Case> cases = {
        {R"({"ok": false, "error": "broken"})", "broken"},
        {R"({"ok": false})", "meta request failed"},
        {R"({"ok": true, "folderName": "x"})", "Server did not provide rootId"},
        {R"([1, 2])", "meta request failed"},
        {R"({"ok": tru)", "Invalid JSON from /meta: "},
        {"\xff\xfe", "Invalid JSON from /meta: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        StandInServer server("abc");
        server.setJson("/meta", c.body);
        std::string error = errorOf<RuntimeError>([&] { HTTPFileSystem fs(server.uri()); });
        // Only the start is compared, because the JSON errors go on with details from the parser.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    StandInServer server("abc");
    server.setJson("/meta", R"({"ok": true, "folderName": "", "rootId": "1", "rootIsDir": false})");
    HTTPFileSystem fs(server.uri());
    EXPECT_EQ(fs.rootName(), "folder");
    EXPECT_FALSE(fs.rootIsDir());
}

TEST(HTTPFileSystemAuth, AuthenticationFailuresNameTheStatus) {
    test::TempDir dir;
    dir.write("f.txt", "f");
    // Port 0 lets the system choose, so the real port is known only after start().
    VFSServer server(dir.path(), "127.0.0.1", 0, "pwk", "secret");
    server.start();
    std::string hp = "127.0.0.1:" + std::to_string(server.actualPort());
    ScopedEnv noUser("PWK_VFS_AUTH_USER", std::nullopt);
    {
        ScopedEnv noPass("PWK_VFS_AUTH_PASSWORD", std::nullopt);
        EXPECT_EQ(errorOf<RuntimeError>([&] { HTTPFileSystem fs("vfs://" + hp); }),
                  "HTTP 401 for /meta");
        EXPECT_EQ(errorOf<RuntimeError>([&] { HTTPFileSystem fs("vfs://pwk:wrong@" + hp); }),
                  "HTTP 401 for /meta");
        EXPECT_EQ(HTTPFileSystem("vfs://pwk:secret@" + hp).stat("/f.txt").size, 1u);
    }
    {
        // The client's own default user is not the server's.
        ScopedEnv pass("PWK_VFS_AUTH_PASSWORD", "secret");
        EXPECT_EQ(errorOf<RuntimeError>([&] { HTTPFileSystem fs("vfs://" + hp); }),
                  "HTTP 401 for /meta");
        // The same password with the server's user name now succeeds, so the refusal just above
        // came from the user alone.
        ScopedEnv user("PWK_VFS_AUTH_USER", "pwk");
        EXPECT_TRUE(HTTPFileSystem("vfs://" + hp).isFile("/f.txt"));
    }
}

TEST(HTTPFileSystemPaths, PathHelpers) {
    StandInServer server("abc");
    HTTPFileSystem fs(server.uri());
    EXPECT_EQ(fs.rootPath(), "/");
    struct Norm {
        std::string in, out;
    };
    // Outer blanks, repeated slashes and a trailing slash go, and an empty path or a lone "."
    // means the root. Dots inside a path are kept: "/a/../b" is not resolved to "/b".
    for (const auto& c : std::vector<Norm>{{"", "/"},
                                           {".", "/"},
                                           {"  ", "/"},
                                           {"/", "/"},
                                           {"a", "/a"},
                                           {"//a///b/", "/a/b"},
                                           {" /a/./b ", "/a/./b"},
                                           {"/a/../b", "/a/../b"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(fs.normPath(c.in), c.out);
    }
    EXPECT_EQ(fs.joinPath("/", "x"), "/x");
    EXPECT_EQ(fs.joinPath("/a", "x"), "/a/x");
    EXPECT_EQ(fs.relPath("/a/b", "/"), "a/b");
    EXPECT_EQ(fs.relPath("/a/b", "/a"), "b");
    // A base matches by whole components, so "/a" is no parent of "/ab/c"; the path then comes
    // back without its leading slash.
    EXPECT_EQ(fs.relPath("/ab/c", "/a"), "ab/c");
    EXPECT_EQ(fs.relPath("/a", "/a/"), "");
    EXPECT_EQ(fs.baseName("/"), "");
    EXPECT_EQ(fs.baseName("/a/b/"), "b");
    EXPECT_EQ(fs.dirName("/"), "/");
    EXPECT_EQ(fs.dirName("/a"), "/");
    EXPECT_EQ(fs.dirName("/a/b/c"), "/a/b");
    // A remote file has no path on the local disk.
    EXPECT_FALSE(fs.realPath("/data.bin").has_value());
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

// The archive of a served folder, written out, and what `unzip -t` says of it.
struct ServedArchive {
    std::vector<std::string> names;
    // Stays at -1 until unzip has run, so an archive that was never tested cannot pass for a good
    // one.
    int unzipStatus = -1;
    std::string unzipOutput;
};

// The stand-in's root as a folder, for the folder reader's first look.
void rootIsAFolder(StandInServer& server) {
    server.setJson("/stat?id=1", R"({"ok": true, "id": "1", "isDir": true, "size": 0})");
}

// Takes a served folder the whole way: builds the reader, notes the names in its manifest, writes
// the archive to a temporary file and has unzip test it. Callers must set up the server's listings
// first, because the scan runs while the reader is built.
ServedArchive archiveOf(StandInServer& server) {
    test::TempDir dir;
    // Declared after the folder, so the variable is restored before the folder's object is
    // destroyed.
    ScopedEnv sidecars("READER_CRC_MANIFEST_DIR", dir.path());
    rootIsAFolder(server);
    auto reader = SourceReader::build(server.uri());
    ServedArchive out;
    // With a reader of any other type the names stay empty, and the caller's comparison of names
    // fails.
    if (auto* zip = dynamic_cast<ZipDirSourceReader*>(reader.get()))
        for (const auto& e : zip->manifest())
            out.names.push_back(e->arcname);
    std::string path = dir / "a.zip";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        auto pass = reader->iterChunks(65536, 0);
        Bytes chunk;
        while (pass->nextInto(chunk))
            std::fwrite(chunk.data(), 1, chunk.size(), f);
        // Closing writes out what is still buffered; unzip is a separate process and would
        // otherwise see a cut archive.
        std::fclose(f);
    }
    auto unzip = test::runCommand("unzip -t '" + path + "' 2>&1");
    out.unzipStatus = unzip.code;
    out.unzipOutput = unzip.output;
    return out;
}

// A name's length goes into a 2-byte field: a longer one would wrap and corrupt the archive.
TEST(HTTPFileSystemHostileListings, NamesTooLongForTheArchiveAreLeftOutWithAWarning) {
    StandInServer server("abc");
    // A 2-byte length holds at most 65535. With "root/" in front the file's name is 70005 bytes,
    // and the folder's is 70006 because of its trailing slash. The warning shows the first 200
    // bytes: "root/" and 195 of the repeated letter.
    const std::string longFile(70000, 'n'), longDir(70000, 'd');
    server.setJson("/list?id=1", R"({"ok": true, "entries": [
        {"id": "2", "name": "data.bin", "isDir": false, "size": 3, "mtime": 5.5},
        {"id": "3", "name": ")" + longFile +
                                     R"(", "isDir": false, "size": 3, "mtime": 5.5},
        {"id": "4", "name": ")" + longDir +
                                     R"(", "isDir": true}]})");
    // Must exist before the archive is built, since the warnings come during the scan.
    testing::CaptureLog log("bases.Readers");
    ServedArchive a = archiveOf(server);
    EXPECT_EQ(a.names, (std::vector<std::string>{"root/data.bin"}));
    EXPECT_EQ(a.unzipStatus, 0) << a.unzipOutput.substr(0, 2000);
    EXPECT_NE(a.unzipOutput.find("testing: root/data.bin"), std::string::npos) << a.unzipOutput;
    EXPECT_TRUE(log.contains("Skipping a name too long for the archive (70005 bytes): root/" +
                             std::string(195, 'n') + "..."));
    EXPECT_TRUE(log.contains("Skipping a name too long for the archive (70006 bytes): root/" +
                             std::string(195, 'd') + "..."));
    EXPECT_EQ(server.count("/list?id=4"), 0u) << "a folder left out was entered";
    EXPECT_EQ(server.count("/file?id=3"), 0u);
}

// A listing that names a folder the walk has entered already would make the walk endless.
TEST(HTTPFileSystemHostileListings, AFolderListedAgainIsNotEnteredTwice) {
    StandInServer server("abc");
    // Id 1 is the root itself, so "loop" leads back to the start, and id 5 appears under two
    // names. The walk has to recognise folders by id, as their paths all differ.
    server.setJson("/list?id=1", R"({"ok": true, "entries": [
        {"id": "1", "name": "loop", "isDir": true},
        {"id": "2", "name": "data.bin", "isDir": false, "size": 3, "mtime": 5.5},
        {"id": "5", "name": "sub", "isDir": true},
        {"id": "5", "name": "twin", "isDir": true}]})");
    server.setJson("/list?id=5", R"({"ok": true, "entries": [
        {"id": "1", "name": "up", "isDir": true},
        {"id": "5", "name": "self", "isDir": true}]})");
    testing::CaptureLog log("bases.FileSystems");
    ServedArchive a = archiveOf(server);
    // A folder that is not entered keeps its own entry in the archive but has no contents. "sub"
    // is entered first, so "self" and "up" stand below it and "twin" stays empty.
    EXPECT_EQ(a.names, (std::vector<std::string>{"root/data.bin", "root/loop/", "root/sub/",
                                                 "root/sub/self/", "root/sub/up/", "root/twin/"}));
    EXPECT_EQ(a.unzipStatus, 0) << a.unzipOutput;
    // Each folder is listed once, however many names lead to it.
    EXPECT_EQ(server.count("/list?id=1"), 1u);
    EXPECT_EQ(server.count("/list?id=5"), 1u);
    EXPECT_TRUE(log.contains("Not entering /loop: the server lists a folder there that the walk "
                             "has entered already"));
    EXPECT_TRUE(log.contains("Not entering /sub/self"));
}

TEST(HTTPFileSystemHostileListings, AListingThatNestsWithoutEndStopsAtTheDepthBound) {
    StandInServer server("abc");
    // Every folder holds one more, with a new id each time.
    server.setRoute([](const std::string& target) -> std::optional<std::string> {
        const std::string prefix = "/list?id=";
        // Other targets, such as /meta, are left to the server's usual answers.
        if (target.rfind(prefix, 0) != 0) return std::nullopt;
        long id = std::atol(target.c_str() + prefix.size());
        // Folder n holds folder n + 1, so no id ever repeats and the check for folders already
        // entered cannot end this walk. Only the limit on depth can.
        return R"({"ok": true, "entries": [{"id": ")" + std::to_string(id + 1) +
               R"(", "name": "d", "isDir": true}]})";
    });
    rootIsAFolder(server);
    test::TempDir dir;
    ScopedEnv sidecars("READER_CRC_MANIFEST_DIR", dir.path());
    // The scan is part of build(), so the error appears here, before any archive is started.
    std::string error = errorOf<RuntimeError>([&] { SourceReader::build(server.uri()); });
    EXPECT_EQ(error.rfind("Remote folder nested deeper than 1024 levels: /d/d/d/", 0), 0u) << error;
    // The root and the 1024 levels below it are listed; the next level is refused without a
    // request.
    EXPECT_EQ(server.count("/list?id="), 1025u);
}

// Ctrl+C during the scan of a remote folder ends the scan while a listing is still awaited.
TEST(HTTPFileSystemHostileListings, AnInterruptEndsTheScanDuringASlowListing) {
    StandInServer server("abc");
    server.setJson("/list?id=1", R"({"ok": true, "entries": [
        {"id": "5", "name": "slow", "isDir": true}]})");
    // The listing of "slow" gets no answer until release() is called, which keeps the scan waiting
    // at a known point.
    server.holdAnswers("/list?id=5");
    rootIsAFolder(server);
    test::TempDir dir;
    ScopedEnv sidecars("READER_CRC_MANIFEST_DIR", dir.path());
    // Clears a request left from before, which would end the scan before it reached the held
    // listing.
    Interrupt::reset();
    // Waits until the held request has arrived, so that the interrupt falls during the wait for an
    // answer and not between two requests.
    std::jthread presser([&] {
        while (server.count("/list?id=5") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Interrupt::request();
    });
    bool interrupted = false;
    try {
        SourceReader::build(server.uri());
    } catch (const UserInterrupt&) {
        interrupted = true;
    }
    // Joined before the flag is reset below, so that a late request cannot set it again.
    presser.join();
    // The held listing is still unanswered: the scan did not wait for it.
    EXPECT_TRUE(interrupted);
    // Lets the held answer go before the server is destroyed.
    server.release();
    // The flag is shared by the process and would otherwise interrupt later tests.
    Interrupt::reset();
}

} // namespace
} // namespace pwk
