#pragma once

// Small value types and errors shared by every file system.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

// Which file a name led to when its status was taken: device and inode, and whether the name
// itself was a symbolic link. Only a local file system knows it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool viaLink = false;
};

// Metadata of one file or directory.
struct Stat {
    std::uint64_t size = 0;
    std::optional<double> mtime; // seconds since the epoch
    bool isDir = false;
    std::optional<FileIdentity> identity;
};

// One step of a top-down walk: a directory and the bare names of its sub-directories and
// files. The consumer may reorder or shrink `dirNames`; the walk descends in the order left.
struct WalkEntry {
    std::string dirPath;
    std::vector<std::string> dirNames;
    std::vector<std::string> fileNames;
};

// Pull side of a walk. `next()` returns the next directory, or nullptr at the end; the
// returned entry stays valid (and editable) until the following call.
class Walker {
public:
    virtual ~Walker() = default;
    virtual WalkEntry* next() = 0;
};

// What a stream knows of the file it opened, taken from the open file itself.
struct OpenedStatus {
    Stat stat;
    bool regular = false; // a regular file, not a device, FIFO or socket
};

// A readable, seekable byte stream. Closing happens in the destructor.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Reads up to `n` bytes; 0 means end of stream.
    virtual std::size_t read(std::uint8_t* buffer, std::size_t n) = 0;
    virtual void seek(std::uint64_t offset) = 0;
    virtual std::uint64_t tell() const = 0;
    // The status of the opened file when the stream has it at no cost (a local file's fstat
    // at open), so a caller need not look the path up again; absent otherwise.
    virtual std::optional<OpenedStatus> openedStatus() const { return std::nullopt; }
};

// An operating-system error with its error number; what() reads
// "[Errno 13] Permission denied: '/x'".
class FileSystemError : public OSError {
public:
    FileSystemError(int code, const std::string& message) : OSError(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A name that leads to another file than it did when its identity was taken.
class FileReplacedError : public FileSystemError {
public:
    explicit FileReplacedError(const std::string& path)
        : FileSystemError(ESTALE, "File replaced since it was listed: '" + path + "'") {}
};

// A path that does not exist (ENOENT, ENOTDIR), so callers can tell "gone" from other errors.
class FileNotFoundError : public NotFoundError {
public:
    FileNotFoundError(int code, const std::string& message) : NotFoundError(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Throws the error for `errno` value `code` about `path`.
[[noreturn]] void throwOSError(int code, const std::string& path);

} // namespace pwk
