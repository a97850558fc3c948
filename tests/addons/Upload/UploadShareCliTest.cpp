// `pwk share --upload` of the built program: the upload driver runs before any tunnel.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bases/Utils/Process.h"
#include "support/ClosedServicePort.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

// Runs the built program in a fresh folder whose home and storage hold no saved login, so the Pull
// upload has to stop at its sign-in check. Exit code and text together show how far it got.
TEST(UploadShareCli, ASignedOutPullUploadEndsWithItsNoticeAndNoTunnel) {
    test::TempDir dir("pwk-upload-cli");
    std::filesystem::create_directories(dir.path() / "home");
    std::ofstream(dir.path() / "f.txt") << "upload me\n";
    ProcessOptions o;
    o.argv = {
        std::string(PWK_BINARY_DIR) + "/pwk", "--cli", "share", "f.txt", "--upload", "6 hours"};
    o.envChanges = {{"HOME", (dir.path() / "home").string()},
                    {"PWK_STORAGE_LOCATION", dir.str()},
                    {"FILESHARE_TEST", test::closedServiceURL()},
                    {"ONLY_BUILTIN_TUNNEL", "True"},
                    {"PWK_LANGUAGE", "en"},
                    {"UPLOAD_METHOD", "Pull"},
                    {"BROWSER", std::nullopt},
                    {"SENTRY_DSN", std::nullopt}};
    o.workingDir = dir.str();
    o.stdinMode = StdioMode::PIPE;
    o.stdoutMode = StdioMode::PIPE;
    // Stderr joins stdout, so the single readAll() below sees both streams and no second pipe can
    // fill up undrained.
    o.stderrMode = StdioMode::STDOUT;
    ChildProcess share(std::move(o));
    // With its input at end of file, a prompt cannot hold the child until the timeout.
    share.closeStdin();
    // Output is drained before wait(), since a child blocked on a full pipe would never exit.
    const std::string output = share.readAll(std::chrono::seconds(120));
    EXPECT_EQ(share.wait(std::chrono::seconds(30)), std::optional<int>(1)) << output;
    EXPECT_NE(output.find("UPLOAD_METHOD environment variable detected, using Pull method to "
                          "upload.\n"),
              std::string::npos)
        << output;
    // The pull strategy talks through the signed-in device; without one nothing is shared.
    EXPECT_NE(output.find("You need to use this feature after login"), std::string::npos)
        << output;
    // These absence checks carry weight because the same output was just shown to hold the
    // expected notices.
    EXPECT_EQ(output.find("Establishing tunnel"), std::string::npos) << output;
    EXPECT_EQ(output.find("Upload functionality requires Upload addon"), std::string::npos)
        << output;
}

} // namespace
} // namespace pwk
