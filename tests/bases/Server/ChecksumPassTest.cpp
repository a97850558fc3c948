// The checksum of a whole download, for every kind of content: content that can be read again
// is hashed by a pass of its own beside the send (and its digest kept), content read once is
// hashed in line. Either way the published record is the digest of the bytes the client got.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bases/Readers/StdinSourceReader.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/crypto/CryptoInterface.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bodyOf;
using testing::headerValue;
using testing::RawClient;
using testing::readFile;
using testing::runCommand;
using testing::RunningServer;
using testing::seededBytes;

const std::string UID = "passUid7";

// Standard input as a test gives it: the bytes in uneven pieces, then the end.
class PiecesInput : public StdinInput {
public:
    explicit PiecesInput(std::string data) : data_(std::move(data)) {}
    std::size_t readSome(std::uint8_t* buffer, std::size_t n) override {
        std::size_t take = std::min({n, data_.size() - at_, std::size_t{70001}});
        std::copy_n(data_.data() + at_, take, buffer);
        at_ += take;
        return take;
    }

private:
    std::string data_;
    std::size_t at_ = 0;
};

struct Fixture {
    Fixture() {
        registerCryptoBackends();
        fs::create_directories(dir.path() / "folder" / "sub");
        writeFile("folder/a.bin", seededBytes(300000, 1));
        writeFile("folder/sub/b.bin", seededBytes(5000, 2));
        writeFile("folder/sub/c.txt", "third member");
        writeFile("file.bin", seededBytes(3 * 262144 + 1000, 3));
    }
    void writeFile(const std::string& name, const std::string& content) {
        testing::writeFile(dir.path() / name, content);
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    test::TempDir dir{"pwk-checksum-pass"};
};

std::unique_ptr<Server> shareOf(std::shared_ptr<SourceReader> reader, bool e2ee) {
    ServerConfig config;
    config.e2eeEnabled = e2ee;
    return createServer(std::move(reader), 0, UID, "example.test", {}, {}, config);
}

nlohmann::json recordOf(RunningServer& running) {
    RawClient c(running.port());
    c.send("GET /" + UID + "/checksum HTTP/1.1\r\nHost: x\r\n\r\n");
    return nlohmann::json::parse(bodyOf(c.readReply()));
}

// Two whole downloads of each kind of content. After each, the record is the BLAKE2b of the
// body the client received; the kept digests show which road hashed it.
TEST(ChecksumPass, EveryWholeDownloadPublishesTheDigestOfTheBytesSent) {
    Fixture f;
    struct Case {
        std::string name;
        std::function<std::shared_ptr<SourceReader>()> reader;
        bool e2ee;
        // Digests kept after the first and the second download: 0 while hashed in line.
        std::size_t keptAfterFirst, keptAfterSecond;
    };
    const std::string stdinData = seededBytes(600000, 4);
    auto stdinReader = [&] {
        return std::make_shared<StdinSourceReader>("-", FileNameArg{}, true,
                                                   std::make_shared<PiecesInput>(stdinData));
    };
    auto folder = [&](const std::string& compression, std::optional<bool> strict) {
        return [&f, compression, strict] {
            return std::make_shared<ZipDirSourceReader>(f.path("folder"), FileNameArg{},
                                                        compression, strict);
        };
    };
    auto file = [&] { return SourceReader::build(f.path("file.bin")); };
    const std::vector<Case> cases = {
        {"file, e2ee", file, true, 1, 1},
        {"stored folder", folder("store", std::nullopt), false, 1, 1},
        {"stored folder, e2ee", folder("store", std::nullopt), true, 1, 1},
        // Unreadable members become zeros in a lenient pass, so no pass can stand in for another.
        {"lenient stored folder", folder("store", false), false, 0, 0},
        // The first download makes the stream (reads standard input, deflates the folder) and
        // caches it; later ones replay the complete cache.
        {"deflated folder", folder("deflate", std::nullopt), false, 0, 1},
        {"deflated folder, e2ee", folder("deflate", std::nullopt), true, 0, 1},
        {"standard input", stdinReader, false, 0, 1},
        {"standard input, e2ee", stdinReader, true, 0, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RunningServer running(shareOf(tc.reader(), tc.e2ee));
        std::string lastUpdate;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("download " + std::to_string(round));
            fs::path out = f.dir.path() / "out.bin";
            int status = 1;
            runCommand("curl -sS -o " + out.string() + " " + running.url("/" + UID + "/download"),
                       &status);
            ASSERT_EQ(status, 0) << [&] {
                std::string lines;
                for (const auto& l : running.output())
                    lines += l + "\n";
                return lines;
            }();
            std::string b2 = runCommand("b2sum " + out.string()).substr(0, 128);
            nlohmann::json record;
            ASSERT_TRUE(test::waitFor(
                [&] {
                    record = recordOf(running);
                    return record["ready"].get<bool>() && record["updatedAt"] != lastUpdate;
                },
                10s));
            lastUpdate = record["updatedAt"].get<std::string>();
            EXPECT_EQ(record["checksum"].get<std::string>(), b2);
            EXPECT_EQ(record["size"].get<std::uint64_t>(), fs::file_size(out));
            EXPECT_EQ(record["e2ee"].get<bool>(), tc.e2ee);
            EXPECT_EQ(running.server->checksumStore().contentDigests().keptDigests(),
                      round == 1 ? tc.keptAfterFirst : tc.keptAfterSecond);
        }
    }
}

// The hashing pass reads the content again, so content modified while its bytes are on the
// way publishes nothing: an encrypted file (whose next whole download, of the file as it now
// is, publishes its ciphertext's digest), and a member of a stored folder that the send had
// already opened when it changed.
TEST(ChecksumPass, ContentTouchedDuringTheTransferPublishesNothing) {
    struct Case {
        std::string name;
        std::string shared;  // what the share serves
        std::string touched; // the file whose modification time moves on
        bool e2ee;
        bool nextPublishes; // a strict folder refuses to send a changed member at all
    };
    const std::vector<Case> cases = {
        {"file, e2ee", "big.bin", "big.bin", true, true},
        {"stored folder", "folder", "folder/big.bin", false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        f.writeFile(tc.touched, seededBytes(32 * 1024 * 1024, 5));
        RunningServer running(shareOf(SourceReader::build(f.path(tc.shared)), tc.e2ee));
        RawClient client(running.port());
        client.send("GET /" + UID + "/download HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string head = client.readUntil("\r\n\r\n");
        ASSERT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
        std::string id = headerValue(head, "PWK-DownloadId");
        std::size_t size = std::stoull(headerValue(head, "Content-Length"));
        // The sender is held by the full socket buffers while the file changes.
        std::string body = client.readExactly(1024 * 1024);
        fs::path touched = f.dir.path() / tc.touched;
        fs::last_write_time(touched, fs::last_write_time(touched) + 10s);
        body += client.readExactly(size - body.size());
        ASSERT_EQ(body.size(), size);
        RawClient notice(running.port());
        std::string json = R"({"downloadId": ")" + id + R"(", "receivedBytes": 1})";
        notice.send("POST /" + UID + "/complete HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                    "application/json\r\nContent-Length: " + std::to_string(json.size()) +
                    "\r\n\r\n" + json);
        notice.readReply();
        // The route has given up on the record by the time the download counts as complete.
        ASSERT_TRUE(test::waitFor([&] { return running.server->downloadCount() == 1; }, 20s));
        EXPECT_FALSE(recordOf(running)["ready"].get<bool>());
        if (!tc.nextPublishes) continue;

        fs::path out = f.dir.path() / "out.bin";
        runCommand("curl -sS -o " + out.string() + " " + running.url("/" + UID + "/download"));
        std::string b2 = runCommand("b2sum " + out.string()).substr(0, 128);
        EXPECT_TRUE(test::waitFor([&] {
            auto record = recordOf(running);
            return record["ready"].get<bool>() && record["checksum"] == b2;
        }));
    }
}

} // namespace
} // namespace pwk
