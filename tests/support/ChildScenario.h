#pragma once

// Runs one scenario of the calling test program in a fresh process, for state that is
// process-wide (loggers, the error reporter). The test program registers a test that runs the
// scenario given in PWK_CHILD_SCENARIO; it exists only in the child, so a run of the program
// for itself neither lists nor skips it.
//
//   const bool child = registerChildScenarios("Child", "Run", "logging",
//                                             {{"console", scenarioConsole}});
//   ChildRun run = runChildScenario("Child.Run", "console", {{"PWK_LOGGING_LEVEL", "debug"}});
//
// A child test of another kind (its own variables) is registered the same way:
//
//   const bool clip = registerChildTest("ClipboardChild", "Run", "PWK_CLIP_CHILD", [] { ... });

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Utils/Process.h"

namespace pwk::test {

struct ChildRun {
    int status = -999;
    std::string output; // stdout and stderr together
};

// The variables that change what logging does are cleared unless `env` sets them.
inline ChildRun
runChildScenario(const std::string& testName, const std::string& scenario,
                 std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    using namespace std::chrono_literals;
    ProcessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=" + testName, "--gtest_brief=1"};
    o.stdoutMode = StdioMode::PIPE;
    o.stderrMode = StdioMode::STDOUT;
    env.emplace_back("PWK_CHILD_SCENARIO", scenario);
    for (const char* name :
         {"PWK_LOGGING_LEVEL", "PWK_PUBLIC_VERSION", "SENTRY_DSN", "DEV_ENV_PREFIX"}) {
        bool given = false;
        for (auto& [k, v] : env)
            given = given || k == name;
        if (!given) env.emplace_back(name, std::nullopt);
    }
    o.envChanges = std::move(env);
    ChildProcess child(std::move(o));
    ChildRun run;
    run.output = child.readAll(60s);
    run.status = child.wait(30s).value_or(-998);
    return run;
}

// The child's side: runs the scenario that PWK_CHILD_SCENARIO names; skips when the variable
// is not set (the test program runs for itself), and fails on a name it does not know.
inline void runScenarioOfParent(const std::string& tests,
                                const std::map<std::string, void (*)()>& scenarios) {
    const char* scenario = std::getenv("PWK_CHILD_SCENARIO");
    if (!scenario) GTEST_SKIP() << "runs only as a child of the " << tests << " tests";
    auto it = scenarios.find(scenario);
    if (it == scenarios.end()) FAIL() << "unknown scenario " << scenario;
    it->second();
}

// Registers the test suite.name that runs `body`, in a process whose environment names
// `variable` only (a child the test program started): elsewhere the test does not exist.
// Answers whether it was registered; call it where a namespace-scope value is initialised.
inline bool registerChildTest(const char* suite, const char* name, const char* variable,
                              std::function<void()> body, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) {
    if (!std::getenv(variable)) return false;
    class ChildTest : public ::testing::Test {
    public:
        explicit ChildTest(std::function<void()> body) : body_(std::move(body)) {}
        void TestBody() override { body_(); }

    private:
        std::function<void()> body_;
    };
    ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                            [body]() -> ::testing::Test* { return new ChildTest(body); });
    return true;
}

// The test suite.name that runs the scenario PWK_CHILD_SCENARIO names, in a child only.
inline bool registerChildScenarios(const char* suite, const char* name, std::string tests,
                                   std::map<std::string, void (*)()> scenarios,
                                   const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE()) {
    return registerChildTest(
        suite, name, "PWK_CHILD_SCENARIO",
        [tests, scenarios] { runScenarioOfParent(tests, scenarios); }, file, line);
}

} // namespace pwk::test
