/*
 * Drives external tunnel support against fake programs: shell scripts and a tunnels.json are
 * written to a scratch folder, and a TunnelRunnerProvider built from that file picks a tunnel and
 * hands back a runner factory. The runner's start(port) then launches the script, or fills in a
 * fixed URL, and yields a domain and a link. Two tests go one level lower and use
 * ExternalTunnelClient directly for connect, listen and shutdown. PATH and the current folder
 * belong to the whole process, so the tests that change them also put them back. Python one-liners
 * check the written JSON independently of the C++ code.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "addons/Tunnels/ExternalTunnelClient.h"
#include "addons/Tunnels/ExternalTunnelRunner.h"
#include "addons/Tunnels/TunnelRunnerProvider.h"
#include "bases/CLI/ArgumentParser.h"
#include "bases/Kernel/Errors.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Tunnel/Types.h"
#include "bases/Utils/Port.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, since callers compare the result with expected file text. A
// file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed by the end
// of the statement, and a script written here can be executed straight away.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The result is the raw status from std::system, not an exit code (on Linux, exit 1 comes back as
// 256), so compare it only with zero.
int run(const std::string& command) { return std::system(command.c_str()); }

// A scratch folder with a "bin" folder put first on PATH for fake tunnel programs.
class TunnelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string and not a literal.
        std::string templ =
            (std::filesystem::temp_directory_path() / "pwk-tunnels-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        fs::create_directories(dir_ / "bin");
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        oldPath_ = std::getenv("PATH");
        // Only the fakes and the basic tools: no real tunnel program can be found.
        ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(dir_);
    }

    // The file needs the executable bit to be run as a program found on PATH; spit alone would not
    // set it.
    void program(const std::string& name, const std::string& body) {
        fs::path p = dir_ / "bin" / name;
        spit(p, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }

    // A test has one tunnels.json: a second call overwrites the first, so build the provider after
    // the call whose text it should read.
    fs::path config(const std::string& json) {
        fs::path p = dir_ / "tunnels.json";
        spit(p, json);
        return p;
    }

    // A runner over a built-in factory that must never be used when an external one serves.
    std::unique_ptr<TunnelRunner> runner(const fs::path& cfg) {
        auto provider = std::make_shared<TunnelRunnerProvider>(cfg);
        return provider->getTunnelRunnerClass(defaultTunnelRunnerFactory())(100, std::nullopt);
    }

    fs::path dir_;
    std::string oldPath_;
};

TEST_F(TunnelsTest, DefaultFileIsWrittenToHomeWhenNoneExists) {
    // Only cwd is created. The home folder is left absent, so writing the default file there has
    // to create the folder as well.
    fs::path home = dir_ / "home", cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    StorageLocator locator(StorageLocator::Folders{home, dir_ / "platform", dir_ / "program"});
    fs::path old = fs::current_path();
    // The constructor runs inside an empty folder to show that it does not drop its file there.
    // The old folder is restored at once, because the current folder is shared by the whole
    // process.
    fs::current_path(cwd);
    TunnelRunnerProvider provider(std::nullopt, &locator);
    fs::current_path(old);
    EXPECT_EQ(provider.configPath(), home / "tunnels.json");
    EXPECT_FALSE(fs::exists(cwd / "tunnels.json"));
    EXPECT_EQ(slurp(home / "tunnels.json"), defaultTunnelsConfigText());

    // object_pairs_hook=list turns each JSON object into a list of pairs, so the order of the keys
    // is checked too. The last assertion demands the exact bytes of Python's json.dumps with
    // indent=2, without a final newline.
    std::string check = R"(python3 -c '
import json, sys
raw = open(sys.argv[1], "rb").read()
assert not raw.endswith(b"\n"), "final newline"
doc = json.loads(raw, object_pairs_hook=list)
tunnels = dict(doc)["tunnels"]
assert [k for k, _ in tunnels] == ["cloudflare", "cloudflare-fixed", "ngrok", "localtunnel",
    "loophole", "devtunnel", "bore"], tunnels
for key, entry in tunnels:
    e = dict(entry)
    if key == "cloudflare-fixed":
        assert e["enabled"] is False and "url" in e and e["_comment"].startswith("Example of fixed")
    else:
        assert e["timeout"] == 30 and e["enabled"] is True and e["binary"] and e["args"], key
settings = dict(dict(doc)["settings"])
assert settings["preferred_tunnel"] == "cloudflare"
assert settings["fallback_order"] == ["cloudflare", "ngrok", "localtunnel", "loophole",
    "devtunnel", "bore", "default"]
assert raw == json.dumps(json.loads(raw), indent=2).encode()
' )" + (home / "tunnels.json").string();
    EXPECT_EQ(run(check), 0);

    // Without cloudflared, the fallback order gives ngrok.
    program("ngrok", "sleep 30");
    // The ngrok script was added after the provider was built, so programs have to be looked up at
    // the time of the choice and not in the constructor.
    EXPECT_EQ(provider.chooseTunnel(), "ngrok");
    auto r = provider.getTunnelRunnerClass(defaultTunnelRunnerFactory())(1, std::nullopt);
    EXPECT_EQ(r->getTunnelType(), "ngrok");
}

TEST_F(TunnelsTest, ChoosesPreferredThenFallbackThenFirstAvailable) {
    program("alpha", "sleep 30");
    program("beta", "sleep 30");
    // Each entry probes one rule: "missing" is enabled but has no program on PATH, "off" is
    // disabled although its program exists, and "badurl" has a scheme that is not accepted.
    // "nobinary" has neither binary nor url and still counts as available.
    const std::string tunnels = R"("tunnels": {
        "missing": {"binary": "no-such-tunnel-program", "enabled": true},
        "off": {"binary": "alpha", "enabled": false},
        "alpha": {"binary": "alpha", "enabled": true},
        "beta": {"name": "Beta", "binary": "beta", "enabled": true},
        "fixed": {"url": "http://127.0.0.1:{port}", "enabled": true},
        "badurl": {"url": "ftp://host", "enabled": true},
        "nobinary": {"enabled": true}})";
    // nullopt stands for the built-in tunnel, which results when the preference is "default" or
    // absent. With a missing preference the fallback list is walked: "off" is skipped and "fixed"
    // wins before "alpha", while "default" ends the walk before "beta" is reached. If the list is
    // absent or yields nothing, the first available entry, "alpha", is taken.
    struct Case {
        const char* settings;
        std::optional<std::string> chosen;
    } cases[] = {
        {R"({"preferred_tunnel": "beta"})", "beta"},
        {R"({"preferred_tunnel": "default"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"preferred_tunnel": "missing", "fallback_order": ["off", "fixed", "alpha"]})",
         "fixed"},
        {R"({"preferred_tunnel": "missing", "fallback_order": ["missing", "default", "beta"]})",
         std::nullopt},
        {R"({"preferred_tunnel": "missing", "fallback_order": ["badurl"]})", "alpha"},
        {R"({"preferred_tunnel": "missing"})", "alpha"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        TunnelRunnerProvider provider(
            config("{" + tunnels + R"(, "settings": )" + c.settings + "}"));
        // Entries keep the order they have in the file, and "default" is appended at the end.
        EXPECT_EQ(provider.getAvailableTunnels(true),
                  (std::vector<std::string>{"alpha", "beta", "fixed", "nobinary", "default"}));
        EXPECT_EQ(provider.chooseTunnel(), c.chosen);
    }
    // The reported type is the entry's "name", here "Beta", and not its key "beta".
    TunnelRunnerProvider provider(
        config("{" + tunnels + R"(, "settings": {"preferred_tunnel": "beta"}})"));
    EXPECT_EQ(provider.getTunnelRunnerClass(defaultTunnelRunnerFactory())(1, std::nullopt)
                  ->getTunnelType(),
              "Beta");
}

// Unparsable JSON must not throw out of the constructor. It leaves an empty set of tunnels, so the
// factory falls back to the built-in runner.
TEST_F(TunnelsTest, BrokenFileLeavesNoTunnels) {
    TunnelRunnerProvider provider(config("{not json"));
    EXPECT_TRUE(provider.tunnelConfigs().empty());
    EXPECT_EQ(provider.chooseTunnel(), std::nullopt);
    auto r = provider.getTunnelRunnerClass(defaultTunnelRunnerFactory())(1, std::nullopt);
    EXPECT_EQ(r->getTunnelType(), "default");
}

// No program is started for a fixed URL: start(4321) puts the port in place of {port}. A slash is
// added only where the URL lacks one, so the second case comes back unchanged.
TEST_F(TunnelsTest, FixedUrlServesWithAndWithoutFinalSlash) {
    struct Case {
        const char* url;
        std::string link;
    } cases[] = {
        {"http://127.0.0.1:{port}", "http://127.0.0.1:4321/"},
        {"https://share.test/x/", "https://share.test/x/"},
    };
    for (const auto& c : cases) {
        // The raw strings use the delimiter j because the text "(this machine)" is followed by a
        // quote, which would end a plain raw string early.
        auto r =
            runner(config(std::string(R"j({"tunnels": {"local": {"name": "Local (this machine)",
            "enabled": true, "url": ")j") +
                          c.url + R"j("}}, "settings": {"preferred_tunnel": "local",
            "fallback_order": ["default"]}})j"));
        EXPECT_EQ(r->getTunnelType(), "Local (this machine)");
        auto [domain, link] = r->start(4321);
        EXPECT_EQ(link, c.link);
    }
}

// The pattern is pasted into the JSON without escaping, so callers must double its backslashes. An
// empty pattern omits the url_pattern key altogether, which leaves the program's output to the
// default pattern.
std::string programConfig(const std::string& binary, int timeout = 30,
                          const std::string& pattern = "") {
    return R"({"tunnels": {"fake": {"name": "Fake", "enabled": true, "binary": ")" + binary +
           R"(", "args": ["--port", "{port}", "--host", "{localhost}"], "timeout": )" +
           std::to_string(timeout) +
           (pattern.empty() ? "" : R"(, "url_pattern": ")" + pattern + "\"") +
           R"(}}, "settings": {"preferred_tunnel": "fake"}})";
}

TEST_F(TunnelsTest, ProgramOutputGivesTheUrl) {
    // Arguments arrive as separate words with the placeholders replaced; stderr is read too.
    program("fake-tunnel",
            "echo \"starting with $*\"\necho 'noise' >&2\n"
            "echo 'ready: https://a.example/one/ and https://b.example/two' >&2\nexec sleep 30");
    auto r = runner(config(programConfig("fake-tunnel")));
    auto [domain, link] = r->start(5555);
    // The first of the two URLs on the line wins, and its own final slash is not doubled.
    EXPECT_EQ(link, "https://a.example/one/");
    EXPECT_EQ(domain, "a.example");
}

TEST_F(TunnelsTest, PythonStylePatternsWork) {
    program("fake-tunnel", "echo 'url=http://x.test:81/a'\nexec sleep 30");
    auto r = runner(config(programConfig("fake-tunnel", 30, R"((?P<u>http://x\\.test:\\d+))")));
    EXPECT_EQ(r->start(1).second, "http://x.test:81/");
}

TEST_F(TunnelsTest, ProgramThatExitsFailsTheStart) {
    program("fake-tunnel", "echo 'cannot start'\nexit 1");
    auto r = runner(config(programConfig("fake-tunnel")));
    try {
        r->start(1);
        ADD_FAILURE() << "start succeeded";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to start external tunnel: Tunnel process exited with code: 1");
    }
}

// The configured timeout of 1 runs out long before the script's sleep of 30. This failure has its
// own type and text, distinct from that of a program that exits.
TEST_F(TunnelsTest, SilentProgramTimesOut) {
    program("fake-tunnel", "exec sleep 30");
    auto r = runner(config(programConfig("fake-tunnel", 1)));
    try {
        r->start(1);
        ADD_FAILURE() << "start succeeded";
    } catch (const TunnelUnavailableError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to connect to tunnel server");
    }
}

TEST_F(TunnelsTest, StoppingEndsTheWholeProcessGroup) {
    // A wrapper that starts a forwarder in the background, as launcher scripts do.
    int fwdPort = getAvailablePort();
    std::string p = std::to_string(fwdPort);
    // The arguments are "--port 9 ...", so $2 is the port given to start. The short sleep lets
    // socat bind before the URL is announced, and "wait" keeps the wrapper alive as long as its
    // forwarder.
    program("fake-tunnel", "socat TCP-LISTEN:" + p +
                               ",bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:$2 &\n"
                               "sleep 0.3\necho http://127.0.0.1:" +
                               p + "\nwait");
    int pgid = 0;
    {
        // The inner scope ends the runner's life, and with it the tunnel, before the checks below
        // look for leftovers.
        auto r = runner(config(programConfig("fake-tunnel")));
        EXPECT_EQ(r->start(9).second, "http://127.0.0.1:" + p + "/");
        // The group is read from the forwarder, not from the wrapper. If no socat is found, xargs
        // -r runs nothing, the scan fails and pgid stays 0.
        FILE* f = ::popen(
            ("pgrep -f 'socat TCP-LISTEN:" + p + "' | head -1 | xargs -r ps -o pgid= -p").c_str(),
            "r");
        ASSERT_TRUE(f);
        EXPECT_EQ(std::fscanf(f, "%d", &pgid), 1);
        ::pclose(f);
        // Nothing needs to answer on port 9: socat accepts the connection before it contacts its
        // target.
        EXPECT_EQ(
            run("python3 -c \"import socket;socket.create_connection(('127.0.0.1'," + p + "),2)\""),
            0);
    }
    // pgrep takes group 0 to mean its own group, so an unread pgid would make the next check
    // meaningless.
    ASSERT_GT(pgid, 1);
    EXPECT_NE(run("pgrep -g " + std::to_string(pgid) + " > /dev/null"), 0);
    EXPECT_NE(run("python3 -c \"import socket;socket.create_connection(('127.0.0.1'," + p +
                  "),2)\" 2>/dev/null"),
              0);
}

TEST_F(TunnelsTest, GroupThatIgnoresTerminationIsKilled) {
    // An ignored signal stays ignored in child processes, so neither the shell nor its sleeps
    // react to TERM, and only KILL can end the group.
    program("stubborn", "trap '' TERM\necho https://s.test\nwhile :; do sleep 0.2; done");
    TunnelRunnerProvider provider(config(programConfig("stubborn")));
    ExternalTunnelClient client(*provider.getTunnelConfig("fake"), 1);
    ASSERT_TRUE(client.connect());
    // The client returns the URL as matched; the final slash seen in the other tests is added by
    // the runner.
    EXPECT_EQ(client.getTunnelURL(), "https://s.test");
    auto pgid = client.processGroup();
    ASSERT_TRUE(pgid);
    // Shows that the group is alive first; otherwise finding nothing after shutdown would prove
    // nothing.
    EXPECT_EQ(run("pgrep -g " + std::to_string(*pgid) + " > /dev/null"), 0);
    client.shutdown();
    EXPECT_NE(run("pgrep -g " + std::to_string(*pgid) + " > /dev/null"), 0);
    EXPECT_FALSE(client.processGroup());
}

TEST_F(TunnelsTest, ListenFailsWhenTheProgramEnds) {
    // The half second leaves time for connect to succeed on the printed URL, so the exit with code
    // 3 falls to listen, which reports it by throwing.
    program("brief", "echo https://b.test\nsleep 0.5\nexit 3");
    TunnelRunnerProvider provider(config(programConfig("brief")));
    ExternalTunnelClient client(*provider.getTunnelConfig("fake"), 1);
    ASSERT_TRUE(client.connect());
    try {
        client.listen();
        ADD_FAILURE() << "listen returned";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Tunnel process exited with code: 3");
    }
}

TEST_F(TunnelsTest, PreferredTunnelOptionRewritesOnlyThatSetting) {
    program("ngrok", "sleep 30");
    // The text mixes an escaped non-ASCII letter, a fraction, null, unknown keys and a disabled
    // tunnel, so that a careless rewrite of the file would show.
    const std::string original =
        R"({"tunnels": {"ngrok": {"binary": "ngrok", "enabled": true, "_comment": "caf\u00e9"},)"
        R"( "zeta": {"url": "https://z.test", "enabled": false}}, "extra": [1, 2.5, null],)"
        R"( "settings": {"fallback_order": ["ngrok"], "preferred_tunnel": "default", "x": true}})";
    fs::path cfg = config(original);
    auto provider = std::make_shared<TunnelRunnerProvider>(cfg);

    auto parser = std::make_shared<ArgumentParser>("pwk share");
    provider->registerCLIArguments(Payload{{"parser", Value::object(parser, "ArgumentParser")}});
    auto [args, rest] = parser->parseKnownArgs({"--preferred-tunnel", "ngrok"});
    std::string help;
    for (char c : parser->formatHelp()) { // undo the help's line wrapping
        bool blank = c == ' ' || c == '\n';
        if (!blank || (!help.empty() && help.back() != ' ')) help += blank ? ' ' : c;
    }
    EXPECT_NE(help.find("Set preferred tunnel for future runs. Available: ngrok, default"),
              std::string::npos)
        << help;
    // "zeta" is disabled in the config, so it is missing from the offered names and the parser
    // refuses it.
    EXPECT_THROW(parser->parseKnownArgs({"--preferred-tunnel", "zeta"}), UsageError);

    provider->handlePreferredTunnelSetting(Payload{{"args", Value(args.dict())}});
    // The handler has just rewritten the config file, so the original text is saved separately for
    // the script to compare with.
    spit(dir_ / "before.json", original);
    // patch changes only preferred_tunnel inside settings; all other pairs must match in value and
    // order. json.dumps escapes non-ASCII letters by default, so the byte comparison also requires
    // the accented letter to be written as an escape.
    std::string check = R"(python3 -c '
import json, sys
before = json.loads(open(sys.argv[1]).read(), object_pairs_hook=list)
after_raw = open(sys.argv[2], "rb").read()
after = json.loads(after_raw, object_pairs_hook=list)
def patch(pairs):
    out = []
    for k, v in pairs:
        if k == "settings":
            v = [(a, "ngrok" if a == "preferred_tunnel" else b) for a, b in v]
        out.append((k, v))
    return out
assert after == patch(before), after
assert after_raw == json.dumps(json.loads(after_raw), indent=2).encode()
' )" + (dir_ / "before.json").string() +
                        " " + cfg.string();
    EXPECT_EQ(run(check), 0) << slurp(cfg);
    // The same provider object sees the new preference without being built again.
    EXPECT_EQ(provider->chooseTunnel(), "ngrok");
}

// The search may match anywhere in the text and returns the whole match. No match gives nullopt,
// while a malformed pattern throws ValueError.
TEST(TunnelsText, FirstMatch) {
    EXPECT_EQ(firstMatch("https?://[^\\s]+", "x http://a/b c https://d"), "http://a/b");
    EXPECT_EQ(firstMatch("bore\\.pub:\\d+", "listening at bore.pub:4711 now"), "bore.pub:4711");
    EXPECT_EQ(firstMatch("https://", "none"), std::nullopt);
    EXPECT_THROW(firstMatch("(unclosed", "x"), ValueError);
}

} // namespace
} // namespace pwk
