#pragma once

// Named loggers, one per module.
//
//   static Logger& log = getLogger("bases.Readers.FileReader");
//   log.info("Serving {} bytes", size);
//   try { ... } catch (const std::exception& e) { log.exception("Read failed: {}", e.what()); }
//
// Console lines go to standard error as
//   "2026-12-16 10:01:02,345 [INFO] bases.Readers.FileReader: Serving 12 bytes".
// Nothing is printed until the global level has been configured once (at start-up from
// PWK_LOGGING_LEVEL, or by the log-level option). Loggers are safe to use from every thread.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace pwk {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* levelName(LogLevel level);
// The level for a name in any letter case, if it is one of the four.
bool parseLevelName(std::string_view name, LogLevel& level);

// The program's public version ("3.9.11", or PWK_PUBLIC_VERSION when set at kernel load).
const std::string& publicVersion();

class Logger {
public:
    const std::string& name() const { return name_; }
    // The version that every record of this logger carries.
    const std::string& version() const { return version_; }

    bool isEnabledFor(LogLevel level) const;
    void log(LogLevel level, std::string_view message) const;

    void debug(std::string_view m) const { log(LogLevel::DEBUG, m); }
    void info(std::string_view m) const { log(LogLevel::INFO, m); }
    void warning(std::string_view m) const { log(LogLevel::WARNING, m); }
    void error(std::string_view m) const { log(LogLevel::ERROR, m); }
    // An error record with the trace of the exception being handled, if any.
    void exception(std::string_view m) const;

    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) const {
        if (isEnabledFor(LogLevel::DEBUG)) log(LogLevel::DEBUG, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) const {
        if (isEnabledFor(LogLevel::INFO)) log(LogLevel::INFO, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void warning(fmt::format_string<A...> f, A&&... a) const {
        log(LogLevel::WARNING, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) const {
        log(LogLevel::ERROR, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void exception(fmt::format_string<A...> f, A&&... a) const {
        exception(std::string_view(fmt::format(f, std::forward<A>(a)...)));
    }

    explicit Logger(std::string name, std::string version = {})
        : name_(std::move(name)), version_(std::move(version)) {}

private:
    std::string name_;
    std::string version_;
};

// The logger of that name, created on first use; the same object on later calls.
Logger& getLogger(const std::string& name, const std::string& version = publicVersion(),
                  bool reinitialize = false);

// Sets the global level and installs the console line format.
void configureGlobalLogLevel(LogLevel level);

}  // namespace pwk
