// The README's commands as a newcomer types them, with the program of this build tree: the
// setup block, the "Share and download" block with each of its clients, a folder piped to
// bsdtar, the help commands, the account commands against the service stand-in, the package
// setup and the build-folder check. The blocks are read from README.md itself, so a README
// that changes them changes what runs here. (tests/scripts/readme_commands.tsv names the test
// of every README command.)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Kernel/Value.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

const fs::path SOURCE = PWK_SOURCE_DIR;
const fs::path BUILD = PWK_BINARY_DIR;

// The fenced code blocks of the README, in order.
std::vector<std::string> readmeBlocks() {
    std::string text = readFile(SOURCE / "README.md");
    std::vector<std::string> blocks;
    std::size_t at = 0;
    while ((at = text.find("\n```", at)) != std::string::npos) {
        std::size_t body = text.find('\n', at + 1);
        std::size_t end = text.find("\n```", body);
        if (body == std::string::npos || end == std::string::npos) break;
        blocks.push_back(text.substr(body + 1, end - body));
        at = text.find('\n', end + 1);
        if (at == std::string::npos) break;
    }
    return blocks;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

// `make` as the README runs it, on this build tree from any folder. The packages and the
// configuration are in place (the suite runs after them), so "configure" counts as done.
std::string makeHere() {
    return "make -f '" + (SOURCE / "Makefile").string() + "' -o configure BUILD_DIR='" +
           BUILD.string() + "' JOBS=2";
}

// A README block as a shell script run in the test's folder. The suite runs after the build,
// and a build started from a test could replace the program under the tests beside it, so a
// stand-in `cmake` records the build step instead of running it.
ProgramRun runBlock(const fs::path& dir, const std::string& script, const std::string& tag) {
    fs::create_directories(dir / "tools");
    writeFile(dir / "tools" / "cmake",
              "#!/bin/sh\necho \"cmake $*\" >> '" + (dir / "cmake-calls").string() + "'\n");
    fs::permissions(dir / "tools" / "cmake", fs::perms::owner_all);
    writeFile(dir / (tag + ".sh"), "set -e\n" + script);
    return ProgramRun(
        dir, {"/bin/bash", (dir / (tag + ".sh")).string()}, tag,
        ProgramRun::ExactEnvironment(
            {{"PATH", (dir / "tools").string() + ":/usr/bin:/bin"}, {"PWK_LANGUAGE", "en"}}));
}

// `make run` builds the program alone before it runs it.
void expectBuildOfThePrograms(const fs::path& dir, int runs) {
    std::string calls = readFile(dir / "cmake-calls");
    std::string one = "cmake --build " + BUILD.string() + " -j 2 --target pwk\n";
    std::string expected;
    for (int i = 0; i < runs; ++i)
        expected += one;
    EXPECT_EQ(calls, expected);
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

class ReadmeCommands : public BinaryTest {};

TEST_F(ReadmeCommands, TheSetupBlockRunsTheProgramWithItsArguments) {
    auto blocks = readmeBlocks();
    ASSERT_GE(blocks.size(), 2u);
    const std::string& setup = blocks[0];
    ASSERT_NE(setup.find("make run ARGS=\"--help\""), std::string::npos) << setup;
    ASSERT_NE(setup.find("make test"), std::string::npos) << setup;
    // Its first line; the second is this suite.
    std::string first = setup.substr(0, setup.find('\n'));
    Outcome o = runBlock(dir_, replaceAll(first, "make ", makeHere() + " "), "setup").wait(300s);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("usage: pwk share"), std::string::npos) << o.out << o.err;
    EXPECT_NE(o.out.find("--max-downloads"), std::string::npos) << o.out;
    expectBuildOfThePrograms(dir_, 1);
}

// The block writes tunnels.json and shares README.md for one download; each of the README's
// three clients downloads it on this machine, after which the share ends by itself.
TEST_F(ReadmeCommands, TheShareBlockServesEachClientOnceAndEndsByItself) {
    auto blocks = readmeBlocks();
    ASSERT_GE(blocks.size(), 2u);
    const std::string& block = blocks[1];
    ASSERT_NE(block.find("cat > tunnels.json"), std::string::npos) << block;
    ASSERT_NE(block.find("make run ARGS=\"share README.md --max-downloads 1 --force-relay "
                         "--port 8765\""),
              std::string::npos)
        << block;
    fs::copy_file(SOURCE / "README.md", dir_ / "README.md");
    const std::string shared = readFile(dir_ / "README.md");

    struct Client {
        const char* readme; // as the README writes it
        std::vector<std::string> argv;
        fs::path saved;
        const char* says;
    };
    const std::vector<Client> clients{
        {"curl -o copy.md LINK", {"curl", "-sS", "-o", "copy.md", "LINK"}, dir_ / "copy.md", ""},
        {"wget -O copy.md LINK", {"wget", "-q", "-O", "copy.md", "LINK"}, dir_ / "copy.md", ""},
        // The sender's name is taken, so the download does not replace it.
        {"build/pwk download LINK",
         {BINARY.string(), "download", "LINK"},
         dir_ / "README (1).md",
         "Checksum verified"},
    };
    const std::string readme = readFile(SOURCE / "README.md");
    int n = 0;
    for (const auto& client : clients) {
        SCOPED_TRACE(client.readme);
        EXPECT_NE(readme.find(std::string("`") + client.readme + "`"), std::string::npos);
        std::error_code ec;
        fs::remove(client.saved, ec);
        fs::remove(dir_ / "tunnels.json", ec);
        int port = pwk::getAvailablePort();
        std::string script = replaceAll(block, "make ", makeHere() + " ");
        script = replaceAll(script, "--port 8765", "--port " + std::to_string(port));
        ProgramRun share = runBlock(dir_, script, "share" + std::to_string(n));
        std::string link = share.waitForLine("http://127.0.0.1:", 300s);
        ASSERT_TRUE(std::regex_match(
            link, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port) + "/[A-Za-z0-9]{8}")))
            << link << share.out() << share.err();
        EXPECT_NE(share.out().find("Using tunnel: Local (this machine)"), std::string::npos)
            << share.out();

        std::vector<std::string> argv;
        for (const auto& word : client.argv)
            argv.push_back(word == "LINK" ? link : word);
        Outcome got = ProgramRun(dir_, argv, "client" + std::to_string(n)).wait(120s);
        EXPECT_EQ(got.code, 0) << got.out << got.err;
        EXPECT_TRUE(readFile(client.saved) == shared) << client.saved;
        EXPECT_NE((got.out + got.err).find(client.says), std::string::npos) << got.out << got.err;
        // A client that sends no completion notice counts 5 s after its last byte.
        Outcome ended = share.wait(120s);
        EXPECT_EQ(ended.code, 0) << ended.out << ended.err;
        EXPECT_EQ(occurrences(ended.out, "Maximum downloads (1) reached"), 1) << ended.out;
        EXPECT_EQ(readFile(dir_ / "README.md"), shared) << "the shared file changed";
        ++n;
    }
    expectBuildOfThePrograms(dir_, n);
}

// pwk share FOLDER arrives as a ZIP archive; pwk download LINK --stdout | bsdtar -xf -
// unpacks it from the pipe, with only the content on standard output.
TEST_F(ReadmeCommands, AFolderSharedArrivesWholeThroughThePipeToBsdtar) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    fs::create_directories(dir_ / "photos" / "trip");
    writeFile(dir_ / "photos" / "notes.txt", "first\n");
    writeFile(dir_ / "photos" / "trip" / "day1.bin", patternedBytes(300 * 1024 + 7, 31, 17));
    ProgramRun share(dir_, shareCommand({"photos", "--max-downloads", "1"}), "share");
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();

    fs::create_directories(dir_ / "got");
    Outcome o =
        ProgramRun(dir_ / "got",
                   {"/bin/sh", "-c",
                    "'" + BINARY.string() + "' download '" + link + "' --stdout | bsdtar -xf -"},
                   "pipe")
            .wait(120s);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.err.find("Download complete"), std::string::npos) << o.err;
    fs::path root = dir_ / "got" / "photos";
    if (!fs::exists(root)) root = dir_ / "got"; // the archive may hold the entries at its top
    EXPECT_EQ(readFile(root / "notes.txt"), "first\n");
    EXPECT_TRUE(readFile(root / "trip" / "day1.bin") == patternedBytes(300 * 1024 + 7, 31, 17));
    EXPECT_EQ(share.wait(120s).code, 0);
}

TEST_F(ReadmeCommands, TheHelpCommandsShowWhatTheReadmeSays) {
    struct Case {
        std::vector<std::string> words; // after build/pwk
        std::string shows;
    };
    const std::vector<Case> cases{
        {{"--help"}, "usage: pwk share"},
        {{"--cli"}, "{share,download,upgrade,keygen,login,register,logout,status,shell}"},
        {{"share", "--help"}, "usage: pwk share"},
    };
    const std::string readme = readFile(SOURCE / "README.md");
    int n = 0;
    for (const auto& c : cases) {
        std::string command = "build/pwk";
        std::vector<std::string> argv{BINARY.string()};
        for (const auto& w : c.words) {
            command += " " + w;
            argv.push_back(w);
        }
        SCOPED_TRACE(command);
        EXPECT_NE(readme.find("`" + command + "`"), std::string::npos);
        Outcome o = ProgramRun(dir_, argv, "help" + std::to_string(n++)).wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find(c.shows), std::string::npos) << o.out;
    }
    // The share's help names its options; the command list does not.
    Outcome share = ProgramRun(dir_, {BINARY.string(), "share", "--help"}, "share-help").wait();
    EXPECT_NE(share.out.find("--max-downloads"), std::string::npos) << share.out;
}

// pwk login [--email ADDRESS] [--mode cli|web], pwk status and pwk logout against the stand-in
// of the service, each a process of its own.
TEST_F(ReadmeCommands, AccountCommandsSignInShowTheAccountAndSignOut) {
    FixtureProcess service({"python3", fixturePath("service/standin.py")});
    pwk::Value first = pwk::parseJson(service.lines().at(0));
    const std::string otp = first.asDict().at("otp").asString();
    const std::vector<std::string> env{
        "FILESHARE_TEST=http://127.0.0.1:" + std::to_string(service.port()),
        "ENDORSEMENT_PUBLIC_KEY_B64=" + first.asDict().at("endorsement").asString(),
        "PWK_STORAGE_LOCATION=" + dir_.string()};
    auto pwk = [&](const std::vector<std::string>& words, const std::string& tag, int in = -1) {
        std::vector<std::string> argv{BINARY.string(), "--cli"};
        argv.insert(argv.end(), words.begin(), words.end());
        return ProgramRun(dir_, argv, tag, env, in).wait(120s);
    };

    writeFile(dir_ / "otp.txt", otp + "\n");
    int in = ::open((dir_ / "otp.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    Outcome login = pwk({"login", "--email", "a@b.test", "--mode", "cli"}, "login", in);
    ::close(in);
    EXPECT_EQ(login.code, 0) << login.out << login.err;
    EXPECT_NE(login.out.find("Login successful."), std::string::npos) << login.out << login.err;
    EXPECT_TRUE(fs::exists(dir_ / ".credential"));

    Outcome status = pwk({"status"}, "status");
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("Email: a@b.test"), std::string::npos) << status.out;

    Outcome logout = pwk({"logout"}, "logout");
    EXPECT_EQ(logout.code, 0) << logout.out << logout.err;
    EXPECT_NE(logout.out.find("Logout successful."), std::string::npos) << logout.out;
    EXPECT_FALSE(fs::exists(dir_ / ".credential"));
    Outcome after = pwk({"status"}, "after");
    EXPECT_NE(after.out.find("User: Not logged in"), std::string::npos) << after.out;
}

// scripts/install-deps is idempotent: on a machine that has the packages (the suite runs after
// it) it installs nothing. Stand-ins for the installers record any call instead of installing.
TEST_F(ReadmeCommands, InstallDepsOnAReadyMachineInstallsNothing) {
    fs::create_directories(dir_ / "stubs");
    for (const char* tool : {"apt-get", "sudo", "npm"}) {
        fs::path stub = dir_ / "stubs" / tool;
        writeFile(stub, std::string("#!/bin/sh\necho ") + tool + " >> '" +
                            (dir_ / "called").string() + "'\nexit 1\n");
        fs::permissions(stub, fs::perms::owner_all);
    }
    Outcome o = ProgramRun(dir_, {(SOURCE / "scripts" / "install-deps").string()}, "deps",
                           ProgramRun::ExactEnvironment(
                               {{"PATH", (dir_ / "stubs").string() + ":/usr/bin:/bin"}}))
                    .wait(120s);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "called")) << readFile(dir_ / "called");
}

// scripts/check-build-folder BUILD: this build folder and an installed copy serve the page.
TEST_F(ReadmeCommands, TheBuildFolderCheckPassesForThisBuild) {
    Outcome o =
        ProgramRun(dir_, {(SOURCE / "scripts" / "check-build-folder").string(), BUILD.string()},
                   "check", {"TMPDIR=" + dir_.string()})
            .wait(300s);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("build folder serves the page, its scripts and the file"),
              std::string::npos)
        << o.out << o.err;
    EXPECT_NE(o.out.find("installed program serves the page, its scripts and the file"),
              std::string::npos)
        << o.out << o.err;
}

} // namespace
