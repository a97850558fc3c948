/*
 * Drives keygen --share through the parser and the handler in a scratch working directory, then
 * fires completion events from four threads at once. The handler fills in the same Arguments
 * object that the checks read, and leaves event subscribers behind that delete the private key.
 * The print sink and the working directory belong to the whole process, so the test puts both back
 * at its end.
 */
#include "Core/KeygenCommand.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Utils/Console.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

// keygen --share in a scratch folder: the option record it leaves for the share driver, then
// completions arriving together on several threads.
TEST(KeygenShare, RecordIsAOneDownloadShareAndTheDeleterRunsOnce) {
    loadKernel();
    registerCryptoBackends();
    std::string templ =
        (std::filesystem::temp_directory_path() / "pwk-keygen-unit-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
    fs::path dir = ::mkdtemp(templ.data());
    fs::path previous = fs::current_path();
    fs::current_path(dir);
    std::string printed;
    std::mutex printedMutex;
    setPrintSink([&](std::string_view line) {
        // The completion threads print too, and unlocked appends to one string would be a data
        // race.
        std::lock_guard lock(printedMutex);
        printed += line;
    });
    testing::CaptureLog log("Core.KeygenCommand");

    CLIParsers parsers = configureCLIParser();
    Arguments args = parseCommandLine(
        parsers, {"keygen", "--share", "--json", "j.json", "--pickup-code", "246810"});
    auto result = handleKeygenCommand(args, parsers.shareSubparser.get());
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(args.str("file"), (dir / "recipient.pwkkey").string());
    EXPECT_EQ(args.integer("maxDownloads"), 1);
    EXPECT_EQ(args.str("json"), "j.json");
    EXPECT_EQ(args.str("pickupCode"), "246810");
    EXPECT_EQ(args.str("recipientAuth"), "pickup"); // inferred by the validator
    // Every other share option has the share command's default.
    EXPECT_FALSE(args.has("port"));
    EXPECT_EQ(args.integer("timeout"), 0);
    EXPECT_FALSE(args.flag("e2ee"));
    EXPECT_FALSE(args.flag("vfs"));
    EXPECT_FALSE(args.flag("forceRelay"));
    EXPECT_TRUE(printed.ends_with("Sharing private key (download once, then auto-deleted).\n\n"))
        << printed;
    ASSERT_TRUE(fs::exists(dir / "recipient.pwkkey"));

    // Drops the text printed so far, so the equality check below sees only what the completions
    // print.
    printed.clear();
    std::atomic<bool> go{false};
    std::vector<std::jthread> completions;
    for (int i = 0; i < 4; ++i) {
        completions.emplace_back([&, i] {
            // Spinning until go is set makes the triggers overlap instead of running one by one as
            // the threads start.
            while (!go)
                std::this_thread::yield();
            // Threads 1 and 3 fire the WebRTC event, 0 and 2 the plain one, so both kinds race for
            // the same key.
            if (i % 2)
                PWKEvent::webrtcTransferCompleted.trigger({});
            else
                PWKEvent::downloadCompleted.trigger({});
        });
    }
    go = true;
    // Destroying the jthreads joins them, so the triggers have returned before printed is read
    // without the lock.
    completions.clear();

    EXPECT_EQ(printed, "Private key deleted: recipient.pwkkey\n");
    EXPECT_FALSE(fs::exists(dir / "recipient.pwkkey"));
    EXPECT_TRUE(fs::exists(dir / "recipient.pwkpub"));
    int warnings = 0;
    for (const auto& m : log.messages())
        warnings += m == "Failed to delete private key recipient.pwkkey: No such file or directory";
    // Four triggers and one successful delete: the other 4 - 1 = 3 find no file and log a warning.
    EXPECT_EQ(warnings, 3);

    setPrintSink({});
    // Leaves the scratch folder before it is removed, so the process keeps a valid working
    // directory.
    fs::current_path(previous);
    fs::remove_all(dir);
}

} // namespace
} // namespace pwk
