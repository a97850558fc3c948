/*
 * Sends a JSON list of questions to a Python script through a temporary file and returns its
 * parsed answers, throwing if the script fails.
 */
#pragma once

// Asks tests/fixtures/path_oracle.py (Python standard library) for reference answers.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/RunCommand.h"

namespace pwk::test {

inline nlohmann::json askOracle(const nlohmann::json& questions) {
    // The process id keeps test programs running side by side from overwriting each other's
    // questions.
    std::string in = ::testing::TempDir() + "oracle_in_" + std::to_string(::getpid()) + ".json";
    {
        // The inner block closes the stream, so the questions are on disk before the shell reads
        // them.
        std::ofstream f(in);
        f << questions.dump();
    }
    std::string cmd = std::string("python3 ") + PWK_FIXTURES_DIR + "/path_oracle.py < " + in;
    auto [rc, out] = runShell(cmd);
    std::remove(in.c_str());
    if (rc == -1) throw std::runtime_error("cannot run python3");
    if (rc != 0) throw std::runtime_error("oracle failed: " + out);
    return nlohmann::json::parse(out);
}

} // namespace pwk::test
