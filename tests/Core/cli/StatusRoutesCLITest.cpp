// The status poll, stall reports, diagnosis and debug-log routes of the real binary, with a
// stall threshold of one second: a recorder stands in for the share's public domain and
// receives the server's own stall reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Http/RawClient.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/WaitFor.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;
using pwk::testing::RawClient;

// The result is whatever follows the first empty line of a raw reply. A reply cut off inside its
// headers gives "", so it fails the comparison in the calling test instead of throwing.
std::string bodyOf(const std::string& reply) {
    std::size_t pos = reply.find("\r\n\r\n");
    return pos == std::string::npos ? "" : reply.substr(pos + 4);
}

// Each test runs its own process on `port_` and writes its tunnel file before starting the share.
// Requests go over raw sockets where a test has to choose its own headers, stop reading halfway or
// hold a connection open.
class StatusRoutesCLI : public BinaryTest {
protected:
    // The local tunnel entry with `publicBase` as the link's base, so the server's public
    // domain is that host and port.
    void usePublicBase(const std::string& publicBase) {
        // `publicBase` is pasted between the raw string pieces without escaping, so it must not
        // contain a quote or a backslash.
        writeFile(dir_ / "tunnels.json",
                  R"({"tunnels": {"local": {"name": "Local", "enabled": true, "url": ")" +
                      publicBase +
                      R"("}}, "settings": {"preferred_tunnel": "local", "fallback_order": )"
                      R"(["default"]}})");
    }

    // Starts the share and returns its identifier. Its log goes to the console, where the
    // checks below read the warnings.
    std::string startShare(std::unique_ptr<ProgramRun>& share, const std::string& file,
                           std::vector<std::string> env) {
        env.push_back("PWK_LOGGING_LEVEL=INFO");
        share = std::make_unique<ProgramRun>(dir_, shareCommand({file}, port_), "share", env);
        // The identifier is the last path segment of the printed link. If no link appears, `rfind`
        // gives npos, npos + 1 wraps to 0 and the result is "", which each caller catches with its
        // own ASSERT. An ASSERT cannot stand here because the method returns a value.
        std::string link = share->waitForLine("http://127.0.0.1:");
        EXPECT_FALSE(link.empty()) << share->out() << share->err();
        return link.substr(link.rfind('/') + 1);
    }

    // Sends the header lines as given and adds "Host: t" only when the caller brought no Host
    // line. Some checks depend on the exact Host the server sees.
    std::string get(const std::string& target, const std::vector<std::string>& headers = {}) {
        RawClient c(static_cast<std::uint16_t>(port_));
        std::string text = "GET " + target + " HTTP/1.1\r\n";
        bool host = false;
        for (const auto& h : headers) {
            text += h + "\r\n";
            // `rfind` with position 0 is a prefix test and is case-sensitive. A header written as
            // "host:" would not count, and a second Host line would follow it.
            host = host || h.rfind("Host:", 0) == 0;
        }
        if (!host) text += "Host: t\r\n";
        c.send(text + "\r\n");
        return c.readReply();
    }

    int port_ = pwk::getAvailablePort();
};

TEST_F(StatusRoutesCLI, TailStallIsReportedToTheOwnListenerOverPlainHttp) {
    // A public domain nobody answers on: the report must not go there.
    usePublicBase("http://127.0.0.1:" + std::to_string(pwk::getAvailablePort()));
    // With 100000 bytes, the stall at byte 96000 further down is exactly 96.00 %.
    std::string content(100000, 'q');
    writeFile(dir_ / "known.bin", content);
    fs::path diagnosisLog = dir_ / "diagnosis.jsonl";
    std::unique_ptr<ProgramRun> share;
    std::string uid =
        startShare(share, "known.bin",
                   {"STALL_DETECTION_SECONDS=1", "PWK_FAULT_INJECTION=True",
                    "PWK_DIAGNOSIS_LOG=" + diagnosisLog.string(), "JS_LOG_TO_SERVER_DEBUG=True"});
    ASSERT_FALSE(uid.empty());

    // What a client writes reaches the console one line each, controls made visible.
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // `-sS` hides the progress meter but keeps error messages, so `out` is the response body
    // alone.
    auto curl = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"curl", "-sS"};
        argv.insert(argv.end(), args.begin(), args.end());
        return ProgramRun(dir_, argv, "curl").wait();
    };
    // The query decodes to a CR LF, an ESC and "[2J". Printed raw, these would start a forged log
    // line and clear the terminal. The checks below want the controls as \x0d, \x0a and \x1b,
    // while the printable "[" stays.
    EXPECT_EQ(curl({base + "/" + uid + "/diagnosis?phase=a%0d%0aFAKE%1b%5b2J"}).out, "ok");
    EXPECT_EQ(curl({base + "/" + uid + "/diagnosis"}).out, "ok");
    // The same message is posted twice in one session, so the checks below can tell what is logged
    // per message from what is logged once per session. The agent ends in U+009B, a control
    // character that takes two bytes in UTF-8.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            curl(
                {"-X", "POST", "-d",
                 R"({"category": "SW", "message": "m\u001b]0;x\u0007", "sessionId": "sess-1234567"})",
                 "-A", "Agent\xC2\x9B", base + "/" + uid + "/debug/log"})
                .out,
            R"({"status": "success"})");
    // The console is read from another process, so the line may arrive after curl has its answer.
    ASSERT_TRUE(pwk::test::waitFor(
        [&] { return share->err().find("source=sw dl=? ua=curl/") != std::string::npos; }, 30s,
        50ms));
    std::string err = share->err();
    // No raw ESC or CR may appear anywhere in the error output, not only in the line under test.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_NE(
        err.find("[Diagnosis] Stall | type=unknown phase=a\\x0d\\x0aFAKE\\x1b[2J delivered=?/? "
                 "(?%) stall=?ms probe=? range_ok=? browser=? has_auth=? ff_pass=? e2ee=? "
                 "resume=? source=sw dl=? ua=curl/"),
        std::string::npos)
        << err;
    // The request without a query: type and phase become "unknown" and the other absent fields
    // "?".
    EXPECT_NE(err.find("[Diagnosis] Stall | type=unknown phase=unknown delivered=?/? (?%) "
                       "stall=?ms probe=? range_ok=? browser=? has_auth=? ff_pass=? e2ee=? "
                       "resume=? source=sw dl=? ua=curl/"),
              std::string::npos)
        << err;
    // The script decodes each line strictly as ASCII and parses it as JSON, so a raw byte or a
    // broken line raises an error and spoils the output. It prints the keys in file order. The
    // path is appended unquoted and must hold no blanks.
    std::string check =
        pwk::testing::runCommand("python3 -c 'import json,sys\nfor l in open(sys.argv[1],\"rb\"):\n"
                                 "  l.decode(\"ascii\"); print(\",\".join(json.loads(l)))' " +
                                 diagnosisLog.string());
    std::string keys = "type,phase,delivered,total,stall_ms,percent,probe_status,range_ok,"
                       "has_auth,browser,ff_pass,e2ee,resume,dl,source\n";
    // One line for each of the two diagnosis requests, both with the full key list although the
    // second request sent no fields.
    EXPECT_EQ(check, keys + keys);
    std::string out = share->out();
    // The session is cut to its first eight characters: "sess-1234567" becomes "sess-123".
    EXPECT_NE(out.find("] [CLIENT-DEBUG] [SW] [Session:sess-123] m\\x1b]0;x\\x07\n"),
              std::string::npos)
        << out;
    std::size_t first =
        out.find("[CLIENT-DEBUG] [INFO] [Session:sess-123] User-Agent: Agent\\x9b\n");
    EXPECT_NE(first, std::string::npos) << out;
    // Searching from just past the first hit must find nothing: two posts, but one User-Agent
    // line.
    EXPECT_EQ(out.find("[CLIENT-DEBUG] [INFO]", first + 1), std::string::npos) << out;

    // A download that stalls at 96 % of its size.
    RawClient download(static_cast<std::uint16_t>(port_));
    download.send("GET /" + uid + "/download?stall-after=96000 HTTP/1.1\r\nHost: t\r\n\r\n");
    // Consuming the headers first makes the next read start at the first body byte. `download`
    // then stays open to the end of the test, so the server sees a stalled transfer and not a
    // closed one.
    download.readUntil("\r\n\r\n");
    ASSERT_EQ(download.readExactly(96000), content.substr(0, 96000));

    // Polled directly on this machine: the report goes to this very listener over http.
    const std::string marker = "[Diagnosis] Stall | type=http";
    ASSERT_TRUE(pwk::test::waitFor(
        [&] {
            // The Host names the loopback address and port, which is what sends the report to this
            // listener. The default "Host: t" of `get` would not say that.
            std::string reply =
                get("/" + uid + "/status", {"Host: 127.0.0.1:" + std::to_string(port_)});
            EXPECT_EQ(bodyOf(reply), R"({"error": null})");
            return share->err().find(marker) != std::string::npos;
        },
        30s, 50ms))
        << share->err();
    // The earlier copy of the error output was taken before the stall, so it has to be read again.
    err = share->err();
    std::string line = err.substr(err.find(marker));
    line = line.substr(0, line.find('\n'));
    // `stall=\d{4,}` means at least 1000 ms, the configured second. The `pwk/` agent shows that
    // the server sent the report itself, and `dl` is shortened to eight characters.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[Diagnosis\] Stall \| type=http phase=tail delivered=96000/100000 )"
                         R"(\(96\.00%\) stall=\d{4,}ms probe=server-side range_ok=\? browser=\? )"
                         R"(has_auth=\? ff_pass=\? e2ee=false resume=\? source=server )"
                         R"(dl=[0-9a-f-]{8} ua=pwk/\S+)")))
        << line;
    EXPECT_NE(err.find("stalled: phase=tail written=96000/100000 (96.00%)"), std::string::npos)
        << err;
}

TEST_F(StatusRoutesCLI, StallsReachThePublicDomainOnceAndAgainAfterProgress) {
    FixtureProcess recorder({"python3", fixturePath("status/diagnosis_recorder.py")});
    std::string domain = "127.0.0.1:" + std::to_string(recorder.port());
    usePublicBase("http://" + domain);
    // 32 MiB is 33554432, the `total` in the pattern below. It must be more than the socket
    // buffers can take, or the server would finish sending and never stall.
    const std::size_t size = 32u << 20;
    {
        // The block frees this 32 MiB string before the share starts. The bytes repeat every 251
        // positions; i = 2, for example, gives 262 % 251 = 11.
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 131 % 251);
        writeFile(dir_ / "big.bin", content);
    }
    std::unique_ptr<ProgramRun> share;
    std::string uid = startShare(share, "big.bin", {"STALL_DETECTION_SECONDS=1"});
    ASSERT_FALSE(uid.empty());
    // Without the switch there is no debug-log route.
    {
        RawClient c(static_cast<std::uint16_t>(port_));
        c.send("POST /" + uid + "/debug/log HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
        std::string reply = c.readReply();
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 404 Not Found");
    }

    // The recipient stops reading: once the socket buffers are full the server cannot move.
    RawClient download(static_cast<std::uint16_t>(port_));
    download.send("GET /" + uid + "/download HTTP/1.1\r\nHost: t\r\n\r\n");
    download.readUntil("\r\n\r\n");
    // Reading stops after 1 MiB with the connection still open, so the server goes on writing
    // until the buffers are full.
    download.readExactly(1u << 20);

    // Two polls at once each time, through a relay that names itself and a scheme that is
    // none of ours: the reports still go to the public domain over http, once per stall.
    auto pollTwice = [&] {
        // Both requests are sent before either reply is read, so the two polls overlap and could
        // both try to report the same stall.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 2; ++i) {
            clients.push_back(std::make_unique<RawClient>(static_cast<std::uint16_t>(port_)));
            clients.back()->send(
                "GET /" + uid +
                "/status HTTP/1.1\r\nHost: relay\r\nX-Forwarded-Proto: gopher\r\n\r\n");
        }
        for (auto& c : clients)
            EXPECT_EQ(bodyOf(c->readReply()), R"({"error": null})");
    };
    auto reports = [&] { return recorder.count("/diagnosis"); };
    // Polls the status until the recorder holds `n` stall reports.
    auto pollUntilReports = [&](std::size_t n) {
        // Stops at `n` or more, so a surplus report passes here and is caught by the exact count
        // at the end.
        return pwk::test::waitFor(
            [&] {
                pollTwice();
                return reports() >= n;
            },
            30s, 50ms);
    };
    ASSERT_TRUE(pollUntilReports(1)) << share->err();
    // Ten more polls during the same stall, none of which may add a report.
    for (int i = 0; i < 5; ++i)
        pollTwice();

    // It moves, stops again, and is reported again.
    download.readExactly(4u << 20);
    ASSERT_TRUE(pollUntilReports(2)) << share->err();

    // The groups are delivered bytes, stall time, percentage and download id. %3F is an encoded
    // "?", the value of a field the server does not know.
    const std::regex query(
        R"(type=http&phase=mid-stream&delivered=(\d+)&total=33554432&stall_ms=(\d+)&)"
        R"(percent=(\d+\.\d\d)&probe_status=server-side&range_ok=%3F&has_auth=%3F&browser=%3F&)"
        R"(ff_pass=%3F&e2ee=false&resume=%3F&dl=([0-9a-f-]{36})&source=server)");
    std::vector<std::uint64_t> delivered;
    std::set<std::string> ids;
    for (const auto& text : recorder.lines()) {
        if (text.find("/diagnosis") == std::string::npos) continue;
        auto record = nlohmann::json::parse(text);
        EXPECT_EQ(record["method"], "GET");
        EXPECT_EQ(record["path"], "/" + uid + "/diagnosis");
        // The report carries the public domain as its Host, not the "relay" that the polls named.
        EXPECT_EQ(record["host"], domain);
        std::string q = record["query"];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(q, m, query)) << q;
        delivered.push_back(std::stoull(m[1]));
        EXPECT_GE(std::stoll(m[2]), 1000);
        char percent[32];
        // The percentage is recomputed from the delivered bytes and rounded the same way: 8388608
        // of 33554432 gives "25.00".
        std::snprintf(percent, sizeof percent, "%.2f",
                      static_cast<double>(delivered.back()) / static_cast<double>(size) * 100.0);
        EXPECT_EQ(m[3].str(), percent);
        ids.insert(m[4]);
    }
    // Exactly one report per stall. The second has more bytes delivered, and both carry the id of
    // the same download.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_LT(delivered[0], delivered[1]);
    // More than the client had read, because the bytes waiting in the socket buffers count as
    // delivered.
    EXPECT_GT(delivered[0], 1u << 20);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_NE(share->err().find("stalled: phase=mid-stream"), std::string::npos);
}

} // namespace
