#include "bases/Kernel/Logging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace pwk {

namespace {

struct LoggingState {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>> loggers;
    std::atomic<bool> consoleInstalled{false};
    std::atomic<int> rootLevel{static_cast<int>(LogLevel::WARNING)};
};

LoggingState& state() {
    static auto* s = new LoggingState();
    return *s;
}

std::string timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{},{:03d}", buf, static_cast<int>(ms));
}

}  // namespace

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    }
    return "INFO";
}

bool parseLevelName(std::string_view name, LogLevel& level) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (LogLevel l : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR}) {
        if (upper == levelName(l)) {
            level = l;
            return true;
        }
    }
    return false;
}

const std::string& publicVersion() {
    static const std::string version = [] {
        const char* env = std::getenv("PWK_PUBLIC_VERSION");
        return std::string(env && *env ? env : "3.9.11");
    }();
    return version;
}

bool Logger::isEnabledFor(LogLevel level) const {
    return state().consoleInstalled.load() &&
           static_cast<int>(level) >= state().rootLevel.load();
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (!isEnabledFor(level)) return;
    std::string line =
        fmt::format("{} [{}] {}: {}\n", timestamp(), levelName(level), name_, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Logger::exception(std::string_view message) const {
    std::string text(message);
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text += fmt::format("\nTraceback: {}", e.what());
        } catch (...) {
            text += "\nTraceback: unknown exception";
        }
    }
    log(LogLevel::ERROR, text);
}

Logger& getLogger(const std::string& name, const std::string& version, bool reinitialize) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto& slot = s.loggers[name];
    if (!slot) slot = std::make_unique<Logger>(name, version.empty() ? "unknown" : version);
    return *slot;
}

void configureGlobalLogLevel(LogLevel level) {
    state().rootLevel = static_cast<int>(level);
    state().consoleInstalled = true;
}

}  // namespace pwk
