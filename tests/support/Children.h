#pragma once

// The child processes of a process as /proc shows them: their command lines, and only those
// that run a given program. A window's check for worker processes counts the program's own
// children, not the clipboard tool that copying its link starts beside them.
//
//   std::vector<std::string> workers = test::childCommandLines(window.pid(), BINARY);
//   EXPECT_TRUE(workers.empty()) << test::printable(test::childCommandLines(window.pid()));

#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/RunCommand.h"

namespace pwk::test {

// Each child's command line, its words ending in NUL as /proc gives them ("" for one that has
// ended but is not reaped yet). With `program`, only the children whose first word is that
// program and whose command line is not the parent's own (a child forked but not yet running
// its program still shows the parent's).
inline std::vector<std::string> childCommandLines(pid_t pid,
                                                  const std::filesystem::path& program = {}) {
    const std::string own = readAll("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string first = program.empty() ? std::string() : program.string() + '\0';
    std::vector<std::string> lines;
    std::istringstream in(runShell("pgrep -P " + std::to_string(pid)).out);
    std::string child;
    while (in >> child) {
        std::string line = readAll("/proc/" + child + "/cmdline");
        // An ended child that is not yet reaped shows an empty line: no worker any more.
        if (!program.empty() && (line.rfind(first, 0) != 0 || line == own)) continue;
        lines.push_back(line);
    }
    return lines;
}

// Command lines for a failure message: one a line, words apart.
inline std::string printable(const std::vector<std::string>& lines) {
    std::string out;
    for (std::string line : lines) {
        for (char& c : line)
            if (c == '\0') c = ' ';
        out += "\n  " + line;
    }
    return lines.empty() ? "no child" : out;
}

} // namespace pwk::test
