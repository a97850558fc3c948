#include "bases/Reporting/ErrorReporter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/Logging.h"
#include "support/ChildScenario.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildRun;

ChildRun runChild(const std::string& scenario,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    return test::runChildScenario("ReporterChild.Run", scenario, std::move(env));
}

// The loopback receiver of tests/fixtures, reporting each envelope it gets as a JSON line.
struct Receiver {
    std::optional<ChildProcess> proc;
    int port = 0;
    Receiver() {
        ProcessOptions o;
        o.argv = {"python3", std::string(PWK_FIXTURES_DIR) + "/sentry_receiver.py"};
        o.stdinMode = StdioMode::PIPE;
        o.stdoutMode = StdioMode::PIPE;
        proc.emplace(std::move(o));
        auto line = proc->readLine(20s);
        if (line && line->rfind("PORT ", 0) == 0) port = std::stoi(line->substr(5));
    }
    std::string dsn() const { return "http://testkey@127.0.0.1:" + std::to_string(port) + "/42"; }
    std::vector<nlohmann::json> reports(std::chrono::milliseconds wait) {
        std::vector<nlohmann::json> out;
        while (auto line = proc->readLine(wait))
            out.push_back(nlohmann::json::parse(*line));
        return out;
    }
};

std::size_t countReporting(Logger& l) {
    std::size_t n = 0;
    for (auto& h : l.handlers())
        n += h->isReporting() ? 1 : 0;
    return n;
}

// ---- scenarios, run inside the child process

void scenarioReport() {
    installErrorReporter();
    loadKernel();
    Logger& l = getLogger("bases.Test.Report");
    ASSERT_TRUE(ErrorReporter::instance().isRunning());
    EXPECT_EQ(countReporting(l), 1u);
    l.warning("a warning is no report");
    l.info("the dsn is {}", std::getenv("SENTRY_DSN"));
    l.error("first error");
    ASSERT_TRUE(ErrorReporter::instance().flush(10s));
    getLogger("sentry", publicVersion(), true);
    EXPECT_EQ(countReporting(rootLogger()), 1u);
    EXPECT_EQ(countReporting(l), 1u);
    getLogger("sentry", publicVersion(), true);
    EXPECT_EQ(countReporting(rootLogger()), 1u);
    try {
        throw RuntimeError("disk gone");
    } catch (...) {
        l.exception("second error");
    }
    ASSERT_TRUE(ErrorReporter::instance().flush(10s));
    EXPECT_EQ(ErrorReporter::instance().sentCount(), 2u);
}

void scenarioNoSecretThenReinit() {
    installErrorReporter();
    loadKernel();
    Logger& a = getLogger("bases.Test.A");
    Logger& b = getLogger("bases.Test.B", "");
    EXPECT_FALSE(ErrorReporter::instance().isRunning());
    EXPECT_EQ(countReporting(a), 1u);
    EXPECT_EQ(countReporting(b), 1u);
    EXPECT_EQ(b.version(), "unknown");
    EXPECT_EQ(countReporting(rootLogger()), 0u);
    a.error("not sent: no client");
    const char* dsn = std::getenv("PWK_LATER_DSN");
    ASSERT_NE(dsn, nullptr);
    setSecretLookup([dsn](const std::string& name) -> std::optional<std::string> {
        if (name == "SENTRY_DSN") return std::string(dsn);
        return std::nullopt;
    });
    getLogger("sentry", publicVersion(), true);
    EXPECT_TRUE(ErrorReporter::instance().isRunning());
    for (Logger* l : {&a, &b, &rootLogger(), &getLogger("sentry")})
        EXPECT_EQ(countReporting(*l), 1u);
    b.error("sent once");
    ASSERT_TRUE(ErrorReporter::instance().flush(10s));
}

void scenarioDevelopment() {
    installErrorReporter();
    loadKernel();
    Logger& l = getLogger("bases.Test.Dev");
    EXPECT_FALSE(ErrorReporter::instance().isRunning());
    EXPECT_EQ(countReporting(l), 0u);
    getLogger("sentry", publicVersion(), true);
    EXPECT_EQ(countReporting(rootLogger()), 0u);
    l.error("dev error");
}

void scenarioDeadPort() {
    installErrorReporter();
    loadKernel();
    getLogger("bases.Test.Dead").error("nobody listens");
    // Returning ends the process; the exit flush is bounded.
}

void scenarioBadDsn() {
    installErrorReporter();
    loadKernel();
    Logger& l = getLogger("bases.Test.BadDsn");
    EXPECT_FALSE(ErrorReporter::instance().isRunning());
    EXPECT_EQ(l.name(), "bases.Test.BadDsn");
}

[[maybe_unused]] const bool reporterChild =
    test::registerChildScenarios("ReporterChild", "Run", "reporter",
                                 {{"report", scenarioReport},
                                  {"reinit", scenarioNoSecretThenReinit},
                                  {"dev", scenarioDevelopment},
                                  {"dead", scenarioDeadPort},
                                  {"baddsn", scenarioBadDsn}});

// ---- the tests

TEST(ErrorReporterTest, ErrorsReachTheReceiverOnceAndTheSecretStaysOut) {
    Receiver receiver;
    ASSERT_GT(receiver.port, 0);
    ChildRun run =
        runChild("report", {{"SENTRY_DSN", receiver.dsn()}, {"PWK_LOGGING_LEVEL", "DEBUG"}});
    ASSERT_EQ(run.status, 0) << run.output;
    auto reports = receiver.reports(2s);
    ASSERT_EQ(reports.size(), 2u) << run.output;
    for (const auto& r : reports) {
        EXPECT_EQ(r["path"], "/api/42/envelope/");
        std::string auth = r["auth"];
        EXPECT_NE(auth.find("sentry_key=testkey"), std::string::npos) << auth;
        EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
        EXPECT_EQ(r["lines"], 3);
        EXPECT_EQ(r["length_ok"], true);
        EXPECT_EQ(r["type"], "event");
        EXPECT_EQ(r["logger"], "bases.Test.Report");
        EXPECT_EQ(r["release"], "3.9.11");
    }
    std::regex reportLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} version\[3\.9\.11\] : )");
    std::string first = reports[0]["message"], second = reports[1]["message"];
    EXPECT_TRUE(std::regex_search(first, reportLine)) << first;
    EXPECT_NE(first.find(" : first error"), std::string::npos);
    EXPECT_NE(second.find(" : second error\nRuntimeError: disk gone"), std::string::npos);
    EXPECT_EQ(reports[1]["exception"]["values"][0]["value"], "disk gone");
    EXPECT_NE(run.output.find("the dsn is [Filtered]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("testkey"), std::string::npos) << run.output;
}

TEST(ErrorReporterTest, ReinitializeStartsTheReporterAndEquipsEveryLogger) {
    Receiver receiver;
    ASSERT_GT(receiver.port, 0);
    ChildRun run = runChild("reinit", {{"PWK_LATER_DSN", receiver.dsn()}});
    ASSERT_EQ(run.status, 0) << run.output;
    auto reports = receiver.reports(2s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(std::string(reports[0]["message"]).find("version[unknown] : sent once"),
              std::string::npos);
}

TEST(ErrorReporterTest, DevelopmentRunsAndBadSecretsSendNothing) {
    Receiver receiver;
    ASSERT_GT(receiver.port, 0);
    std::string prefix = fs::read_symlink("/proc/self/exe").parent_path().filename().string();
    ChildRun dev = runChild("dev", {{"SENTRY_DSN", receiver.dsn()}, {"DEV_ENV_PREFIX", prefix}});
    EXPECT_EQ(dev.status, 0) << dev.output;
    // The warning shows only on a configured console.
    ChildRun bad =
        runChild("baddsn", {{"SENTRY_DSN", "not a dsn testkey"}, {"PWK_LOGGING_LEVEL", "WARNING"}});
    EXPECT_EQ(bad.status, 0) << bad.output;
    EXPECT_NE(bad.output.find("Failed to initialize Sentry: Invalid DSN"), std::string::npos)
        << bad.output;
    EXPECT_EQ(bad.output.find("testkey"), std::string::npos);
    EXPECT_TRUE(receiver.reports(1s).empty());
}

TEST(ErrorReporterTest, DeadReceiverDoesNotHoldExit) {
    int port;
    {
        // A port that was free a moment ago: nothing listens there.
        Receiver gone;
        port = gone.port;
    }
    ChildRun run =
        runChild("dead", {{"SENTRY_DSN", "http://k3y@127.0.0.1:" + std::to_string(port) + "/1"}});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("k3y"), std::string::npos);
}

TEST(ErrorReporterTest, DsnParsing) {
    auto d = ReporterDsn::parse("https://abc:def@host.example:8443/sub/path/42/");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->envelopeUrl, "https://host.example:8443/sub/path/api/42/envelope/");
    EXPECT_EQ(d->publicKey, "abc");
    EXPECT_EQ(d->secretKey, "def");
    EXPECT_EQ(ReporterDsn::parse("http://k@h/7")->envelopeUrl, "http://h/api/7/envelope/");
    for (const char* bad : {"", "k@h/1", "ftp://k@h/1", "http://h/1", "http://k@h/", "http://@h/1"})
        EXPECT_FALSE(ReporterDsn::parse(bad)) << bad;
}

} // namespace
} // namespace pwk
