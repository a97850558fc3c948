#pragma once

// Small helpers for translation and progress tests: environment variables set for one test,
// captured log records, scratch folders and running outside programs.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bases/Kernel/Logging.h"
#include "support/RunCommand.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk::test {

// Sets (or, with nothing, unsets) an environment variable until the end of the scope.
// Records every log record of a logger subtree (at DEBUG) while in scope.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName = "bases")
        : logger_(&getLogger(loggerName)), previous_(logger_->level()),
          handler_(std::make_shared<Handler>()) {
        logger_->setLevel(LogLevel::DEBUG);
        logger_->addHandler(handler_);
    }
    ~LogCapture() {
        logger_->removeHandler(handler_);
        logger_->setLevel(previous_);
    }

    bool has(LogLevel level, const std::string& message) const {
        std::lock_guard<std::mutex> lock(handler_->mutex);
        for (const auto& r : handler_->records) {
            if (r.level == level && r.message == message) return true;
        }
        return false;
    }
    bool hasLevel(LogLevel level) const {
        std::lock_guard<std::mutex> lock(handler_->mutex);
        for (const auto& r : handler_->records) {
            if (r.level == level) return true;
        }
        return false;
    }
    std::string dump() const {
        std::lock_guard<std::mutex> lock(handler_->mutex);
        std::string out;
        for (const auto& r : handler_->records) {
            out += std::string(levelName(r.level)) + " " + r.message + "\n";
        }
        return out;
    }

private:
    struct Handler : LogHandler {
        void emit(const LogRecord& record, const std::string&) override {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(record);
        }
        std::mutex mutex;
        std::vector<LogRecord> records;
    };
    Logger* logger_;
    std::optional<LogLevel> previous_;
    std::shared_ptr<Handler> handler_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Runs a shell command line and returns its standard output; fails the test on a non-zero exit.
inline std::string runCommand(const std::string& command) {
    CommandResult r = runShell(command);
    EXPECT_EQ(r.status, 0) << "command failed: " << command;
    return r.out;
}

} // namespace pwk::test
