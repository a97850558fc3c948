#pragma once

// Shared pieces of the command-line tests: the kernel's event catalogue, captured output and
// the working folder of a call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bases/Kernel/Kernel.h"
#include "support/TempDir.h"

namespace pwk::test {

inline void ensureKernel() {
    static bool loaded = [] {
        loadKernel();
        return true;
    }();
    (void)loaded;
}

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
