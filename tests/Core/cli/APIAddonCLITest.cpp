// The service client addon in the built program: loaded first, and pointing the tunnel-token
// server at a test service.

#include <gtest/gtest.h>

#include "Core/cli/CliTestSupport.h"

namespace {

using namespace clitest;

class APIAddonCLI : public BinaryTest {
protected:
    Outcome version(std::map<std::string, std::string> env) {
        env.emplace("PWK_LOGGING_LEVEL", "INFO");
        return ProgramRun(dir_, {BINARY.string(), "--cli", "--version"}, "version",
                          ProgramRun::ExactEnvironment(std::move(env)))
            .wait();
    }
};

TEST_F(APIAddonCLI, LoadsAndSendsTheTunnelTokenRequestToATestService) {
    // The port is never contacted by --version; any loopback address shows the choice.
    const std::string service = "http://127.0.0.1:" + std::to_string(pwk::getAvailablePort());
    Outcome o = version({{"FILESHARE_TEST", service}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("  API          [OK] Loaded"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("Set TUNNEL_TOKEN_SERVER_URL as " + service), std::string::npos)
        << o.err;
    // The addon comes first in the list.
    EXPECT_LT(o.out.find("  API "), o.out.find("  Tunnels "));
}

TEST_F(APIAddonCLI, KeepsATokenServerThatIsAlreadySetAndTheFileCanChooseTheService) {
    const std::string service = "http://127.0.0.1:" + std::to_string(pwk::getAvailablePort());
    Outcome kept = version({{"FILESHARE_TEST", service}, {"TUNNEL_TOKEN_SERVER_URL", "http://x"}});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.err.find("Set TUNNEL_TOKEN_SERVER_URL"), std::string::npos) << kept.err;

    // ".env" is read before the addon loads, so it may name the service; the variable is
    // taken out of the program's environment for this one run.
    writeFile(dir_ / ".env", "FILESHARE_TEST=" + service + "\n");
    Outcome fromFile =
        ProgramRun(dir_,
                   {"/usr/bin/env", "-u", "FILESHARE_TEST", BINARY.string(), "--cli", "--version"},
                   "env-file",
                   ProgramRun::ExactEnvironment(
                       std::map<std::string, std::string>{{"PWK_LOGGING_LEVEL", "INFO"}}))
            .wait();
    EXPECT_EQ(fromFile.code, 0) << fromFile.err;
    EXPECT_NE(fromFile.err.find("Set TUNNEL_TOKEN_SERVER_URL as " + service), std::string::npos)
        << fromFile.err;
}

} // namespace
