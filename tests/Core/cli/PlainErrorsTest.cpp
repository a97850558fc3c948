// Ordinary mistakes with the real binary: each run ends with exit 1 and a first line that names
// the cause and its object, without the report block of unexpected failures.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/LoopbackListener.h"

namespace {

using namespace clitest;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

// Runs a table of failing commands one after another in one test folder and compares exit code and
// first output line with the expected ones. Two listeners and a receiver that answers 403 stay
// alive around the loop, and whether the download made contact is checked after it.
class PlainErrors : public BinaryTest {};

TEST_F(PlainErrors, FirstLineNamesTheCause) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    writeFile(dir_ / "a.txt", "a\n");
    pwk::test::LoopbackListener taken;
    pwk::test::LoopbackListener sender; // a "share" that must never see a request
    FixtureProcess refusing({"python3", fixturePath("hook/hook_receiver.py"), "--config",
                             R"({"default": {"status": 403, "body": "no"}})"});
    const std::string hookURL = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/events";
    // One free port serves several cases, because each run is waited for before the next one
    // starts.
    const std::string port = std::to_string(pwk::getAvailablePort());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string firstLine;
    };
    std::vector<Case> cases{
        {"port in use",
         {"share", "a.txt", "--port", std::to_string(taken.port)},
         "Port " + std::to_string(taken.port) + " is already in use"},
        {"output folder missing",
         {"download", "http://127.0.0.1:" + std::to_string(sender.port) + "/Ab3dE5gH", "-o",
          "missing_dir/x"},
         "Cannot write missing_dir/x: the folder missing_dir does not exist"},
        {"hook refuses",
         {"--hook", hookURL, "share", "a.txt", "--port", port},
         "The hook receiver " + hookURL + " refused the first event: 403"},
        {"hook scheme", {"--hook", "ftp://127.0.0.1/x", "share", "a.txt", "--port", port},
         "Unsupported hook URL scheme: ftp"},
    };
    // Permission bits bind only an unprivileged user: run that case as nobody.
    fs::path locked = dir_ / "locked";
    fs::create_directories(locked / "inner");
    // Root passes permission checks and is needed to switch user, so without root or setpriv this
    // case is left out.
    bool asNobody = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
    if (asNobody) {
        fs::create_directories(dir_ / "home");
        // The switched user does not own these folders; closed to it, they could stop the run
        // before it reaches the locked one.
        fs::permissions(dir_, fs::perms::all);
        fs::permissions(dir_ / "home", fs::perms::all);
        fs::permissions(locked, fs::perms::none);
        cases.push_back({"unreadable folder",
                         {"share", "locked", "--port", port},
                         "Cannot read the folder " + locked.string() + ": permission denied"});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{BINARY.string(), "--cli"};
        // Matches the label pushed above, so both strings must change together; otherwise the case
        // runs as root, which can read the folder.
        if (std::string(c.what) == "unreadable folder")
            argv = {"setpriv",        "--reuid=65534", "--regid=65534",
                    "--clear-groups", BINARY.string(), "--cli"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome o = ProgramRun(dir_, argv, "case" + std::to_string(n++)).wait();
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        // Without a newline, find gives npos and substr keeps the whole output, so a single
        // unterminated line still compares in full.
        EXPECT_EQ(o.out.substr(0, o.out.find('\n')), c.firstLine) << o.out << o.err;
        EXPECT_EQ(o.out.find("Oops"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("Please share the link"), std::string::npos) << "a link was made";
    }
    // A pending connection would mean the output folder was checked only after contacting the
    // sender.
    EXPECT_FALSE(sender.connectionWaiting()) << "the download asked the sender first";
    if (asNobody) fs::permissions(locked, fs::perms::owner_all);
}

} // namespace
