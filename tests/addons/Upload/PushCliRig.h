#pragma once

// `pwk share --upload` of the built program against the service stand-in, signed in with
// `pwk login`: the fixture of the command-line upload tests, with readers of what the stand-in
// stored and of the resume state the program left.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "addons/API/ServiceStandin.h"
#include "addons/Upload/ResumeTracker.h"
#include "addons/Upload/SignedInAccount.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Process.h"
#include "support/RunCommand.h"

namespace pwk::uploadcli {

namespace fs = std::filesystem;
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline constexpr std::size_t MiB = 1048576;
inline const std::string FIXTURES = PWK_FIXTURES_DIR;

inline std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool has(const std::string& output, const std::string& needle) {
    return output.find(needle) != std::string::npos;
}

struct Finished {
    std::string output;
    std::optional<int> code;
};

class PushUploadCli : public ::testing::Test {
protected:
    void SetUp() override { account_ = std::make_unique<test::SignedInAccount>(service); }

    fs::path makeSource(const std::string& name, std::size_t size) {
        fs::path p = service.dir().path() / name;
        std::mt19937 gen(static_cast<unsigned>(size));
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // `pwk --cli share WORDS...`, started; its output is read by the caller.
    ChildProcess start(const std::vector<std::string>& words, const EnvChanges& env = {}) {
        ProcessOptions o;
        o.argv = {std::string(PWK_BINARY_DIR) + "/pwk", "--cli", "share"};
        o.argv.insert(o.argv.end(), words.begin(), words.end());
        o.envChanges = {{"BROWSER", std::nullopt}, {"SENTRY_DSN", std::nullopt}};
        o.envChanges.insert(o.envChanges.end(), env.begin(), env.end());
        o.workingDir = service.dir().str();
        o.stdinMode = StdioMode::PIPE;
        o.stdoutMode = StdioMode::PIPE;
        o.stderrMode = StdioMode::STDOUT;
        ChildProcess child(std::move(o));
        child.closeStdin();
        return child;
    }

    Finished share(const std::vector<std::string>& words, const EnvChanges& env = {}) {
        ChildProcess child = start(words, env);
        Finished f;
        f.output = child.readAll(std::chrono::seconds(600));
        f.code = child.wait(std::chrono::seconds(60));
        return f;
    }

    fs::path stateFile(const fs::path& source) {
        return ResumeTracker::defaultFolder() / ResumeTracker::stateFileName(source.string());
    }
    Dict state(const fs::path& source) { return parseJson(contents(stateFile(source))).asDict(); }
    static std::set<std::string> recorded(const Dict& state) {
        std::set<std::string> out;
        for (const auto& [index, _] : state.at("results").asDict()) out.insert(index);
        return out;
    }

    Value records() { return service.control("GET", "chunks"); }
    Dict chunksOf(const std::string& uid) {
        Value all = records();
        const Value* c = all.asDict().at("chunks").asDict().find(uid);
        return c ? c->asDict() : Dict();
    }
    // The stand-in's log lines of the chunk requests (PUT /upload) of `uid`, in the order they
    // came. A line is written once its reply is out, possibly after the program has ended: this
    // waits until every request the stand-in counted has its line.
    std::vector<Dict> chunkLog(const std::string& uid) {
        std::vector<Dict> out;
        for (const Value& line : service.everyRequest("/upload")) {
            const Dict& r = line.asDict();
            if (r.get("uid") == Value(uid)) out.push_back(r);
        }
        return out;
    }
    Dict lastCommit() { return records().asDict().at("commits").asList().back().asDict(); }

    // The identifier in the printed link.
    static std::string uidOf(const std::string& output) {
        std::smatch m;
        if (!std::regex_search(output, m, std::regex("https://share\\.example/f/([^?\\s]+)\\?until=")))
            return "";
        return m[1];
    }

    // The encrypted upload opens, with the printed key, as its recipient opens it.
    void expectOpens(const std::string& output, const std::string& uid, const fs::path& source,
                     std::size_t chunks) {
        std::smatch key;
        ASSERT_TRUE(std::regex_search(output, key, std::regex("Encryption Key: (\\S+)"))) << output;
        const Dict e2ee = lastCommit().at("e2ee").asDict();
        std::vector<std::int64_t> indexes;
        for (const auto& tag : e2ee.at("tags").asList())
            indexes.push_back(tag.asDict().at("chunkIndex").asInt());
        std::vector<std::int64_t> expected;
        for (std::size_t i = 0; i < chunks; ++i) expected.push_back(static_cast<std::int64_t>(i));
        EXPECT_EQ(indexes, expected) << "the tags cover 0..n-1 once";
        fs::path meta = service.dir().path() / "e2ee.json";
        fs::path opened = service.dir().path() / "opened.bin";
        std::ofstream(meta) << toJson(Value(e2ee), JSON_COMPACT_UTF8);
        auto run = test::runShell("python3 " + test::shellQuote(FIXTURES + "/e2ee/upload_decrypt.py") +
                                  " " + test::shellQuote(key[1].str()) + " " +
                                  test::shellQuote(meta.string()) + " " +
                                  test::shellQuote((service.store() / (uid + ".bin")).string()) +
                                  " " + test::shellQuote(opened.string()));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contents(opened) == contents(source)) << "the opened upload is the source";
    }

    test::ServiceStandin service;
    std::unique_ptr<test::SignedInAccount> account_;
};

} // namespace pwk::uploadcli
