#pragma once

#include <string>
#include <vector>

namespace pwk {

// Runs the program with the given arguments (without the program name); returns the exit code.
int runApplication(const std::vector<std::string>& args);

}  // namespace pwk
