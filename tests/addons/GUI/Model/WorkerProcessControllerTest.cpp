#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "addons/GUI/Model/WorkerProcessController.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace pwk::gui {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> readAllLines(RunHandle& run) {
    std::vector<std::string> lines;
    while (!run.outputEnded()) {
        auto batch = run.takeLines(200ms);
        lines.insert(lines.end(), batch.begin(), batch.end());
    }
    return lines;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '\0'))
        parts.push_back(part);
    return parts;
}

TEST(WorkerProcessController, LinesArriveDecodedInOrderAndTheStatusIsTheWorkers) {
    WorkerProcessController controller(std::nullopt);
    auto run = controller.start(
        {"python3", "-c",
         "import sys\n"
         "w = sys.stdout.buffer\n"
         "w.write(b'GUI progress: 10\\nplain\\nx GUI progress: 5 y\\nbad \\xff\\xfe bytes\\n')\n"
         "w.flush()\n"
         "sys.stderr.write('to stderr\\n'); sys.stderr.flush()\n"
         "w.write(b'last without newline'); w.flush()\n"
         "sys.exit(3)\n"});
    auto lines = readAllLines(*run);
    EXPECT_EQ(lines, (std::vector<std::string>{"GUI progress: 10", "plain", "x GUI progress: 5 y",
                                               "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "to stderr",
                                               "last without newline"}));
    EXPECT_EQ(run->wait(), 3);
    EXPECT_EQ(run->poll(), 3);
}

TEST(WorkerProcessController, StopEndsTheWholeGroupEvenWhenTheWorkerIgnoresInterrupts) {
    struct Case {
        const char* name;
        const char* script;
        bool cleanExit;
    };
    // A worker that leaves through the Ctrl+C road, and one that refuses it and keeps a child.
    const Case cases[] = {
        {"interruptible",
         "import subprocess, sys, time\n"
         "try:\n"
         "    child = subprocess.Popen(['sleep', '60'])\n"
         "    print(child.pid, flush=True)\n"
         "    time.sleep(60)\n"
         "except KeyboardInterrupt:\n"
         "    child.kill(); child.wait(); sys.exit(0)\n",
         true},
        {"stubborn",
         "import signal, subprocess, time\n"
         "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
         "child = subprocess.Popen(['sleep', '60'])\n"
         "print(child.pid, flush=True)\n"
         "time.sleep(60)\n",
         false},
    };
    WorkerProcessController controller(std::nullopt);
    for (const auto& c : cases) {
        auto run = controller.start({"python3", "-c", c.script});
        std::vector<std::string> lines;
        ASSERT_TRUE(test::waitFor([&] {
            auto batch = run->takeLines(50ms);
            lines.insert(lines.end(), batch.begin(), batch.end());
            return !lines.empty();
        })) << c.name;
        pid_t grandchild = std::stoi(lines.front());
        pid_t group = ::getpgid(grandchild);
        ASSERT_GT(group, 0) << c.name;
        ASSERT_NE(group, ::getpgrp()) << c.name;
        run->stop();
        EXPECT_NE(::kill(-group, 0), 0) << c.name << ": a member of the worker's group lives on";
        auto status = run->poll();
        ASSERT_TRUE(status) << c.name;
        if (c.cleanExit)
            EXPECT_EQ(*status, 0) << c.name;
        else
            EXPECT_EQ(*status, -SIGKILL) << c.name;
        run->stop(); // a second stop, and the one of the destructor, signal nothing
    }
}

TEST(WorkerProcessController, TheChannelReachesTheWorkerThroughItsEnvironmentOnly) {
    test::ScopedEnv stale({{"GUI_WORKER", "from-shell"},
                           {"PWK_HOOK_URL", "http://stale@127.0.0.1:1/events"},
                           {"PWK_GUI_RECIPIENT_AUTH", "stale"},
                           {"PWK_P2P_UPLOAD", "stale"},
                           {"PWK_GUIDE", "kept"}});
    const std::string url = "http://pwk-gui:0123456789abcdef0123456789abcdef@127.0.0.1:5/events";
    test::TempDir dir("pwk-gui-env");
    std::string script = "import os, sys, time\n"
                         "print(os.getpid(), flush=True)\n"
                         "time.sleep(60)\n";
    WorkerProcessController controller(url);
    auto run = controller.start({"python3", "-c", script});
    std::vector<std::string> lines;
    ASSERT_TRUE(test::waitFor([&] {
        auto batch = run->takeLines(50ms);
        lines.insert(lines.end(), batch.begin(), batch.end());
        return !lines.empty();
    }));
    std::string pid = lines.front();
    auto environ = splitNul(slurp("/proc/" + pid + "/environ"));
    auto has = [&](const std::string& entry) {
        return std::find(environ.begin(), environ.end(), entry) != environ.end();
    };
    auto hasName = [&](const std::string& name) {
        return std::any_of(environ.begin(), environ.end(),
                           [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    EXPECT_TRUE(has("GUI_WORKER=1"));
    EXPECT_TRUE(has("PWK_HOOK_URL=" + url));
    EXPECT_FALSE(hasName("PWK_GUI_RECIPIENT_AUTH"));
    EXPECT_FALSE(hasName("PWK_P2P_UPLOAD"));
    EXPECT_TRUE(has("PWK_GUIDE=kept"));
    EXPECT_EQ(slurp("/proc/" + pid + "/cmdline").find("pwk-gui"), std::string::npos);
    run->stop();
}

TEST(WorkerEnvironment, RemovesInheritedChannelVariablesBeforeSettingItsOwn) {
    EnvChanges changes = workerEnvironment({"HOME", "PWK_GUI_X", "GUI_WORKER", "PWK_P2P_UPLOAD",
                                            "PWK_HOOK_URL", "PWK_GUIX", "GUI_WORKERS"},
                                           std::nullopt);
    EnvChanges expected = {{"PWK_GUI_X", std::nullopt},
                           {"GUI_WORKER", std::nullopt},
                           {"PWK_P2P_UPLOAD", std::nullopt},
                           {"PWK_HOOK_URL", std::nullopt},
                           {"GUI_WORKER", "1"}};
    EXPECT_EQ(changes, expected);
}

TEST(WorkerProcessController, EachVariableReachesTheWorkerOnceWithTheWindowsProcessId) {
    // As in the window: its own hook URL is in its environment before the controller is made,
    // and a pending upload is set for the next worker on top of an inherited one.
    const std::string url = "http://pwk-gui:0123456789abcdef0123456789abcdef@127.0.0.1:5/events";
    test::ScopedEnv window(
        {{"PWK_HOOK_URL", url}, {"PWK_P2P_UPLOAD", "inherited"}, {"PWK_GUI_WINDOW_PID", "1"}});
    WorkerProcessController controller(url);
    controller.addPerRunChanges([] { return EnvChanges{{"PWK_P2P_UPLOAD", "pending"}}; });
    auto run = controller.start({"python3", "-c",
                                 "import os, time\nprint(os.getpid(), flush=True)\n"
                                 "time.sleep(60)\n"});
    std::vector<std::string> lines;
    ASSERT_TRUE(test::waitFor([&] {
        auto batch = run->takeLines(50ms);
        lines.insert(lines.end(), batch.begin(), batch.end());
        return !lines.empty();
    }));
    auto environ = splitNul(slurp("/proc/" + lines.front() + "/environ"));
    std::vector<std::string> names;
    for (const auto& entry : environ)
        names.push_back(entry.substr(0, entry.find('=')));
    std::sort(names.begin(), names.end());
    auto twice = std::adjacent_find(names.begin(), names.end());
    EXPECT_EQ(twice, names.end()) << *twice << " appears more than once";
    auto has = [&](const std::string& entry) {
        return std::find(environ.begin(), environ.end(), entry) != environ.end();
    };
    EXPECT_TRUE(has("PWK_HOOK_URL=" + url));
    EXPECT_TRUE(has("PWK_P2P_UPLOAD=pending"));
    EXPECT_TRUE(has("GUI_WORKER=1"));
    EXPECT_TRUE(has("PWK_GUI_WINDOW_PID=" + std::to_string(::getpid())));
    run->stop();
}

TEST(WorkerEnvironment, CollapsingKeepsTheLastChangeOfEachNameInFirstOrder) {
    EnvChanges changes = collapseChanges({{"A", std::nullopt},
                                          {"B", "1"},
                                          {"A", "set"},
                                          {"C", "x"},
                                          {"B", std::nullopt},
                                          {"C", "y"}});
    EnvChanges expected = {{"A", "set"}, {"B", std::nullopt}, {"C", "y"}};
    EXPECT_EQ(changes, expected);
    EXPECT_TRUE(collapseChanges({}).empty());
}

TEST(WorkerProcessController, AProgramThatCannotStartIsAnError) {
    WorkerProcessController controller(std::nullopt);
    EXPECT_ANY_THROW(controller.start({"/nonexistent/pwk-worker"}));
}

} // namespace
} // namespace pwk::gui
