#include <signal.h>
// The form's worker process with the real binary and no display: `pwk FILE --no-upload
// --ignore-gui` with GUI_WORKER set shares FILE, prints the link and "GUI progress: N" lines,
// and forwards its events to the window's hook receiver without ever stopping on it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/WaitFor.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

const std::string TOKEN = "3f9c1e0a77b24d51a8e6c0d2b9f41a6e";

// The values of the "GUI progress: N" lines of `out`, in order.
std::vector<int> progressValues(const std::string& out) {
    std::vector<int> values;
    const std::string prefix = "GUI progress: ";
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) break; // a line still being written
        std::string line = out.substr(start, end - start);
        if (line.starts_with(prefix)) values.push_back(std::stoi(line.substr(prefix.size())));
        start = end + 1;
    }
    return values;
}

class GUIWorker : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        content_ = patternedBytes(2 * 1024 * 1024, 7, 4093);
        writeFile(dir_ / "f b.bin", content_);
    }

    std::vector<std::string> workerCommand() const {
        return {BINARY.string(), (dir_ / "f b.bin").string(), "--no-upload", "--ignore-gui"};
    }
    std::vector<std::string> workerEnv(int receiverPort) const {
        std::vector<std::string> env{"GUI_WORKER=1"}; // and no DISPLAY
        if (receiverPort)
            env.push_back("PWK_HOOK_URL=http://pwk-gui:" + TOKEN +
                          "@127.0.0.1:" + std::to_string(receiverPort) + "/events");
        return env;
    }
    Outcome curl(const std::string& link, const std::string& tag,
                 std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"curl", "-fsS", "-o", (dir_ / (tag + ".got")).string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(link);
        return ProgramRun(dir_, argv, tag).wait(120s);
    }

    std::string content_;
};

TEST_F(GUIWorker, SharesReportsProgressAndKeepsGoingWithoutItsReceiver) {
    // Every log line on standard error: none may show the receiver's password.
    writeFile(dir_ / "pwk_arguments.txt", "--max-downloads 1\n--log-level DEBUG\n");
    FixtureProcess receiver({"python3", fixturePath("hook/hook_receiver.py"), "--config",
                             R"({"user": "pwk-gui", "password": ")" + TOKEN + R"("})"});
    ProgramRun worker(dir_, workerCommand(), "worker", workerEnv(receiver.port()));
    std::string link = worker.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << worker.out() << worker.err();
    ASSERT_TRUE(worker.waitForOutput("GUI progress: 100\n")) << worker.out();

    std::string out = worker.out();
    EXPECT_LT(out.find(link), out.find("GUI progress: 100\n"));
    auto values = progressValues(out);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100);
    for (std::size_t i = 0; i + 1 < values.size(); ++i)
        EXPECT_EQ(values[i], static_cast<int>(i) + 1) << "the start-up climb goes 1, 2, 3, ...";

    auto announced = receiver.waitFor("\"/share/link/create\"", 30s);
    ASSERT_TRUE(announced) << worker.err();
    pwk::Dict request = pwk::parseJson(*announced).asDict();
    EXPECT_TRUE(request.at("auth").asBool()) << "Basic pwk-gui:TOKEN";
    EXPECT_EQ(request.at("path").asString(), "/events");
    pwk::Dict data = pwk::parseJson(request.at("body").asString()).asDict().at("data").asDict();
    EXPECT_EQ(data.at("link").asString(), link);

    // Without its receiver the worker logs what it cannot deliver and serves on.
    receiver.stopProcess();
    Outcome got = curl(link, "first");
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(readFile(dir_ / "first.got"), content_);

    // The file's --max-downloads 1 ends the share at that download.
    Outcome end = worker.wait(60s);
    EXPECT_EQ(end.code, 0) << end.out << end.err;
    Outcome second = curl(link, "second", {"--max-time", "20"});
    EXPECT_NE(second.code, 0);

    EXPECT_EQ(end.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(end.err.find(TOKEN), std::string::npos);
    EXPECT_NE(end.err.find("not delivered to the window"), std::string::npos) << end.err;
}

TEST_F(GUIWorker, ProgressRisesWithTheBytesAndTheBarFillsOnlyAfterTheLastDownload) {
    // Large beside the loopback socket buffers, whose bytes count as sent before the client
    // reads them.
    content_ = patternedBytes(48 * 1024 * 1024, 11, 65521);
    writeFile(dir_ / "f b.bin", content_);
    writeFile(dir_ / "pwk_arguments.txt", "# two downloads\n--max-downloads 2\n");
    // The slow download is held still while the fast one runs, which may take long on a busy
    // machine: the share must not drop it for its silence meanwhile.
    auto env = workerEnv(0);
    env.push_back("PWK_WRITE_TIMEOUT=600");
    ProgramRun worker(dir_, workerCommand(), "worker", env);
    std::string link = worker.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << worker.out() << worker.err();
    ASSERT_TRUE(worker.waitForOutput("GUI progress: 100\n"));
    auto afterLink = [&] {
        auto v = progressValues(worker.out());
        auto at = std::find(v.begin(), v.end(), 100);
        return std::vector<int>(at == v.end() ? v.end() : at + 1, v.end());
    };

    // A slow download alone: its values climb with its bytes, below the full bar.
    ProgramRun slow(
        dir_, {"curl", "-fsS", "--limit-rate", "4M", "-o", (dir_ / "slow.got").string(), link},
        "slow");
    ASSERT_TRUE(pwk::test::waitFor([&] { return afterLink().size() >= 3; }, 60s)) << worker.out();
    // Stopped, it reads nothing more until the fast download has ended, however long that takes.
    ASSERT_EQ(::kill(slow.pid(), SIGSTOP), 0);
    std::vector<int> alone = afterLink();
    ASSERT_LT(fs::file_size(dir_ / "slow.got"), content_.size());
    EXPECT_LT(alone.front(), 50) << "a download that just began shows no half-full bar";
    for (std::size_t i = 0; i + 1 < alone.size(); ++i)
        EXPECT_LE(alone[i], alone[i + 1]);
    for (int v : alone)
        EXPECT_LE(v, 99);

    // A fast download that starts and ends inside the slow one leaves the bar unfilled.
    Outcome fast = curl(link, "fast");
    EXPECT_EQ(fast.code, 0) << fast.err;
    EXPECT_TRUE(readFile(dir_ / "fast.got") == content_);
    ASSERT_LT(fs::file_size(dir_ / "slow.got"), content_.size())
        << "the slow download must still be under way";
    auto during = afterLink();
    EXPECT_EQ(std::count(during.begin(), during.end(), 100), 0)
        << "no full bar before the last end";
    ASSERT_EQ(::kill(slow.pid(), SIGCONT), 0);

    Outcome slowEnd = slow.wait(120s);
    EXPECT_EQ(slowEnd.code, 0) << slowEnd.err;
    EXPECT_TRUE(readFile(dir_ / "slow.got") == content_);
    Outcome end = worker.wait(60s);
    EXPECT_EQ(end.code, 0) << end.out << end.err;
    auto all = afterLink();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), 100);
    EXPECT_EQ(std::count(all.begin(), all.end(), 100), 1) << "the full bar once, at the last end";
}

TEST_F(GUIWorker, TheArgumentsFileDecidesVersionUsageAndBrokenFiles) {
    struct Case {
        std::string text;
        int code;
        std::string needle; // in the output, standard error included
    };
    const std::vector<Case> cases = {
        {"--version\n", 0, "Parcelwick v"},
        {"--bogus\n", 2, "usage: "},
        {"--max-downloads 1\n--auth-password don't-share\n", 1,
         "Invalid syntax in pwk_arguments.txt line 2"},
        {"# caf\xe9\n--max-downloads 1\n", 1, "Error reading pwk_arguments.txt: "},
        {"", 1, "Error reading pwk_arguments.txt: "}, // a folder of that name
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "pwk_arguments.txt");
        if (c.text.empty())
            fs::create_directory(dir_ / "pwk_arguments.txt");
        else
            writeFile(dir_ / "pwk_arguments.txt", c.text);
        Outcome o = ProgramRun(dir_, workerCommand(), "case", workerEnv(0)).wait(60s);
        EXPECT_EQ(o.code, c.code) << c.text << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(c.needle), std::string::npos) << c.text << o.out << o.err;
        EXPECT_EQ(o.out.find("http://127.0.0.1:"), std::string::npos) << "nothing was shared";
    }
}

} // namespace
