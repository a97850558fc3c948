#pragma once

// Helpers of the context-menu tests: whole-file reads, single-quoted shell words and small
// executable scripts.
//
//   writeExecutable(dir / "bin" / "stub", "#!/bin/sh\nexit 0\n");
//   test::runShell(shellQuote(path) + " 'a b.txt'");

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/RunCommand.h"

namespace pwk::shelltest {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeExecutable(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), 0755);
}

} // namespace pwk::shelltest
