// `pwk --hook` with the real binary: every event of a share reaches a python3 http.server
// receiver, an event file, and a HookServer in this process; a receiver that refuses the first
// event ends the run with exit 1.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <mutex>
#include <regex>

#include "Core/cli/CliTestSupport.h"
#include "bases/Hook/HookServer.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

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

} // namespace
