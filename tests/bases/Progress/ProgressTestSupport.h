#pragma once

// Fixtures for progress tests: a clock the test moves, English texts regardless of the host's
// locale, and a file that stands in for the terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "bases/I18n/I18nManager.h"
#include "bases/I18n/TestSupport.h"
#include "bases/Progress/Types.h"

namespace pwk::test {

struct FakeClocks {
    double steady = 0;
    double wall = 1.8e9;
    int wallReads = 0;

    Clocks clocks() {
        return {[this] { return steady; },
                [this] {
                    ++wallReads;
                    return wall;
                }};
    }
};

// Puts the process-wide translation manager on `language` over the built catalogues.
inline void useLanguage(const std::string& language, const TempDir& scratch) {
    ScopedEnv env("PWK_LANGUAGE", language);
    CatalogI18nManager::getInstance().initialize(
        {scratch.path() / "i18n.json", std::filesystem::path(PWK_BINARY_DIR) / "locales", {}});
}

// A scratch file opened for writing, standing in for the terminal.
class TerminalFile {
public:
    TerminalFile() : path_(scratch_.path() / "terminal") {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    ~TerminalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    std::string contents() const { return readFile(path_); }
    // Makes every later write fail, as a terminal that went away.
    void breakIt() {
        int readOnly = ::open("/dev/null", O_RDONLY);
        ::dup2(readOnly, fd_);
        ::close(readOnly);
    }

private:
    TempDir scratch_{"pwk-progress"};
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace pwk::test
