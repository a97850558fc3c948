#pragma once

// Runs a shell command line from a test and collects its standard output.
//
//   CommandResult r = test::runShell("python3 check.py < in.json");
//   EXPECT_EQ(r.status, 0) << r.out;

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace pwk::test {

struct CommandResult {
    int status = -1; // as waitpid gives it (0 for a clean exit), -1 when the shell did not start
    std::string out;
};

// `command` through /bin/sh; standard error goes where the test's goes unless the command
// redirects it.
inline CommandResult runShell(const std::string& command) {
    CommandResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        r.out.append(buf, n);
    r.status = ::pclose(pipe);
    return r;
}

// `s` as one /bin/sh word, in single quotes.
inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace pwk::test
