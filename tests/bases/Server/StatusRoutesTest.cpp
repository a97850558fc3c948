// The status, diagnosis and debug-log routes: their texts as tables, the replies of a running
// server, and the stall-report call through the program's HTTP client. Stalls themselves are
// shown with the real binary, whose stall threshold can be set to one second.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "bases/Net/ProxyConfig.h"
#include "bases/Server/DiagnosisCaller.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Server/StatusRoutes.h"
#include "fixtures/CaptureLog.h"
#include "fixtures/FixtureProcess.h"
#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
using test::waitFor;
using testing::bodyOf;
using testing::CaptureLog;
using testing::fixturePath;
using testing::FixtureProcess;
using testing::headerNames;
using testing::headerValue;
using testing::RawClient;
using testing::readFile;
using testing::runCommand;
using testing::RunningServer;

// The identifier each server below is created with. Routes differ in needing it: /status without
// it is answered 403, while the diagnosis tests also report to plain /diagnosis.
const std::string UID = "stUid77";

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// One request on its own connection; `headers` are whole lines without CR LF.
std::string request(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& body = "") {
    // The fresh connection matters to the debug-log tests: the server reads their switch when a
    // connection is set up, so a request sent here sees the environment as it is now.
    RawClient c(port);
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& h : headers) {
        text += h + "\r\n";
        // rfind with position 0 is a prefix test. HTTP/1.1 demands a Host line, so a placeholder
        // is added unless the caller brought one.
        host = host || h.rfind("Host:", 0) == 0;
    }
    if (!host) text += "Host: t\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.send(text + "\r\n" + body);
    // A reply to HEAD may announce a Content-Length but carries no body, so the reader has to know
    // not to wait for one.
    return c.readReply(method == "HEAD");
}

// --- texts ------------------------------------------------------------------------------------

TEST(StatusRoutesText, BaseAddressFollowsTheHeadersButOnlyTrustedHosts) {
    const std::string domain = "share.example.net";
    const std::uint16_t port = 8123;
    struct Case {
        std::optional<std::string> proto, host;
        std::string expected;
    };
    // A Host header counts only if it is the share's domain or this listener, meaning a loopback
    // name with port 8123; otherwise the domain is used. A forwarded http or https is kept, with
    // "HTTP" read as http. If the scheme is missing or something else, the Host as sent decides:
    // https if it has a dot, http if not. So "gopher" with "relay" gives http, but with the domain
    // https. The own listener defaults to http in spite of its dots, and without a Host the answer
    // is http on localhost even when https was forwarded.
    const std::vector<Case> cases{
        {"https", domain, "https://share.example.net"},
        {std::nullopt, domain, "https://share.example.net"},
        {"HTTP", domain, "http://share.example.net"},
        {"http", domain, "http://share.example.net"},
        // A scheme other than these two never reaches the HTTP client.
        {"gopher", "relay", "http://share.example.net"},
        {"gopher", domain, "https://share.example.net"},
        {"https://x", "relay", "http://share.example.net"},
        {"", domain, "https://share.example.net"},
        {std::nullopt, "evil.example", "https://share.example.net"},
        {"http", "evil.example", "http://share.example.net"},
        // The own listener speaks plain HTTP, whatever the dots say.
        {std::nullopt, "127.0.0.1:8123", "http://127.0.0.1:8123"},
        {std::nullopt, "localhost:8123", "http://localhost:8123"},
        {"https", "127.0.0.1:8123", "https://127.0.0.1:8123"},
        {"gopher", "127.0.0.1:8123", "http://127.0.0.1:8123"},
        // Another port of this machine is not this server.
        {std::nullopt, "127.0.0.1:9999", "https://share.example.net"},
        {std::nullopt, "localhost:9999", "http://share.example.net"},
        {std::nullopt, "localhost", "http://share.example.net"},
        {std::nullopt, std::nullopt, "http://localhost:8123"},
        {"https", std::nullopt, "http://localhost:8123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proto.value_or("<none>") + " | " + c.host.value_or("<none>"));
        EXPECT_EQ(publicBaseAddress(c.proto, c.host, domain, port), c.expected);
    }
    // A domain that is a loopback address with a port, as a local tunnel gives.
    EXPECT_EQ(publicBaseAddress("http", "relay", "127.0.0.1:5000", port), "http://127.0.0.1:5000");
    // Port 5000 is not the listener's 8123, so the address is matched as the domain and its dots
    // make the scheme https.
    EXPECT_EQ(publicBaseAddress(std::nullopt, "127.0.0.1:5000", "127.0.0.1:5000", port),
              "https://127.0.0.1:5000");
}

TEST(StatusRoutesText, StallPhaseAndPercent) {
    struct Case {
        std::uint64_t written;
        std::optional<std::uint64_t> total;
        const char* phase;
        const char* percent;
    };
    // With nothing written the phase is first-byte, whatever the total. From 95 percent on it is
    // tail: 949 of 1000 is still mid-stream, 950 is not. A missing or zero total leaves the
    // percentage unknown, and the phase is then mid-stream once bytes have flowed. The percentage
    // has two decimals, and exact halves go to the even digit: 1/800 is 0.125 percent and becomes
    // 0.12, 3/800 is 0.375 and becomes 0.38.
    const std::vector<Case> cases{
        {0, 1000, "first-byte", "0.00"},    {0, std::nullopt, "first-byte", "unknown"},
        {0, 0, "first-byte", "unknown"},    {500, 1000, "mid-stream", "50.00"},
        {949, 1000, "mid-stream", "94.90"}, {950, 1000, "tail", "95.00"},
        {960, 1000, "tail", "96.00"},       {1000, 1000, "tail", "100.00"},
        {18, 19, "mid-stream", "94.74"},    {19, 19, "tail", "100.00"},
        {19, 20, "tail", "95.00"},          {5, std::nullopt, "mid-stream", "unknown"},
        {5, 0, "mid-stream", "unknown"},    {1, 3, "mid-stream", "33.33"},
        {2, 3, "mid-stream", "66.67"},      {1, 800, "mid-stream", "0.12"},
        {3, 800, "mid-stream", "0.38"},     {1, 1600, "mid-stream", "0.06"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + "/" +
                     (c.total ? std::to_string(*c.total) : std::string("?")));
        EXPECT_EQ(stallPhase(c.written, c.total), c.phase);
        EXPECT_EQ(stallPercent(c.written, c.total), c.percent);
    }
}

TEST(StatusRoutesText, StallReportUrlKeepsTheFieldOrderAndFormEncoding) {
    DownloadProgressRecord record;
    record.downloadId = "0123abcd-9999-4000-8000-00000000beef";
    record.written = 960;
    record.total = 1000;
    // The last argument becomes the e2ee field. Fields without a value here, such as browser or
    // range_ok, hold "?", which the form encoding turns into %3F.
    auto fields = stallReportFields(record, 1234ms, true);
    EXPECT_EQ(stallReportUrl("https://relay.example", "abc12345", fields),
              "https://relay.example/abc12345/diagnosis?type=http&phase=tail&delivered=960&"
              "total=1000&stall_ms=1234&percent=96.00&probe_status=server-side&range_ok=%3F&"
              "has_auth=%3F&browser=%3F&ff_pass=%3F&e2ee=true&resume=%3F&"
              "dl=0123abcd-9999-4000-8000-00000000beef&source=server");
    // Without a total the two dependent fields differ: total becomes the "?" placeholder, percent
    // the word unknown. The download id stays whole in the URL; the warning line is what shortens
    // it.
    record.total.reset();
    record.written = 0;
    fields = stallReportFields(record, 61000ms, false);
    EXPECT_EQ(stallReportUrl("http://h", "u", fields),
              "http://h/u/diagnosis?type=http&phase=first-byte&delivered=0&total=%3F&"
              "stall_ms=61000&percent=unknown&probe_status=server-side&range_ok=%3F&"
              "has_auth=%3F&browser=%3F&ff_pass=%3F&e2ee=false&resume=%3F&"
              "dl=0123abcd-9999-4000-8000-00000000beef&source=server");
}

TEST(StatusRoutesText, DiagnosisWarningLine) {
    EXPECT_EQ(diagnosisWarningLine(diagnosisFields({}), "unknown"),
              "[Diagnosis] Stall | type=unknown phase=unknown delivered=?/? (?%) stall=?ms "
              "probe=? range_ok=? browser=? has_auth=? ff_pass=? e2ee=? resume=? source=sw dl=? "
              "ua=unknown");
    // Blank values are dropped (defaults apply), the first value counts, "+" is a space and
    // dl is cut to eight characters, not bytes.
    auto query = DownloadHandler::parseQuery(
        "type=http&phase=mid-stream&phase=tail&delivered=10&total=&stall_ms=61000&"
        "percent=1.00&probe_status=ok&range_ok=yes&has_auth=no&browser=Fire+fox&ff_pass=1&"
        "e2ee=false&resume=0&dl=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9x&"
        "source=");
    // The first phase wins over the second, and the blank total and source fall back to "?" and
    // "sw". Eight é take sixteen bytes, so a cut at eight bytes would have left only four.
    EXPECT_EQ(diagnosisWarningLine(diagnosisFields(query), "Mozilla/5.0 (X11)"),
              "[Diagnosis] Stall | type=http phase=mid-stream delivered=10/? (1.00%) "
              "stall=61000ms probe=ok range_ok=yes browser=Fire fox has_auth=no ff_pass=1 "
              "e2ee=false resume=0 source=sw dl=\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
              "\xC3\xA9\xC3\xA9 ua=Mozilla/5.0 (X11)");
}

TEST(StatusRoutesText, DiagnosisJsonLineHoldsTheFifteenKeysInOrderAsAscii) {
    auto query = DownloadHandler::parseQuery("dl=caf%C3%A9&phase=a%0D%0Ab&browser=%22q%22");
    std::string line = diagnosisJsonLine(diagnosisFields(query));
    EXPECT_EQ(line, R"({"type": "unknown", "phase": "a\r\nb", "delivered": "?", "total": "?", )"
                    R"("stall_ms": "?", "percent": "?", "probe_status": "?", "range_ok": "?", )"
                    R"("has_auth": "?", "browser": "\"q\"", "ff_pass": "?", "e2ee": "?", )"
                    R"("resume": "?", "dl": "caf\u00e9", "source": "sw"})");
}

TEST(StatusRoutesText, ControlCharactersBecomeVisibleAndNothingElseChanges) {
    // Bytes below 0x20, 0x7f and the code points U+0080 to U+009F become \xNN; U+0085 is two bytes
    // in UTF-8 but shows as the single \x85. U+00A0 lies just past that range and stays. Inside
    // valid characters, bytes from 0x80 to 0x9F are continuation bytes and must be left alone, as
    // in \xE6\x97\xA5, but in the cut-off \xE6\x97 the second byte is replaced. The nul case
    // passes a length because a plain literal would end at the zero. A typed backslash is not
    // escaped.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain text", "plain text"},
        {"a\r\nFAKE\x1b[2J", "a\\x0d\\x0aFAKE\\x1b[2J"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\tdel\x7f", "tab\\x09del\\x7f"},
        {"c1 \xC2\x85 \xC2\x9B end", "c1 \\x85 \\x9b end"},
        {"kept: \xC2\xA0 \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \\x1b",
         "kept: \xC2\xA0 \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \\x1b"},
        // Broken UTF-8 stays, except bytes an 8-bit terminal reads as controls.
        {"bad \xFF \x9B \xE6\x97", "bad \xFF \\x9b \xE6\\x97"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(visibleControls(in), out);
    }
    EXPECT_EQ(firstCharacters("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(firstCharacters("abc", 8), "abc");
    EXPECT_EQ(firstCharacters("0123456789", 8), "01234567");
    EXPECT_EQ(firstCharacters("", 8), "");
}

TEST(StatusRoutesText, DebugLogLines) {
    // An empty record still yields a complete line: category CLIENT, session unknown, and an empty
    // timestamp and message, which leave "[]" and a trailing blank.
    DebugLogEntry defaults = debugLogEntry(Dict{});
    EXPECT_EQ(debugLogLine(defaults), "[] [CLIENT-DEBUG] [CLIENT] [Session:unknown] ");
    EXPECT_EQ(debugLogUserAgentLine(defaults.sessionId, "Unknown"),
              "[CLIENT-DEBUG] [INFO] [Session:unknown] User-Agent: Unknown");
    // The session id is cut to eight characters, here é and seven letters. The literal is split
    // after \xA9 because a hex escape takes in all hex digits that follow, and the letters b to f
    // would count.
    DebugLogEntry e = debugLogEntry(Dict{{"category", "WEBRTC"},
                                         {"message", "line one\nline two\x1b[0m"},
                                         {"timestamp", "2026-12-16T10:00:00.000Z"},
                                         {"sessionId", "\xC3\xA9"
                                                       "bcdefghijk"}});
    EXPECT_EQ(debugLogLine(e),
              "[2026-12-16T10:00:00.000Z] [CLIENT-DEBUG] [WEBRTC] [Session:\xC3\xA9"
              "bcdefgh] "
              "line one\\x0aline two\\x1b[0m");
    // A line break in the user agent would otherwise begin a second line that looks like an entry
    // of its own.
    EXPECT_EQ(debugLogUserAgentLine(e.sessionId, "UA\r\n[CLIENT-DEBUG] fake"),
              "[CLIENT-DEBUG] [INFO] [Session:\xC3\xA9"
              "bcdefgh] User-Agent: "
              "UA\\x0d\\x0a[CLIENT-DEBUG] fake");
    // An empty text is a value, not a missing one.
    EXPECT_EQ(debugLogEntry(Dict{{"category", ""}}).category, "");
    // A stranger's megabyte line is cut to a few KiB.
    DebugLogEntry huge = debugLogEntry(Dict{{"message", std::string(1024 * 1024, 'm')},
                                            {"category", std::string(5000, 'c')}});
    std::string line = debugLogLine(huge);
    // Message and category are cut separately; the 5000 c's alone would already break this bound.
    EXPECT_LT(line.size(), 5000u);
    EXPECT_NE(line.find(std::string(DEBUG_MESSAGE_LIMIT, 'm') + " [cut: " +
                        std::to_string(1024 * 1024 - DEBUG_MESSAGE_LIMIT) + " more bytes]"),
              std::string::npos);
}

TEST(StatusRoutesText, LocalPathsAreCutToTheSharedItemOrTheirLastPart) {
    struct Case {
        std::string text, directory, expected;
    };
    // A path below the shared directory is shown relative to it, with or without a trailing slash
    // on the directory; a path elsewhere keeps only its last part. A blank inside a file name
    // below the directory is kept, as in "tree/a b.txt". In "3/4" the slash sits inside a word and
    // begins no path, and a lone "/" has no last part to show, so both stay.
    const std::vector<Case> cases{
        {"File modified during transfer: /home/u/share/tree/a b.txt (mtime changed)",
         "/home/u/share", "File modified during transfer: tree/a b.txt (mtime changed)"},
        {"/home/u/share/tree/x.bin", "/home/u/share/", "tree/x.bin"},
        {"File read failed: /etc/other/secret.key: denied", "/home/u/share",
         "File read failed: secret.key: denied"},
        {"open '/var/tmp/stdin_cache_1.bin' failed", "/home/u", "open 'stdin_cache_1.bin' failed"},
        {"no path at all, 3/4 done", "/home/u", "no path at all, 3/4 done"},
        {"root share /", "/", "root share /"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hideLocalPaths(c.text, c.directory), c.expected) << c.text;
}

// --- the self-call ------------------------------------------------------------------------------

TEST(DiagnosisCallerTest, CallsAreBoundedAndStoppedAndJoinedOnDestruction) {
    std::atomic<int> started{0}, stopped{0};
    {
        // The calls hold on until they are told to stop, so all places are certain to be taken
        // when the extra call is tried. The counters live outside the block because the threads
        // use them until the caller is destroyed.
        DiagnosisCaller caller([&](const std::string&, std::stop_token stop) {
            ++started;
            while (!stop.stop_requested())
                std::this_thread::sleep_for(5ms);
            ++stopped;
        });
        for (std::size_t i = 0; i < DiagnosisCaller::MAX_CALLS; ++i)
            EXPECT_TRUE(caller.call("http://x/" + std::to_string(i)));
        // Refused at once and not queued; the count of started calls below shows that it never
        // ran.
        EXPECT_FALSE(caller.call("http://x/one-too-many"));
        EXPECT_EQ(caller.running(), DiagnosisCaller::MAX_CALLS);
    }
    // No wait is needed: the destructor at the closing brace has requested the stop and joined the
    // threads. Joining without that request would hang there.
    EXPECT_EQ(started.load(), static_cast<int>(DiagnosisCaller::MAX_CALLS));
    EXPECT_EQ(stopped.load(), static_cast<int>(DiagnosisCaller::MAX_CALLS));
}

TEST(DiagnosisCallerTest, FinishedCallsFreeTheirPlace) {
    std::atomic<int> done{0};
    DiagnosisCaller caller([&](const std::string&, std::stop_token) { ++done; });
    for (int i = 0; i < 3 * static_cast<int>(DiagnosisCaller::MAX_CALLS); ++i) {
        // call() can return before its work is done, so a place may not be free yet. Three times
        // MAX_CALLS in a row succeed only if finished calls give theirs back.
        ASSERT_TRUE(waitFor([&] { return caller.running() < DiagnosisCaller::MAX_CALLS; }));
        EXPECT_TRUE(caller.call("http://x/"));
    }
    EXPECT_TRUE(waitFor([&] { return caller.running() == 0; }));
    EXPECT_EQ(done.load(), 3 * static_cast<int>(DiagnosisCaller::MAX_CALLS));
}

TEST(DiagnosisCallerTest, GetSpeaksOnlyHttpAndFollowsNoRedirect) {
    test::LoopbackListener other;
    std::stop_source never;
    // The listener is open at this address, so a client that spoke one of these schemes would
    // leave a connection waiting.
    for (const char* scheme : {"gopher", "dict", "ftp", "telnet"}) {
        SCOPED_TRACE(scheme);
        DiagnosisCaller::performGet(std::string(scheme) +
                                        "://127.0.0.1:" + std::to_string(other.port) + "/x",
                                    never.get_token());
        EXPECT_FALSE(other.connectionWaiting());
    }
    FixtureProcess recorder({"python3", fixturePath("status/diagnosis_recorder.py")});
    std::string base = "http://127.0.0.1:" + std::to_string(recorder.port());
    DiagnosisCaller::performGet(base + "/u/redirect", never.get_token());
    // This request is a marker. Once it is recorded, the redirected call before it is over, so a
    // followed redirect would already be in the recorder's output and the last check needs no
    // waiting time.
    DiagnosisCaller::performGet(base + "/marker", never.get_token());
    ASSERT_TRUE(recorder.waitFor("\"/u/redirect\"", 10s, 0));
    ASSERT_TRUE(recorder.waitFor("\"/marker\"", 10s, 0));
    EXPECT_FALSE(recorder.waitFor("\"/redirected\"", 0ms, 0));
}

TEST(DiagnosisCallerTest, GetGoesThroughTheProcessProxyNeverTheEnvironment) {
    FixtureProcess recorder({"python3", fixturePath("status/diagnosis_recorder.py")});
    // Plays the proxy named in the environment. It never answers; it only shows whether someone
    // connected.
    test::LoopbackListener environmentProxy;
    std::string fromEnvironment = "http://127.0.0.1:" + std::to_string(environmentProxy.port);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        ::setenv(name, fromEnvironment.c_str(), 1);
    std::stop_source never;
    std::string direct = "http://127.0.0.1:" + std::to_string(recorder.port());
    // The variables point at the listener now, so this request reaches the recorder only if the
    // client ignores them.
    DiagnosisCaller::performGet(direct + "/direct/diagnosis", never.get_token());
    ASSERT_TRUE(recorder.waitFor("\"/direct/diagnosis\"", 10s, 0));

    // With a process proxy the call is handed to it, the public name unresolved here.
    auto config = parseProxyString(direct);
    ASSERT_TRUE(config.has_value());
    // Now the recorder plays the proxy. A proxy is sent the full URL in the request line, which is
    // why the recorded path begins with scheme and host. Names under .invalid do not resolve, so a
    // direct call could not have arrived.
    setupProxyEnvironment(config);
    DiagnosisCaller::performGet("http://relay.invalid/u/diagnosis?x=%3F", never.get_token());
    // Cleared before the assertions, since a failed ASSERT leaves the test at once and the proxy
    // would stay set for later tests.
    clearDefaultProxy();
    auto line = recorder.waitFor("relay.invalid", 10s, 0);
    ASSERT_TRUE(line.has_value());
    auto record = nlohmann::json::parse(*line);
    EXPECT_EQ(record["path"], "http://relay.invalid/u/diagnosis");
    EXPECT_EQ(record["query"], "x=%3F");
    EXPECT_FALSE(environmentProxy.connectionWaiting());
}

// --- the routes on a running server -------------------------------------------------------------

// A folder reader stand-in whose passes fail after the first chunk, as when a file changed.
class ChangingFolderReader : public SourceReader {
public:
    ChangingFolderReader() : SourceReader("/data/folder") {
        contentName_ = "folder.zip";
        setSize(600000);
    }
    std::string directory() const override { return "/data"; }
    bool consumed() const override { return false; }
    // The second parameter is ignored. Each pass gets a new Stream with `first` set, so a repeated
    // download fails at the same point.
    ChunkIterator iterChunks(std::size_t chunkSize, std::int64_t) override {
        struct Stream : ChunkStream {
            std::size_t size;
            bool first = true;
            explicit Stream(std::size_t s) : size(s) {}
            bool nextInto(Bytes& chunk) override {
                // The first call delivers one chunk and the next throws, so the failure falls in
                // the middle of a transfer and not before it. The exception carries a text and,
                // separately, the local path.
                if (!first)
                    throw FolderChangedException("File changed during transfer: b\xC3\xA9.txt",
                                                 "/data/folder/b\xC3\xA9.txt");
                first = false;
                chunk.assign(size, 0x41);
                return true;
            }
        };
        return std::make_unique<Stream>(chunkSize);
    }
};

TEST(StatusRoute, AnswersTheLastTransferErrorAsJson) {
    // Port 0 lets the system choose a free port, which port() then reports, so parallel runs do
    // not collide.
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    std::string reply = request(running.port(), "GET", "/" + UID + "/status");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerValue(reply, "Content-Type"), "application/json");
    EXPECT_EQ(headerValue(reply, "Content-Length"), "15");
    EXPECT_EQ(headerValue(reply, "Cache-Control"), "no-cache");
    EXPECT_EQ(bodyOf(reply), R"({"error": null})");
    auto names = headerNames(reply);
    // Returns positions, so comparing them checks the header order. A missing name gives end(),
    // which could pass on the right-hand side; the value checks above rule that out for these
    // names.
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
    EXPECT_LT(at("Content-Type"), at("Content-Length"));
    EXPECT_LT(at("Content-Length"), at("Cache-Control"));
    EXPECT_NE(at("PWK-DownloadId"), names.end());

    // A download over the changing folder fails and leaves its record for the next poll.
    RawClient download(running.port());
    download.send("GET /" + UID + "/download HTTP/1.1\r\nHost: t\r\n\r\n");
    download.readAll(2000ms);
    // The failure is recorded on the server's side, possibly after the client has finished
    // reading, so the record is waited for.
    ASSERT_TRUE(waitFor([&] { return running.server->lastError().has_value(); }));
    // The path below the shared item's folder, never the local one.
    const std::string expected =
        R"({"error": {"type": "folder_changed", "detail": "File changed during transfer: )"
        R"(b\u00e9.txt", "filePath": "folder/b\u00e9.txt", )"
        R"("exceptionClass": "FolderChangedException"}})";
    reply = request(running.port(), "GET", "/" + UID + "/status");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(reply), expected);
    EXPECT_EQ(headerValue(reply, "Content-Length"), std::to_string(expected.size()));
    // Only under the share identifier.
    reply = request(running.port(), "GET", "/status");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(reply.find("folder_changed"), std::string::npos);
    // ordered_json keeps the keys as written; plain json sorts them, which would put detail first.
    // The reply's body was compared with this same text above, so the order holds for the reply as
    // well.
    auto parsed = nlohmann::ordered_json::parse(expected)["error"];
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "detail", "filePath", "exceptionClass"}));

    // HEAD announces the length GET would send, but no body. The record is still there after the
    // earlier GET, so reading it does not clear it.
    std::string head = request(running.port(), "HEAD", "/" + UID + "/status");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerValue(head, "Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(bodyOf(head), "");
}

TEST(StatusRoute, AFailureIsAnsweredWithTheErrorReply) {
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    CaptureLog log("bases.Server.StatusRoutes");
    // A record that cannot be written as JSON.
    running.server->setLastError(Dict{{"type", Value(Bytes{1, 2, 3})}});
    // Bytes have no JSON form, so writing the reply fails inside the route, which has to answer
    // 500 instead of dropping the connection. The record was set directly, so no download is
    // needed.
    std::string reply = request(running.port(), "GET", "/" + UID + "/status");
    // The failure's text stays in the sender's log; the status line has the standard phrase.
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(log.contains("Status endpoint error: Object of type bytes"));
}

TEST(DiagnosisRoute, LogsOneVisibleLineAndAppendsTheJsonLine) {
    std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                 ("pwk-diagnosis-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(file);
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    CaptureLog log("bases.Server.StatusRoutes");

    // Without the setting nothing is written; without parameters the defaults show.
    std::string reply = request(running.port(), "GET", "/" + UID + "/diagnosis");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerValue(reply, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bodyOf(reply), "ok");
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              "[Diagnosis] Stall | type=unknown phase=unknown delivered=?/? (?%) stall=?ms "
              "probe=? range_ok=? browser=? has_auth=? ff_pass=? e2ee=? resume=? source=sw "
              "dl=? ua=unknown");

    ::setenv("PWK_DIAGNOSIS_LOG", file.c_str(), 1);
    // The setting takes effect on a server that already runs, so it is not fixed at start-up. The
    // query decodes to control characters, and dl to U+009B followed by eight digits.
    reply = request(running.port(), "GET",
                    "/diagnosis?phase=a%0d%0aFAKE%1b%5b2J&dl=%C2%9B12345678&type=http",
                    {"User-Agent: agent\tx"});
    EXPECT_EQ(bodyOf(reply), "ok");
    ::unsetenv("PWK_DIAGNOSIS_LOG");
    ASSERT_EQ(log.messages().size(), 2u);
    std::string line = log.messages()[1];
    // The cut comes before the controls are made visible: U+009B counts as one of the eight
    // characters, so seven digits remain. Cutting the finished text would count \x9b as four.
    EXPECT_EQ(line,
              "[Diagnosis] Stall | type=http phase=a\\x0d\\x0aFAKE\\x1b[2J delivered=?/? (?%) "
              "stall=?ms probe=? range_ok=? browser=? has_auth=? ff_pass=? e2ee=? resume=? "
              "source=sw dl=\\x9b1234567 ua=agent\\x09x");
    for (char c : line)
        EXPECT_FALSE(c == '\r' || c == '\n' || c == '\x1b') << line;

    // The file line is checked by an outside reader: ASCII, one line, the fifteen keys.
    std::string check = runCommand(
        "python3 -c 'import json,sys; d=open(sys.argv[1],\"rb\").read(); "
        "assert d.endswith(b\"\\n\") and d.count(b\"\\n\")==1; d.decode(\"ascii\"); "
        "o=json.loads(d); print(\",\".join(o)); print(repr(o[\"phase\"]), repr(o[\"dl\"]))' " +
        file.string());
    // The file keeps what the warning line shortens or rewrites: dl has all eight digits, and
    // phase decodes to the real control characters, which repr prints escaped. One newline in all
    // shows that the earlier request, made without the setting, wrote nothing.
    EXPECT_EQ(check,
              "type,phase,delivered,total,stall_ms,percent,probe_status,range_ok,has_auth,"
              "browser,ff_pass,e2ee,resume,dl,source\n'a\\r\\nFAKE\\x1b[2J' '\\x9b12345678'\n");
    std::filesystem::remove(file);
}

// A stranger cannot fill the diagnosis log: reports beyond the share's rate get 429, and the
// log stops at its bound with one warning.
TEST(DiagnosisRoute, AFloodOfReportsLeavesTheLogUnderItsBound) {
    std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                 ("pwk-diagnosis-flood-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(file);
    ::setenv("PWK_DIAGNOSIS_LOG", file.c_str(), 1);
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    // With 3000 bytes in one field, 10000 reports would come to over 30 MB if all were written.
    const std::string report = "GET /" + UID + "/diagnosis?browser=" + std::string(3000, 'b') +
                               " HTTP/1.1\r\nHost: x\r\n\r\n";
    int refused = 0;
    {
        RawClient c(running.port()); // one connection, as a script would use
        for (int i = 0; i < 10000; ++i) {
            c.send(report);
            refused += statusLine(c.readReply()) == "HTTP/1.1 429 Too Many Requests";
        }
    }
    ::unsetenv("PWK_DIAGNOSIS_LOG");
    // How many reports are let through may depend on how long the loop takes, so only a majority
    // of refusals is demanded.
    EXPECT_GT(refused, 5000);
    // file_size throws for a missing file, so some reports must have been written as well.
    EXPECT_LE(std::filesystem::file_size(file), StatusRouteState::DIAGNOSIS_LOG_LIMIT);
    std::filesystem::remove(file);

    // The bound itself, on a log that is nearly full already.
    std::filesystem::path full = std::filesystem::path(::testing::TempDir()) /
                                 ("pwk-diagnosis-full-" + std::to_string(::getpid()) + ".jsonl");
    {
        std::ofstream out(full, std::ios::binary);
        out << std::string(StatusRouteState::DIAGNOSIS_LOG_LIMIT - 10, 'x');
    }
    CaptureLog log("bases.Server.StatusRoutes");
    // Used directly, without a server, so that no request rate stands between the test and the
    // bound.
    StatusRouteState state;
    state.appendDiagnosisLine(full.string(), "short\n");
    for (int i = 0; i < 50; ++i)
        state.appendDiagnosisLine(full.string(), std::string(100, 'y') + "\n");
    // Ten bytes are free and "short\n" takes 6, so 4 remain. The following lines of 101 bytes do
    // not fit and are left out whole, not cut to fill the rest.
    EXPECT_EQ(std::filesystem::file_size(full), StatusRouteState::DIAGNOSIS_LOG_LIMIT - 4);
    std::size_t warnings = 0;
    for (const auto& m : log.messages())
        warnings += m.find("no more reports are written") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    std::filesystem::remove(full);
}

TEST(DiagnosisRoute, ConcurrentReportsAppendWholeLines) {
    std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                 ("pwk-diagnosis-many-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(file);
    ::setenv("PWK_DIAGNOSIS_LOG", file.c_str(), 1);
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    std::string longText(4000, 'x');
    {
        // Leaving the block joins the clients, so all replies are in before the setting is removed
        // and the file is read. `t` is captured by value because the loop changes it while the
        // threads run.
        std::vector<std::jthread> clients;
        for (int t = 0; t < 6; ++t)
            clients.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i)
                    request(running.port(), "GET",
                            "/diagnosis?dl=" + std::to_string(t) + "-" + std::to_string(i) +
                                "&browser=" + longText);
            });
    }
    ::unsetenv("PWK_DIAGNOSIS_LOG");
    std::string text = readFile(file);
    std::set<std::string> ids;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A missing newline would mean a half-written last line. It also has to stop the loop, as
        // npos + 1 is 0 and the scan would start over.
        ASSERT_NE(end, std::string::npos);
        // Lines mixed from two writers would fail to parse or show a wrong browser text; the long
        // value gives such mixing room to happen.
        auto o = nlohmann::json::parse(text.substr(pos, end - pos));
        EXPECT_EQ(o["browser"], longText);
        ids.insert(o["dl"].get<std::string>());
        pos = end + 1;
    }
    // Six clients send 10 reports each with distinct ids, so none was lost or refused. The share's
    // rate limit has to leave room for this burst of 60.
    EXPECT_EQ(ids.size(), 60u);
    std::filesystem::remove(file);
}

TEST(DebugLogRoute, IsThereOnlyWhenTheSwitchIsTrueAtConnectionSetUp) {
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    const std::string body = R"({"message": "hello", "sessionId": "s1"})";
    // These spellings and an unset variable leave the route off; "True", used below, turns it on.
    // The cast gives the list a single element type, as a bare nullptr has another one.
    for (const char* value : {static_cast<const char*>(nullptr), "true", "1", "TRUE"}) {
        SCOPED_TRACE(value ? value : "<unset>");
        if (value)
            ::setenv("JS_LOG_TO_SERVER_DEBUG", value, 1);
        else
            ::unsetenv("JS_LOG_TO_SERVER_DEBUG");
        std::string reply = request(running.port(), "POST", "/" + UID + "/debug/log", {}, body);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(bodyOf(reply), "404");
    }
    // Read when the connection is set up: a connection made before the switch keeps its table.
    ::unsetenv("JS_LOG_TO_SERVER_DEBUG");
    RawClient early(running.port());
    // This request only makes sure the connection is set up; reading its reply before the switch
    // is changed fixes the order.
    early.send("GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
    early.readReply();
    ::setenv("JS_LOG_TO_SERVER_DEBUG", "True", 1);
    early.send("POST /" + UID + "/debug/log HTTP/1.1\r\nHost: t\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(statusLine(early.readReply()), "HTTP/1.1 404 Not Found");
    std::string reply = request(running.port(), "POST", "/" + UID + "/debug/log", {}, body);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    ::unsetenv("JS_LOG_TO_SERVER_DEBUG");
}

TEST(DebugLogRoute, PrintsTheLinesAndEachSessionsUserAgentOnce) {
    ::setenv("JS_LOG_TO_SERVER_DEBUG", "True", 1);
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    // Each post uses a new connection, so the memory of which sessions had their user agent
    // printed has to outlast a connection.
    auto post = [&](const std::string& body, std::vector<std::string> headers = {}) {
        return request(running.port(), "POST", "/" + UID + "/debug/log", headers, body);
    };
    std::string reply = post(R"({"category": "SW", "message": "first\u001b[2J", )"
                             R"("timestamp": "t1", "sessionId": "abcdefghijkl"})",
                             {"User-Agent: Test\tAgent"});
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerValue(reply, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(bodyOf(reply), R"({"status": "success"})");
    post(R"({"message": "second", "timestamp": "t2", "sessionId": "abcdefghijkl"})");
    // An empty body is taken as an empty record, not as broken JSON, and prints the defaults.
    post("");
    post(R"({"sessionId": "other"})");
    // The whole output is compared, so order and absence count too: an entry precedes its user
    // agent line, and the second post of session abcdefgh adds no such line.
    EXPECT_EQ(running.output(),
              (std::vector<std::string>{
                  "[t1] [CLIENT-DEBUG] [SW] [Session:abcdefgh] first\\x1b[2J",
                  "[CLIENT-DEBUG] [INFO] [Session:abcdefgh] User-Agent: Test\\x09Agent",
                  "[t2] [CLIENT-DEBUG] [CLIENT] [Session:abcdefgh] second",
                  "[] [CLIENT-DEBUG] [CLIENT] [Session:unknown] ",
                  "[CLIENT-DEBUG] [INFO] [Session:unknown] User-Agent: Unknown",
                  "[] [CLIENT-DEBUG] [CLIENT] [Session:other] ",
                  "[CLIENT-DEBUG] [INFO] [Session:other] User-Agent: Unknown",
              }));
    // A body that is not an object is a failure.
    EXPECT_EQ(statusLine(post("[1, 2]")).substr(0, 12), "HTTP/1.1 500");
    ::unsetenv("JS_LOG_TO_SERVER_DEBUG");
}

TEST(DebugLogRoute, AFailureIsAnsweredWithItsText) {
    ::setenv("JS_LOG_TO_SERVER_DEBUG", "True", 1);
    RunningServer running(
        createServer(std::make_shared<ChangingFolderReader>(), 0, UID, "share.example.net"));
    // Replaces the capture installed by RunningServer. It throws only for debug lines, so other
    // output of the server does not fail.
    running.server->setOutput([](const std::string& line) {
        if (line.find("CLIENT-DEBUG") != std::string::npos) throw RuntimeError("console gone");
    });
    std::string reply =
        request(running.port(), "POST", "/" + UID + "/debug/log", {}, R"({"message": "x"})");
    // The exception from the output function ends in a reply, not in a dropped connection. Its
    // text is not in the status line, which has the standard phrase.
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    ::unsetenv("JS_LOG_TO_SERVER_DEBUG");
}

} // namespace
} // namespace pwk
