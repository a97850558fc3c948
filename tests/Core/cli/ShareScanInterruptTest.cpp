// Ctrl+C during the folder scan ends the share there: against a remote folder whose listing
// never comes, the run ends with the Ctrl+C exit before any tunnel, leaving nothing behind.

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"
#include "bases/VFS/StandInServer.h"
#include "support/WaitFor.h"

namespace clitest {
namespace {

class ShareScanInterrupt : public BinaryTest {};

TEST_F(ShareScanInterrupt, CtrlCDuringTheScanOfARemoteFolderEndsTheRunAtOnce) {
    const fs::path root = dir_;
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "home/.parcelwick");
    writeFile(root / "home/.parcelwick/tunnels.json", LOCAL_TUNNELS);
    pwk::test::StandInServer server("abc");
    server.setJson("/stat?id=1", R"({"ok": true, "id": "1", "isDir": true, "size": 0})");
    server.setJson("/list?id=1", R"({"ok": true, "entries": [
        {"id": "5", "name": "slow", "isDir": true}]})");
    // The listing of "slow" is held past the client's own time-out: only Ctrl+C ends the wait.
    server.holdAnswers("/list?id=5");
    ProgramRun share(root, shareCommand({server.uri()}), "share",
                     {"TMPDIR=" + (root / "tmp").string(),
                      "READER_CRC_MANIFEST_DIR=" + (root / "tmp").string()});
    ASSERT_TRUE(pwk::test::waitFor([&] { return server.count("/list?id=5") == 1; }, 30s))
        << share.out() << share.err();
    ::kill(share.pid(), SIGINT);
    Outcome o = share.wait(20s); // the client alone would wait 30 s, then try again
    server.release();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("\nExiting on user request (Ctrl+C)...\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Establishing tunnel"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("http://127.0.0.1:"), std::string::npos) << "a link was printed";
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << "the run left files behind";
}

} // namespace
} // namespace clitest
