// The account commands of the built program against the service stand-in: login and register
// with the e-mail code on standard input, then status and logout in new processes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>

#include <fstream>
#include <thread>

#include "Core/cli/CliTestSupport.h"
#include "addons/auth/process/AuthRig.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Strings.h"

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

TEST(AccountCommands, TheInvitePageNamesTheLinkThenTheDeviceAndTheAddress) {
    AuthRig rig;
    ASSERT_EQ(pwk(rig, {"login", "--mode", "cli", "--email", "a@b.test"}, rig.otp() + "\n").code,
              0);
    std::string port = std::to_string(getAvailablePort());
    clitest::writeFile(rig.work() / "tunnels.json", clitest::LOCAL_TUNNELS);
    clitest::writeFile(rig.work() / "shared.txt", "invite me\n");
    const auto opened = rig.work() / "opened.txt";
    clitest::writeFile(rig.work() / "browser.sh", "#!/bin/sh\necho \"$1\" >> '" +
                                                      opened.string() + "'\n");
    std::filesystem::permissions(rig.work() / "browser.sh", std::filesystem::perms::owner_all);
    ProcessOptions o = rig.driverOptions({"--cli", "share", "shared.txt", "--invite",
                                          "--force-relay", "--port", port},
                                         {{"PWK_STORAGE_LOCATION", rig.work().string()},
                                          {"BROWSER", (rig.work() / "browser.sh").string()}});
    ChildProcess share(std::move(o));
    share.closeStdin();
    std::string link;
    while (auto line = share.readLine(std::chrono::seconds(60))) {
        if (line->rfind("http://127.0.0.1:" + port + "/", 0) == 0) {
            link = *line;
            break;
        }
    }
    ASSERT_FALSE(link.empty());
    std::string url;
    for (int i = 0; i < 600 && url.empty(); ++i) {
        std::ifstream in(opened);
        std::getline(in, url);
        if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(share.pid(), SIGINT);
    EXPECT_EQ(share.wait(std::chrono::seconds(30)), std::optional<int>(0));
    // The query in order: link, the public device identifier, the account's address.
    auto query = url.substr(url.find('?') + 1);
    EXPECT_EQ(url.substr(0, url.find('?')), rig.base() + "/invite") << url;
    EXPECT_EQ(query.rfind("link=" + percentEncode(link, "", true) + "&deviceId=", 0), 0u) << url;
    EXPECT_NE(query.find("&email=a%40b.test"), std::string::npos) << url;
    EXPECT_EQ(query.find("&email="), query.size() - std::string("&email=a%40b.test").size());
}

TEST(AccountCommands, CommandHelpsAreTranslatedAndTheModeDefaultsToTheConsole) {
    AuthRig rig;
    DriverRun main = pwk(rig, {});
    EXPECT_TRUE(has(main.output, "Login to Parcelwick account")) << main.output;
    DriverRun login = pwk(rig, {"login", "--help"});
    EXPECT_EQ(login.code, 0);
    EXPECT_TRUE(has(login.output, "(default: cli)")) << login.output; // no windowed form here
    ProcessOptions o = rig.driverOptions({"--cli"}, {{"PWK_LANGUAGE", "zh_TW"}});
    ChildProcess child(std::move(o));
    child.closeStdin();
    std::string translated = child.readAll(std::chrono::seconds(60));
    child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(has(translated, "登入 Parcelwick 帳號")) << translated;
    ProcessOptions o2 =
        rig.driverOptions({"--cli", "register", "--help"}, {{"PWK_LANGUAGE", "zh_TW"}});
    ChildProcess child2(std::move(o2));
    child2.closeStdin();
    std::string registerHelp = child2.readAll(std::chrono::seconds(60));
    child2.wait(std::chrono::seconds(30));
    // The option helps of the account commands stay as they are.
    EXPECT_TRUE(has(registerHelp, "Email address for register")) << registerHelp;
}

} // namespace
} // namespace pwk
