// `pwk share --vfs` with the real binary: the lines it prints, the served protocol with and
// without a password, the link event, Ctrl+C and the closed port after it, its refusals, and a
// second run that shares the vfs:// address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

class VfsCommand : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        fs::create_directories(dir_ / "photos" / "sub");
        content_ = patternedBytes(200 * 1024 + 3, 97, 331);
        writeFile(dir_ / "photos" / "a.bin", content_);
        writeFile(dir_ / "photos" / "sub" / "b.txt", "bee\n");
    }

    // curl's status line, headers and body for `url`.
    std::string curl(const std::vector<std::string>& options, const std::string& url) {
        std::vector<std::string> argv{"curl", "-s", "-i"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url);
        return ProgramRun(dir_, argv, "curl").wait().out;
    }

    std::string content_;
};

TEST_F(VfsCommand, FolderLinesMetaEventAndCtrlC) {
    FixtureProcess hook({"python3", fixturePath("hook/hook_receiver.py"), "--config", "{}"});
    int port = pwk::getAvailablePort();
    std::string uri = "vfs://127.0.0.1:" + std::to_string(port);
    ProgramRun run(dir_,
                   {BINARY.string(), "--cli", "--hook",
                    "http://127.0.0.1:" + std::to_string(hook.port()) + "/events", "share",
                    "photos", "--vfs", "--port", std::to_string(port)},
                   "vfs");
    ASSERT_TRUE(run.waitForOutput("Press Ctrl+C to stop the server.\n\n"))
        << run.out() << run.err();
    // No display in the test: no clipboard line.
    EXPECT_EQ(run.out(), "VFS server started successfully!\n\n"
                         "Please share the URI below to access the folder remotely:\n\n" +
                             uri +
                             "\n\n"
                             "VFS server is running on loopback (127.0.0.1) - only accessible "
                             "from this machine.\n"
                             "Please keep the application running for remote access.\n"
                             "Press Ctrl+C to stop the server.\n\n");

    std::string meta = curl({}, "http://127.0.0.1:" + std::to_string(port) + "/meta");
    ASSERT_NE(meta.find("\r\n\r\n"), std::string::npos) << meta;
    EXPECT_TRUE(std::regex_search(meta, std::regex("^HTTP/1\\.[01] 200 "))) << meta;
    pwk::Dict body = pwk::parseJson(meta.substr(meta.find("\r\n\r\n") + 4)).asDict();
    EXPECT_TRUE(body.at("ok").asBool());
    EXPECT_EQ(body.at("folderName").asString(), "photos");

    // The link event follows the lines; the interrupt comes once it has been delivered.
    ASSERT_TRUE(hook.waitFor("/share/link/create", 30s, 0));
    ::kill(run.pid(), SIGINT);
    Outcome o = run.wait();
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(o.out.ends_with("Press Ctrl+C to stop the server.\n\n"
                                "\nShutting down VFS server...\n"
                                "VFS server stopped.\n"))
        << o.out;
    EXPECT_FALSE(portOpen(port)) << "the VFS port still accepts connections";

    int interrupts = 0;
    bool linkSeen = false;
    for (const auto& line : hook.lines()) {
        if (line.find("\"kind\": \"request\"") == std::string::npos) continue;
        pwk::Dict r = pwk::parseJson(line).asDict();
        std::string event = r.at("event").asString();
        if (event == "/application/interrupt") ++interrupts;
        if (event != "/share/link/create") continue;
        linkSeen = true;
        pwk::Dict data = pwk::parseJson(r.at("body").asString()).asDict().at("data").asDict();
        EXPECT_EQ(data.at("link").asString(), uri);
        EXPECT_EQ(data.at("filePath").asString(), (dir_ / "photos").string());
        EXPECT_EQ(data.at("tunnelType").asString(), "vfs");
        EXPECT_FALSE(data.at("e2ee").asBool());
        EXPECT_TRUE(!data.contains("fileSize") || data.at("fileSize").isNull());
        EXPECT_FALSE(data.contains("manifest"));
        EXPECT_FALSE(data.contains("reader"));
    }
    EXPECT_TRUE(linkSeen);
    EXPECT_EQ(interrupts, 1);
}

// A file with a password and no --port: the lines name the user, the URI the bound port, a
// request without credentials gets the challenge, and a second run shares the address.
TEST_F(VfsCommand, PasswordedFileOnAFreePortIsSharedByASecondRun) {
    ProgramRun run(dir_,
                   {BINARY.string(), "--cli", "share", "photos/a.bin", "--vfs", "--auth-password",
                    "pw", "--json", "vfs.json"},
                   "vfs");
    std::string uri = run.waitForLine("vfs://");
    ASSERT_TRUE(std::regex_match(uri, std::regex("vfs://127\\.0\\.0\\.1:[0-9]+"))) << run.out();
    int port = std::stoi(uri.substr(uri.rfind(':') + 1));
    ASSERT_TRUE(run.waitForOutput("Press Ctrl+C")) << run.out();
    EXPECT_TRUE(run.out().starts_with("VFS server started successfully!\n\n"
                                      "Please share the URI below to access the file remotely:\n\n"
                                      "Authentication enabled - Username: pwk\n\n" +
                                      uri + "\n\n"))
        << run.out();

    ASSERT_TRUE(run.waitForOutput("Sharing information saved to vfs.json\n")) << run.out();
    pwk::Dict json = pwk::parseJson(readFile(dir_ / "vfs.json")).asDict();
    EXPECT_EQ(json.at("link").asString(), uri);
    EXPECT_EQ(json.at("file_size").asInt(), -1);
    EXPECT_EQ(json.at("tunnel_type").asString(), "vfs");
    EXPECT_EQ(json.at("content_name").asString(), "a.bin");

    std::string refused = curl({}, "http://127.0.0.1:" + std::to_string(port) + "/meta");
    EXPECT_TRUE(std::regex_search(refused, std::regex("^HTTP/1\\.[01] 401 "))) << refused;
    EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"VFS Protected Resource\""),
              std::string::npos)
        << refused;
    std::string allowed =
        curl({"-u", "pwk:pw"}, "http://127.0.0.1:" + std::to_string(port) + "/meta");
    EXPECT_TRUE(std::regex_search(allowed, std::regex("^HTTP/1\\.[01] 200 "))) << allowed;

    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    std::string address = "vfs://pwk:pw@127.0.0.1:" + std::to_string(port);
    ProgramRun second(dir_, shareCommand({address, "--max-downloads", "1"}), "second");
    std::string link = second.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << second.out() << second.err();
    Outcome got = ProgramRun(dir_, {"curl", "-fsS", "-o", "got.bin", link}, "get").wait();
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_TRUE(readFile(dir_ / "got.bin") == content_);
    EXPECT_EQ(second.wait().code, 0);

    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait().code, 0);
    EXPECT_FALSE(portOpen(port));
}

TEST_F(VfsCommand, RefusalsExitOneBeforeAnyServerLine) {
    // A port that another socket holds.
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    std::string busyPort = std::to_string(ntohs(a.sin_port));

    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string expected; // in stdout
    };
    const std::vector<Case> cases{
        {"not a local path",
         {"vfs://127.0.0.1:9", "--vfs"},
         "Error: VFS mode requires a file or folder path\n"},
        {"missing path", {"nothing-here", "--vfs"}, "Error: file not found: "},
        {"busy port", {"photos", "--vfs", "--port", busyPort}, "Oops, something went wrong: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{BINARY.string(), "--cli", "share"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        Outcome o = ProgramRun(dir_, argv, "refused").wait();
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_NE(o.out.find(c.expected), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("VFS server"), std::string::npos) << o.out;
    }
    ::close(busy);
}

// A server's size reaches the archive's arithmetic and every Content-Length: one that is not a
// whole number of bytes from 0 to 2^62, or a sum past a signed 64-bit size, ends the share
// with a line naming the entry before any link exists.
TEST_F(VfsCommand, UnusableSizesFromTheServerAreRefusedBeforeTheLink) {
    auto file = [](const std::string& id, const std::string& size) {
        return R"({"id": ")" + id + R"(", "name": ")" + id + R"(.bin", "isDir": false, "size": )" +
               size + "}";
    };
    auto listing = [](const std::vector<std::string>& entries) {
        std::string text = "[";
        for (const auto& e : entries)
            text += (text.size() > 1 ? ", " : "") + e;
        return pwk::toJson(pwk::Dict{{"entries", text + "]"}}, pwk::JSON_COMPACT_ASCII);
    };
    const std::string max63 = "9223372036854775807", two62 = "4611686018427387904";
    struct Case {
        const char* name;
        std::string script;   // the stand-in's listing
        std::string expected; // in stdout
    };
    const std::vector<Case> cases{
        {"two of 2^63-1", listing({file("a", max63), file("b", max63)}),
         "The VFS server gives /a.bin the size 9223372036854775807, which is not a whole number "
         "of bytes from 0 to 2^62\n"},
        {"1e30", listing({file("c", "1e30")}), "gives /c.bin the size 1e+30,"},
        {"negative", listing({file("ok", "3"), file("d", "-5")}), "gives /d.bin the size -5,"},
        {"not whole", listing({file("e", "5.5")}), "gives /e.bin the size 5.5,"},
        {"not a number", listing({file("f", "\"12\"")}), "gives /f.bin the size \"12\","},
        {"past 2^62", listing({file("g", "4611686018427387905")}), "gives /g.bin the size"},
        {"a root file of 1e30", R"({"root_size": "1e30"})", "gives remote the size 1e+30,"},
        {"a name with controls",
         listing({R"({"id": "h", "name": "h\u009b2J\u001b.bin", "isDir": false, "size": -1})"}),
         "gives /h\\u009b2J\\x1b.bin the size -1,"},
        {"a sum past 2^63-1", listing({file("a", two62), file("b", two62)}),
         "The folder is too large for one archive: its size passes 2^63 - 1 bytes at "
         "remote/b.bin\n"},
    };
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    FixtureProcess server({"python3", fixturePath("vfs/listing_server.py")});
    const std::string uri = "vfs://127.0.0.1:" + std::to_string(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.send(c.script);
        ASSERT_TRUE(server.waitFor("\"scripted\"", 30s));
        Outcome o = ProgramRun(dir_, shareCommand({uri}), "refused").wait();
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_NE(o.out.find(c.expected), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("http://"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("Oops"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find_first_of("\x1b\x9b"), std::string::npos) << o.out;
    }

    // Sizes at the bounds are shared: 2^62, and a whole number written as a double.
    server.send(listing({file("a", two62), file("b", "4.0")}));
    ASSERT_TRUE(server.waitFor("\"scripted\"", 30s));
    ProgramRun run(dir_, shareCommand({uri}), "shared");
    std::string link = run.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << run.out() << run.err();
    std::string head = curl({"-I"}, link);
    EXPECT_NE(head.find("Content-Length: 46116860184273"), std::string::npos) << head;
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait().code, 0);
}

} // namespace
