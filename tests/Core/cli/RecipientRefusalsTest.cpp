// `pwk download` of a protected share with the real binary: what a refused run tells the
// recipient, and that a run counts one failure of a check, so mistakes do not lock them out.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Port.h"

namespace {

using namespace clitest;

// Both sides gather on loopback only, so the download tries the data channel first.
const std::vector<std::string> LOOPBACK_PEERS{"WEBRTC_LOCAL_ADDRESS=127.0.0.1"};

class RecipientRefusals : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        content_ = patternedBytes(200 * 1024 + 11, 37, 97);
        writeFile(dir_ / "source.bin", content_);
    }

    // The share of source.bin without a relay flag: the download's offer is a content
    // request of its own.
    std::vector<std::string> share(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{BINARY.string(), "--cli",
                                      "share",         "source.bin",
                                      "--port",        std::to_string(pwk::getAvailablePort())};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    Outcome download(const std::string& link, const std::vector<std::string>& words,
                     const std::string& tag) {
        std::vector<std::string> argv{BINARY.string(), "--cli", "download", link, "-o", "got.bin"};
        argv.insert(argv.end(), words.begin(), words.end());
        return ProgramRun(dir_, argv, tag, LOOPBACK_PEERS).wait(60s);
    }

    static void expectPlainRefusal(const Outcome& o, const std::string& message) {
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_NE(o.out.find(message + "\n"), std::string::npos) << o.out << o.err;
        for (const char* block : {"Oops", "contact us", "HTTP error", "HTTP download failed"})
            EXPECT_EQ((o.out + o.err).find(block), std::string::npos) << o.out << o.err;
    }

    std::string content_;
};

// The README's road: no code, wrong codes, then the code without --recipient-auth, then the
// full command. Four refused runs stay under the lock of five failures only when each counts once.
// An encrypted share refuses the key exchange the same way before any content request.
TEST_F(RecipientRefusals, MistakesNameTheOptionAndDoNotLockTheRecipientOut) {
    for (bool e2ee : {false, true}) {
        SCOPED_TRACE(e2ee ? "--e2ee" : "plain");
        std::vector<std::string> words{"--pickup-code", "123456", "--max-downloads", "2"};
        if (e2ee) words.emplace_back("--e2ee");
        ProgramRun sender(dir_, share(words), e2ee ? "share-e2ee" : "share", LOOPBACK_PEERS);
        std::string link = sender.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << sender.out() << sender.err();

        expectPlainRefusal(download(link, {}, "plain"),
                           "This share needs a pickup code: --pickup-code CODE");
        for (int i = 0; i < 3; ++i)
            expectPlainRefusal(
                download(link, {"--pickup-code", "000000"}, "wrong" + std::to_string(i)),
                "The pickup code was not accepted: check --pickup-code CODE");
        EXPECT_FALSE(fs::exists(dir_ / "got.bin"));

        Outcome right = download(link, {"--pickup-code", "123456"}, "right");
        EXPECT_EQ(right.code, 0) << right.out << right.err;
        EXPECT_TRUE(readFile(dir_ / "got.bin") == content_);
        fs::remove(dir_ / "got.bin");
        Outcome full =
            download(link, {"--recipient-auth", "pickup", "--pickup-code", "123456"}, "full");
        EXPECT_EQ(full.code, 0) << full.out << full.err;
        EXPECT_TRUE(readFile(dir_ / "got.bin") == content_);
        fs::remove(dir_ / "got.bin");
        EXPECT_EQ(sender.wait().code, 0);
    }
}

// Five refused runs lock the check; the next run is told when to try again. An e-mail check,
// which the command cannot answer, says so.
TEST_F(RecipientRefusals, LockAndEmailChecksSayWhatToDo) {
    ProgramRun locked(dir_, share({"--pickup-code", "123456"}), "share-pickup", LOOPBACK_PEERS);
    std::string link = locked.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << locked.out() << locked.err();
    for (int i = 0; i < 5; ++i)
        expectPlainRefusal(download(link, {"--pickup-code", "000000"}, "wrong" + std::to_string(i)),
                           "The pickup code was not accepted: check --pickup-code CODE");
    expectPlainRefusal(download(link, {"--pickup-code", "123456"}, "locked"),
                       "Too many failed attempts on this share: try again in 5 minutes");

    ProgramRun email(dir_,
                     share({"--recipient-email", "bob@example.test", "--recipient-otp-api-base",
                            "http://127.0.0.1:" + std::to_string(pwk::getAvailablePort())}),
                     "share-email", LOOPBACK_PEERS);
    std::string emailLink = email.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(emailLink.empty()) << email.out() << email.err();
    expectPlainRefusal(download(emailLink, {}, "email"),
                       "This share needs a code sent to the recipient's e-mail, which pwk "
                       "download cannot present: open the link in a browser");

    for (ProgramRun* sender : {&locked, &email}) {
        ::kill(sender->pid(), SIGINT);
        EXPECT_EQ(sender->wait().code, 0);
    }
}

} // namespace
