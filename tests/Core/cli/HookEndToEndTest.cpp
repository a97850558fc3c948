// `pwk --hook` with the real binary: every event of a share reaches a python3 http.server
// receiver, an event file, and a HookServer in this process; a receiver that refuses the first
// event ends the run with exit 1; hook routes whose host never ends its replies stay within the
// share's memory budget.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Hook/HookServer.h"
#include "bases/Http/RawClient.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/WaitFor.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;
using pwk::testing::RawClient;

// Checks each text the way a Python receiver reads and writes it; returns python's verdict.
std::string pythonRoundTrip(const fs::path& linesFile) {
    fs::path script = linesFile.string() + ".py";
    writeFile(script, "import json,sys\n"
                      "n=0\n"
                      "for l in open(sys.argv[1],encoding='utf-8'):\n"
                      "    assert l.endswith('\\n'), repr(l)\n"
                      "    l=l[:-1]\n"
                      "    o=json.loads(l)\n"
                      "    assert json.dumps(o)==l, l\n"
                      "    assert list(o)==['event','timestamp','data'], l\n"
                      "    n+=1\n"
                      "print('OK', n)\n");
    Outcome o =
        ProgramRun(linesFile.parent_path(), {"python3", script.string(), linesFile.string()},
                   linesFile.filename().string() + "-py")
            .wait();
    return o.code == 0 ? o.out : "FAILED " + o.out + o.err;
}

class HookEndToEnd : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        writeFile(dir_ / "caf\xc3\xa9.txt", std::string(300 * 1024, 'x'));
    }

    // Shares the file with `hook`, downloads it once with curl, and returns the run.
    Outcome shareOnce(const std::string& hook, const std::string& tag) {
        ProgramRun share(dir_,
                         {BINARY.string(), "--cli", "--hook", hook, "share", "caf\xc3\xa9.txt",
                          "--max-downloads", "1", "--force-relay", "--port",
                          std::to_string(pwk::getAvailablePort())},
                         tag);
        std::string link = share.waitForLine("http://127.0.0.1:");
        EXPECT_FALSE(link.empty()) << share.out() << share.err();
        if (link.empty()) return share.wait();
        Outcome client =
            ProgramRun(dir_, {"curl", "-fsS", "-o", (dir_ / (tag + ".got")).string(), link},
                       tag + "-curl")
                .wait();
        EXPECT_EQ(client.code, 0) << client.err;
        return share.wait();
    }
};

const std::vector<std::string> SHARE_EVENTS{"/cli/arguments/global/options/get",
                                            "/share/link/create",
                                            "/download/create",
                                            "/download/progress",
                                            "/download/complete",
                                            "/server/shutdown"};

// The event names in order, and each appears in `events` in this order, the shutdown last: an
// event file and a receiver alike get it.
void expectShareEvents(const std::vector<std::string>& events) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "/cli/arguments/global/options/get");
    std::size_t at = 0;
    for (const auto& wanted : SHARE_EVENTS) {
        while (at < events.size() && events[at] != wanted)
            ++at;
        EXPECT_LT(at, events.size()) << "missing or out of order: " << wanted;
    }
    for (const auto& e : events)
        EXPECT_NE(e, "/server/endpoints/create");
    auto shutdowns = std::count(events.begin(), events.end(), "/application/shutdown");
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(events.back(), "/application/shutdown");
}

TEST_F(HookEndToEnd, EveryEventReachesAnHttpReceiverAsPythonJson) {
    FixtureProcess receiver({"python3", fixturePath("hook/hook_receiver.py"), "--config",
                             R"({"user": "u", "password": "p"})"});
    Outcome o =
        shareOnce("http://u:p@127.0.0.1:" + std::to_string(receiver.port()) + "/events", "http");
    EXPECT_EQ(o.code, 0) << o.out << o.err;

    std::vector<std::string> events;
    std::string bodies;
    for (const auto& line : receiver.lines()) {
        if (line.find("\"kind\": \"request\"") == std::string::npos) continue;
        pwk::Dict r = pwk::parseJson(line).asDict();
        EXPECT_TRUE(r.at("auth").asBool());
        EXPECT_EQ(r.at("path").asString(), "/events");
        // Registration asks are not events of the share.
        if (r.at("event").asString() == "/hook/server/endpoints/register") continue;
        events.push_back(r.at("event").asString());
        bodies += r.at("body").asString() + "\n";
        if (events.back() == "/cli/arguments/global/options/get") {
            pwk::Dict data = pwk::parseJson(r.at("body").asString()).asDict().at("data").asDict();
            EXPECT_FALSE(data.contains("args"));
            EXPECT_FALSE(data.contains("parser"));
        }
        if (events.back() == "/share/link/create") {
            pwk::Dict data = pwk::parseJson(r.at("body").asString()).asDict().at("data").asDict();
            EXPECT_FALSE(data.contains("reader"));
            EXPECT_FALSE(data.contains("args"));
            EXPECT_FALSE(data.contains("manifest")) << "a file share has no manifest";
            EXPECT_TRUE(data.at("link").asString().starts_with("http://127.0.0.1:"));
            EXPECT_EQ(data.at("recipientAuth").asDict().at("mode").asString(), "none");
        }
    }
    expectShareEvents(events);
    writeFile(dir_ / "bodies.txt", bodies);
    EXPECT_TRUE(pythonRoundTrip(dir_ / "bodies.txt").starts_with("OK ")) << bodies;
    EXPECT_NE(bodies.find("caf\\u00e9.txt"), std::string::npos);
}

TEST_F(HookEndToEnd, EveryEventReachesAnEventFileUntilShutdown) {
    Outcome o = shareOnce("events.jsonl", "file");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    std::string text = readFile(dir_ / "events.jsonl");
    std::vector<std::string> events;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        events.push_back(pwk::parseJson(line).asDict().at("event").asString());
    expectShareEvents(events);
    EXPECT_TRUE(pythonRoundTrip(dir_ / "events.jsonl").starts_with("OK ")) << text;

    // Ctrl+C: the file records how the run ended, the interrupt and then the shutdown.
    fs::remove(dir_ / "events.jsonl");
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "--hook", "events.jsonl", "share",
                      "caf\xc3\xa9.txt", "--force-relay", "--port",
                      std::to_string(pwk::getAvailablePort())},
                     "interrupt");
    ASSERT_TRUE(share.waitForOutput("Press Ctrl+C")) << share.out() << share.err();
    ::kill(share.pid(), SIGINT);
    Outcome stopped = share.wait();
    EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
    text = readFile(dir_ / "events.jsonl");
    events.clear();
    in = std::istringstream(text);
    for (std::string line; std::getline(in, line);)
        events.push_back(pwk::parseJson(line).asDict().at("event").asString());
    auto link = std::find(events.begin(), events.end(), "/share/link/create");
    auto interrupt = std::find(events.begin(), events.end(), "/application/interrupt");
    EXPECT_NE(link, events.end()) << text;
    EXPECT_TRUE(interrupt != events.end() && link < interrupt) << text;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "/application/shutdown") << text;
}

TEST_F(HookEndToEnd, ReceiverRefusingTheFirstEventEndsTheRunWithExit1) {
    FixtureProcess refusing(
        {"python3", fixturePath("hook/hook_receiver.py"), "--config",
         R"({"user": "u", "password": "p", "default": {"status": 500, "body": "down"}})"});
    struct Case {
        std::string what, url, message;
    };
    std::string base = "127.0.0.1:" + std::to_string(refusing.port()) + "/events";
    int closedPort = pwk::getAvailablePort();
    const std::vector<Case> cases{
        {"no receiver", "http://127.0.0.1:" + std::to_string(closedPort) + "/e",
         "The hook receiver http://127.0.0.1:" + std::to_string(closedPort) +
             "/e did not take the first event: Request failed: "},
        {"wrong credentials", "http://u:wrong@" + base,
         "The hook receiver http://" + base + " refused the first event: 401\n"},
        {"status 500", "http://u:p@" + base,
         "The hook receiver http://" + base + " refused the first event: 500\n"},
        {"URL without host", "http://:5/events", "Missing hostname in URL: http://:5/events"},
        {"file that cannot be opened", (dir_ / "missing" / "events.jsonl").string(),
         "No such file or directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o =
            ProgramRun(dir_,
                       {BINARY.string(), "--cli", "--hook", c.url, "share", "caf\xc3\xa9.txt",
                        "--port", std::to_string(pwk::getAvailablePort())},
                       "refused" + std::to_string(n++))
                .wait();
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(c.message), std::string::npos) << o.out << o.err;
        EXPECT_EQ(o.out.find("Please share the link"), std::string::npos) << "a link was made";
        EXPECT_EQ((o.out + o.err).find("u:wrong"), std::string::npos) << "credentials shown";
    }
}

TEST_F(HookEndToEnd, HookServerInThisProcessReceivesTheEventsOfAShareInAnother) {
    std::mutex mutex;
    std::vector<std::string> events;
    std::string linkData;
    bool linkAnswered = false;
    pwk::HookServer server(
        "127.0.0.1", 0, "/events", "pwk", std::nullopt,
        [&](const std::string& event, const pwk::Dict& data) -> std::optional<pwk::Dict> {
            std::lock_guard lock(mutex);
            events.push_back(event);
            if (event == "/share/link/create") {
                linkData = pwk::toJson(pwk::Value(data), pwk::JSON_SPACED_ASCII);
                // The event goes out as the link is printed: the link answers by then.
                std::smatch port;
                if (std::regex_search(linkData, port, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")))
                    linkAnswered = portOpen(std::stoi(port[1]));
            }
            return std::nullopt;
        });
    server.start();
    Outcome o = shareOnce(server.getHookURL(), "twoproc");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    server.stop();
    std::lock_guard lock(mutex);
    std::vector<std::string> shareEvents;
    for (const auto& e : events)
        if (e != "/hook/server/endpoints/register") shareEvents.push_back(e);
    expectShareEvents(shareEvents);
    EXPECT_NE(linkData.find("\"link\": \"http://127.0.0.1:"), std::string::npos) << linkData;
    EXPECT_TRUE(linkAnswered) << "the link was made before its port listened";
}

// Resident and peak memory of a process, in KiB, from /proc.
struct Memory {
    std::size_t rssKiB = 0, peakKiB = 0;
};

Memory memoryOf(pid_t pid) {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::stoul(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) m.peakKiB = std::stoul(line.substr(6));
    }
    return m;
}

// 150 recipients at once on a hook route whose host answers an endless body: what the share
// holds of the replies stays within the budget and goes back when they end, every call is
// answered (too large, or busy), and a download is served whole in the middle of it.
TEST_F(HookEndToEnd, EndlessHookRepliesToManyRecipientsStayWithinTheBudget) {
    const std::string registered = pwk::toJson(
        pwk::Value(pwk::Dict{{"status", 200},
                             {"body", R"({"routes": [{"method": "GET", "path": "/endless"}]})"}}),
        pwk::JSON_COMPACT_ASCII);
    FixtureProcess receiver(
        {"python3", fixturePath("hook/hook_receiver.py"), "--config",
         R"({"user": "u", "password": "p", "events": {"/hook/server/endpoints/register": )" +
             registered + R"(}, "paths": {"/endless": [{"status": 200, "endless": true}]}})"});
    const std::string content = patternedBytes(16 * 1024 * 1024 + 3, 7919, 251);
    writeFile(dir_ / "big.bin", content);
    const int port = pwk::getAvailablePort();
    ProgramRun share(dir_,
                     {BINARY.string(), "--cli", "--hook",
                      "http://u:p@127.0.0.1:" + std::to_string(receiver.port()) + "/events",
                      "share", "big.bin", "--force-relay", "--port", std::to_string(port)},
                     "flood");
    const std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();
    const std::string uid = link.substr(link.rfind('/') + 1);

    std::vector<std::unique_ptr<RawClient>> calls;
    for (int i = 0; i < 150; ++i) {
        calls.push_back(std::make_unique<RawClient>(port));
        calls.back()->send("GET /" + uid +
                           "/endless HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    Outcome got =
        ProgramRun(dir_, {"curl", "-fsS", "-o", (dir_ / "got.bin").string(), link + "/download"},
                   "curl")
            .wait(120s);
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_TRUE(readFile(dir_ / "got.bin") == content) << "the download during the flood";

    std::map<std::string, int> answers;
    for (auto& call : calls) {
        std::string reply = call->readAll(60s);
        ++answers[reply.substr(0, reply.find("\r\n"))];
    }
    std::string tally;
    for (const auto& [status, n] : answers)
        tally += status + " x" + std::to_string(n) + "; ";
    RecordProperty("answers", tally);
    EXPECT_EQ(answers["HTTP/1.1 502 Bad Gateway"] + answers["HTTP/1.1 503 Service Unavailable"],
              150)
        << tally;
    EXPECT_GT(answers["HTTP/1.1 503 Service Unavailable"], 0) << tally;

    Memory peak = memoryOf(share.pid());
    RecordProperty("peak_kib", std::to_string(peak.peakKiB));
    EXPECT_LT(peak.peakKiB, 200u * 1024) << "the replies took the share's memory";
    bool released =
        pwk::test::waitFor([&] { return memoryOf(share.pid()).rssKiB < 100u * 1024; }, 30s);
    Memory after = memoryOf(share.pid());
    RecordProperty("after_kib", std::to_string(after.rssKiB));
    EXPECT_TRUE(released) << after.rssKiB << " KiB stayed after the calls ended";

    ::kill(share.pid(), SIGINT);
    Outcome o = share.wait();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
}

} // namespace
