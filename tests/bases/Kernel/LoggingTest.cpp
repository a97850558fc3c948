#include "bases/Kernel/Logging.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bases/Kernel/ErrorReporter.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Utils/Process.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

struct ChildRun {
    int status = -999;
    std::string output;  // stdout and stderr together
};

// Runs one LoggingChild scenario in a fresh process: logging state is process-wide.
ChildRun runChild(const std::string& scenario,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    ProcessOptions o;
    o.argv = {selfExe(), "--gtest_filter=LoggingChild.Run", "--gtest_brief=1"};
    o.stdoutMode = StdioMode::PIPE;
    o.stderrMode = StdioMode::STDOUT;
    env.emplace_back("PWK_LOG_CHILD", scenario);
    for (const char* name : {"PWK_LOGGING_LEVEL", "PWK_PUBLIC_VERSION", "SENTRY_DSN",
                             "DEV_ENV_PREFIX"}) {
        bool given = false;
        for (auto& [k, v] : env) given = given || k == name;
        if (!given) env.emplace_back(name, std::nullopt);
    }
    o.envChanges = std::move(env);
    ChildProcess child(std::move(o));
    ChildRun run;
    run.output = child.readAll(60s);
    run.status = child.wait(30s).value_or(-998);
    return run;
}

// The loopback receiver of tests/fixtures, reporting each envelope it gets as a JSON line.
struct Receiver {
    std::optional<ChildProcess> proc;
    int port = 0;
    Receiver() {
        ProcessOptions o;
        o.argv = {"python3", PWK_FIXTURES_DIR "/sentry_receiver.py"};
        o.stdinMode = StdioMode::PIPE;
        o.stdoutMode = StdioMode::PIPE;
        proc.emplace(std::move(o));
        auto line = proc->readLine(20s);
        if (line && line->rfind("PORT ", 0) == 0) port = std::stoi(line->substr(5));
    }
    std::string dsn() const { return "http://testkey@127.0.0.1:" + std::to_string(port) + "/42"; }
    std::vector<nlohmann::json> reports(std::chrono::milliseconds wait) {
        std::vector<nlohmann::json> out;
        while (auto line = proc->readLine(wait)) out.push_back(nlohmann::json::parse(*line));
        return out;
    }
};

std::size_t countStream(Logger& l) {
    std::size_t n = 0;
    for (auto& h : l.handlers()) n += h->isStream() ? 1 : 0;
    return n;
}

std::size_t countReporting(Logger& l) {
    std::size_t n = 0;
    for (auto& h : l.handlers()) n += h->isReporting() ? 1 : 0;
    return n;
}

// ---- scenarios, run inside the child process

void scenarioConsole() {
    loadKernel();
    EXPECT_EQ(rootLogger().level(), LogLevel::DEBUG);
    EXPECT_EQ(countStream(rootLogger()), 1u);
    Logger& l = getLogger("bases.Test.Console");
    l.debug("debug {}", 1);
    l.info("info line");
    l.warning("warning line");
    try {
        throw ValueError("boom");
    } catch (...) {
        l.exception("failed: {}", "x");
    }
    configureGlobalLogLevel(LogLevel::ERROR);
    EXPECT_EQ(countStream(rootLogger()), 1u);
    l.warning("hidden warning");
}

void scenarioUnconfigured() {
    loadKernel();
    EXPECT_EQ(rootLogger().level(), LogLevel::WARNING);
    EXPECT_EQ(countStream(rootLogger()), 0u);
    Logger& l = getLogger("bases.Test.Bare");
    l.info("invisible info");
    l.warning("bare warning {}", 7);
}

void scenarioVersion() {
    loadKernel();
    EXPECT_EQ(publicVersion(), "9.9.9");
    EXPECT_EQ(getLogger("bases.Test.V").version(), "9.9.9");
}

void scenarioReport() {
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
    for (Logger* l : {&a, &b, &rootLogger(), &getLogger("sentry")}) EXPECT_EQ(countReporting(*l), 1u);
    b.error("sent once");
    ASSERT_TRUE(ErrorReporter::instance().flush(10s));
}

void scenarioDevelopment() {
    loadKernel();
    Logger& l = getLogger("bases.Test.Dev");
    EXPECT_FALSE(ErrorReporter::instance().isRunning());
    EXPECT_EQ(countReporting(l), 0u);
    getLogger("sentry", publicVersion(), true);
    EXPECT_EQ(countReporting(rootLogger()), 0u);
    l.error("dev error");
}

void scenarioDeadPort() {
    loadKernel();
    getLogger("bases.Test.Dead").error("nobody listens");
    // Returning ends the process; the exit flush is bounded.
}

void scenarioBadDsn() {
    loadKernel();
    Logger& l = getLogger("bases.Test.BadDsn");
    EXPECT_FALSE(ErrorReporter::instance().isRunning());
    EXPECT_EQ(l.name(), "bases.Test.BadDsn");
}

TEST(LoggingChild, Run) {
    const char* scenario = std::getenv("PWK_LOG_CHILD");
    if (!scenario) GTEST_SKIP() << "runs only as a child of the logging tests";
    std::string s = scenario;
    if (s == "console") scenarioConsole();
    else if (s == "unconfigured") scenarioUnconfigured();
    else if (s == "version") scenarioVersion();
    else if (s == "report") scenarioReport();
    else if (s == "reinit") scenarioNoSecretThenReinit();
    else if (s == "dev") scenarioDevelopment();
    else if (s == "dead") scenarioDeadPort();
    else if (s == "baddsn") scenarioBadDsn();
    else FAIL() << "unknown scenario " << s;
}

// ---- the tests

TEST(LoggingTest, ConsoleLinesAtDebugLevel) {
    ChildRun run = runChild("console", {{"PWK_LOGGING_LEVEL", "debug"}});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )";
    for (const char* rest : {R"(\[DEBUG\] bases\.Test\.Console: debug 1)",
                             R"(\[INFO\] bases\.Test\.Console: info line)",
                             R"(\[WARNING\] bases\.Test\.Console: warning line)",
                             R"(\[ERROR\] bases\.Test\.Console: failed: x\npwk::ValueError: boom)"}) {
        EXPECT_TRUE(std::regex_search(run.output, std::regex("(^|\n)" + stamp + rest + "\n")))
            << rest << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("hidden warning"), std::string::npos);
}

TEST(LoggingTest, LevelTextsThatAreNoLevelChangeNothing) {
    for (const char* value : {"warn", "CRITICAL", "/tmp/logging.json", ""}) {
        ChildRun run = runChild("unconfigured", {{"PWK_LOGGING_LEVEL", value}});
        ASSERT_EQ(run.status, 0) << value << "\n" << run.output;
        // Before any console is configured a warning shows as the bare message.
        EXPECT_TRUE(std::regex_search(run.output, std::regex("(^|\n)bare warning 7\n")))
            << run.output;
        EXPECT_EQ(run.output.find("invisible info"), std::string::npos);
        EXPECT_EQ(run.output.find("[WARNING]"), std::string::npos);
    }
}

TEST(LoggingTest, PublicVersionOverrideIsAnnounced) {
    ChildRun run = runChild("version",
                            {{"PWK_PUBLIC_VERSION", "9.9.9"}, {"PWK_LOGGING_LEVEL", "INFO"}});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[INFO] bases.Kernel: [WARN] PWK_PUBLIC_VERSION is set to 9.9.9, "
                              "TEST PURPOSE ONLY.\n"),
              std::string::npos)
        << run.output;
}

TEST(LoggingTest, ErrorsReachTheReceiverOnceAndTheSecretStaysOut) {
    Receiver receiver;
    ASSERT_GT(receiver.port, 0);
    ChildRun run = runChild("report", {{"SENTRY_DSN", receiver.dsn()}, {"PWK_LOGGING_LEVEL", "DEBUG"}});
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
    EXPECT_NE(second.find(" : second error\npwk::RuntimeError: disk gone"), std::string::npos);
    EXPECT_EQ(reports[1]["exception"]["values"][0]["value"], "disk gone");
    EXPECT_NE(run.output.find("the dsn is [Filtered]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("testkey"), std::string::npos) << run.output;
}

TEST(LoggingTest, ReinitializeStartsTheReporterAndEquipsEveryLogger) {
    Receiver receiver;
    ASSERT_GT(receiver.port, 0);
    ChildRun run = runChild("reinit", {{"PWK_LATER_DSN", receiver.dsn()}});
    ASSERT_EQ(run.status, 0) << run.output;
    auto reports = receiver.reports(2s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(std::string(reports[0]["message"]).find("version[unknown] : sent once"),
              std::string::npos);
}

TEST(LoggingTest, DevelopmentRunsAndBadSecretsSendNothing) {
    Receiver receiver;
    ASSERT_GT(receiver.port, 0);
    std::string exe = selfExe();
    std::string prefix = fs::path(exe).parent_path().filename().string();
    ChildRun dev = runChild("dev", {{"SENTRY_DSN", receiver.dsn()}, {"DEV_ENV_PREFIX", prefix}});
    EXPECT_EQ(dev.status, 0) << dev.output;
    ChildRun bad = runChild("baddsn", {{"SENTRY_DSN", "not a dsn testkey"}});
    EXPECT_EQ(bad.status, 0) << bad.output;
    EXPECT_NE(bad.output.find("Failed to initialize Sentry: Invalid DSN"), std::string::npos)
        << bad.output;
    EXPECT_EQ(bad.output.find("testkey"), std::string::npos);
    EXPECT_TRUE(receiver.reports(1s).empty());
}

TEST(LoggingTest, DeadReceiverDoesNotHoldExit) {
    int port;
    {
        // A port that was free a moment ago: nothing listens there.
        Receiver gone;
        port = gone.port;
    }
    ChildRun run = runChild("dead", {{"SENTRY_DSN", "http://k3y@127.0.0.1:" +
                                                        std::to_string(port) + "/1"}});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("k3y"), std::string::npos);
}

TEST(LoggingTest, DsnParsing) {
    auto d = ReporterDsn::parse("https://abc:def@host.example:8443/sub/path/42/");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->envelopeUrl, "https://host.example:8443/sub/path/api/42/envelope/");
    EXPECT_EQ(d->publicKey, "abc");
    EXPECT_EQ(d->secretKey, "def");
    EXPECT_EQ(ReporterDsn::parse("http://k@h/7")->envelopeUrl, "http://h/api/7/envelope/");
    for (const char* bad : {"", "k@h/1", "ftp://k@h/1", "http://h/1", "http://k@h/", "http://@h/1"})
        EXPECT_FALSE(ReporterDsn::parse(bad)) << bad;
}

TEST(LoggingTest, FormatterFields) {
    LogRecord r;
    r.name = "a.b";
    r.level = LogLevel::WARNING;
    r.message = "m";
    r.version = "1.2";
    r.time = std::chrono::system_clock::now();
    EXPECT_EQ(LogFormatter("%(levelname)-8s|%(name)s|%(version)s|%(levelno)d|%%").format(r),
              "WARNING |a.b|1.2|30|%");
    EXPECT_EQ(LogFormatter("%(levelname)5s").format(r), "WARNING");
    EXPECT_THROW(LogFormatter("%(nosuch)s"), ValueError);
    EXPECT_THROW(LogFormatter("%(name)"), ValueError);
}

TEST(LoggingTest, DictionaryConfigurationWithFileHandler) {
    fs::path dir = fs::temp_directory_path() / ("pwk-logcfg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path logFile = dir / "out.log";
    fs::path cfg = dir / "logging.json";
    std::ofstream(cfg) << R"({"version": 1, "disable_existing_loggers": false,
        "formatters": {"plain": {"format": "%(levelname)s %(name)s %(message)s"}},
        "handlers": {"file": {"class": "logging.FileHandler", "filename": ")"
                       << logFile.string() << R"(", "formatter": "plain", "level": "INFO"}},
        "loggers": {"cfgtest": {"level": "DEBUG", "handlers": ["file"], "propagate": false}}})";
    loadLoggingConfigFile(cfg.string());
    Logger& child = getLogger("cfgtest.child");
    child.debug("below the handler");
    child.info("kept {}", 1);
    EXPECT_EQ(getLogger("cfgtest").level(), LogLevel::DEBUG);
    std::stringstream ss;
    ss << std::ifstream(logFile).rdbuf();
    EXPECT_EQ(ss.str(), "INFO cfgtest.child kept 1\n");

    struct Bad {
        Dict config;
        const char* error;
    };
    const Bad bad[] = {
        {Dict{}, "dictionary doesn't specify a version"},
        {Dict{{"version", 2}}, "Unsupported version: 2"},
        {Dict{{"version", 1}, {"handlers", Dict{{"h", Dict{{"class", "logging.Nope"}}}}}},
         "Unable to configure handler 'h': unknown class 'logging.Nope'"},
        {Dict{{"version", 1}, {"loggers", Dict{{"x", Dict{{"handlers", List{"missing"}}}}}}},
         "Unable to configure logger 'x': unknown handler 'missing'"},
        {Dict{{"version", 1}, {"root", Dict{{"level", "LOUD"}}}},
         "Unknown level: 'LOUD' in logger 'root'"},
    };
    for (const auto& b : bad) {
        try {
            applyLoggingConfig(b.config);
            ADD_FAILURE() << "accepted: " << b.error;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
    std::ofstream(cfg) << "{not json";
    EXPECT_THROW(loadLoggingConfigFile(cfg.string()), ValueError);
    EXPECT_THROW(loadLoggingConfigFile((dir / "vanished.json").string()), OSError);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pwk
