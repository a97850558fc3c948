/*
 * Checks console output, levels, reporting handlers, the version override, error names, formatting
 * and configuration from a dictionary. Start-up reads environment variables and alters loggers
 * shared by the process, so those cases run in a child process. A test passes a scenario name and
 * variables to runChild, the child runs the function registered under that name, and the parent
 * judges exit status and output. The other tests call the formatter, error naming and
 * configuration code directly.
 */
#include "bases/Kernel/Logging.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <system_error>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Kernel.h"
#include "support/ChildScenario.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ChildRun;

ChildRun runChild(const std::string& scenario,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    // The name has to match the suite and test given to registerChildScenarios below.
    return test::runChildScenario("LoggingChild.Run", scenario, std::move(env));
}

// A DEV_ENV_PREFIX value that is part of this test program's path.
std::string developmentPrefix() {
    // Takes the name of the folder holding the running program: for /build/tests/app it is
    // "tests". The link is provided by Linux.
    return fs::read_symlink("/proc/self/exe").parent_path().filename().string();
}

std::size_t countStream(Logger& l) {
    std::size_t n = 0;
    for (auto& h : l.handlers())
        n += h->isStream() ? 1 : 0;
    return n;
}

std::size_t countReporting(Logger& l) {
    std::size_t n = 0;
    for (auto& h : l.handlers())
        n += h->isReporting() ? 1 : 0;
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
        // Called inside the catch block because it adds the exception being handled: the parent
        // expects "ValueError: boom" on the line after the message.
        l.exception("failed: {}", "x");
    }
    configureGlobalLogLevel(LogLevel::ERROR);
    // Changing the level must not add a second stream handler, which would print every line twice.
    EXPECT_EQ(countStream(rootLogger()), 1u);
    l.warning("hidden warning");
}

void scenarioUnconfigured() {
    loadKernel();
    EXPECT_EQ(rootLogger().level(), LogLevel::WARNING);
    EXPECT_EQ(countStream(rootLogger()), 0u);
    Logger& l = getLogger("bases.Test.Bare");
    l.info("invisible info");
    // What becomes of this warning depends on the kind of run, so the scenario checks only the
    // set-up and leaves the output to the parent.
    l.warning("bare warning {}", 7);
}

void scenarioVersion() {
    loadKernel();
    EXPECT_EQ(publicVersion(), "9.9.9");
    // A logger requested without a version takes the public one.
    EXPECT_EQ(getLogger("bases.Test.V").version(), "9.9.9");
}

void scenarioEquipped() {
    loadKernel();
    Logger& a = getLogger("bases.Test.A");
    // An empty version is not kept but becomes "unknown".
    Logger& b = getLogger("bases.Test.B", "");
    EXPECT_EQ(countReporting(a), 1u);
    // Asking for the same logger again must not stack another handler, or each record would be
    // reported twice.
    EXPECT_EQ(countReporting(getLogger("bases.Test.A")), 1u);
    EXPECT_EQ(b.version(), "unknown");
    EXPECT_EQ(countReporting(rootLogger()), 0u);
    // No client is installed: reinitialising equips nothing more and starts nothing.
    getLogger("sentry", publicVersion(), true);
    EXPECT_EQ(countReporting(a), 1u);
    EXPECT_EQ(countReporting(rootLogger()), 0u);
}

void scenarioUnequippedInDevelopment() {
    loadKernel();
    EXPECT_EQ(countReporting(getLogger("bases.Test.Dev")), 0u);
}

// Initialising this constant registers the scenarios before main runs, so the child can find them.
// The keys are the names passed to runChild. Nothing reads the constant, hence the attribute.
[[maybe_unused]] const bool loggingChild =
    test::registerChildScenarios("LoggingChild", "Run", "logging",
                                 {{"console", scenarioConsole},
                                  {"unconfigured", scenarioUnconfigured},
                                  {"version", scenarioVersion},
                                  {"equipped", scenarioEquipped},
                                  {"devloggers", scenarioUnequippedInDevelopment}});

// ---- the tests

TEST(LoggingTest, ConsoleLinesAtDebugLevel) {
    // The level name is accepted in lower case.
    ChildRun run = runChild("console", {{"PWK_LOGGING_LEVEL", "debug"}});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )";
    // In these raw strings the regular expression itself reads \n as a line break, so the last
    // pattern covers two lines: the message and the exception.
    for (const char* rest : {R"(\[DEBUG\] bases\.Test\.Console: debug 1)",
                             R"(\[INFO\] bases\.Test\.Console: info line)",
                             R"(\[WARNING\] bases\.Test\.Console: warning line)",
                             R"(\[ERROR\] bases\.Test\.Console: failed: x\nValueError: boom)"}) {
        // Line breaks on both sides make the pattern match whole lines, so stray text before the
        // time or after the message fails the test.
        EXPECT_TRUE(std::regex_search(run.output, std::regex("(^|\n)" + stamp + rest + "\n")))
            << rest << "\n"
            << run.output;
    }
    EXPECT_EQ(run.output.find("hidden warning"), std::string::npos);
}

// Only exact level names count: neither the short form "warn" nor "CRITICAL" is one. The scenario
// itself checks that the root stays at WARNING without a stream handler.
TEST(LoggingTest, LevelTextsThatAreNoLevelChangeNothing) {
    for (const char* value : {"warn", "CRITICAL", "/tmp/logging.json", ""}) {
        // The logger's reporting handler takes the records: a normal run prints nothing.
        ChildRun run = runChild("unconfigured", {{"PWK_LOGGING_LEVEL", value}});
        ASSERT_EQ(run.status, 0) << value << "\n" << run.output;
        EXPECT_EQ(run.output.find("bare warning"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("invisible info"), std::string::npos);
        EXPECT_EQ(run.output.find("[WARNING]"), std::string::npos);
    }
}

TEST(LoggingTest, OnlyADevelopmentRunShowsUnhandledWarningsBare) {
    // The prefix matches the program's own folder, which makes this a development run. Its loggers
    // carry no reporting handler, so the warning is printed as bare text, without time or level.
    ChildRun run = runChild("unconfigured", {{"DEV_ENV_PREFIX", developmentPrefix()}});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("(^|\n)bare warning 7\n"))) << run.output;
    EXPECT_EQ(run.output.find("invisible info"), std::string::npos);
    EXPECT_EQ(run.output.find("[WARNING]"), std::string::npos);
}

TEST(LoggingTest, EveryLoggerOfANormalRunCarriesOneReportingHandler) {
    // The handler counts are checked inside the child, and a failed expectation there shows up
    // here as a non-zero status.
    ChildRun normal = runChild("equipped");
    EXPECT_EQ(normal.status, 0) << normal.output;
    ChildRun dev = runChild("devloggers", {{"DEV_ENV_PREFIX", developmentPrefix()}});
    EXPECT_EQ(dev.status, 0) << dev.output;
}

TEST(LoggingTest, PublicVersionOverrideIsAnnounced) {
    ChildRun run =
        runChild("version", {{"PWK_PUBLIC_VERSION", "9.9.9"}, {"PWK_LOGGING_LEVEL", "INFO"}});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[INFO] bases.Kernel: [WARN] PWK_PUBLIC_VERSION is set to 9.9.9, "
                              "TEST PURPOSE ONLY.\n"),
              std::string::npos)
        << run.output;
}

TEST(LoggingTest, ErrorKindsAreNamedWithoutNamespaces) {
    // A type declared inside a function has a long qualified name, of which only "Local" may
    // remain.
    struct Local : std::runtime_error {
        Local() : std::runtime_error("x") {}
    };
    std::error_code busy = std::make_error_code(std::errc::address_in_use);
    struct Case {
        std::function<void()> raise;
        const char* kind;
    };
    // Standard exceptions get the names of the project's own kinds: both invalid_argument and
    // out_of_range become ValueError, and system_error and filesystem_error become OSError. Types
    // without such a mapping keep their own name, so Local stays "Local".
    const Case cases[] = {
        {[] { throw OSError("x"); }, "OSError"},
        {[] { throw UserInterrupt(); }, "UserInterrupt"},
        {[] { throw Local(); }, "Local"},
        {[] { throw std::runtime_error("x"); }, "RuntimeError"},
        {[] { throw std::invalid_argument("x"); }, "ValueError"},
        {[] { throw std::out_of_range("x"); }, "ValueError"},
        {[&] { throw std::system_error(busy); }, "OSError"},
        {[&] { throw fs::filesystem_error("x", busy); }, "OSError"},
        {[] { throw std::bad_alloc(); }, "MemoryError"},
        {[] { auto j = nlohmann::json::parse("{"); }, "ParseError"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown for " << c.kind;
        } catch (const std::exception& e) {
            EXPECT_EQ(errorKindName(e), c.kind);
        }
    }
}

TEST(LoggingTest, FormatterFields) {
    LogRecord r;
    r.name = "a.b";
    r.level = LogLevel::WARNING;
    r.message = "m";
    r.version = "1.2";
    r.time = std::chrono::system_clock::now();
    // "WARNING" has 7 letters, so the left-aligned width of 8 adds one space. The level number is
    // 30, and "%%" gives a single percent sign.
    EXPECT_EQ(LogFormatter("%(levelname)-8s|%(name)s|%(version)s|%(levelno)d|%%").format(r),
              "WARNING |a.b|1.2|30|%");
    // A width is a minimum, so 5 does not shorten the name.
    EXPECT_EQ(LogFormatter("%(levelname)5s").format(r), "WARNING");
    // An unknown field or a missing conversion letter is refused on construction, before a record
    // is formatted.
    EXPECT_THROW(LogFormatter("%(nosuch)s"), ValueError);
    EXPECT_THROW(LogFormatter("%(name)"), ValueError);
}

TEST(LoggingTest, DictionaryConfigurationWithFileHandler) {
    // The process id keeps runs going on at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("pwk-logcfg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path logFile = dir / "out.log";
    fs::path cfg = dir / "logging.json";
    // The temporary stream closes at the end of this statement, so the file is complete when it is
    // loaded below. The raw string is split in two to insert the log path.
    std::ofstream(cfg) << R"({"version": 1, "disable_existing_loggers": false,
        "formatters": {"plain": {"format": "%(levelname)s %(name)s %(message)s"}},
        "handlers": {"file": {"class": "logging.FileHandler", "filename": ")"
                       << logFile.string() << R"(", "formatter": "plain", "level": "INFO"}},
        "loggers": {"cfgtest": {"level": "DEBUG", "handlers": ["file"], "propagate": false}}})";
    loadLoggingConfigFile(cfg.string());
    Logger& child = getLogger("cfgtest.child");
    // The child has no settings of its own and uses those of "cfgtest". Its DEBUG level lets this
    // record through, but the handler's INFO level drops it.
    child.debug("below the handler");
    child.info("kept {}", 1);
    EXPECT_EQ(getLogger("cfgtest").level(), LogLevel::DEBUG);
    std::stringstream ss;
    // The handler still has the file open, so this works only if each record is written out at
    // once.
    ss << std::ifstream(logFile).rdbuf();
    EXPECT_EQ(ss.str(), "INFO cfgtest.child kept 1\n");

    struct Bad {
        Dict config;
        const char* error;
    };
    // Each message names the handler or logger at fault, so the exact text is compared.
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
    // Text that is no JSON is a ValueError, while a file that cannot be opened is an OSError, so
    // callers can tell the two apart.
    EXPECT_THROW(loadLoggingConfigFile(cfg.string()), ValueError);
    EXPECT_THROW(loadLoggingConfigFile((dir / "vanished.json").string()), OSError);
    fs::remove_all(dir);
}

} // namespace
} // namespace pwk
