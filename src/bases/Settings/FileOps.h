#pragma once

// File helpers shared by the storage services (internal to the Settings module), and the
// atomic file replacement that other modules use too.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bases/Kernel/Errors.h"

namespace pwk {

// A file could not be written; `errnum` is the operating system's error number.
class FileWriteError : public OSError {
public:
    FileWriteError(const std::string& text, int errnum) : OSError(text), errnum_(errnum) {}
    int errnum() const { return errnum_; }

private:
    int errnum_;
};

// Replaces `path` with `bytes` so that a reader sees the old content or the new one, never a
// part: a uniquely named temporary file in the same folder (created with `mode`, whatever the
// umask), written, flushed with fsync, renamed over `path`, then the folder flushed. Writers of
// the same path at once each rename a whole file of their own; the last rename wins. On any
// failure the temporary file is removed and FileWriteError names `path`.
//
//   writeFileAtomic(cacheDir / "0a1b2c3d4e5f6071.json", entry.dump(), 0600);
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// The system calls of writeFileAtomic, replaceable one by one (an empty member is the system
// call itself), so that a test can fail each step and see what is left on disk.
struct AtomicWriteOps {
    std::function<long(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd)> fsync;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(int folderFd)> fsyncFolder;
};
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                     const AtomicWriteOps& ops);

// Writes `bytes` as the new file `path` the same way, but never replaces one: false, with
// nothing written, when `path` exists (a dangling link included), also when it appears while
// the bytes are written.
bool createFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

} // namespace pwk

namespace pwk::settings_detail {

// Probes that answer false on any OS error instead of throwing.
bool pathExists(const std::filesystem::path& p);
bool isDirectory(const std::filesystem::path& p);
bool isRegularFile(const std::filesystem::path& p);

// An OS error in the familiar "[Errno 2] No such file or directory: '/x'" form.
std::string osErrorText(int errnum, const std::filesystem::path& p);
std::string osErrorText(const std::error_code& ec, const std::filesystem::path& p);

// Creates `dir` and its parents; throws OSError when it cannot, or when `dir` is no folder.
void makeDirectories(const std::filesystem::path& dir);

// Writes `data` to `path`: created with `mode` when missing, otherwise truncated and rewritten in
// place (its mode kept). Every write is checked; throws OSError on failure.
void writeFileInPlace(const std::filesystem::path& path, std::string_view data, unsigned mode);

// The whole content of a file; throws OSError (IsADirectoryError for a folder) on failure.
std::string readFile(const std::filesystem::path& path);

// A program on the search path (PATH, "/bin:/usr/bin" when unset; an empty PATH finds nothing),
// or the name itself when it holds a "/" and is executable.
std::optional<std::string> findExecutable(const std::string& name);

} // namespace pwk::settings_detail
