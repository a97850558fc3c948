#pragma once

// Named loggers, one per module, in a dotted hierarchy.
//
//   static Logger& log = getLogger("bases.Readers.FileReader");
//   log.info("Serving {} bytes", size);
//   try { ... } catch (const std::exception& e) { log.exception("Read failed: {}", e.what()); }
//
// Console lines go to standard error as
//   "2026-12-16 10:01:02,345 [INFO] bases.Readers.FileReader: Serving 12 bytes".
// A record passes when its level reaches the logger's effective level (its own, else the
// nearest ancestor's, else the root's, WARNING by default); it is then handed to the handlers
// of the logger and of every ancestor up to the root (unless a logger stops propagation).
// The root has no console handler until configureGlobalLogLevel has run once (at kernel load
// from PWK_LOGGING_LEVEL, or by the log-level option), so a normal run prints no log line.
//
// Every logger also carries one reporting handler, which sends ERROR records to the error
// reporting client (ErrorReportClient.h) once it runs; a development run (DEV_ENV_PREFIX) gives
// none. Only a WARNING or ERROR record that reaches no handler at all is written to standard
// error as the bare message. Do not make loggers in static initialisers: making one looks up
// the reporter's secret, which must wait for start-up.
// Loggers are never destroyed and are safe to use from every thread.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bases/Kernel/Value.h"

namespace pwk {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* levelName(LogLevel level);
// The level for a name in any letter case, if it is one of the four.
bool parseLevelName(std::string_view name, LogLevel& level);

// The program's public version ("3.9.11", or PWK_PUBLIC_VERSION when set at kernel load).
const std::string& publicVersion();
inline constexpr const char* PUBLIC_VERSION = "3.9.11";

inline constexpr const char* CONSOLE_FORMAT = "%(asctime)s [%(levelname)s] %(name)s: %(message)s";
inline constexpr const char* REPORTING_FORMAT = "%(asctime)s version[%(version)s] : %(message)s";

struct LogRecord {
    std::string name;
    LogLevel level = LogLevel::INFO;
    std::string message;
    std::string version; // empty for a logger that carries none
    // The exception being handled when the record was made by exception(): its type and text.
    std::string exceptionType;
    std::string exceptionText;
    std::chrono::system_clock::time_point time;
    // Set by the first reporting handler that sends it, so a record seen by the logger's and
    // the root's reporting handler is sent once.
    mutable bool reported = false;
};

// Printf-style record formats with named fields: %(asctime)s, %(msecs)d, %(levelname)s,
// %(levelno)d, %(name)s, %(message)s, %(version)s, %(process)d, %(thread)d, with optional
// flags and width ("%(levelname)-8s"), and "%%". Unknown fields throw ValueError.
class LogFormatter {
public:
    explicit LogFormatter(std::string format = CONSOLE_FORMAT, std::string dateFormat = {});
    // The line without its line end; an exception record gets "\n{type}: {text}" appended.
    std::string format(const LogRecord& record) const;

private:
    struct Piece {
        std::string literal;
        std::string field;      // empty: literal only
        std::string widthFlags; // flags and width, for fmt
        char conversion = 's';
    };
    std::vector<Piece> pieces_;
    std::string dateFormat_;
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    // A handler without a level takes every record that reaches it.
    void setLevel(std::optional<LogLevel> level);
    std::optional<LogLevel> level() const;
    void setFormatter(LogFormatter formatter);
    // Level check, format, emit; never throws.
    void handle(const LogRecord& record);

    virtual bool isReporting() const { return false; }
    virtual bool isStream() const { return false; }

protected:
    virtual void emit(const LogRecord& record, const std::string& line) = 0;

private:
    mutable std::mutex mutex_;
    std::optional<LogLevel> level_;
    LogFormatter formatter_;
};

enum class LogStream { STDERR, STDOUT };

// Writes each record as one line to standard error or output (or the replaced sink).
class StreamHandler : public LogHandler {
public:
    explicit StreamHandler(LogStream stream = LogStream::STDERR) : stream_(stream) {}
    bool isStream() const override { return true; }
    LogStream stream() const { return stream_; }

protected:
    void emit(const LogRecord& record, const std::string& line) override;

private:
    LogStream stream_;
};

// Appends each record as one line to a file.
class FileHandler : public LogHandler {
public:
    // mode "a" appends, "w" truncates first; throws OSError when the file cannot be opened.
    explicit FileHandler(const std::string& path, const std::string& mode = "a");
    ~FileHandler() override;

protected:
    void emit(const LogRecord& record, const std::string& line) override;

private:
    int fd_ = -1;
};

// Hands ERROR records to the error reporter when it runs; otherwise drops them.
class ReportingHandler : public LogHandler {
public:
    ReportingHandler();
    bool isReporting() const override { return true; }

protected:
    void emit(const LogRecord& record, const std::string& line) override;
};

class Logger {
public:
    explicit Logger(std::string name, std::string version = {});

    const std::string& name() const { return name_; }
    // The version that every record of this logger carries.
    const std::string& version() const { return version_; }

    // nullopt: inherit from the ancestors.
    void setLevel(std::optional<LogLevel> level);
    std::optional<LogLevel> level() const;
    LogLevel effectiveLevel() const;
    void setPropagate(bool propagate);

    void addHandler(std::shared_ptr<LogHandler> handler);
    void removeHandler(const std::shared_ptr<LogHandler>& handler);
    std::vector<std::shared_ptr<LogHandler>> handlers() const;
    bool hasReportingHandler() const;

    bool isEnabledFor(LogLevel level) const;
    void log(LogLevel level, std::string_view message) const;

    void debug(std::string_view m) const { log(LogLevel::DEBUG, m); }
    void info(std::string_view m) const { log(LogLevel::INFO, m); }
    void warning(std::string_view m) const { log(LogLevel::WARNING, m); }
    void error(std::string_view m) const { log(LogLevel::ERROR, m); }
    // An error record with the type and text of the exception being handled, if any.
    void exception(std::string_view m) const;

    template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const {
        if (isEnabledFor(LogLevel::DEBUG))
            log(LogLevel::DEBUG, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void info(fmt::format_string<A...> f, A&&... a) const {
        if (isEnabledFor(LogLevel::INFO))
            log(LogLevel::INFO, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void warning(fmt::format_string<A...> f, A&&... a) const {
        if (isEnabledFor(LogLevel::WARNING))
            log(LogLevel::WARNING, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void error(fmt::format_string<A...> f, A&&... a) const {
        if (isEnabledFor(LogLevel::ERROR))
            log(LogLevel::ERROR, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void exception(fmt::format_string<A...> f, A&&... a) const {
        exception(std::string_view(fmt::format(f, std::forward<A>(a)...)));
    }

private:
    friend struct LoggingAccess;
    void dispatch(LogRecord& record) const;
    std::string name_;
    std::string version_;
    std::atomic<int> level_{0}; // 0: inherit
    std::atomic<bool> propagate_{true};
    std::vector<std::shared_ptr<LogHandler>> handlers_; // under the registry's mutex
    // The effective level with the registry generation it was computed for, in one word so a
    // reader never pairs one generation with another's level: generation << 8 | level.
    mutable std::atomic<std::uint64_t> cachedLevel_{0};
};

// The logger of that name, created on first use; the same object on later calls ("" or
// "root" give the root). The first call's version wins; an empty one is "unknown".
// While the error reporter is not running, making a logger looks its secret up and starts
// the reporter once the secret is known; `reinitialize` restarts it with the secret known now
// and gives every existing logger, and the root, a reporting handler.
Logger& getLogger(const std::string& name, const std::string& version = publicVersion(),
                  bool reinitialize = false);
Logger& rootLogger();

// Sets the root level; gives the root a console handler with the console format when it has
// no handler, else sets the level and format of its stream handlers (not the reporting ones).
void configureGlobalLogLevel(LogLevel level);

// Applies a dictionary-form logging configuration ("version", "formatters", "handlers",
// "loggers", "root", "disable_existing_loggers"; handler classes "logging.StreamHandler" with
// "ext://sys.stderr" or "ext://sys.stdout", and "logging.FileHandler" with "filename" and
// "mode"). Throws ValueError naming what is missing or wrong; nothing is changed then.
void applyLoggingConfig(const Dict& config);
// Reads a JSON logging configuration file and applies it; throws ValueError or OSError.
void loadLoggingConfigFile(const std::string& path);

// At kernel load: the level from PWK_LOGGING_LEVEL when it names one of the four levels,
// and the test-only line when PWK_PUBLIC_VERSION replaces the version.
void applyLoggingEnvironment();

// Where console handlers write (one call per record, the line end included). Replaced by an
// in-process run that shows the output itself; an empty function restores the descriptor.
using LogSink = std::function<void(std::string_view)>;
void setLogStreamSink(LogStream stream, LogSink sink);

// How the reporter's secret is found: environment, then ".secret". The kernel knows only the
// environment; start-up installs the secret getter's lookup here. The function must not
// make the caller's thread wait on a lock held while logging.
using SecretLookup = std::function<std::optional<std::string>(const std::string& name)>;
void setSecretLookup(SecretLookup lookup);

} // namespace pwk
