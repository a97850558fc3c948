#pragma once

// The service stand-in and a folder of its own for one account test: the stand-in's
// endorsement key and login code, control requests, counts, and runs of auth_driver with the
// folder as its working directory and home.
//
//   AuthRig rig;
//   DriverRun run = rig.driver({"login", "a@b.test", "cli"}, rig.otp() + "\n");
//   EXPECT_EQ(run.code, 0);
//   EXPECT_EQ(rig.state().at("deviceLogins"), Value(1));

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "addons/API/ServiceStandin.h"
#include "bases/Kernel/Value.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Process.h"
#include "fixtures/FixtureProcess.h"
#include "support/TempDir.h"

namespace pwk::test {

struct DriverRun {
    int code = -1000;
    std::string output; // standard output and standard error together
};

class AuthRig {
public:
    AuthRig() : process_({"python3", testing::fixturePath("service/standin.py")}) {
        Value first = parseJson(process_.lines().at(0));
        endorsement_ = first.asDict().at("endorsement").asString();
        otp_ = first.asDict().at("otp").asString();
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(work());
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
    const std::string& endorsement() const { return endorsement_; }
    const std::string& otp() const { return otp_; }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    // The driver's working folder, where ".credential" is written.
    std::filesystem::path work() const { return dir_.path() / "work"; }
    std::filesystem::path credential() const { return work() / ".credential"; }
    const TempDir& dir() const { return dir_; }
    testing::FixtureProcess& process() { return process_; }

    Value control(const std::string& method, const std::string& path, const Dict& body = {}) {
        return standinControl(base(), method, path, body);
    }
    void script(const Dict& s) { control("POST", "script", s); }
    Dict state() { return control("GET", "state").asDict(); }
    std::int64_t count(const std::string& path) {
        return control("GET", "counts").asDict().at("counts").asDict().get(path, Value(0)).asInt();
    }
    // The stand-in's records of finished requests with this method and path, once every
    // request it has counted so far is recorded (a record follows its reply).
    std::vector<Dict> requests(const std::string& method, const std::string& path) {
        std::int64_t counted = 0;
        const Value counts = control("GET", "counts");
        for (const auto& [p, n] : counts.asDict().at("counts").asDict())
            counted += n.asInt();
        auto recorded = [this] {
            std::int64_t n = 0;
            for (const std::string& line : process_.lines())
                n += line.find("\"path\": \"/") != std::string::npos &&
                     line.find("\"path\": \"/__control/") == std::string::npos;
            return n;
        };
        for (int i = 0; i < 600 && recorded() < counted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<Dict> out;
        for (const std::string& line : process_.lines()) {
            auto v = tryParseJson(line);
            if (!v || !v->isDict()) continue;
            const Dict& d = v->asDict();
            if (d.get("method") == Value(method) && d.get("path") == Value(path)) out.push_back(d);
        }
        return out;
    }

    // The environment of a driver run: the stand-in as the service, its endorsement key, logs
    // at DEBUG on standard error, nothing of the caller's browser or reporting.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment() const {
        return {{"HOME", home().string()},
                {"FILESHARE_TEST", base()},
                {"ENDORSEMENT_PUBLIC_KEY_B64", endorsement_},
                {"PWK_LOGGING_LEVEL", "DEBUG"},
                {"PWK_STORAGE_LOCATION", std::nullopt},
                {"PWK_LANGUAGE", "en"},
                {"TUNNEL_TOKEN_SERVER_URL", std::nullopt},
                {"SENTRY_DSN", std::nullopt},
                {"BROWSER", std::nullopt}};
    }

    ProcessOptions driverOptions(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>&
                                     extra = {}) const {
        ProcessOptions o;
        o.argv = {PWK_AUTH_DRIVER};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.envChanges = environment();
        o.envChanges.insert(o.envChanges.end(), extra.begin(), extra.end());
        o.workingDir = work().string();
        o.stdinMode = StdioMode::PIPE;
        o.stdoutMode = StdioMode::PIPE;
        o.stderrMode = StdioMode::STDOUT;
        return o;
    }

    // Runs the driver to its end with `input` on standard input (then end of input).
    DriverRun driver(const std::vector<std::string>& args, const std::string& input = {},
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& extra =
                         {}) const {
        ChildProcess child(driverOptions(args, extra));
        if (!input.empty()) child.writeStdin(input);
        child.closeStdin();
        DriverRun run;
        run.output = child.readAll(std::chrono::seconds(240));
        run.code = child.wait(std::chrono::seconds(30)).value_or(-999);
        return run;
    }

private:
    TempDir dir_{"pwk-auth"};
    testing::FixtureProcess process_;
    std::string endorsement_;
    std::string otp_;
};

// Runs a tool to its end: its exit status and its standard output and error together.
inline DriverRun runTool(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.argv = argv;
    o.stdoutMode = StdioMode::PIPE;
    o.stderrMode = StdioMode::STDOUT;
    ChildProcess child(std::move(o));
    DriverRun run;
    run.output = child.readAll(std::chrono::seconds(120));
    run.code = child.wait(std::chrono::seconds(30)).value_or(-999);
    return run;
}

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned fileMode(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Whether `needles` appear in `text` one after the other.
inline bool appearInOrder(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const auto& n : needles) {
        at = text.find(n, at);
        if (at == std::string::npos) return false;
        at += n.size();
    }
    return true;
}

} // namespace pwk::test
