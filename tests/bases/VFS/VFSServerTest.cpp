/*
 * Runs real VFSServer objects over loopback connections and compares status lines, headers and
 * bodies with exact expected text. The fixture fills a temporary folder, starts a server on it and
 * keeps the port; tests that need links, odd names, a file as root or credentials build their own
 * folder and server. The root has id "1" and other ids depend on the order in which the system
 * lists the folder, so tests learn them through idOf() or work them out from osListing(). A
 * listing has to be requested before an entry's id can be used.
 */
#include "bases/VFS/VFSServer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "bases/Kernel/Value.h"
#include "bases/Utils/Json.h"
#include "bases/VFS/VfsHandler.h"
#include "bases/VFS/VfsTestSupport.h"

namespace pwk {
namespace {

using test::RawAnswer;
using test::rawRequest;
using test::TempDir;

// The factor 7 is odd, so 256 bytes in a row hold every value once, and i / 256 shifts each such
// block by one: byte 0 is 0, byte 1 is 7, byte 256 is 1. A body taken from a slightly wrong offset
// therefore differs. The pattern repeats after 65536 bytes.
std::string bytesOf(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

Dict jsonOf(const RawAnswer& a) { return parseJson(a.body).asDict(); }

// The names of a folder in the order the operating system lists them.
std::vector<std::string> osListing(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Without the two dot entries, the index of a name in this list plus 2 is its id in a
        // freshly listed root.
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
}

// Repeats the seconds plus nanoseconds sum in double, so that it rounds to the same number and
// prints the same digits as the server's answer. 5 s and 500000000 ns give 5.5.
std::string mtimeText(const std::string& path) {
    struct ::stat st {};
    ::stat(path.c_str(), &st);
    return jsonNumber(static_cast<double>(st.st_mtim.tv_sec) +
                      static_cast<double>(st.st_mtim.tv_nsec) * 1e-9);
}

class VFSServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("b.txt", "bee");
        dir_.write("a.bin", bytesOf(1000));
        dir_.write("empty", "");
        dir_.write("sub/inner.txt", "inner");
        server_ = std::make_unique<VFSServer>(dir_.path());
        server_->start();
        // actualPort() throws until start() has run, so the order of these two lines matters.
        port_ = server_->actualPort();
    }

    // The id the root listing gives `name`.
    std::string idOf(const std::string& name, const std::string& dirId = "1") {
        auto a = rawRequest(port_, "/list?id=" + dirId);
        // Kept in a variable because the Dict returned by jsonOf() is gone at the end of this
        // statement, while the loop still needs the list.
        Value entries = jsonOf(a).get("entries");
        for (const auto& e : entries.asList())
            if (e.asDict().get("name").asString() == name) return e.asDict().get("id").asString();
        // The failure is recorded but the test goes on with an empty id, so "missing id" answers
        // that follow are only a consequence of this one.
        ADD_FAILURE() << "no entry " << name;
        return "";
    }

    // Declared before server_, so the server is destroyed first and the folder outlives it.
    TempDir dir_;
    std::unique_ptr<VFSServer> server_;
    std::uint16_t port_ = 0;
};

// The whole body is compared as text, so key order and the spaces after colons and commas count as
// part of the protocol. The status line says HTTP/1.0 even though the connection is kept alive.
TEST_F(VFSServerTest, MetaAnswersExactJsonBytesAndFraming) {
    auto a = rawRequest(port_, "/meta");
    EXPECT_EQ(a.statusLine, "HTTP/1.0 200 OK");
    std::string name = std::filesystem::path(dir_.path()).filename().string();
    EXPECT_EQ(a.body, "{\"ok\": true, \"folderName\": \"" + name +
                          "\", \"rootId\": \"1\", \"rootIsDir\": true}");
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(a.header("Connection"), "keep-alive");
    EXPECT_EQ(server_->clientUri(), "vfs://127.0.0.1:" + std::to_string(port_));
}

TEST_F(VFSServerTest, IdsFollowTheOperatingSystemsOrderAndStayTheSame) {
    auto first = jsonOf(rawRequest(port_, "/list?id=1"));
    std::map<std::string, std::string> idByName;
    std::vector<std::string> names;
    for (const auto& e : first.get("entries").asList()) {
        idByName[e.asDict().get("name").asString()] = e.asDict().get("id").asString();
        names.push_back(e.asDict().get("name").asString());
    }
    // Handed out in listing order, answered sorted by name.
    std::vector<std::string> os = osListing(dir_.path());
    // The root holds id 1, so the entry at index 0 has id 2. The four entries of this root get 2
    // to 5; inner.txt is not among them, as only the root was listed.
    for (std::size_t i = 0; i < os.size(); ++i)
        EXPECT_EQ(idByName[os[i]], std::to_string(i + 2));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Listing again must not hand out new ids, so two answers are equal byte for byte, and the
    // later one still equals the first.
    EXPECT_EQ(rawRequest(port_, "/list?id=1").body, rawRequest(port_, "/list?id=1").body);
    auto again = jsonOf(rawRequest(port_, "/list?id=1"));
    EXPECT_EQ(toJson(again, JSON_SPACED_ASCII), toJson(first, JSON_SPACED_ASCII));
}

TEST_F(VFSServerTest, ListEntriesAndStatCarryTheirFieldsInOrder) {
    std::string id = idOf("a.bin");
    auto list = rawRequest(port_, "/list?id=1");
    // Searching for the entry as one string also checks the order of its fields. It can stand
    // anywhere in the list, so the test does not depend on its neighbours.
    std::string entry = "{\"id\": \"" + id +
                        "\", \"name\": \"a.bin\", \"isDir\": false, \"size\": 1000, "
                        "\"mtime\": " +
                        mtimeText(dir_ / "a.bin") + "}";
    EXPECT_NE(list.body.find(entry), std::string::npos) << list.body;
    std::string subId = idOf("sub");
    // A folder reports size 0, not the size that stat gives for it.
    EXPECT_NE(list.body.find("{\"id\": \"" + subId +
                             "\", \"name\": \"sub\", \"isDir\": true, "
                             "\"size\": 0, \"mtime\": " +
                             mtimeText(dir_ / "sub") + "}"),
              std::string::npos);
    // /stat repeats the id but leaves out the name, and /open gives the size alone.
    EXPECT_EQ(rawRequest(port_, "/stat?id=" + id).body,
              "{\"ok\": true, \"id\": \"" + id +
                  "\", \"isDir\": false, \"size\": 1000, \"mtime\": " + mtimeText(dir_ / "a.bin") +
                  "}");
    EXPECT_EQ(rawRequest(port_, "/open?id=" + id).body, "{\"ok\": true, \"size\": 1000}");
}

TEST_F(VFSServerTest, ErrorTableIsAnsweredVerbatim) {
    std::string fileId = idOf("b.txt");
    struct Case {
        std::string target;
        std::string statusLine;
        std::string body;
        std::string type;
    };
    const std::string json = "application/json; charset=utf-8", text = "text/plain; charset=utf-8";
    // /list, /stat and /open put their errors in JSON, while /file and unknown routes answer in
    // plain text. /file tells a missing id (404) from a folder (400), but /open gives both the
    // same 404 with the id in its text. An empty id counts as missing.
    std::vector<Case> cases = {
        {"/list", "HTTP/1.0 400 Bad Request", "{\"ok\": false, \"error\": \"missing id\"}", json},
        {"/list?id=", "HTTP/1.0 400 Bad Request", "{\"ok\": false, \"error\": \"missing id\"}",
         json},
        {"/list?id=999", "HTTP/1.0 404 Not Found",
         "{\"ok\": false, \"error\": \"directory not found\"}", json},
        {"/list?id=" + fileId, "HTTP/1.0 400 Bad Request",
         "{\"ok\": false, \"error\": \"not a directory\"}", json},
        {"/stat?x=1", "HTTP/1.0 400 Bad Request", "{\"ok\": false, \"error\": \"missing id\"}",
         json},
        {"/stat?id=999", "HTTP/1.0 404 Not Found", "{\"ok\": false, \"error\": \"not found\"}",
         json},
        {"/open?id=", "HTTP/1.0 400 Bad Request", "{\"ok\": false, \"error\": \"missing id\"}",
         json},
        {"/open?id=999", "HTTP/1.0 404 Not Found",
         "{\"ok\": false, \"error\": \"not a file: 999\"}", json},
        {"/open?id=1", "HTTP/1.0 404 Not Found", "{\"ok\": false, \"error\": \"not a file: 1\"}",
         json},
        {"/file", "HTTP/1.0 400 Bad Request", "missing id", text},
        {"/file?id=999", "HTTP/1.0 404 Not Found", "file not found", text},
        {"/file?id=1", "HTTP/1.0 400 Bad Request", "not a file", text},
        {"/nothing", "HTTP/1.0 404 Not Found", "Unknown endpoint", text},
        {"/", "HTTP/1.0 404 Not Found", "Unknown endpoint", text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto a = rawRequest(port_, c.target);
        EXPECT_EQ(a.statusLine, c.statusLine);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("Content-Type"), c.type);
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
        // Only the presence of the header is checked here; its value has a test of its own.
        EXPECT_TRUE(a.header("Connection").has_value());
    }
    // The first id counts.
    EXPECT_EQ(jsonOf(rawRequest(port_, "/stat?id=" + fileId + "&id=999")).get("size").asInt(), 3);
}

TEST_F(VFSServerTest, RangesOnAThousandByteFile) {
    std::string id = idOf("a.bin");
    std::string content = bytesOf(1000);
    struct Case {
        // With nullopt no Range line is sent at all, which is the one case that gives a 200.
        std::optional<std::string> range;
        int status;
        std::string contentRange; // empty: none expected
        std::uint64_t first, length;
    };
    // An end past the file is cut back, so "bytes=990-5000" gives 990 to 999, which is 10 bytes,
    // and spaces around the numbers are accepted. Everything else that does not parse as one start
    // with an optional end is a 416: a suffix range, several ranges, a capital B, a sign, or a
    // missing dash. The last start is 2^64, one more than 64 bits hold, and must not wrap round to
    // 0.
    std::vector<Case> cases = {
        {std::nullopt, 200, "", 0, 1000},
        {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
        {"bytes= 5 - 9 ", 206, "bytes 5-9/1000", 5, 5},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=-100", 416, "bytes */1000", 0, 0},
        {"bytes=5-2", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
        {"Bytes=0-", 416, "bytes */1000", 0, 0},
        {"bytes=abc-", 416, "bytes */1000", 0, 0},
        {"bytes=+5-", 416, "bytes */1000", 0, 0},
        {"bytes=5abc-", 416, "bytes */1000", 0, 0},
        {"bytes=5", 416, "bytes */1000", 0, 0},
        {"bytes=18446744073709551616-", 416, "bytes */1000", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)"));
        auto a = rawRequest(port_, "/file?id=" + id, c.range ? "Range: " + *c.range + "\r\n" : "");
        EXPECT_EQ(a.statusLine, c.status == 200   ? "HTTP/1.0 200 OK"
                                : c.status == 206 ? "HTTP/1.0 206 Partial Content"
                                                  : "HTTP/1.0 416 Range Not Satisfiable");
        EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(a.header("Content-Range").value_or(""), c.contentRange);
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.length));
        // For a 416 both first and length are 0, so this expects an empty body.
        EXPECT_EQ(a.body, content.substr(c.first, c.length));
        if (c.status == 416)
            EXPECT_FALSE(a.header("Content-Type").has_value());
        else
            EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
    }
    // An empty file has no byte 0, so even "bytes=0-" cannot be met, while a request without a
    // range gets a 200 with no bytes.
    std::string emptyId = idOf("empty");
    EXPECT_EQ(rawRequest(port_, "/file?id=" + emptyId, "Range: bytes=0-\r\n").status(), 416);
    auto whole = rawRequest(port_, "/file?id=" + emptyId);
    EXPECT_EQ(whole.status(), 200);
    EXPECT_EQ(whole.header("Content-Length"), "0");
}

TEST_F(VFSServerTest, LargeFilesStreamWholeAndFromAnOffset) {
    // The size is 786449 bytes, deliberately no multiple of 262144, and the second request starts
    // one byte before that boundary and returns 524306 bytes. Both a short tail and an uneven
    // start are thus covered.
    std::string big = bytesOf(3 * 262144 + 17);
    dir_.write("big.bin", big);
    // The file was written after the server started; the listing made here is what gives it an id.
    std::string id = idOf("big.bin");
    EXPECT_EQ(rawRequest(port_, "/file?id=" + id).body, big);
    EXPECT_EQ(rawRequest(port_, "/file?id=" + id, "Range: bytes=262143-\r\n").body,
              big.substr(262143));
}

TEST_F(VFSServerTest, ConnectionHeaderDecidesWhetherTheConnectionStays) {
    struct Case {
        std::string version;
        std::string header; // the Connection line's value, empty: no header
        bool keep;
    };
    // Without a header, HTTP/1.1 keeps the connection and HTTP/1.0 closes it. The value is trimmed
    // and compared without case, but as a whole: "keep-alive, te" equals neither word, so the
    // version's default applies, and "close, te" on HTTP/1.1 stays open for the same reason.
    std::vector<Case> cases = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.0", "", false},
        {"HTTP/1.1", "close", false},
        {"HTTP/1.1", " Close ", false},
        {"HTTP/1.0", "keep-alive", true},
        {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "keep-alive, te", false},
        {"HTTP/1.1", "close, te", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " [" + c.header + "]");
        auto a =
            rawRequest(port_, "/meta", c.header.empty() ? "" : "Connection: " + c.header + "\r\n",
                       "GET", c.version, std::nullopt, !c.keep);
        EXPECT_EQ(a.header("Connection"), c.keep ? "keep-alive" : "close");
        if (!c.keep) {
            EXPECT_TRUE(a.closed);
        }
    }
    // Kept connections carry the next request.
    testing::RawClient client(port_);
    // One client object sends all three requests, so the second and third succeed only if the
    // server left the connection open.
    for (int i = 0; i < 3; ++i) {
        client.send("GET /meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
        EXPECT_NE(client.readReply().find("\"rootId\": \"1\""), std::string::npos);
    }
}

TEST_F(VFSServerTest, ForeignHostsAreRefusedBeforeAnythingElse) {
    std::string p = std::to_string(port_);
    struct Case {
        std::optional<std::string> host; // nullopt: no Host header
        int status;
    };
    // Name and port must both match as a whole. A host without a port, with another port, or with
    // an accepted name only at its start is refused. Case does not matter, and a request with no
    // Host header passes.
    std::vector<Case> cases = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LOCALHOST:" + p, 200},
        {"[::1]:" + p, 200},
        {std::nullopt, 200},
        {"evil.example:" + p, 403},
        {"127.0.0.1", 403},
        {"127.0.0.1:1", 403},
        {"localhost.evil.example:" + p, 403},
        {"127.0.0.1:" + p + "@evil", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        // An empty string here stands for no Host header. The last argument is true only for the
        // refused cases, the ones where closed is checked.
        auto a = rawRequest(port_, "/meta", "", "GET", "HTTP/1.1", c.host ? *c.host : std::string(),
                            c.status == 403);
        EXPECT_EQ(a.status(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(a.body.find("rootId"), std::string::npos);
            EXPECT_TRUE(a.closed);
        }
    }
    // The server's own host is accepted besides the loopback names, again without regard to case.
    // An IPv6 address is passed in bare but appears in brackets in the header.
    EXPECT_TRUE(VfsHandler::hostAllowed("myhost:80", "MyHost", 80));
    EXPECT_TRUE(VfsHandler::hostAllowed("[fe80::1]:80", "fe80::1", 80));
}

// An outside client sees the same: curl's own Host passes, a foreign one is refused.
TEST_F(VFSServerTest, CurlSeesTheHostCheckAndRanges) {
    if (std::system("command -v curl > /dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    std::string url = "http://127.0.0.1:" + std::to_string(port_);
    auto code = [&](const std::string& args) {
        // The body is thrown away so that the command prints nothing but the status code.
        // --noproxy keeps a proxy set in the environment from taking the loopback request.
        return testing::runCommand("curl -s -o /dev/null --noproxy '*' -w '%{http_code}' " + args);
    };
    EXPECT_EQ(code(url + "/meta"), "200");
    EXPECT_EQ(code("-H 'Host: evil.example:" + std::to_string(port_) + "' " + url + "/meta"),
              "403");
    EXPECT_EQ(code("-X POST " + url + "/meta"), "501");
    std::string id = idOf("a.bin");
    // The URL is quoted because the shell would treat its question mark as a pattern.
    EXPECT_EQ(code("-r 100- '" + url + "/file?id=" + id + "'"), "206");
    EXPECT_EQ(code("-r 1000- '" + url + "/file?id=" + id + "'"), "416");
    EXPECT_EQ(
        testing::runCommand("curl -s --noproxy '*' -r 990-5000 '" + url + "/file?id=" + id + "'"),
        bytesOf(1000).substr(990));
}

TEST_F(VFSServerTest, OtherMethodsGet501) {
    for (std::string method : {"POST", "HEAD", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        testing::RawClient client(port_);
        client.send(method + " /meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nContent-Length: 0\r\n\r\n");
        // A reply to HEAD carries no body whatever its Content-Length says, so the reader has to
        // be told not to wait for one.
        std::string reply = client.readReply(method == "HEAD");
        // The status line with its line end is exactly 30 characters long.
        EXPECT_EQ(reply.substr(0, 30), "HTTP/1.0 501 Not Implemented\r\n");
    }
}

TEST_F(VFSServerTest, TraversalAttemptsFindNothing) {
    // An id is looked up among those handed out and is not used as a path, so path text in it
    // names nothing. Either error status will do; the body check looks for "root:", the usual
    // start of /etc/passwd.
    for (std::string target :
         {"/file?id=../etc/passwd", "/file?id=%2e%2e%2fetc%2fpasswd", "/file?id=/etc/passwd",
          "/file?id=1/../../etc/passwd", "/file?id=%2Fetc%2Fpasswd", "/file?id=0", "/file?id=-1",
          "/file?id=01", "/file?id=1%00"}) {
        SCOPED_TRACE(target);
        auto a = rawRequest(port_, target);
        EXPECT_TRUE(a.status() == 404 || a.status() == 400);
        EXPECT_EQ(a.body.find("root:"), std::string::npos);
    }
    // Route names are matched exactly as sent, with no dot segments resolved, slashes merged or
    // escapes decoded: "/%6deta" would be "/meta" if it were decoded, yet it is unknown.
    for (std::string target : {"/../meta", "/meta/..", "//meta", "/%6deta", "/file/../meta"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(rawRequest(port_, target).body, "Unknown endpoint");
    }
}

TEST_F(VFSServerTest, MissingPathsAnswerNotFoundWhileIdsStay) {
    // The ids are fetched before the removal, since a later listing no longer shows these entries.
    std::string id = idOf("b.txt");
    std::string subId = idOf("sub");
    std::filesystem::remove(dir_ / "b.txt");
    std::filesystem::remove_all(dir_ / "sub");
    EXPECT_EQ(rawRequest(port_, "/stat?id=" + id).status(), 404);
    EXPECT_EQ(rawRequest(port_, "/file?id=" + id).body, "file not found");
    EXPECT_EQ(rawRequest(port_, "/open?id=" + id).body,
              "{\"ok\": false, \"error\": \"not a file: " + id + "\"}");
    EXPECT_EQ(rawRequest(port_, "/list?id=" + subId).status(), 404);
    // A new file at the same path gets the same id back.
    dir_.write("b.txt", "new");
    // The id belongs to the path, not to the file that was there, so a client's old id works
    // again.
    EXPECT_EQ(idOf("b.txt"), id);
}

TEST(VFSServerLinks, DirectoryLinksAreShownButNeverEntered) {
    // Links "a" and "b" point back at the folder itself and would never end if they were followed,
    // while "out" leads to a different folder.
    TempDir outside, dir;
    outside.write("secret.txt", "secret");
    dir.write("file.txt", "data");
    dir.write("real/x.txt", "x");
    ::symlink(".", (dir / "a").c_str());
    ::symlink(".", (dir / "b").c_str());
    ::symlink(outside.path().c_str(), (dir / "out").c_str());
    ::symlink((outside / "secret.txt").c_str(), (dir / "filelink").c_str());
    ::symlink((dir / "missing").c_str(), (dir / "broken").c_str());
    VFSServer server(dir.path());
    server.start();
    std::uint16_t port = server.actualPort();

    auto root = parseJson(rawRequest(port, "/list?id=1").body).asDict();
    std::map<std::string, Dict> byName;
    std::set<std::string> ids;
    for (const auto& e : root.get("entries").asList()) {
        byName[e.asDict().get("name").asString()] = e.asDict();
        ids.insert(e.asDict().get("id").asString());
    }
    // The broken link is left out but keeps its id: the ids of the others skip it.
    EXPECT_EQ(byName.count("broken"), 0u);
    std::vector<std::string> os = osListing(dir.path());
    std::set<std::string> expected;
    // The broken link uses up an id without being listed. Were it at index 3, id 5 would be absent
    // and the next entry would have 6.
    for (std::size_t i = 0; i < os.size(); ++i)
        if (os[i] != "broken") expected.insert(std::to_string(i + 2));
    EXPECT_EQ(ids, expected);
    for (std::string link : {"a", "b", "out"}) {
        SCOPED_TRACE(link);
        EXPECT_TRUE(byName[link].get("isDir").asBool());
        std::string id = byName[link].get("id").asString();
        // Such a link is reported as a folder, but its listing is a success with no entries rather
        // than an error.
        EXPECT_EQ(rawRequest(port, "/list?id=" + id).body, "{\"ok\": true, \"entries\": []}");
    }
    // A real folder does show its one file, so the empty lists above come from the links and not
    // from subfolders in general.
    EXPECT_EQ(parseJson(rawRequest(port, "/list?id=" + byName["real"].get("id").asString()).body)
                  .asDict()
                  .get("entries")
                  .asList()
                  .size(),
              1u);
    // A link to a file is still followed.
    EXPECT_EQ(rawRequest(port, "/file?id=" + byName["filelink"].get("id").asString()).body,
              "secret");
}

// The rule against entering linked folders does not apply to the root: a server given a link lists
// the folder behind it.
TEST(VFSServerLinks, ALinkedRootIsListed) {
    TempDir dir, holder;
    dir.write("f.txt", "f");
    std::string link = holder / "linked";
    ::symlink(dir.path().c_str(), link.c_str());
    VFSServer server(link);
    server.start();
    auto a = rawRequest(server.actualPort(), "/list?id=1");
    EXPECT_NE(a.body.find("\"name\": \"f.txt\""), std::string::npos);
}

TEST(VFSServerErrors, StatusFailuresOtherThanMissingAreServerErrors) {
    TempDir dir;
    dir.write("f.txt", "f");
    ::symlink("loop", (dir / "loop").c_str()); // stat fails with ELOOP
    VFSServer server(dir.path());
    server.start();
    std::uint16_t port = server.actualPort();
    // This listing has to come first, because it gives the loop its id even though it leaves the
    // entry out.
    auto list = rawRequest(port, "/list?id=1");
    EXPECT_EQ(list.body.find("\"loop\""), std::string::npos);
    std::vector<std::string> os = osListing(dir.path());
    // The id cannot be read from the answer, so it is worked out: at index 1 of the system's order
    // it would be 3.
    std::string loopId = std::to_string(2 + (std::find(os.begin(), os.end(), "loop") - os.begin()));
    // Built from the system's own number and text, as both vary by platform; on Linux it reads
    // "[Errno 40] Too many levels of symbolic links".
    const std::string e = "[Errno " + std::to_string(ELOOP) + "] " + std::strerror(ELOOP);
    auto stat = rawRequest(port, "/stat?id=" + loopId);
    EXPECT_EQ(stat.statusLine, "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(stat.body, "{\"ok\": false, \"error\": \"stat failed: " + e + "\"}");
    EXPECT_EQ(rawRequest(port, "/open?id=" + loopId).body,
              "{\"ok\": false, \"error\": \"stat failed: " + e + "\"}");
    auto file = rawRequest(port, "/file?id=" + loopId);
    EXPECT_EQ(file.statusLine, "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(file.body, "stat failed: " + e);
    EXPECT_EQ(file.header("Content-Type"), "text/plain; charset=utf-8");
    // The server's own path stays out of the answers.
    EXPECT_EQ(file.body.find(dir.path()), std::string::npos);
}

TEST(VFSServerNames, NamesThatAreNotUtf8AreEscapedAndTheServerGoesOn) {
    TempDir dir;
    dir.write("caf\xc3\xa9.txt", "1");
    dir.write("bad\xff.txt", "2");
    VFSServer server(dir.path());
    server.start();
    auto a = rawRequest(server.actualPort(), "/list?id=1");
    EXPECT_EQ(a.status(), 200);
    // The two bytes c3 a9 are valid UTF-8 and become one ASCII escape. The byte ff can never occur
    // in UTF-8, so it becomes the replacement character U+FFFD. The doubled backslashes here mean
    // one backslash in the body.
    EXPECT_NE(a.body.find("\"caf\\u00e9.txt\""), std::string::npos);
    EXPECT_NE(a.body.find("\"bad\\ufffd.txt\""), std::string::npos);
    EXPECT_EQ(rawRequest(server.actualPort(), "/meta").status(), 200);
}

TEST(VFSServerRoot, AFileRootListsNothingAndServesItsBytes) {
    TempDir dir;
    std::string f = dir.write("one.bin", "hello");
    VFSServer server(f);
    // The name is already known before start().
    EXPECT_EQ(server.rootName(), "one.bin");
    server.start();
    std::uint16_t port = server.actualPort();
    EXPECT_EQ(
        rawRequest(port, "/meta").body,
        "{\"ok\": true, \"folderName\": \"one.bin\", \"rootId\": \"1\", \"rootIsDir\": false}");
    // Listing a file given as the root succeeds with no entries, unlike the id of a file inside a
    // folder, which gets "not a directory".
    EXPECT_EQ(rawRequest(port, "/list?id=1").body, "{\"ok\": true, \"entries\": []}");
    EXPECT_EQ(rawRequest(port, "/file?id=1").body, "hello");
    EXPECT_EQ(rawRequest(port, "/open?id=1").body, "{\"ok\": true, \"size\": 5}");
}

TEST(VFSServerAuth, EveryRouteNeedsTheCredentials) {
    TempDir dir;
    dir.write("f.txt", "f");
    VFSServer server(dir.path(), "127.0.0.1", 0, "pwk", "secret");
    server.start();
    std::uint16_t port = server.actualPort();
    // The unknown route "/x" is in the list because the credentials are checked before the route:
    // without them it gets a 401 and not a 404.
    for (std::string route :
         {"/meta", "/list?id=1", "/stat?id=1", "/open?id=1", "/file?id=1", "/x"}) {
        SCOPED_TRACE(route);
        // The three refusals are no header, a wrong password, and the accepted token behind a
        // lower-case "basic", as the scheme name is compared with case.
        for (std::string auth : {"", "Authorization: Basic cHdrOndyb25n\r\n", // pwk:wrong
                                 "Authorization: basic cHdrOnNlY3JldA==\r\n"}) {
            auto a = rawRequest(port, route, auth);
            EXPECT_EQ(a.statusLine, "HTTP/1.0 401 Unauthorized");
            EXPECT_EQ(a.header("WWW-Authenticate"), "Basic realm=\"VFS Protected Resource\"");
            EXPECT_TRUE(a.header("Connection").has_value());
            EXPECT_EQ(a.body.find("rootId"), std::string::npos);
        }
        auto ok = rawRequest(port, route, "Authorization: Basic cHdrOnNlY3JldA==\r\n");
        // Only the absence of a 401 can be asked for in common, since with credentials "/x" is
        // still a 404 and "/file?id=1" a 400 for a folder.
        EXPECT_NE(ok.status(), 401);
    }
}

TEST(VFSServerLifecycle, ConstructionStartAndStop) {
    TempDir dir;
    // The inner catch checks the message and throws again, so that the macro outside can check the
    // type.
    EXPECT_THROW(
        {
            try {
                VFSServer(dir / "nope");
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), ("Path does not exist: " + (dir / "nope")).c_str());
                throw;
            }
        },
        ValueError);
    VFSServer server(dir.path());
    try {
        server.clientUri();
        ADD_FAILURE() << "clientUri before start";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Server not started");
    }
    EXPECT_THROW(server.actualPort(), RuntimeError);
    // A busy port fails at construction.
    EXPECT_THROW(VFSServer(dir.path(), "127.0.0.1", server.boundPort()), OSError);
    server.start();
    try {
        server.start();
        ADD_FAILURE() << "second start";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Server already started");
    }
    std::uint16_t port = server.actualPort();
    // Opened and used before stop(), so that there is an idle connection for stop() to cut.
    testing::RawClient kept(port);
    kept.send("GET /meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(kept.readReply().substr(0, 15), "HTTP/1.0 200 OK");
    server.stop();
    EXPECT_FALSE(server.running());
    // The open keep-alive connection is cut, and nobody is accepted any more.
    EXPECT_TRUE(kept.closedWithin(std::chrono::milliseconds(5000)));
    // The braces matter: with parentheses this statement would declare a variable named port
    // instead of connecting.
    EXPECT_THROW(testing::RawClient{port}, std::runtime_error);
    // A second stop() must do nothing and not throw.
    server.stop();
}

TEST(VFSServerLifecycle, BlockingStartServesUntilStop) {
    TempDir dir;
    VFSServer server(dir.path());
    // start(true) does not return until stop() is called, so it needs a thread of its own. The
    // thread is declared after the server and is therefore joined before the server is destroyed.
    std::jthread runner([&] { server.start(true); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the other thread has got the server running, but for 10 seconds at most, so that
    // a failed start does not spin here for ever.
    while (!server.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(rawRequest(server.boundPort(), "/meta").status(), 200);
    server.stop();
    // Returns only if stop() really ended the blocking start().
    runner.join();
}

} // namespace
} // namespace pwk
