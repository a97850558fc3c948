#pragma once

// Runs outside reference programs (python3, openssl, node) from tests, in a scratch folder.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bases/crypto/Types.h"

namespace pwk::testing {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
};

// Runs `command` through /bin/sh with `input` on its standard input; standard error is kept
// in the scratch folder's "stderr" file for failure messages.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pwk-crypto-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    void write(const std::string& name, std::string_view data) const {
        std::ofstream f(file(name), std::ios::binary);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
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
        std::string full = "cd '" + path_.string() + "' && (" + command + ") < stdin 2> stderr";
        ProcessResult r;
        FILE* p = popen(full.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            r.out.append(buf, n);
        int status = pclose(p);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    std::string stderrText() const { return read("stderr"); }

private:
    std::filesystem::path path_;
};

} // namespace pwk::testing
