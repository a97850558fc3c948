// The account commands of the built program against the service stand-in: login and register
// with the e-mail code on standard input, then status and logout in new processes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "addons/auth/process/AuthRig.h"

namespace pwk {
namespace {

using test::AuthRig;
using test::DriverRun;

// pwk (the rig's program in this test) in the rig's folder with `input` on standard input,
// then end of input.
DriverRun pwk(const AuthRig& rig, const std::vector<std::string>& args,
              const std::string& input = {}) {
    std::vector<std::string> words{"--cli"};
    words.insert(words.end(), args.begin(), args.end());
    return rig.driver(words, input,
                      {{"PWK_STORAGE_LOCATION", rig.work().string()},
                       {"PWK_LOGGING_LEVEL", "WARNING"}});
}

// GET /api/user/{sn} requests so far, whatever the account identifier.
std::int64_t accountLookups(AuthRig& rig) {
    std::int64_t n = 0;
    const Value counts = rig.control("GET", "counts");
    for (const auto& [path, count] : counts.asDict().at("counts").asDict())
        if (path.rfind("/api/user/", 0) == 0) n += count.asInt();
    return n;
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

TEST(AccountCommands, SignInThenStatusAndLogoutInNewProcesses) {
    for (const char* command : {"login", "register"}) {
        SCOPED_TRACE(command);
        AuthRig rig;
        DriverRun in = pwk(rig, {command, "--mode", "cli", "--email", "a@b.test"}, rig.otp() + "\n");
        EXPECT_EQ(in.code, 0) << in.output;
        EXPECT_TRUE(has(in.output, "Login successful.\n")) << in.output;
        EXPECT_TRUE(std::filesystem::exists(rig.credential()));

        // The account comes from the credential file and the service, with no question asked
        // (standard input is closed at once).
        DriverRun status = pwk(rig, {"status"});
        EXPECT_EQ(status.code, 0) << status.output;
        EXPECT_TRUE(has(status.output, "Authentication Status:\n   User: a\n   Email: a@b.test\n"))
            << status.output;
        EXPECT_EQ(accountLookups(rig), 1);

        DriverRun out = pwk(rig, {"logout"});
        EXPECT_EQ(out.code, 0) << out.output;
        EXPECT_TRUE(has(out.output, "Logging out and clearing credentials\nLogout successful.\n"))
            << out.output;
        EXPECT_FALSE(std::filesystem::exists(rig.credential()));

        DriverRun after = pwk(rig, {"status"});
        EXPECT_EQ(after.code, 0) << after.output;
        EXPECT_TRUE(has(after.output, "   User: Not logged in\n   Email: Not set\n"))
            << after.output;
    }
}

TEST(AccountCommands, ACredentialFileThatCannotBeWrittenFailsTheLogin) {
    AuthRig rig;
    std::filesystem::create_directories(rig.credential()); // a folder in its place
    DriverRun in = pwk(rig, {"login", "--mode", "cli", "--email", "a@b.test"}, rig.otp() + "\n");
    EXPECT_EQ(in.code, 1) << in.output;
    EXPECT_TRUE(has(in.output, "Login failed!\n")) << in.output;
    EXPECT_FALSE(has(in.output, "Login successful.")) << in.output;
}

} // namespace
} // namespace pwk
