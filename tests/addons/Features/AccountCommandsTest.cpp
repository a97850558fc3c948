// The account commands of the built program against the service stand-in: login and register
// with the e-mail code on standard input, then status and logout in new processes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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

// A ".env" in the working folder can choose the service but never its endorsement key: the
// stand-in's vouchers fail the built-in key's check, and nothing is stored.
TEST(AccountCommands, AnEnvFileCannotMakeAForeignServiceTrusted) {
    AuthRig rig;
    clitest::writeFile(rig.work() / ".env",
                       "FILESHARE_TEST=" + rig.base() +
                           "\nENDORSEMENT_PUBLIC_KEY_B64=" + rig.endorsement() + "\n");
    DriverRun in =
        rig.driver({"--cli", "login", "--mode", "cli", "--email", "a@b.test"}, rig.otp() + "\n",
                   {{"FILESHARE_TEST", std::nullopt},
                    {"ENDORSEMENT_PUBLIC_KEY_B64", std::nullopt},
                    {"PWK_STORAGE_LOCATION", rig.work().string()},
                    {"PWK_LOGGING_LEVEL", "WARNING"}});
    EXPECT_EQ(in.code, 1) << in.output;
    EXPECT_TRUE(has(in.output, "Warning: .env line 2: ENDORSEMENT_PUBLIC_KEY_B64 is read only "
                               "from the environment, ignored\n"))
        << in.output;
    EXPECT_TRUE(has(in.output, "[VERIFY] [ERROR] Verification failed")) << in.output;
    EXPECT_TRUE(has(in.output, "Login failed!\n")) << in.output;
    EXPECT_FALSE(has(in.output, "Login successful.")) << in.output;
    // The service of the file was the one asked, and no device was bound to it.
    EXPECT_GE(rig.count("/user/login"), 1);
    EXPECT_EQ(rig.state().at("deviceLogins"), Value(0));
    EXPECT_FALSE(std::filesystem::exists(rig.credential()));
    EXPECT_FALSE(std::filesystem::exists(rig.home() / ".parcelwick" / ".credential"));
}

// The working folder's ".credential" is the one every account command reads first, so logout
// removes that one and login replaces it, whatever the storage folder holds.
TEST(AccountCommands, LoginStatusAndLogoutActOnTheFileThatIsRead) {
    AuthRig rig;
    // Signed in as x, with the credential in the working folder only.
    ASSERT_EQ(pwk(rig, {"login", "--mode", "cli", "--email", "x@b.test"}, rig.otp() + "\n").code,
              0);
    ASSERT_TRUE(std::filesystem::exists(rig.credential()));
    const std::filesystem::path stored = rig.home() / ".parcelwick" / ".credential";
    // From here on, the storage folder is the home folder's.
    auto run = [&](const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> words{"--cli"};
        words.insert(words.end(), args.begin(), args.end());
        return rig.driver(
            words, input,
            {{"PWK_STORAGE_LOCATION", std::nullopt}, {"PWK_LOGGING_LEVEL", "WARNING"}});
    };
    DriverRun status = run({"status"});
    EXPECT_TRUE(has(status.output, "   User: x\n")) << status.output;

    DriverRun out = run({"logout"});
    EXPECT_EQ(out.code, 0) << out.output;
    EXPECT_TRUE(has(out.output, "Logout successful.\nRemoved the credential file " +
                                    rig.credential().string() + "\n"))
        << out.output;
    EXPECT_FALSE(std::filesystem::exists(rig.credential()));
    status = run({"status"});
    EXPECT_TRUE(has(status.output, "   User: Not logged in\n")) << status.output;

    // x again in the working folder; a login as a now replaces that file, which the next
    // status reads.
    ASSERT_EQ(pwk(rig, {"login", "--mode", "cli", "--email", "x@b.test"}, rig.otp() + "\n").code,
              0);
    DriverRun in = run({"login", "--mode", "cli", "--email", "a@b.test"}, rig.otp() + "\n");
    EXPECT_EQ(in.code, 0) << in.output;
    status = run({"status"});
    EXPECT_TRUE(has(status.output, "   User: a\n   Email: a@b.test\n")) << status.output;
    EXPECT_FALSE(std::filesystem::exists(stored));
}

// A credential that is no small regular file is refused at once, by name, and the command
// fails; a FIFO never holds it.
TEST(AccountCommands, ACredentialThatIsNoSmallRegularFileIsRefused) {
    AuthRig rig;
    const std::string path = rig.credential().string();
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string message;
    };
    const std::vector<Case> cases{
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         "Refusing a link in place of the file: '" + path + "'"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "Not a regular file: '" + path + "'"},
        {"folder", [&] { std::filesystem::create_directory(path); },
         "[Errno 21] Is a directory: '" + path + "'"},
        {"oversized",
         [&] {
             clitest::writeFile(path, "{}");
             ASSERT_EQ(::truncate(path.c_str(), 1024 * 1024), 0);
         },
         "File too large (over 64 KiB): '" + path + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.plant();
        DriverRun status = pwk(rig, {"status"});
        EXPECT_EQ(status.code, 1) << status.output;
        EXPECT_TRUE(has(status.output, c.message)) << status.output;
    }
    std::filesystem::remove_all(path);
}

// The login form mails a code: when the service drops the connection after taking it, the
// form is not sent a second time on a new one (libcurl would, on a reused connection).
TEST(AccountCommands, ALoginFormTheServiceDroppedIsNotSentAgain) {
    AuthRig rig;
    rig.script({{"path", "/user/login"}, {"method", "POST"}, {"reset", true}, {"times", 1}});
    DriverRun in = pwk(rig, {"login", "--mode", "cli", "--email", "a@b.test"}, rig.otp() + "\n");
    EXPECT_EQ(in.code, 1) << in.output;
    EXPECT_TRUE(has(in.output, "/user/login failed: Empty reply from server")) << in.output;
    EXPECT_FALSE(has(in.output, "Login successful.")) << in.output;
    EXPECT_EQ(rig.requests("POST", "/user/login").size(), 1u);
}

} // namespace
} // namespace pwk
