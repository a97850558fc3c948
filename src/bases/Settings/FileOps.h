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

// The small files the program keeps or reads at start. Each kind has a size cap; the files the
// program writes itself (credential, secrets, preferences, caches, resume state) are also never
// read through a final link. A user's files (".env", the arguments file, "tunnels.json",
// "addons.json", "i18n.json") may be links.
enum class StoredFile {
    CREDENTIAL,   // ".credential"
    SECRET,       // ".secret"
    ENV,          // ".env"
    PREFERENCES,  // the window's preferences
    CACHE,        // an entry of the API cache, the tunnel prefetch cache
    RESUME_STATE, // an upload's resume state
    ARGUMENTS,    // the window's arguments file
    TUNNELS,      // "tunnels.json"
    CONFIG,       // "addons.json", "i18n.json"
};

// The size cap of a kind, in bytes.
std::size_t storedFileLimit(StoredFile kind);

// A stored file that could not be read or was refused; what() names the file, reason() says
// why without it ("Not a regular file", "No such file or directory").
class StoredFileError : public OSError {
public:
    StoredFileError(const std::string& text, int errnum, std::string reason)
        : OSError(text), errnum_(errnum), reason_(std::move(reason)) {}
    // The operating system's error number, or 0 for a refusal of the program's own.
    int errnum() const { return errnum_; }
    const std::string& reason() const { return reason_; }

private:
    int errnum_;
    std::string reason_;
};

// The whole content of a stored file of `kind`. Only a regular file is read: it is opened
// without blocking (a FIFO never stalls the reader) and checked with fstat, so a device, a
// FIFO or a socket is refused at once, and so is a file over the kind's cap. IsADirectoryError
// for a folder, StoredFileError for everything else:
//
//   std::string text = readStoredFile(path, StoredFile::CREDENTIAL);
std::string readStoredFile(const std::filesystem::path& path, StoredFile kind);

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
// Stored files go through readStoredFile instead, which bounds what it reads.
std::string readFile(const std::filesystem::path& path);

// A program on the search path (PATH, "/bin:/usr/bin" when unset; an empty PATH finds nothing),
// or the name itself when it holds a "/" and is executable.
std::optional<std::string> findExecutable(const std::string& name);

} // namespace pwk::settings_detail
