#pragma once

// Shared pieces of the command-line tests: the kernel's event catalogue, captured output and
// a scratch folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bases/Kernel/Kernel.h"

namespace pwk::test {

inline void ensureKernel() {
    static bool loaded = [] {
        loadKernel();
        return true;
    }();
    (void)loaded;
}

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pwk-cli-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const {
        auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

private:
    std::filesystem::path path_;
};

// Runs fn in `dir` as the working folder.
template <class F> auto inFolder(const std::filesystem::path& dir, F fn) {
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    struct Back {
        std::filesystem::path p;
        ~Back() { std::filesystem::current_path(p); }
    } back{old};
    return fn();
}

// Standard output (and error) produced by fn.
template <class F> std::string captureStdout(F fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

} // namespace pwk::test
