#pragma once

// Runs outside reference programs (python3, openssl, node) from tests, in a scratch folder.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bases/crypto/Types.h"
#include "support/RunCommand.h"
#include "support/TempDir.h"

namespace pwk::testing {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
};

// A scratch folder (see TempDir) that runs `command` through /bin/sh with `input` on its
// standard input; standard error is kept in the folder's "stderr" file for failure messages.
class ScratchDir : public test::TempDir {
public:
    ScratchDir() : TempDir("pwk-crypto") {}

    std::string file(const std::string& name) const { return *this / name; }

    void write(const std::string& name, std::string_view data) const { TempDir::write(name, data); }
    void write(const std::string& name, ByteView data) const { write(name, asText(data)); }
    std::string read(const std::string& name) const {
        std::ifstream f(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    Bytes readBytes(const std::string& name) const {
        std::string s = read(name);
        return Bytes(s.begin(), s.end());
    }

    ProcessResult run(const std::string& command, std::string_view input = {}) const {
        write("stdin", input);
        std::string full = "cd '" + str() + "' && (" + command + ") < stdin 2> stderr";
        test::CommandResult shell = test::runShell(full);
        ProcessResult r;
        r.out = std::move(shell.out);
        r.exitCode = WIFEXITED(shell.status) ? WEXITSTATUS(shell.status) : -1;
        return r;
    }
    std::string stderrText() const { return read("stderr"); }
};

} // namespace pwk::testing
