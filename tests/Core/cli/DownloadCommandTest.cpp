// `pwk download` with the real binary against a loopback stand-in of a share: what reaches
// standard output and standard error with and without --stdout (or "-o -"), the credentials it
// sends, the exit codes of success, failure, a usage error and Ctrl+C. (A reader of standard output
// that stops early is covered with the downloader's own tests.)

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "fixtures/FixtureProcess.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

const std::string UID = "dlCmd42x";
const std::vector<std::string> NO_WEBRTC{"DISABLE_WEBRTC=True"};

const char* FOLDER_ADVICE =
    "\n\nThe shared folder contents changed during the transfer.\nPlease contact the person who "
    "shared the file and ask them to share it again.\n";

class DownloadCLI : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        // More than a pipe buffer, every byte value.
        content_ = patternedBytes(300 * 1024 + 7, 131, 509);
        writeFile(dir_ / "source.bin", content_);
    }

    FixtureProcess standIn(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"python3", fixturePath("downloader/share_standin.py"),
                                      (dir_ / "source.bin").string(), "--uid", UID};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return FixtureProcess(argv);
    }
    static std::string linkOf(const FixtureProcess& p, const std::string& uid = UID) {
        return "http://127.0.0.1:" + std::to_string(p.port()) + "/" + uid;
    }

    std::string content_;
};

TEST_F(DownloadCLI, StdoutCarriesOnlyTheContentAndMessagesGoToStderr) {
    FixtureProcess share = standIn();
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"--stdout"}, std::vector<std::string>{"-o", "-"}}) {
        SCOPED_TRACE(output.back());
        std::vector<std::string> argv{BINARY.string(), "download", linkOf(share)};
        argv.insert(argv.end(), output.begin(), output.end());
        Outcome o = ProgramRun(dir_, argv, "stdout", NO_WEBRTC).wait();
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_TRUE(o.out == content_) << "stdout holds " << o.out.size() << " bytes";
        EXPECT_NE(o.err.find("Download complete\n"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir_ / "-"));
    }

    // Without --stdout the file is written and the line names the returned path.
    Outcome f = ProgramRun(dir_, {BINARY.string(), "download", linkOf(share), "-o", "got.bin"},
                           "file", NO_WEBRTC)
                    .wait();
    EXPECT_EQ(f.code, 0) << f.out << f.err;
    EXPECT_NE(f.out.find("Downloaded: got.bin\n"), std::string::npos) << f.out;
    EXPECT_EQ(f.out.find("Download complete"), std::string::npos);
    EXPECT_TRUE(readFile(dir_ / "got.bin") == content_);
}

// Each failure with --stdout or "-o -": standard output is a byte prefix of the content, the
// whole failure block is on standard error, exit 1. Into a file the same block is on stdout.
TEST_F(DownloadCLI, FailuresNeverEnterThePipedData) {
    struct Case {
        const char* name;
        std::vector<std::string> standInOptions;
        std::string uid; // the link's identifier
        std::vector<std::string> env;
        std::string firstLine;
    };
    const std::vector<Case> cases{
        {"missing share (404)",
         {},
         "noSuchId",
         {},
         "Oops, something went wrong: Download failed: "},
        {"stalled mid-body",
         {"--stall"},
         UID,
         {"HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS=2"},
         "Oops, something went wrong: Download failed: Network error during HTTP download: "},
        {"folder changed mid-body",
         {"--stall", "--status-error", "FolderChangedException"},
         UID,
         {},
         std::string("Oops, something went wrong: The folder changed on the sender's side") +
             FOLDER_ADVICE},
    };
    const std::vector<std::vector<std::string>> outputs{
        {"--stdout"}, {"-o", "-"}, {"-o", "partial.bin"}};
    for (const auto& c : cases) {
        for (const auto& output : outputs) {
            bool toStdout = output.back() != "partial.bin";
            SCOPED_TRACE(std::string(c.name) + " " + output.back());
            FixtureProcess share = standIn(c.standInOptions);
            std::vector<std::string> argv{BINARY.string(), "download", linkOf(share, c.uid)};
            argv.insert(argv.end(), output.begin(), output.end());
            std::vector<std::string> env = NO_WEBRTC;
            env.insert(env.end(), c.env.begin(), c.env.end());
            Outcome o = ProgramRun(dir_, argv, "fail", env).wait(60s);
            EXPECT_EQ(o.code, 1) << o.out << o.err;
            const std::string& messages = toStdout ? o.err : o.out;
            EXPECT_NE(messages.find(c.firstLine), std::string::npos) << messages;
            EXPECT_NE(messages.find("Please try again or try later.\n"), std::string::npos);
            EXPECT_NE(messages.find("\nIf you still get the same problem, please contact us at"),
                      std::string::npos);
            if (toStdout) {
                EXPECT_TRUE(content_.compare(0, o.out.size(), o.out) == 0)
                    << "stdout is not a prefix of the content (" << o.out.size() << " bytes)";
                EXPECT_EQ(o.out.find("Oops"), std::string::npos);
                if (c.uid != UID) {
                    EXPECT_TRUE(o.out.empty()) << o.out.size();
                }
            }
        }
    }
}

TEST_F(DownloadCLI, CredentialsGoOnlyWithANonEmptyPassword) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        std::string authorization; // empty: no Authorization header on any request
    };
    const std::vector<Case> cases{
        {"user alone", {"--auth-user", "bob"}, {}, ""},
        {"empty password", {"--auth-user", "bob", "--auth-password", ""}, {}, ""},
        {"environment password", {}, {"PWK_AUTH_PASSWORD=fromenv"}, ""},
        {"user and password",
         {"--auth-user", "bob", "--auth-password", "pw"},
         {},
         "Basic Ym9iOnB3"},
        {"default user", {"--auth-password", "pw"}, {}, "Basic cHdrOnB3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureProcess share = standIn();
        std::vector<std::string> argv{BINARY.string(), "download", linkOf(share), "-o", "got.bin"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::vector<std::string> env = NO_WEBRTC;
        env.insert(env.end(), c.env.begin(), c.env.end());
        Outcome o = ProgramRun(dir_, argv, "auth", env).wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        auto requests = share.lines();
        ASSERT_GT(requests.size(), 1u);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            bool sent = requests[i].find("\"Authorization\"") != std::string::npos;
            if (c.authorization.empty()) {
                EXPECT_FALSE(sent) << requests[i];
            } else {
                EXPECT_NE(requests[i].find("\"Authorization\": \"" + c.authorization + "\""),
                          std::string::npos)
                    << requests[i];
            }
        }
    }
}

TEST_F(DownloadCLI, UsageErrorExitsTwo) {
    Outcome o = ProgramRun(dir_, {BINARY.string(), "download"}, "usage").wait();
    EXPECT_EQ(o.code, 2) << o.out << o.err;
    EXPECT_NE(o.err.find("usage:"), std::string::npos) << o.err;
}

TEST_F(DownloadCLI, CtrlCPrintsTheExitLineExitsZeroAndKeepsThePartialFile) {
    // Half the body, then silence: the download is under way when the signal comes.
    FixtureProcess share = standIn({"--stall"});
    ProgramRun run(dir_, {BINARY.string(), "download", linkOf(share), "-o", "partial.bin"}, "ctrlc",
                   NO_WEBRTC);
    auto end = std::chrono::steady_clock::now() + 30s;
    auto arrived = [&] {
        std::error_code ec;
        auto size = fs::file_size(dir_ / "partial.bin", ec);
        return ec ? 0 : size;
    };
    while (std::chrono::steady_clock::now() < end && arrived() < content_.size() / 2)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(arrived(), content_.size() / 2) << run.err();
    ::kill(run.pid(), SIGINT);
    Outcome o = run.wait();
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("\nExiting on user request (Ctrl+C)...\n"), std::string::npos) << o.out;
    EXPECT_EQ(readFile(dir_ / "partial.bin"), content_.substr(0, content_.size() / 2));
}

} // namespace
