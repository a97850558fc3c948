// Headless Chromium on a share that asks for a download receipt (tests/browser/receipt_page.mjs):
// the sender's message reaches the dialog unchanged, whatever it holds, and the reply reaches
// the service stand-in as one confirmation; a share without the request holds null.

#include <signal.h>

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bases/Utils/Json.h"
#include "fixtures/BrowserScripts.h"
#include "fixtures/FixtureProcess.h"
#include "fixtures/PrivateNetwork.h"
#include "support/RunCommand.h"

namespace {

using namespace clitest;
using pwk::Dict;
using pwk::Value;

class BrowserReceipt : public BinaryTest {};

TEST_F(BrowserReceipt, TheDialogShowsTheMessageAsGivenAndSendsOneConfirmation) {
    if (!pwk::testing::browserScriptsRunnable()) GTEST_SKIP() << pwk::testing::BROWSER_SKIP_REASON;
    pwk::testing::enterPrivateLoopbackNetworkWherePossible();
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    // 200 * 1024 + 3 = 204803 bytes, so the size is not a whole number of KiB.
    writeFile(dir_ / "source.bin", patternedBytes(200 * 1024 + 3, 17, 5));
    // The service starts before the shares because its port goes into their environment, and it
    // serves both cases so that its counts cover them together.
    pwk::testing::FixtureProcess service(
        {"python3", pwk::testing::fixturePath("service/standin.py")});
    const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
    // Parts of this text would change if some layer interpreted them: the closing tag would end an
    // inline script, the b tags would turn into markup and the double braces could be filled in as
    // template fields. The last two bytes are an accented e in UTF-8.
    const std::string message =
        "</script><b>bold?</b> uid=**** {{ COPYRIGHT }} {{ fileName }} caf\xc3\xa9";
    writeFile(dir_ / "message.txt", message);
    fs::path script = pwk::testing::browserScriptsDir() / "receipt_page.mjs";

    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> scriptArgs;
    };
    // The dashes fill the places of the message file and the reply in the case without a request.
    const Case cases[] = {
        {"with a request", {"--receipt=r@x.test", "--receipt-confirm=" + message},
         {(dir_ / "message.txt").string(), "thank you"}},
        {"without", {}, {"-", "-"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words{"source.bin"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        std::vector<std::string> argv = shareCommand(words);
        // Inserting at begin() + 1 puts the option right after the first word, ahead of the rest
        // of the command.
        argv.insert(argv.begin() + 1, "--cli");
        // The cases get the tags 0 and 1, which keeps their runs apart.
        std::string tag = std::to_string(n++);
        ProgramRun share(dir_, argv, "share" + tag,
                         {"FILESHARE_TEST=" + base, pwk::test::LOCAL_PAGE_SCRIPTS});
        // The link is known only once the share has printed it, so the browser cannot start before
        // this wait ends.
        std::string link = share.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << share.out() << share.err();
        std::vector<std::string> node{"node", script.string(), link};
        node.insert(node.end(), c.scriptArgs.begin(), c.scriptArgs.end());
        Outcome page = ProgramRun(dir_, node, "node" + tag).wait(180s);
        EXPECT_EQ(page.code, 0) << page.out << page.err;
        EXPECT_NE(page.out.find("passed: 0 failures"), std::string::npos) << page.out << page.err;
        ::kill(share.pid(), SIGINT);
        // No download limit was given, so the share is ended by SIGINT and must still exit with 0.
        EXPECT_EQ(share.wait().code, 0);
    }

    // One download notice and one confirmation, both from the first share.
    Value counts = pwk::parseJson(
        pwk::test::runShell("curl -sS " + pwk::test::shellQuote(base + "/__control/counts")).out);
    // The counts are read after both shares have exited, so a request made by the second would
    // already be included and push the number above 2.
    EXPECT_EQ(counts.asDict().at("counts").asDict().get("/api/receipt/notify/"), Value(2));
    std::vector<Dict> bodies;
    for (int i = 0; i < 2; ++i) {
        auto line = service.waitFor("\"path\": \"/api/receipt/notify/\"", 30s);
        ASSERT_TRUE(line);
        // Two parses are needed: the service's line is JSON, and its body field holds the
        // request's own JSON as a string.
        bodies.push_back(pwk::parseJson(pwk::parseJson(*line).asDict().at("body").asString())
                             .asDict());
    }
    int confirmations = 0;
    for (const auto& b : bodies) {
        // The order of the two requests is not assumed. The one with a senderMessage is the
        // confirmation, and the other is passed over.
        if (!b.contains("senderMessage")) continue;
        ++confirmations;
        // The comparison is made on the parsed value, so it does not matter how the JSON escaped
        // the message on its way.
        EXPECT_EQ(b.at("senderMessage"), Value(message));
        EXPECT_EQ(b.at("receiverMessage"), Value("thank you"));
    }
    EXPECT_EQ(confirmations, 1);
}

} // namespace
