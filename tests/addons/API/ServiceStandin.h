#pragma once

// The service stand-in (tests/fixtures/service/standin.py) for one test, in a folder of its
// own: HOME, PWK_STORAGE_LOCATION and the working directory point into it, so the API cache
// and every file the client writes stay there.
//
//   ServiceStandin service;
//   service.script({{"path", "/api/x"}, {"status", 500}, {"times", 1}});
//   DefaultAPIHandler api(service.base());
//   EXPECT_EQ(service.count("/api/x"), 1);

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bases/Kernel/Value.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Json.h"
#include "fixtures/FixtureProcess.h"
#include "support/ScopedEnv.h"
#include "support/WaitFor.h"
#include "support/TempDir.h"

namespace pwk::test {

// A control request to the stand-in at `base`; its decoded reply.
inline Value standinControl(const std::string& base, const std::string& method,
                            const std::string& path, const Dict& body = {}) {
    HttpSession session;
    HttpRequest req;
    req.method = method;
    req.url = base + "/__control/" + path;
    if (method != "GET") req.body = toJson(body, JSON_COMPACT_UTF8);
    HttpResult r = session.perform(req);
    if (!r.success()) throw std::runtime_error("control " + path + ": " + r.message);
    return parseJson(r.response.body);
}

class ServiceStandin {
public:
    ServiceStandin() : ServiceStandin(std::vector<std::string>{}) {}
    // With further options of the stand-in (--pull-tunnel-host ...).
    explicit ServiceStandin(const std::vector<std::string>& extraArgs)
        : env_({{"HOME", (dir_.path() / "home").string()},
                {"PWK_STORAGE_LOCATION", dir_.str()}}),
          process_(command(dir_, extraArgs)) {
        std::filesystem::create_directories(dir_.path() / "home");
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) previous_ = cwd;
        if (::chdir(dir_.str().c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    ~ServiceStandin() {
        if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
        }
    }
    ServiceStandin(const ServiceStandin&) = delete;
    ServiceStandin& operator=(const ServiceStandin&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
    const TempDir& dir() const { return dir_; }
    // Where the stand-in keeps uploaded chunks (<uid>/<index>.bin) and assembled files
    // (<uid>.bin).
    std::filesystem::path store() const { return dir_.path() / "store"; }
    testing::FixtureProcess& process() { return process_; }

    // A control request; its decoded reply.
    Value control(const std::string& method, const std::string& path, const Dict& body = {}) {
        return standinControl(base(), method, path, body);
    }
    void script(const Dict& script) { control("POST", "script", script); }

    // Requests of `path` so far (control requests not counted).
    std::int64_t count(const std::string& path) {
        Value counts = control("GET", "counts");
        return counts.asDict().at("counts").asDict().get(path, Value(0)).asInt();
    }

    // The stand-in's log lines of requests to `path`, decoded, once `n` of them are there, in
    // the order the requests came. A line is written once its reply is out, and requests on
    // two connections are served by two threads, so the lines may come in another order.
    std::vector<Value> requests(const std::string& path, std::size_t n) {
        std::string needle = "\"path\": \"" + path + "\"";
        std::vector<Value> found;
        for (std::size_t i = 0; i < n; ++i) {
            auto line = process_.waitFor(needle, std::chrono::seconds(30));
            if (!line) break;
            found.push_back(parseJson(*line));
        }
        return byArrival(std::move(found));
    }
    // Every log line of requests to `path` so far, decoded, once at least `n` are there, in the
    // order the requests came. Unlike requests(), from the first line on: the line of an earlier
    // request to another path may come after this path's first ones.
    std::vector<Value> requestsSoFar(const std::string& path, std::size_t n) {
        const std::string needle = "\"path\": \"" + path + "\"";
        test::waitFor([&] { return process_.count(needle) >= n; }, std::chrono::seconds(60));
        std::vector<Value> found;
        for (const auto& line : process_.lines())
            if (line.find(needle) != std::string::npos) found.push_back(parseJson(line));
        return byArrival(std::move(found));
    }
    // Every request of `path` the stand-in has taken, decoded, once each has its log line (it
    // comes after the reply, so possibly after the program that asked has ended).
    std::vector<Value> everyRequest(const std::string& path) {
        return requestsSoFar(path, static_cast<std::size_t>(count(path)));
    }
    // When the stand-in began to serve the request of a log line.
    static double arrival(const Value& line) {
        const Value* t0 = line.isDict() ? line.asDict().find("t0") : nullptr;
        return t0 && t0->isNumber() ? t0->asDouble() : 0;
    }

private:
    static std::vector<Value> byArrival(std::vector<Value> lines) {
        std::stable_sort(lines.begin(), lines.end(),
                         [](const Value& a, const Value& b) { return arrival(a) < arrival(b); });
        return lines;
    }
    static std::vector<std::string> command(const TempDir& dir,
                                            const std::vector<std::string>& extraArgs) {
        std::vector<std::string> argv{"python3", testing::fixturePath("service/standin.py"),
                                      "--store", (dir.path() / "store").string()};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return argv;
    }

    TempDir dir_{"pwk-api"};
    ScopedEnv env_;
    testing::FixtureProcess process_;
    std::string previous_;
};

} // namespace pwk::test
