// The download route end to end: ranges, resume with outside clients, the lifecycle events,
// the completion notice, the download limit, superseding, checksums and E2EE mode.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "bases/E2EE/E2EEManager.h"
#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/CaptureLog.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bodyOf;
using testing::CaptureLog;
using testing::EventLog;
using testing::headerValue;
using testing::RawClient;
using testing::readFile;
using testing::runCommand;
using testing::RunningServer;
using testing::seededBytes;

// Handed to createServer and repeated as the first path segment of the requests; the tag route is
// also called without it.
const std::string UID = "dlUid42";

// A reply without a line break comes back whole, since find then gives npos. Callers cut the code
// out with substr(9, 3), because "HTTP/1.1 " is nine characters long.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// A shared file in a fresh folder, removed afterwards.
struct SharedFile {
    // The same size and seed give the same bytes, so a failure can be repeated. The default name
    // holds accented letters, which makes the headers show percent-encoding.
    explicit SharedFile(std::size_t size, const std::string& name = "résumé.bin",
                        unsigned seed = 7) {
        // The process id separates test processes running side by side, and the counter separates
        // the files within one process.
        dir = fs::temp_directory_path() /
              ("pwk-dl-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::create_directories(dir);
        path = dir / name;
        content = seededBytes(size, seed);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a server opens it.
        std::ofstream(path, std::ios::binary) << content;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~SharedFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Shared by all instances and not synchronised: construct SharedFile objects from one thread
    // at a time.
    static int& counter() {
        static int n = 0;
        return n;
    }
    // Downloads are written beside the shared file, so the destructor removes them too.
    fs::path out(const std::string& name) const { return dir / name; }
    fs::path dir, path;
    std::string content;
};

// A running server for one file, with a log of the events it emits and helpers that speak raw HTTP
// to it. Tests that need other content build a RunningServer themselves.
struct Share {
    // Port 0 lets the system pick a free port, so tests can run side by side; url(), get() and
    // post() ask running for the real one.
    explicit Share(const SharedFile& file, ServerConfig config = {},
                   DownloadHandlerFactory factory = {})
        : events({&PWKEvent::downloadStarted, &PWKEvent::downloadProgress,
                  &PWKEvent::downloadCompleted, &PWKEvent::downloadFailed,
                  &PWKEvent::receiptCreated, &PWKEvent::maxDownloadsReached}),
          running(createServer(SourceReader::build(file.path.string()), 0, UID, "example.test",
                               std::move(factory), {}, config)) {}
    std::string url(const std::string& query = "") const {
        return running.url("/" + UID + "/download" + query);
    }
    // Opens a new connection for each call, so no state carries over from an earlier request. The
    // path starts at the root and must include the identifier where the route needs it; each line
    // in extra must end with its own CRLF, as the blank line follows directly.
    std::string get(const std::string& path, const std::string& extra = "") {
        RawClient c(running.port());
        c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
        return c.readReply();
    }
    // Content-Length counts the body's bytes, not its characters, which is what HTTP asks for.
    std::string post(const std::string& path, const std::string& body) {
        RawClient c(running.port());
        c.send("POST " + path +
               " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.readReply();
    }
    // Searches for a part of a line in the output so far. Server threads print on their own time,
    // so tests wrap this in waitFor when nothing else has shown that the line is out.
    bool printed(const std::string& line) const {
        for (const auto& l : running.output())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }
    // Declared before running on purpose: members are built in this order and destroyed in
    // reverse, so the log exists before the server starts and outlives it.
    EventLog events;
    RunningServer running;
};

// Switches on the disconnect-after and stall-after query parameters for the life of the object.
// The environment belongs to the whole process, and changing it while other threads read it is a
// race, so tests declare this before the server: it is then set first and unset last, even when an
// ASSERT leaves the test early.
class FaultInjection {
public:
    FaultInjection() { ::setenv("PWK_FAULT_INJECTION", "True", 1); }
    ~FaultInjection() { ::unsetenv("PWK_FAULT_INJECTION"); }
};

// Polls every 20 ms on the steady clock, so the limit is an upper bound and not a delay. The
// condition is tried once more after the deadline, which catches a change during the last sleep.
// It may run many times, so it should have no side effects that add up.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// --- ranges -----------------------------------------------------------------------------------

// Probes, segments and refusals keep the connection; a reply that runs to the end says close,
// as the completion wait that follows it holds this connection.
TEST(DownloadRoute, RangeCasesOnKeepAliveConnections) {
    SharedFile file(5000);
    Share share(file);
    // For headers, "<absent>" is the text headerValue gives when the reply lacks the header.
    // delivered is not the same as a 206: it says whether the slice includes byte 4999.
    struct Case {
        std::string range; // the Range header value, empty: none
        int status;
        std::string contentRange;
        std::size_t from, length; // the expected body slice
        bool delivered;           // reached the content's last byte
    };
    // The single byte 4999 counts as delivered although one byte was sent, and 0-99999 is clipped
    // to all 5000 bytes but stays a 206. Suffix, multiple, reversed and non-numeric ranges are
    // refused just like a start past the end. The two huge starts probe the number parsing: the
    // first does not fit in 64 bits, the second is the largest value that does.
    const std::vector<Case> cases = {
        {"", 200, "<absent>", 0, 5000, true},
        {"bytes=0-0", 206, "bytes 0-0/5000", 0, 1, false},
        {"bytes=4999-4999", 206, "bytes 4999-4999/5000", 4999, 1, true},
        {"bytes=1000-", 206, "bytes 1000-4999/5000", 1000, 4000, true},
        {"bytes=0-99999", 206, "bytes 0-4999/5000", 0, 5000, true},
        {"bytes=100-199", 206, "bytes 100-199/5000", 100, 100, false},
        {"bytes=5000-", 416, "bytes */5000", 0, 0, false},
        {"bytes=5000-6000", 416, "bytes */5000", 0, 0, false},
        {"bytes=-100", 416, "bytes */5000", 0, 0, false},
        {"bytes=0-1,5-6", 416, "bytes */5000", 0, 0, false},
        {"bytes=5-2", 416, "bytes */5000", 0, 0, false},
        {"bytes=abc", 416, "bytes */5000", 0, 0, false},
        {"bytes=99999999999999999999999-", 416, "bytes */5000", 0, 0, false},
        {"bytes=18446744073709551615-", 416, "bytes */5000", 0, 0, false},
    };
    // One connection is reused from row to row, which proves that probes and refusals leave it
    // usable. It is held by pointer so that it can be replaced after a reply that closes it.
    auto c = std::make_unique<RawClient>(share.running.port());
    // The number of rows so far that reached the last byte, which the server's own count must
    // match.
    std::int64_t finished = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.range);
        std::string extra = tc.range.empty() ? "" : "Range: " + tc.range + "\r\n";
        c->send("GET /" + UID + "/download HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
        std::string reply = c->readReply();
        EXPECT_EQ(headerValue(reply, "Connection"), tc.delivered ? "close" : "<absent>");
        EXPECT_EQ(statusLine(reply).substr(9, 3), std::to_string(tc.status));
        EXPECT_EQ(headerValue(reply, "Content-Range"), tc.contentRange);
        EXPECT_EQ(headerValue(reply, "Content-Length"), std::to_string(tc.length));
        // Refused rows use a slice of length zero, so this also checks that a 416 has an empty
        // body.
        EXPECT_EQ(bodyOf(reply), file.content.substr(tc.from, tc.length));
        if (tc.status != 416) {
            EXPECT_EQ(headerValue(reply, "Content-Disposition"),
                      "attachment; filename=r%C3%A9sum%C3%A9.bin");
            EXPECT_EQ(headerValue(reply, "Content-Type"), "application/octet-stream");
        }
        if (tc.delivered) {
            // The notice releases the 5 s wait at once.
            std::string id = headerValue(reply, "PWK-DownloadId");
            std::string ack = share.post("/" + UID + "/complete",
                                         "{\"downloadId\":\"" + id + "\",\"receivedBytes\":1}");
            // A notice that carries a downloadId is answered as "relay"; the CompletionNotices
            // test shows the other kinds.
            EXPECT_EQ(headerValue(ack, "PWK-CompleteType"), "relay");
            ++finished;
            // Checked inside the loop, so a row that counts wrongly is named by the trace. The
            // notice reports a single byte even where 5000 were sent, and the download still
            // counts.
            EXPECT_TRUE(waitFor([&] { return share.running.server->downloadCount() == finished; }));
            EXPECT_TRUE(c->closedWithin(5s));
            // The old connection has just been closed by the server, so the next row needs a new
            // one.
            c = std::make_unique<RawClient>(share.running.port());
        }
    }
    // Only requests that delivered the last byte count; probes and segments do not.
    EXPECT_EQ(share.running.server->downloadCount(), finished);
    // The last download's events follow its count, from the thread that ended its body.
    const auto n = static_cast<std::size_t>(finished);
    // Waits for "at least" and compares for equality afterwards: the wait absorbs the delay
    // between threads, and the exact check still catches an event too many.
    EXPECT_TRUE(waitFor([&] {
        return share.events.count("/download/complete") >= n &&
               share.events.count("/receipt/create") >= n;
    }));
    EXPECT_EQ(share.events.count("/download/complete"), n);
    EXPECT_EQ(share.events.count("/receipt/create"), n);
    // Every GET ran the start actions, the 416s included.
    EXPECT_EQ(share.events.count("/download/create"), cases.size());
    EXPECT_EQ(share.events.count("/download/fail"), 0u);
}

TEST(DownloadRoute, HeadRepliesWithoutBodyOrEvent) {
    SharedFile file(1234, "notes.txt");
    Share share(file);
    // curl -I sends a HEAD request and prints the reply's headers.
    std::string head = runCommand("curl -sS -I " + share.url());
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 1234\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Disposition: attachment; filename=notes.txt\r\n"),
              std::string::npos);
    // With view=1 the type comes from the name (.txt gives text/plain) and the disposition turns
    // to inline. The range is ignored: a 200 comes back, not a 206.
    std::string viewHead =
        runCommand("curl -sS -I '" + share.url("?view=1") + "' -H 'Range: bytes=5-'");
    EXPECT_NE(viewHead.find("HTTP/1.1 200 OK"), std::string::npos) << viewHead; // no ranges
    EXPECT_NE(viewHead.find("Content-Type: text/plain\r\n"), std::string::npos) << viewHead;
    EXPECT_NE(viewHead.find("Content-Disposition: inline; filename=notes.txt\r\n"),
              std::string::npos);
    // A HEAD and then a GET on one connection: the HEAD left no body behind.
    RawClient c(share.running.port());
    // Both requests go out in one write. Had the HEAD reply been followed by body bytes, they
    // would be read as the start of the second reply and its checks would fail.
    c.send("HEAD /" + UID + "/download HTTP/1.1\r\nHost: t\r\n\r\nGET /" + UID +
           "/download HTTP/1.1\r\nHost: t\r\nRange: bytes=0-3\r\n\r\n");
    // The flag is needed because a HEAD reply announces Content-Length 1234 with no body behind
    // it; a reader that trusted the length would take the next reply for the body.
    EXPECT_EQ(statusLine(c.readReply(true)), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(c.readReply()), file.content.substr(0, 4));
    EXPECT_EQ(share.events.count("/download/create"), 1u); // the GET only
}

TEST(DownloadRoute, StartActionsMayRefuse) {
    // Replaces the start actions with one that throws. The inherited constructor lets the factory
    // below build it from the Server, as for the standard handler.
    class Refusing : public DownloadHandler {
    public:
        using DownloadHandler::DownloadHandler;
        // Throwing here stops the request before any content is sent, so the error can still
        // become a status line: PermissionError turns into 403.
        void _handleStartDownloadActions(std::optional<std::uint64_t>) override {
            throw PermissionError("not today");
        }
    };
    SharedFile file(100);
    Share share(file, {}, [](Server& s) { return std::make_unique<Refusing>(s); });
    std::string reply = share.get("/" + UID + "/download");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(headerValue(reply, "Content-Length"), "0");
    EXPECT_EQ(share.events.count("/download/create"), 0u);
}

// Bodies of plain files go out from the server's send loop: downloads whose clients read
// nothing hold no thread each, and when they leave each fails, counting for nothing.
TEST(DownloadRoute, FileBodiesOfClientsThatStopReadingHoldNoThreadEach) {
    // Linux lists one entry in /proc/self/task per thread of the process, so the count includes
    // the server's threads and the test's own.
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    // 48 MiB is meant to exceed what the socket buffers take in, so a send to a client that reads
    // nothing cannot finish.
    SharedFile file(48 * 1024 * 1024);
    Share share(file);
    // Taken once the server is running, so its standing threads are part of the baseline and just
    // those added by the downloads show up.
    const std::size_t before = threads();
    const int clients = 24;
    {
        // The block's end destroys the clients and closes their sockets; that is the event which
        // makes the 24 downloads fail.
        std::vector<std::unique_ptr<RawClient>> stalled;
        for (int i = 0; i < clients; ++i) {
            stalled.push_back(std::make_unique<RawClient>(share.running.port()));
            // Each request gets its own dl value, so they count as separate downloads. With a
            // shared value a newer request could supersede an older one, as the superseding test
            // shows.
            stalled.back()->send("GET /" + UID + "/download?dl=" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        // Makes sure all requests have been accepted before threads are counted; counting earlier
        // could pass with nothing under way.
        ASSERT_TRUE(waitFor([&] { return share.events.count("/download/create") == clients; }));
        // The send loop's few threads and the content's hashing pass, not one per download.
        EXPECT_TRUE(waitFor([&] { return threads() <= before + 6; })) << threads() - before;
        EXPECT_EQ(share.events.count("/download/fail"), 0u);
    }
    ASSERT_TRUE(waitFor([&] { return share.events.count("/download/fail") == clients; }, 30s));
    EXPECT_EQ(share.running.server->downloadCount(), 0);
    // After the failures the server must still serve the file whole. This client sends no notice,
    // so the count rises after the 5 s wait, and the limit of 15 s leaves room for it.
    std::string reply = share.get("/" + UID + "/download");
    EXPECT_EQ(bodyOf(reply), file.content);
    EXPECT_TRUE(waitFor([&] { return share.running.server->downloadCount() == 1; }, 15s));
}

// --- outside clients --------------------------------------------------------------------------

TEST(DownloadRoute, CurlAndWgetDownloadAndResumeAfterACut) {
    FaultInjection faults;
    // The 17 extra bytes leave a short last piece, so the end of the file does not fall on a round
    // boundary.
    SharedFile file(3 * 1024 * 1024 + 17);
    Share share(file);
    int status = 0;

    // curl: cut after 1 MB, then resume with -C -.
    fs::path curlOut = file.out("curl.bin");
    runCommand("curl -sS -o " + curlOut.string() + " '" + share.url("?disconnect-after=1000000") +
                   "' 2>/dev/null",
               &status);
    // curl reports an error because fewer bytes arrived than Content-Length promised. A zero here
    // would mean that the cut had not happened.
    EXPECT_NE(status, 0);
    auto partial = fs::file_size(curlOut);
    // The cut comes after at least the requested number of bytes, not at exactly that number, so
    // the test checks a span and not one size.
    EXPECT_GE(partial, 1000000u);
    EXPECT_LT(partial, file.content.size());
    EXPECT_TRUE(waitFor([&] { return share.events.count("/download/fail") == 1; }));
    EXPECT_TRUE(share.printed("[Test] Disconnect injection: closing connection after"));
    EXPECT_TRUE(share.printed("\nConnection disconnected, wait retrying.\n"));
    // With -C - curl takes the offset from the size of the partial file, so the bytes kept from
    // the cut become the start of the range.
    runCommand("curl -sS -C - -o " + curlOut.string() + " " + share.url(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(curlOut), file.content);

    // wget: the same with -c.
    fs::path wgetOut = file.out("wget.bin");
    // A single try (-t 1) keeps wget from reconnecting by itself, which would hide the cut.
    runCommand("wget -q -t 1 -O " + wgetOut.string() + " '" +
                   share.url("?disconnect-after=2000000") + "'",
               &status);
    EXPECT_NE(status, 0);
    EXPECT_LT(fs::file_size(wgetOut), file.content.size());
    runCommand("cd " + file.dir.string() + " && wget -q -t 1 -c -O wget.bin " + share.url(),
               &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(wgetOut), file.content);

    // An already complete file: 416, and curl leaves it alone.
    std::string head = runCommand("curl -sS -C - -D - -o " + curlOut.string() + " " + share.url());
    // curl asks for a range starting at the file's size, one past the last byte, hence the 416.
    // Its headers are captured because -D - writes them to standard output.
    EXPECT_NE(head.find("416"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Range: bytes */" + std::to_string(file.content.size())),
              std::string::npos);
    EXPECT_EQ(readFile(curlOut), file.content);

    // Two finished downloads (the resumes); the cut ones failed and did not count.
    EXPECT_TRUE(waitFor([&] { return share.running.server->downloadCount() == 2; }, 15s));
    // Entries hold all the subscribed event kinds, so the loop skips those that are not failures.
    auto failures = share.events.entries();
    for (const auto& [key, payload] : failures) {
        if (key != "/download/fail") continue;
        EXPECT_EQ(payload.at("reason").asString(), "connection-lost");
        EXPECT_EQ(payload.at("error").asString(), "Connection lost");
    }
}

TEST(DownloadRoute, Aria2SegmentedDownloadCountsOnce) {
    // command -v prints nothing when the program is missing, so an empty result skips the test
    // instead of failing it.
    if (runCommand("command -v aria2c").empty()) GTEST_SKIP() << "aria2c not installed";
    SharedFile file(8 * 1024 * 1024 + 5);
    Share share(file);
    int status = 0;
    // Up to four connections and a minimum split of 1 MiB: a file of 8 MiB is large enough to be
    // divided. Error output is merged in so that a failure can be shown.
    std::string out = runCommand("aria2c -q -x4 -s4 -k1M --allow-overwrite=true -d " +
                                     file.dir.string() + " -o aria.bin " + share.url() + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(readFile(file.out("aria.bin")), file.content);
    // The post actions of a request that reached the end run after 5 s without a notice.
    ASSERT_TRUE(test::waitFor([&] { return share.events.count("/download/complete") >= 1; }, 30s));
    // Only requests that delivered the last byte count: the last segment, and the first
    // unranged request when it ran to the end before aria2c dropped it (seen under load).
    // Counting per segment would give one per request.
    auto completes = share.events.count("/download/complete");
    auto requests = share.events.count("/download/create");
    EXPECT_GE(completes, 1u);
    EXPECT_LE(completes, 2u);
    // Without this check a client that fetched everything in one request would make the comparison
    // below say nothing about segments.
    EXPECT_GT(requests, 2u); // it did split
    EXPECT_LT(completes, requests);
}

// A large file, as recipients fetch one: whole with curl, cut and resumed with wget -c, and
// segmented by aria2c. Bytes are compared by SHA-256 against the source.
TEST(DownloadRoute, LargeFileArrivesWholeWithCurlWgetResumeAndAria2c) {
    FaultInjection faults;
    // 314572807 bytes, with a seed of its own.
    SharedFile file(300 * 1024 * 1024 + 7, "large.bin", 11);
    Share share(file);
    // sha256sum prints the digest, then the path; cutting at the first space leaves the digest
    // alone.
    auto sha256 = [](const fs::path& p) {
        std::string out = runCommand("sha256sum " + p.string());
        return out.substr(0, out.find(' '));
    };
    const std::string source = sha256(file.path);
    // Guards the later comparisons: if the tool failed, each digest would be an empty string, and
    // empty strings compare equal.
    ASSERT_EQ(source.size(), 64u);
    int status = 0;

    fs::path curlOut = file.out("curl.bin");
    runCommand("curl -sS -o " + curlOut.string() + " " + share.url(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sha256(curlOut), source);

    // wget is cut a third of the way in, then continues from what it kept.
    fs::path wgetOut = file.out("wget.bin");
    // The cut at 100000000 of 314572807 bytes is about 32 percent of the way, with one try again
    // so that wget itself does not resume.
    runCommand("wget -q -t 1 -O " + wgetOut.string() + " '" +
                   share.url("?disconnect-after=100000000") + "'",
               &status);
    EXPECT_NE(status, 0);
    auto partial = fs::file_size(wgetOut);
    EXPECT_GE(partial, 100000000u);
    EXPECT_LT(partial, file.content.size());
    runCommand("cd " + file.dir.string() + " && wget -q -t 1 -c -O wget.bin " + share.url(),
               &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sha256(wgetOut), source);

    // The segmented part is optional, but curl and wget are required, so the test still covers
    // whole and resumed downloads without aria2c.
    if (!runCommand("command -v aria2c").empty()) {
        std::string out =
            runCommand("aria2c -q -x4 -s4 --allow-overwrite=true -d " + file.dir.string() +
                           " -o aria.bin " + share.url() + " 2>&1",
                       &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(sha256(file.out("aria.bin")), source);
    }
}

TEST(DownloadRoute, ConcurrentDownloads) {
    SharedFile file(2 * 1024 * 1024 + 3);
    Share share(file);
    std::vector<std::future<int>> runs;
    for (int i = 0; i < 4; ++i) {
        // The async policy starts a thread for each run. Under the default policy the calls might
        // be deferred until get() and then run one after another. The index is captured by value,
        // as the loop goes on changing it while the threads start.
        runs.push_back(std::async(std::launch::async, [&, i] {
            int status = 0;
            // These requests pass no dl value, and all four must finish: overlapping downloads
            // from different clients must not cut one another off.
            runCommand("curl -sS -o " + file.out("c" + std::to_string(i)).string() + " " +
                           share.url(),
                       &status);
            return status;
        }));
    }
    // get() blocks until that curl has ended, so the files are complete when they are compared
    // below.
    for (auto& r : runs)
        EXPECT_EQ(r.get(), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(readFile(file.out("c" + std::to_string(i))), file.content);
    EXPECT_TRUE(waitFor([&] { return share.running.server->downloadCount() == 4; }, 15s));
}

// --- the download limit -----------------------------------------------------------------------

TEST(DownloadRoute, LimitStopsAfterExactlyOneFinishedDownload) {
    SharedFile file(300000);
    ServerConfig config;
    config.maxDownloads = 1;
    Share share(file, config);
    fs::path out = file.out("limit.bin");
    int status = 0;
    // A one-byte probe, as clients send to test for range support. With a limit of one, counting
    // it would end the share at once.
    runCommand("curl -sS -r 0-0 -o /dev/null " + share.url(), &status);
    EXPECT_EQ(status, 0);
    // The first 100 bytes stay on disk and are the partial file that the resume further down
    // completes from offset 100.
    runCommand("curl -sS -r 0-99 -o " + out.string() + " " + share.url(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs::file_size(out), 100u);
    // Neither the probe nor the segment reached byte 299999, so the limit is still untouched.
    EXPECT_FALSE(share.running.server->stopping());
    // Finishing the file ends the share (after the 5 s wait, as curl sends no notice).
    runCommand("curl -sS -C - -o " + out.string() + " " + share.url(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(out), file.content);
    // Meanwhile the finished download holds the only place: no content request is served,
    // whole, ranged or over a data channel (once the wait has run out, none is answered).
    for (const auto& [path, extra] : std::vector<std::pair<std::string, std::string>>{
             {"/download", ""}, {"/download", "Range: bytes=0-9\r\n"}, {"/offer", ""}}) {
        SCOPED_TRACE(path + " " + extra);
        std::string refused;
        // The server may shut down while the loop runs, and the client then throws instead of
        // returning a reply; refused stays empty in that case.
        try {
            refused = share.get("/" + UID + path, extra);
        } catch (const std::exception&) {
        }
        // An empty reply is accepted for one reason alone, that the share has ended. The later
        // requests would find no server either, so the loop stops.
        if (refused.empty()) {
            ASSERT_TRUE(share.running.server->stopping());
            break;
        }
        EXPECT_EQ(statusLine(refused), "HTTP/1.1 410 Gone") << refused;
        EXPECT_EQ(bodyOf(refused), "This resource has already been downloaded and is no longer "
                                   "available (single-use only).");
    }
    EXPECT_TRUE(waitFor([&] { return share.running.server->stopping(); }, 10s));
    // Waits for the server to end before its output, its count and its events are read, so that
    // they are final.
    share.running.join();
    EXPECT_TRUE(share.printed("Maximum downloads (1) reached. Shutting down server."));
    EXPECT_EQ(share.running.server->downloadCount(), 1);
    EXPECT_EQ(share.events.count("/download/limit/reach"), 1u);
    // Nothing answers any more.
    runCommand("curl -sS --max-time 3 -o /dev/null " + share.url() + " 2>/dev/null", &status);
    // curl must fail, as the port no longer answers; --max-time keeps the check from hanging.
    EXPECT_NE(status, 0);
}

// --- completion notices -----------------------------------------------------------------------

TEST(DownloadRoute, CompletionNotices) {
    SharedFile file(1000);
    Share share(file);
    // Reads the log anew on each call, so it gives the count at that moment.
    auto receipts = [&] { return share.events.count("/receipt/create"); };

    // A peerId alone selects the "webrtc" kind. The reply is a plain 200 even for an unknown peer,
    // so the caller learns nothing from it; what counts is that no receipt appears.
    std::string forged = share.post("/" + UID + "/complete", "{\"peerId\":\"nope\"}");
    EXPECT_EQ(statusLine(forged), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerValue(forged, "PWK-CompleteType"), "webrtc");
    EXPECT_EQ(bodyOf(forged), "OK");
    EXPECT_EQ(headerValue(forged, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(receipts(), 0u); // an unknown peer leaves no receipt

    std::string unknown = share.post("/" + UID + "/complete", "{\"downloadId\":\"never\"}");
    EXPECT_EQ(headerValue(unknown, "PWK-CompleteType"), "relay");
    EXPECT_EQ(receipts(), 0u);

    // With neither id in the body, the reply names no kind at all.
    std::string plain = share.post("/" + UID + "/complete", "{}");
    EXPECT_EQ(headerValue(plain, "PWK-CompleteType"), "<absent>");

    // A download that waits for its notice: accepted once, then a duplicate.
    RawClient c(share.running.port());
    c.send("GET /" + UID + "/download HTTP/1.1\r\nHost: t\r\nUser-Agent: tester\r\n\r\n");
    std::string reply = c.readReply();
    EXPECT_EQ(bodyOf(reply), file.content);
    std::string id = headerValue(reply, "PWK-DownloadId");
    // Set up before the notice is sent, so a message about the wait running out would be captured.
    CaptureLog log("bases.Server.DownloadHandler");
    share.post("/" + UID + "/complete", "{\"downloadId\":\"" + id + "\",\"receivedBytes\":1000}");
    // The limit is wide for slow machines, so a pass alone does not show what ended the wait. The
    // log check that follows tells the notice from the timeout.
    EXPECT_TRUE(waitFor([&] { return share.events.count("/download/complete") == 1; }, 60s));
    // Released by the notice, not by the end of the wait.
    EXPECT_FALSE(log.contains("No completion notice for download " + id)) << id;
    share.post("/" + UID + "/complete", "{\"downloadId\":\"" + id + "\"}");
    // Two notices with the same id leave one receipt: the second finds the download already
    // confirmed.
    EXPECT_EQ(receipts(), 1u);
    // at() requires the key to exist, so a missing field fails the test just as a wrong value
    // does.
    for (const auto& [key, payload] : share.events.entries()) {
        if (key == "/receipt/create") {
            EXPECT_EQ(payload.at("downloadId").asString(), id);
            EXPECT_EQ(payload.at("connectionType").asString(), "http");
        }
        if (key == "/download/complete") {
            EXPECT_EQ(payload.at("bytesTransferred").asInt(), 1000);
            EXPECT_EQ(payload.at("clientInfo").asDict().at("userAgent").asString(), "tester");
        }
        if (key == "/download/create") {
            EXPECT_EQ(payload.at("resumeOffset").asInt(), 0);
            EXPECT_EQ(payload.at("fileSize").asInt(), 1000);
            EXPECT_EQ(payload.at("connectionType").asString(), "http");
        }
        if (key == "/download/progress") {
            // No remaining time may be stated while the speed is zero, as it could not be computed
            // from it.
            EXPECT_FALSE(payload.contains("estimatedRemaining") &&
                         payload.at("speed").asInt() == 0);
        }
    }
    EXPECT_TRUE(share.printed("File sending is complete."));
}

// --- superseding ------------------------------------------------------------------------------

TEST(DownloadRoute, NewerOverlappingRequestSupersedesTheOlder) {
    FaultInjection faults;
    SharedFile file(600000);
    Share share(file);
    RawClient old(share.running.port());
    // Sends 1000 bytes and then blocks, which keeps this download open for as long as the test
    // needs. Its dl=x is what links it to the later request.
    old.send("GET /" + UID + "/download?dl=x&stall-after=1000 HTTP/1.1\r\nHost: t\r\n\r\n");
    // The older request must be under way before the newer one is sent; in the other order the
    // roles would be swapped.
    ASSERT_TRUE(
        waitFor([&] { return share.printed("[Test] Stall injection: blocking after 1000"); }));
    fs::path out = file.out("newer.bin");
    int status = 0;
    // Same dl and an overlapping span, so this request takes over and must receive the full
    // content, not the remainder.
    runCommand("curl -sS -o " + out.string() + " '" + share.url("?dl=x") + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(out), file.content);
    // The older client gets its first 1000 bytes and then a closed connection. More bytes would
    // mean that the blocked transfer had been released and gone on.
    std::string cut = old.readAll(2000ms);
    EXPECT_EQ(bodyOf(cut), file.content.substr(0, 1000));
    EXPECT_TRUE(old.closedByPeer());
    EXPECT_TRUE(waitFor([&] { return share.events.count("/download/fail") == 1; }));
    EXPECT_TRUE(share.printed("\nConnection disconnected, wait retrying.\n"));
}

// --- checksum ---------------------------------------------------------------------------------

// The record is always of the whole content: a whole download publishes it, and so does a range
// that runs to the end (a resumed download, checked against the whole file); a range that stops
// short publishes nothing.
TEST(DownloadRoute, ChecksumCommittedForWholeDownloadsAndRangesToTheEnd) {
    struct Case {
        std::string what, curlRange; // curlRange: curl's -r argument, empty for none
    };
    // Each case has its own file and server, so its record starts out as not ready and cannot be
    // left over from the case before.
    for (const Case& c :
         {Case{"whole", ""}, Case{"range to the end", "10-"}, Case{"last byte", "69999-69999"}}) {
        SCOPED_TRACE(c.what);
        SharedFile file(70000);
        Share share(file);
        // Fetches and parses the record afresh on each call, so it can be polled.
        auto record = [&] {
            return nlohmann::json::parse(bodyOf(share.get("/" + UID + "/checksum")));
        };
        // Before any download the record names the algorithm but has no digest.
        EXPECT_EQ(record(), nlohmann::json::parse(R"({"ready": false, "algorithm": "blake2b"})"));
        // Bytes 0 to 99 stop short of 69999, so the record must stay unready; this runs first,
        // while nothing else could have published it.
        runCommand("curl -sS -r 0-99 -o /dev/null " + share.url());
        EXPECT_FALSE(record()["ready"].get<bool>()) << "a range that stops short";
        runCommand("curl -sS " + (c.curlRange.empty() ? "" : "-r " + c.curlRange + " ") +
                   "-o /dev/null " + share.url());
        // The record follows the last byte: a client that asks at once may be a moment early.
        nlohmann::json after;
        // Both conditions are needed: a record that is ready but still marked pending is not yet
        // final.
        ASSERT_TRUE(waitFor([&] {
            after = record();
            return after["ready"].get<bool>() && !after.contains("pending");
        }));
        std::string b2 = runCommand("b2sum " + file.path.string());
        // b2sum prints 512 bits as 128 hexadecimal digits, followed by the file name, which is cut
        // off. The digest is of the whole file even in the case that fetched its last byte alone.
        EXPECT_EQ(after["checksum"].get<std::string>(), b2.substr(0, 128));
        EXPECT_EQ(after["size"].get<std::uint64_t>(), 70000u);
        EXPECT_EQ(after["transport"].get<std::string>(), "http");
        EXPECT_FALSE(after["e2ee"].get<bool>());
    }
}

// The published checksum of a file share always matches the bytes served: the digest of an
// unchanged file is reused, a rewritten file is hashed again.
TEST(DownloadRoute, FileChecksumFollowsTheFilesIdentity) {
    SharedFile file(300000, "data.bin", 11);
    Share share(file);
    // Hashes the file as it is when called, then polls until the server's record agrees. The size
    // is compared too, against the 300000 bytes that each version here has.
    auto recordMatches = [&](const std::string& path) {
        std::string b2 = runCommand("b2sum " + path).substr(0, 128);
        return waitFor([&] {
            auto record = nlohmann::json::parse(bodyOf(share.get("/" + UID + "/checksum")));
            return record["ready"].get<bool>() && record["checksum"] == b2 &&
                   record["size"] == 300000;
        });
    };
    fs::path out = file.out("out.bin");
    // The second round downloads the unchanged file again, and its record must be just as right.
    for (int round = 0; round < 2; ++round) {
        runCommand("curl -sS -o " + out.string() + " " + share.url());
        EXPECT_EQ(readFile(out), file.content) << "round " << round;
        EXPECT_TRUE(recordMatches(file.path.string())) << "round " << round;
    }

    // Same size, other bytes, a later modification time.
    std::string rewritten = seededBytes(300000, 12);
    std::ofstream(file.path, std::ios::binary | std::ios::trunc) << rewritten;
    // The size stays the same, so the time is what tells the versions apart. Moving it 10 s ahead
    // makes the difference certain even on a file system with coarse timestamps.
    fs::last_write_time(file.path, fs::last_write_time(file.path) + 10s);
    runCommand("curl -sS -o " + out.string() + " " + share.url());
    // The new bytes must be served as well as hashed: the digest and the body have to describe the
    // same version.
    EXPECT_EQ(readFile(out), rewritten);
    EXPECT_TRUE(recordMatches(file.path.string()));
}

// A file modified while its bytes are on the way publishes nothing; the next whole download
// of the file as it now is publishes its digest.
TEST(DownloadRoute, AFileTouchedDuringTheTransferPublishesNoChecksum) {
    const std::size_t size = 32 * 1024 * 1024;
    SharedFile file(size, "big.bin", 13);
    Share share(file);
    // A raw client is used because it decides when to read, which lets the test hold the transfer
    // halfway.
    RawClient client(share.running.port());
    client.send("GET /" + UID + "/download HTTP/1.1\r\nHost: x\r\n\r\n");
    // Stops at the end of the headers and leaves the body unread; the id is needed for the notice
    // later.
    std::string head = client.readUntil("\r\n\r\n");
    ASSERT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    std::string id = headerValue(head, "PWK-DownloadId");
    // The sender is held by the full socket buffers while the file changes.
    std::string body = client.readExactly(1024 * 1024);
    // Just the modification time changes, not the bytes. The body below therefore still matches,
    // and the missing checksum can be put down to the changed time.
    fs::last_write_time(file.path, fs::last_write_time(file.path) + 10s);
    body += client.readExactly(size - body.size());
    // Compared as a plain condition, so a mismatch does not print 32 MiB of binary data.
    EXPECT_TRUE(body == file.content);
    share.post("/" + UID + "/complete", R"({"downloadId": ")" + id + R"(", "receivedBytes": 1})");
    // The record is read after the download has completed; read earlier, it would be unready in
    // any case and prove nothing.
    ASSERT_TRUE(waitFor([&] { return share.events.count("/download/complete") == 1; }));
    EXPECT_FALSE(
        nlohmann::json::parse(bodyOf(share.get("/" + UID + "/checksum")))["ready"].get<bool>());

    // The file now stays as it is for the whole transfer, so this download publishes a digest.
    runCommand("curl -sS -o /dev/null " + share.url());
    std::string b2 = runCommand("b2sum " + file.path.string()).substr(0, 128);
    EXPECT_TRUE(waitFor([&] {
        auto record = nlohmann::json::parse(bodyOf(share.get("/" + UID + "/checksum")));
        return record["ready"].get<bool>() && record["checksum"] == b2;
    }));
}

// --- content without a size -------------------------------------------------------------------

class UnsizedReader : public SourceReader {
public:
    // Passes "-" to the base class and sets a content name, but gives no size, so replies have to
    // be chunked.
    explicit UnsizedReader(std::string data) : SourceReader("-"), data_(std::move(data)) {
        contentName_ = "stream.bin";
    }
    std::string directory() const override { return ""; }
    // Each pass starts over from data_, so the content is never used up and several requests can
    // be served, unlike real standard input.
    bool consumed() const override { return false; }
    // Only offset 0 can be served: "bytes=0-9" is accepted, while "bytes=10-" gets a 416.
    bool canResumeFrom(std::int64_t start) const override { return start == 0; }
    // Makes every pass fail after its first chunk, as a folder that changed under it.
    bool failAfterFirst = false;
    // Returns a new stream for each pass, so concurrent requests do not share a position.
    ChunkIterator iterChunks(std::size_t chunkSize, std::int64_t start) override {
        struct Stream : ChunkStream {
            // A reference to the reader's own data, so the reader must outlive each stream it
            // hands out.
            const std::string& data;
            std::size_t pos, size;
            bool fail;
            Stream(const std::string& d, std::size_t p, std::size_t s, bool f)
                : data(d), pos(p), size(s), fail(f) {}
            bool nextInto(Bytes& chunk) override {
                // The first call finds pos at 0 and delivers a chunk; the second throws. The
                // failure thus comes after the headers and some of the body are out, when the
                // status can no longer change.
                if (fail && pos > 0) throw FolderChangedException("a.txt changed", "/data/a.txt");
                if (pos >= data.size()) return false;
                // Clips the last chunk: with 300000 bytes and a chunk size of 262144 the calls
                // yield 262144 and then 37856.
                std::size_t n = std::min(size, data.size() - pos);
                chunk.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                             data.begin() + static_cast<std::ptrdiff_t>(pos + n));
                pos += n;
                return true;
            }
        };
        // Servable starts are 0 alone, so a pass begins at the first byte in practice.
        return std::make_unique<Stream>(data_, static_cast<std::size_t>(start), chunkSize,
                                        failAfterFirst);
    }

private:
    std::string data_;
};

TEST(DownloadRoute, OnlyAnOpenRequestToTheStreamsEndFinishesUnsizedContent) {
    std::string data = seededBytes(300000, 5);
    EventLog events({&PWKEvent::downloadCompleted, &PWKEvent::maxDownloadsReached});
    ServerConfig config;
    // With a limit of one, a probe counted by mistake would stop the server before the whole
    // download below.
    config.maxDownloads = 1;
    RunningServer running(createServer(std::make_shared<UnsizedReader>(data), 0, UID,
                                       "example.test", {}, {}, config));
    {
        RawClient probe(running.port());
        // A range from offset 0 can be served even without a size, so this is a 206 and not a 416.
        probe.send("GET /" + UID + "/download HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n\r\n");
        std::string reply = probe.readReply();
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 206 Partial Content");
        // Takes in what else the server sends on this connection before the block's end closes it.
        probe.readAll(200ms);
    }
    // The probe of the first bytes is no download: the share goes on.
    EXPECT_EQ(running.server->downloadCount(), 0);
    EXPECT_FALSE(running.server->stopping());
    RawClient whole(running.port());
    // No range, so this request runs to the stream's end. It sends no notice, so the limit is
    // reached after the 5 s wait.
    whole.send("GET /" + UID + "/download HTTP/1.1\r\nHost: t\r\n\r\n");
    whole.readReply();
    EXPECT_TRUE(waitFor([&] { return events.count("/download/limit/reach") == 1; }, 10s));
    EXPECT_EQ(events.count("/download/complete"), 1u);
}

TEST(DownloadRoute, ASharedFileRemovedAfterTheStartGetsAStatusLineAndAFailure) {
    SharedFile file(5000);
    Share share(file);
    // The server was built while the file existed, so the failure shows up when the request is
    // served and not at the start.
    fs::remove(file.path);
    std::string reply = share.get("/" + UID + "/download");
    // No header has been sent when the failure is found, so it can still be reported as a status.
    // Once a body has begun, closing the connection is the signal left.
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    // The reply must not reveal where the file lies on the server's disk.
    EXPECT_EQ(reply.find(file.path.string()), std::string::npos) << reply;
    ASSERT_TRUE(waitFor([&] { return share.events.count("/download/fail") == 1; }));
    for (const auto& [key, payload] : share.events.entries())
        if (key == "/download/fail") {
            EXPECT_EQ(payload.get("reason").asString(), "connection-closed");
            EXPECT_EQ(payload.get("error").asString(), "User closed connection");
        }
    EXPECT_EQ(share.events.count("/download/complete"), 0u);
}

TEST(DownloadRoute, UnsizedContentIsChunked) {
    std::string data = seededBytes(300000, 3);
    EventLog events({&PWKEvent::downloadCompleted});
    RunningServer running(
        createServer(std::make_shared<UnsizedReader>(data), 0, UID, "example.test"));
    RawClient c(running.port());
    c.send("GET /" + UID + "/download HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string reply = c.readReply();
    EXPECT_EQ(headerValue(reply, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(headerValue(reply, "Connection"), "close");
    // Chunked framing replaces the length; HTTP does not allow the two together.
    EXPECT_EQ(headerValue(reply, "Content-Length"), "<absent>");
    std::string body = bodyOf(reply);
    // Upper-case hexadecimal sizes: 262144 is 40000, the rest 37856 is 93E0.
    EXPECT_EQ(body.substr(0, 7), "40000\r\n");
    EXPECT_NE(body.find("\r\n93E0\r\n"), std::string::npos);
    // The zero-sized chunk is how a client tells a complete body from one that was cut off.
    EXPECT_EQ(body.substr(body.size() - 5), "0\r\n\r\n");
    // A range the reader cannot serve: 416 with an unknown size.
    RawClient second(running.port());
    // canResumeFrom(10) is false for this reader, and with no size known the total is written as
    // an asterisk.
    second.send("GET /" + UID + "/download HTTP/1.1\r\nHost: t\r\nRange: bytes=10-\r\n\r\n");
    std::string ranged = second.readReply();
    EXPECT_EQ(statusLine(ranged), "HTTP/1.1 416 Requested Range Not Satisfiable");
    EXPECT_EQ(headerValue(ranged, "Content-Range"), "bytes */*");
    EXPECT_TRUE(waitFor([&] { return events.count("/download/complete") == 1; }, 8s));
    // The event gives 0 for content without a size, though 300000 bytes were sent. Entry 0 is the
    // right one, as the log subscribes to this event alone.
    EXPECT_EQ(events.entries()[0].second.at("bytesTransferred").asInt(), 0);
}

TEST(DownloadRoute, ChangedFolderFailsTheTransferAndSetsLastError) {
    // 600000 bytes need more than two chunks of 262144, so the failure on the second call falls in
    // the middle of the content.
    auto reader = std::make_shared<UnsizedReader>(seededBytes(600000, 4));
    // Set before the server exists, so no request can see the reader without it.
    reader->failAfterFirst = true;
    EventLog events({&PWKEvent::downloadFailed, &PWKEvent::downloadCompleted});
    RunningServer running(createServer(reader, 0, UID, "example.test"));
    RawClient c(running.port());
    c.send("GET /" + UID + "/download HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string got = c.readAll(2000ms);
    EXPECT_TRUE(c.closedByPeer());
    // The body stops after the first chunk, without the last chunk a whole body would end with.
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return events.count("/download/fail") == 1; }));
    auto payload = events.entries()[0].second;
    // The reason differs from the "connection-lost" of a cut client, so a listener can tell a
    // problem with the source from one with the network.
    EXPECT_EQ(payload.at("reason").asString(), "folder-changed");
    EXPECT_EQ(payload.at("error").asString(), "a.txt changed");
    auto last = running.server->lastError();
    ASSERT_TRUE(last.has_value());
    // Compared as a whole dictionary, so an added or missing field fails as well. The path is kept
    // here for the sharing side.
    EXPECT_EQ(*last, (Dict{{"type", "folder_changed"},
                           {"detail", "a.txt changed"},
                           {"filePath", "/data/a.txt"},
                           {"exceptionClass", "FolderChangedException"}}));
    auto out = running.output();
    // Looks for the complete line, unlike printed(), which accepts a part of one.
    EXPECT_NE(std::find(out.begin(), out.end(), "\n⚠️  TRANSFER ABORTED: a.txt changed"),
              out.end());
    EXPECT_EQ(events.count("/download/complete"), 0u);
}

TEST(DownloadRoute, RequestLogLines) {
    SharedFile file(100, "é.bin");
    fs::path logFile = file.out("requests.log");
    ::setenv("PWK_DOWNLOAD_REQUEST_LOG", logFile.c_str(), 1);
    Share share(file);
    share.get("/" + UID + "/download?dl=abc", "Range: bytes=0-9\r\nUser-Agent: ü-agent\r\n");
    RawClient c(share.running.port());
    // HTTP/1.0 may leave the Host out; the line then says null.
    c.send("GET /" + UID + "/download HTTP/1.0\r\nRange: bytes=0-0\r\n\r\n");
    // Waiting for the reply ensures that the second request has been handled before the log is
    // opened below.
    c.readReply();
    ::unsetenv("PWK_DOWNLOAD_REQUEST_LOG");
    std::ifstream in(logFile);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_NE(first.find("\"fileName\": \"é.bin\""), std::string::npos) << first; // UTF-8 kept
    // ordered_json keeps the keys as they stand in the line; the plain type would sort them, and
    // the check of their order would prove nothing.
    auto a = nlohmann::ordered_json::parse(first), b = nlohmann::ordered_json::parse(second);
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"timestamp", "method", "path", "downloadId", "logicalDl",
                                        "range", "host", "userAgent", "fileName", "fileSize"}));
    // The path is logged without the identifier, so the log does not give away the share's
    // address.
    EXPECT_EQ(a["path"], "/download");
    EXPECT_EQ(a["logicalDl"], "abc");
    EXPECT_EQ(a["range"], "bytes=0-9");
    EXPECT_EQ(a["userAgent"], "ü-agent");
    EXPECT_EQ(a["fileSize"], 100);
    // Missing values appear as null under their usual key, so each line has the same set of
    // fields.
    EXPECT_TRUE(b["logicalDl"].is_null());
    EXPECT_TRUE(b["host"].is_null());
    EXPECT_TRUE(b["userAgent"].is_null());
}

// --- E2EE -------------------------------------------------------------------------------------

struct E2EEShare {
    explicit E2EEShare(const SharedFile& file) : share(file, config()) {}
    // Runs while the share member is being initialised, so the crypto backends are registered
    // before the server is created. It is static because the object is not built yet at that
    // point.
    static ServerConfig config() {
        registerCryptoBackends();
        ServerConfig c;
        c.e2eeEnabled = true;
        return c;
    }
    // Decrypts a whole ciphertext with the share's key and the tags the server serves.
    std::string decrypt(const std::string& ciphertext, const std::string& name, std::int64_t size) {
        // The name and size identify the context, so both must match the file being served. Key
        // and nonce come straight from the server object here, without a key exchange.
        auto context = share.running.server->e2eeManager()->getContext(name, size);
        EXPECT_TRUE(context.has_value());
        // Tags are not part of the ciphertext. The decryptor asks for a run of them by first chunk
        // index and count, and this turns the server's JSON reply into the entries it expects.
        TagFetcher fetch = [this](std::uint64_t start, std::size_t count) {
            std::string text = bodyOf(share.get("/e2ee/tags?start=" + std::to_string(start) +
                                                "&count=" + std::to_string(count)));
            std::vector<TagEntry> tags;
            auto reply = nlohmann::json::parse(text);
            for (const auto& t : reply["tags"])
                tags.push_back({t["chunkIndex"].get<std::uint64_t>(), t["tag"].get<std::string>()});
            return tags;
        };
        HTTPStreamDecryptor decryptor(context->contentKey, context->nonceBase, name, size,
                                      context->chunkSize, fetch);
        // The whole ciphertext goes in as one block, and the decryptor splits it by chunkSize
        // itself.
        Bytes plain = decryptor.processChunk(
            ByteView(reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size()));
        // What is still held back after the last full chunk comes out here; without appending it
        // the end of the content would be missing.
        Bytes rest = decryptor.flush();
        plain.insert(plain.end(), rest.begin(), rest.end());
        return std::string(plain.begin(), plain.end());
    }
    Share share;
};

TEST(DownloadRouteE2EE, WholeAndResumedDownloadsDecrypt) {
    FaultInjection faults;
    // 787432 bytes: three full chunks and a short one of 1000, so the last tag covers a partial
    // chunk.
    SharedFile file(3 * 262144 + 1000, "secret.bin");
    E2EEShare e(file);
    auto size = static_cast<std::int64_t>(file.content.size());

    std::string manifest = bodyOf(e.share.get("/" + UID + "/e2ee/manifest"));
    auto m = nlohmann::json::parse(manifest);
    EXPECT_EQ(m["filesize"].get<std::int64_t>(), size);
    EXPECT_EQ(m["chunkSize"].get<std::int64_t>(), 262144);

    fs::path whole = file.out("whole.enc");
    int status = 0;
    runCommand("curl -sS -o " + whole.string() + " " + e.share.url(), &status);
    EXPECT_EQ(status, 0);
    std::string cipher = readFile(whole);
    // Encryption keeps the length, as the tags travel separately. Offsets in the ciphertext are
    // therefore offsets in the file, which is what makes ranges and resuming work.
    ASSERT_EQ(cipher.size(), file.content.size());
    EXPECT_NE(cipher, file.content);
    EXPECT_EQ(e.decrypt(cipher, "secret.bin", size), file.content);
    // The record is published once the hashing beside the send is done too; clients poll.
    nlohmann::json sum;
    ASSERT_TRUE(waitFor([&] {
        sum = nlohmann::json::parse(bodyOf(e.share.get("/" + UID + "/checksum")));
        return sum["ready"].get<bool>();
    }));
    EXPECT_TRUE(sum["e2ee"].get<bool>());
    EXPECT_EQ(sum["size"].get<std::int64_t>(), size);

    // Cut, trim to a chunk boundary, resume: the joined ciphertext decrypts.
    fs::path part = file.out("part.enc");
    runCommand("curl -sS -o " + part.string() + " '" + e.share.url("?disconnect-after=300000") +
               "' 2>/dev/null");
    ASSERT_GE(fs::file_size(part), 300000u);
    // The cut leaves 300000 bytes or more, which is inside a chunk, and a resume from there would
    // be refused. Trimming to 262144 drops the incomplete chunk and leaves exactly one whole
    // chunk.
    fs::resize_file(part, 262144);
    // Asks for bytes from 262144 on. The joined file decrypts only if a resumed chunk is encrypted
    // just as in a whole download.
    runCommand("curl -sS -C - -o " + part.string() + " " + e.share.url(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(e.decrypt(readFile(part), "secret.bin", size), file.content);

    // Aligned starts and ends only.
    struct Case {
        std::string range;
        int status;
    };
    // Starts must be multiples of 262144, and 524288 is twice that. An end must close a chunk, as
    // 262143 does, or be the last byte, 787431. An end of 99999999 is clipped to that byte before
    // the check, so it passes; 1000 lies inside the first chunk and does not.
    for (const Case& tc : std::vector<Case>{{"bytes=262144-", 206},
                                            {"bytes=100-", 416},
                                            {"bytes=0-262143", 206},
                                            {"bytes=0-1000", 416},
                                            {"bytes=524288-" + std::to_string(size - 1), 206},
                                            {"bytes=524288-99999999", 206}}) {
        SCOPED_TRACE(tc.range);
        std::string reply = e.share.get("/" + UID + "/download", "Range: " + tc.range + "\r\n");
        EXPECT_EQ(statusLine(reply).substr(9, 3), std::to_string(tc.status));
    }
}

TEST(DownloadRouteE2EE, StalledThenSupersededRequestKeepsTheTagsRight) {
    FaultInjection faults;
    // 524365 bytes: two full chunks and a tail of 77.
    SharedFile file(2 * 262144 + 77, "stall.bin");
    E2EEShare e(file);
    RawClient old(e.share.running.port());
    // Blocks 1000 bytes into the first chunk of 262144, so the client holds far less than the
    // stored tag covers.
    old.send("GET /" + UID + "/download?dl=a&stall-after=1000 HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return e.share.printed("[Test] Stall injection"); }));
    // The stalled request wrote 1000 bytes but saved the tag of the whole first chunk.
    std::string tagAtStall = bodyOf(e.share.get("/e2ee/tags?start=0&count=1"));
    fs::path out = file.out("after.enc");
    // The same dl supersedes the stalled request, so the first chunk is encrypted a second time.
    runCommand("curl -sS -o " + out.string() + " '" + e.share.url("?dl=a") + "'");
    EXPECT_EQ(e.decrypt(readFile(out), "stall.bin", static_cast<std::int64_t>(file.content.size())),
              file.content);
    // A third, plain download after the superseded one still decrypts with the stored tags.
    runCommand("curl -sS -o " + out.string() + " " + e.share.url());
    EXPECT_EQ(e.decrypt(readFile(out), "stall.bin", static_cast<std::int64_t>(file.content.size())),
              file.content);
    // The tag of chunk 0 is the same as at the stall. A client that fetched it then can still
    // verify the chunk after later downloads.
    EXPECT_EQ(bodyOf(e.share.get("/e2ee/tags?start=0&count=1")), tagAtStall);
}

TEST(DownloadRouteE2EE, KeyExchangeAndTagRouteErrors) {
    SharedFile file(1000);
    E2EEShare e(file);
    // A missing key is the client's mistake and is answered with 400 and a message that names the
    // field.
    std::string noKey = e.share.post("/" + UID + "/e2ee/init", "{}");
    EXPECT_EQ(statusLine(noKey), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(bodyOf(noKey).find("Missing publicKey"), std::string::npos);
    std::string badCount = e.share.get("/e2ee/tags?count=0");
    EXPECT_EQ(statusLine(badCount), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(bodyOf(badCount).find("Invalid count parameter: 0"), std::string::npos);
    // Counts and starts are decimal digits after an optional "-"; anything else is a failure.
    const std::pair<const char*, const char*> numbers[] = {
        {"count=-3", "400"}, {"count=1&start=-5", "200"},  {"count=%2B1", "500"},
        {"count=1x", "500"}, {"count=1&start=0x1", "500"}, {"count=99999999999999999999", "500"},
    };
    // count=-3 parses but is out of range, hence 400, while a negative start is accepted. The 500s
    // are texts that fail to parse: %2B is an encoded plus sign, 1x and 0x1 contain letters, and
    // twenty nines do not fit in 64 bits.
    for (const auto& [query, status] : numbers) {
        SCOPED_TRACE(query);
        EXPECT_EQ(statusLine(e.share.get(std::string("/e2ee/tags?") + query)).substr(9, 3), status);
    }
    // The field is present here but is no valid key, so the failure arises in the key handling and
    // gives 500, not the 400 of a missing field.
    EXPECT_EQ(
        statusLine(e.share.post("/" + UID + "/e2ee/init", "{\"publicKey\":\"junk\"}")).substr(9, 3),
        "500");
    // Without E2EE all three routes are the silent 404.
    SharedFile plainFile(10);
    Share plain(plainFile);
    EXPECT_EQ(bodyOf(plain.get("/" + UID + "/e2ee/manifest")), "404");
    // Without the identifier it names nothing, not even that the share is not encrypted.
    EXPECT_EQ(statusLine(plain.get("/e2ee/manifest")), "HTTP/1.1 403 Forbidden");
    // The tag route answers without the identifier, so it gives the 404 here where the manifest
    // route gives 403.
    EXPECT_EQ(bodyOf(plain.get("/e2ee/tags?count=5")), "404");
    EXPECT_EQ(bodyOf(plain.post("/" + UID + "/e2ee/init", "{\"publicKey\":\"x\"}")), "404");
}

} // namespace
} // namespace pwk
