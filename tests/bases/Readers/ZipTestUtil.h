#pragma once

// Helpers for the folder-archive tests: folders on disk, a sink that keeps archives of sparse
// members sparse, and the check of an archive by outside readers.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Utils/Json.h"
#include "support/TempDir.h"

namespace pwk::test {

namespace zfs = std::filesystem;

inline void writeText(const zfs::path& p, const std::string& text) {
    zfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string readText(const zfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of `size` bytes that takes no disk space, with a few marker bytes so that a
// misplaced byte shows.
inline void makeSparse(const zfs::path& p, std::uint64_t size) {
    zfs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (size > 16) {
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    }
    ::close(fd);
}

// Writes a pass to a file, seeking over chunks of zeros so sparse members stay sparse.
inline std::uint64_t writePass(ChunkStream& pass, const zfs::path& out) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    std::uint64_t total = 0;
    Bytes chunk;
    while (pass.nextInto(chunk)) {
        bool zeros = true;
        for (std::uint8_t b : chunk)
            if (b != 0) {
                zeros = false;
                break;
            }
        if (zeros) {
            ::lseek(fd, static_cast<off_t>(chunk.size()), SEEK_CUR);
        } else {
            std::size_t done = 0;
            while (done < chunk.size()) {
                ssize_t w = ::write(fd, chunk.data() + done, chunk.size() - done);
                if (w <= 0) break;
                done += static_cast<std::size_t>(w);
            }
        }
        total += chunk.size();
    }
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(total)), 0);
    ::close(fd);
    return total;
}

struct ExpectedMember {
    ExpectedMember(std::string n, std::optional<std::string> s = std::nullopt, bool d = false,
                   std::optional<std::uint64_t> o = std::nullopt)
        : name(std::move(n)), source(std::move(s)), isDir(d), offset(o) {}
    std::string name;
    std::optional<std::string> source; // absent: an empty member
    bool isDir = false;
    std::optional<std::uint64_t> offset;
};

// The members a store reader promises, with their sources and local header offsets.
inline std::vector<ExpectedMember> membersOf(const ZipDirSourceReader& reader) {
    std::vector<ExpectedMember> out;
    for (const auto& e : reader.manifest())
        out.push_back({e->arcname, e->isDir ? std::nullopt : e->fsPath, e->isDir, e->lfhOffset});
    return out;
}

struct ToolReport {
    int code = -1;
    std::string output;
};

// Runs a shell command; its exit status (-1 when it did not exit) and its output.
inline ToolReport runCommand(const std::string& command) {
    ToolReport r;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        r.output.append(buf, n);
    int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs python's zipfile, unzip, 7z and bsdtar (file and pipe) over the archive, and with `java`
// the JDK's streaming reader (deflated archives only).
inline ToolReport checkWithTools(const zfs::path& archive,
                                 const std::vector<ExpectedMember>& members, bool unzip = true,
                                 bool java = false) {
    List list;
    for (const auto& m : members) {
        Dict d{{"name", m.name},
               {"source", m.source ? Value(*m.source) : Value()},
               {"isDir", m.isDir},
               {"offset", m.offset ? Value(*m.offset) : Value()}};
        list.push_back(Value(std::move(d)));
    }
    zfs::path json = archive.string() + ".members.json";
    writeText(json, toJson(Value(std::move(list)), JSON_COMPACT_UTF8));
    zfs::path outFile = archive.string() + ".report";
    std::string cmd = std::string("python3 ") + PWK_FIXTURES_DIR + "/zip/check_archive.py '" +
                      archive.string() + "' '" + json.string() + "'" +
                      (unzip ? "" : " --no-unzip") + (java ? " --java" : "") + " > '" +
                      outFile.string() + "' 2>&1";
    int status = std::system(cmd.c_str());
    ToolReport r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = readText(outFile);
    zfs::remove(json);
    zfs::remove(outFile);
    return r;
}

} // namespace pwk::test
