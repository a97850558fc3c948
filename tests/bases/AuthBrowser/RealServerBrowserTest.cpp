// The download page in headless Chromium against real sharing servers
// (tests/browser/real_server.mjs): a plain share, a pickup-code share and an end-to-end
// encrypted share, each downloaded through the server's own handler and compared with the
// source.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/BrowserScripts.h"
#include "fixtures/PrivateNetwork.h"
#include "support/RunCommand.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using testing::RunningServer;

struct RealShare {
    RealShare(const std::string& file, const std::string& uid, ServerConfig config)
        : uid(uid), running(createServer(SourceReader::build(file), 0, uid, "127.0.0.1", {}, {},
                                         std::move(config))) {
        running.server->setStaticRoot(fs::path(PWK_SOURCE_DIR) / "static");
    }
    std::string link() const { return running.url("/" + uid); }
    std::string uid;
    RunningServer running;
};

TEST(RealServerBrowser, PlainPickupAndE2EESharesDownloadThroughTheHandler) {
    if (!testing::browserScriptsRunnable()) GTEST_SKIP() << testing::BROWSER_SKIP_REASON;
    testing::enterPrivateLoopbackNetworkWherePossible();
    const fs::path browserDir = testing::browserScriptsDir();
    registerCryptoBackends();

    fs::path dir = fs::temp_directory_path() / ("pwk-real-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Several E2EE chunks and a short last one, so tags are fetched in more than one batch.
    std::string content;
    for (int i = 0; i < 3 * 262144 + 12345; ++i)
        content += static_cast<char>((i * 131 + i / 7) & 0xff);
    fs::path source = dir / "real source.bin";
    std::ofstream(source, std::ios::binary) << content;

    ServerConfig plainConfig;
    ServerConfig pickupConfig;
    pickupConfig.recipientAuth =
        std::make_shared<RecipientAuth>(RecipientAuth::create("pickup", std::nullopt, "024680"));
    ServerConfig e2eeConfig;
    e2eeConfig.e2eeEnabled = true;
    RealShare plain(source.string(), "PlainUid", plainConfig);
    RealShare pickup(source.string(), "PickUid2", pickupConfig);
    RealShare e2ee(source.string(), "E2eeUid3", e2eeConfig);

    std::string cmd = "cd '" + browserDir.string() + "' && node real_server.mjs '" +
                      source.string() + "' '" + plain.link() + "' '" + pickup.link() + "' '" +
                      e2ee.link() + "' 2>&1";
    auto [status, output] = test::runShell(cmd);
    std::error_code ec;
    fs::remove_all(dir, ec);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("passed: 0 failures"), std::string::npos) << output;
    // The server handed out its one session to the browser that gave the code.
    EXPECT_TRUE(pickup.running.server->downloadSessionStore().claimed());
    // Each share counted the browser's whole download.
    EXPECT_GE(plain.running.server->downloadCount(), 1);
    EXPECT_GE(pickup.running.server->downloadCount(), 1);
    EXPECT_GE(e2ee.running.server->downloadCount(), 1);
}

} // namespace
} // namespace pwk
