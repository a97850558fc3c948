/*
 * Reads, writes and finds files through direct system calls, turning errno into exceptions that
 * name the path. Atomic writes go through TemporaryFile, which is filled, flushed and closed
 * beside the target, then takes the target's name, after which syncFolder flushes the folder.
 * Stored files are opened with flags chosen by their kind, checked on the open descriptor and read
 * up to the kind's cap. Across these steps errno is used or saved before another call can change
 * it.
 */
#include "bases/Settings/FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio> // renameat2
#include <cstring>

#include <fmt/format.h>

#include "bases/Kernel/Errors.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/FdCloser.h"

namespace pwk::settings_detail {

namespace fs = std::filesystem;

bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !ec;
}

std::string osErrorText(int errnum, const fs::path& p) {
    return fmt::format("[Errno {}] {}: '{}'", errnum, std::strerror(errnum), p.string());
}

std::string osErrorText(const std::error_code& ec, const fs::path& p) {
    // Only these categories carry errno numbers here; an error of another category is shown by its
    // message alone.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return osErrorText(ec.value(), p);
    }
    return fmt::format("{}: '{}'", ec.message(), p.string());
}

void makeDirectories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw OSError(osErrorText(ec, dir));
    // Covers a path that exists but is no folder, should create_directories report no error for
    // it.
    if (!isDirectory(dir)) throw OSError(osErrorText(EEXIST, dir));
}

void writeFileInPlace(const fs::path& path, std::string_view data, unsigned mode) {
    // The old content is gone as soon as this succeeds, so a later failure leaves a shortened
    // file; writeFileAtomic keeps the old content instead. The umask applies to the mode of a new
    // file.
    int fd =
        ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) throw OSError(osErrorText(errno, path));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            throw OSError(osErrorText(err, path));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close. After EINTR Linux has already
    // released the descriptor, so close is not repeated.
    if (::close(fd) != 0 && errno != EINTR) throw OSError(osErrorText(errno, path));
}

std::string readFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(osErrorText(errno, path));
    struct stat st {};
    // Opening a folder read-only succeeds, so it is told apart here to give its own exception
    // type.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw IsADirectoryError(osErrorText(EISDIR, path));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw OSError(osErrorText(err, path));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> findExecutable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto usable = [](const std::string& p) {
        // X_OK also holds for a folder that may be entered, hence the second test.
        return ::access(p.c_str(), X_OK) == 0 && !isDirectory(p);
    };
    if (name.find('/') != std::string::npos) {
        return usable(name) ? std::optional<std::string>(name) : std::nullopt;
    }
    auto path = getEnvRaw("PATH");
    std::string dirs = path ? *path : "/bin:/usr/bin";
    if (dirs.empty()) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        // An empty entry means the current folder: for "x", a PATH of "/a::/b" tries "/a/x", "./x"
        // and "/b/x".
        std::string candidate = (fs::path(dir.empty() ? "." : dir) / name).string();
        if (usable(candidate)) return candidate;
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

} // namespace pwk::settings_detail

namespace pwk {

namespace {

// A temporary file beside the target; removed unless it has been renamed over the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target, const AtomicWriteOps& ops = {})
        : target_(target), ops_(ops) {
        std::filesystem::path folder =
            target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        // "/d/a.json" gives the template "/d/.a.json.XXXXXX", whose last six characters mkostemp
        // replaces in place. The file must share the target's folder because a rename cannot cross
        // file systems.
        path_ = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC); // mode 0600 from its first byte
        if (fd_ < 0) {
            int err = errno;
            path_.clear();
            fail(err);
        }
    }
    // Cleans up after any failed step: fd_ is -1 once closed and path_ is empty once the file has
    // taken the target's name, so neither is released twice.
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Names the target, since the temporary name would mean nothing to the caller.
    [[noreturn]] void fail(int err) const {
        throw FileWriteError(settings_detail::osErrorText(err, target_), err);
    }

    void write(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ops_.write ? ops_.write(fd_, bytes.data(), bytes.size())
                                   : ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            // Drops what was accepted, so a short write continues with the remainder.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void setMode(unsigned mode) const {
        // mkostemp already gives 0600, so that mode needs no call. fchmod ignores the umask, which
        // makes the requested mode exact.
        if (mode != 0600 && ::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail(errno);
    }
    void flushAndClose() {
        // The bytes must reach the disk before the rename; otherwise a crash could leave the
        // target's name on an empty or partial file.
        if ((ops_.fsync ? ops_.fsync(fd_) : ::fsync(fd_)) != 0) fail(errno);
        int rc = ::close(fd_);
        // Cleared before the result is checked, so that the destructor does not close the
        // descriptor again when fail throws.
        fd_ = -1;
        if (rc != 0 && errno != EINTR) fail(errno);
    }
    void renameOverTarget() {
        if ((ops_.rename ? ops_.rename(path_.c_str(), target_.c_str())
                         : ::rename(path_.c_str(), target_.c_str())) != 0)
            fail(errno);
        // The temporary name no longer exists, so the destructor has nothing to unlink.
        path_.clear();
    }
    // False when the target exists. A file system without the rename that never replaces gets
    // a hard link, which never replaces a file either; the temporary name then goes with this.
    bool placeAsNewTarget() {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) ==
            0) {
            path_.clear();
            return true;
        }
        if (errno == EEXIST) return false;
        // These two mean that the file system or the kernel lacks the no-replace rename; any other
        // error is final.
        if (errno != EINVAL && errno != ENOSYS) fail(errno);
        if (::link(path_.c_str(), target_.c_str()) == 0) return true;
        if (errno == EEXIST) return false;
        fail(errno);
    }

private:
    std::filesystem::path target_;
    AtomicWriteOps ops_;
    std::string path_;
    int fd_ = -1;
};

// Makes the rename itself durable. A file system that cannot flush a folder (EINVAL) has
// nothing more to give.
void syncFolder(const std::filesystem::path& target, const AtomicWriteOps& ops = {}) {
    std::filesystem::path folder =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened for reading is skipped without an error, as the file itself
    // is already in place.
    if (fd < 0) return;
    int rc = ops.fsyncFolder ? ops.fsyncFolder(fd) : ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL)
        throw FileWriteError(settings_detail::osErrorText(err, target), err);
}

} // namespace

void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    writeFileAtomic(path, bytes, mode, AtomicWriteOps{});
}

void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                     const AtomicWriteOps& ops) {
    // The mode is set before the first byte is written, and the rename waits for a successful
    // flush and close. If syncFolder throws, the target already holds the new content, but the
    // rename may not survive a crash.
    TemporaryFile tmp(path, ops);
    tmp.setMode(mode);
    tmp.write(bytes);
    tmp.flushAndClose();
    tmp.renameOverTarget();
    syncFolder(path, ops);
}

std::size_t storedFileLimit(StoredFile kind) {
    constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
    switch (kind) {
    case StoredFile::CREDENTIAL:
    case StoredFile::SECRET:
        return 64 * KiB;
    case StoredFile::CACHE:
        // An entry holds one service reply, which is itself bounded (a few MiB of JSON).
        return 8 * MiB;
    case StoredFile::RESUME_STATE:
        // One result per uploaded chunk: a large upload's state runs to a few MiB.
        return 8 * MiB;
    case StoredFile::ENV:
    case StoredFile::PREFERENCES:
    case StoredFile::ARGUMENTS:
    case StoredFile::TUNNELS:
    case StoredFile::CONFIG:
        return 1 * MiB;
    }
    // Reached only by a value outside the enumerators, which gets the smaller general cap.
    return 1 * MiB;
}

namespace {

// The files the program writes itself; the others are a user's, who may well keep a link.
bool isProgramsOwn(StoredFile kind) {
    // Decides whether readStoredFile refuses a final link, so a new StoredFile kind needs a choice
    // here as well as a cap in storedFileLimit.
    return kind == StoredFile::CREDENTIAL || kind == StoredFile::SECRET ||
           kind == StoredFile::PREFERENCES || kind == StoredFile::CACHE ||
           kind == StoredFile::RESUME_STATE;
}

std::string sizeText(std::size_t bytes) {
    // Whole units suffice for the caps in use: 8388608 gives "8 MiB" and 65536 gives "64 KiB".
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    return fmt::format("{} KiB", bytes / 1024);
}

[[noreturn]] void refuse(const std::filesystem::path& path, int errnum, std::string reason) {
    // The exception's text is made before reason is moved into it.
    std::string text = fmt::format("{}: '{}'", reason, path.string());
    throw StoredFileError(text, errnum, std::move(reason));
}

[[noreturn]] void refuseOs(const std::filesystem::path& path, int errnum) {
    throw StoredFileError(settings_detail::osErrorText(errnum, path), errnum,
                          std::strerror(errnum));
}

} // namespace

std::string readStoredFile(const std::filesystem::path& path, StoredFile kind) {
    const std::size_t limit = storedFileLimit(kind);
    const bool own = isProgramsOwn(kind);
    // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one. O_NOFOLLOW
    // concerns only the last path component, so links among the parent folders are still followed.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (own ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Kept because lstat below may change errno.
        int err = errno;
        // With O_NOFOLLOW a final link gives ELOOP; say what was found, not "too many links".
        struct stat link {};
        if (own && err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            refuse(path, err, "Refusing a link in place of the file");
        refuseOs(path, err);
    }
    FdCloser closer(fd);
    struct stat st {};
    // Checks the opened file and not the path, so renaming something over the path meanwhile
    // cannot change what is read.
    if (::fstat(fd, &st) != 0) refuseOs(path, errno);
    if (S_ISDIR(st.st_mode)) throw IsADirectoryError(settings_detail::osErrorText(EISDIR, path));
    if (!S_ISREG(st.st_mode)) refuse(path, 0, "Not a regular file");
    auto tooLarge = [&] { refuse(path, EFBIG, "File too large (over " + sizeText(limit) + ")"); };
    // The negative test comes first because the cast would turn such a size into a huge one. A
    // file exactly at the cap passes: for SECRET 65536 bytes are accepted and 65537 refused.
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) tooLarge();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            refuseOs(path, errno);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > limit) tooLarge();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool createFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    TemporaryFile tmp(path);
    tmp.setMode(mode);
    tmp.write(bytes);
    tmp.flushAndClose();
    // An existing target is noticed only here, after the bytes went to the temporary file, which
    // the destructor then removes.
    if (!tmp.placeAsNewTarget()) return false;
    syncFolder(path);
    return true;
}

} // namespace pwk
