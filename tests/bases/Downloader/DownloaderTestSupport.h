#pragma once

// What the download client's tests share: a scratch folder with a source file, a real share
// of it on 127.0.0.1, a downloader that keeps its messages, the python stand-in server and
// the requests it logged, and a shell line's output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bases/Downloader/WebRTCDownloader.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Server/Types.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/FixtureProcess.h"

namespace pwk::downloadertest {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::fixturePath;
using testing::FixtureProcess;
using testing::readFile;
using testing::RunningServer;
using testing::seededBytes;
using testing::writeFile;

inline const std::string UID = "dlTest42";

// A fresh folder holding the shared file, removed afterwards.
struct Workspace {
    explicit Workspace(std::size_t size, const std::string& name = "data.bin", unsigned seed = 3) {
        dir = fs::temp_directory_path() /
              ("pwk-dlc-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::create_directories(dir / "out");
        source = dir / name;
        content = seededBytes(size, seed);
        writeFile(source, content);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path out(const std::string& name = "") const { return dir / "out" / name; }
    fs::path dir, source;
    std::string content;
};

struct Share {
    explicit Share(const Workspace& w, ServerConfig config = {})
        : events({&PWKEvent::downloadStarted, &PWKEvent::downloadCompleted}),
          running(createServer(SourceReader::build(w.source.string()), 0, UID, "127.0.0.1", {}, {},
                               config)) {
        // As a real share: the link's own HEAD lands on the download page.
        running.server->setStaticRoot(fs::path(PWK_SOURCE_DIR) / "static");
    }
    std::string link() const { return running.url("/" + UID); }
    EventLog events;
    RunningServer running;
};

// A downloader whose messages are kept.
struct Client {
    Client() : downloader([this](const std::string& line) { lines.push_back(line); }) {}
    bool said(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
    WebRTCDownloader downloader;
};

inline std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

inline ServerConfig e2eeConfig() {
    registerCryptoBackends();
    ServerConfig c;
    c.e2eeEnabled = true;
    return c;
}

struct StandIn {
    StandIn(const Workspace& w, std::vector<std::string> extra) : process(argv(w, extra)) {}
    static std::vector<std::string> argv(const Workspace& w, std::vector<std::string> extra) {
        std::vector<std::string> a{"python3", fixturePath("downloader/share_standin.py"),
                                   w.source.string(), "--uid", UID};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string link() const {
        return "http://127.0.0.1:" + std::to_string(process.port()) + "/" + UID;
    }
    FixtureProcess process;
};

inline fs::path pwkBinary() { return fs::path(PWK_BINARY_DIR) / "pwk"; }

// The JSON request lines the stand-in logged, of one method and a path ending.
inline std::vector<nlohmann::json> requests(FixtureProcess& p, const std::string& method,
                                            const std::string& pathEnd) {
    std::vector<nlohmann::json> out;
    for (const auto& line : p.lines()) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("method") || j["method"] != method) continue;
        std::string path = j["path"].get<std::string>();
        path = path.substr(0, path.find('?'));
        if (path.ends_with(pathEnd)) out.push_back(j);
    }
    return out;
}

// Runs a shell command line; its output and exit code.
struct Outcome {
    std::string out;
    int rc = -1;
};

inline Outcome shell(const std::string& line) {
    Outcome r;
    r.out = testing::runCommand("bash -c '" + line + "' 2>&1; echo \"rc=$?\"");
    auto at = r.out.rfind("rc=");
    r.rc = std::atoi(r.out.c_str() + at + 3);
    r.out.resize(at);
    return r;
}

} // namespace pwk::downloadertest
