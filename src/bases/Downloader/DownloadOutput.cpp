/*
 * Writes downloaded bytes to a file, a special file or standard output, and moves a finished part
 * file to its final name. The constructor picks the open flags from the path, write() pushes bytes
 * until none are left, and the destructor closes the descriptor unless it is standard output.
 * commitPartFile() works on paths alone and returns the name used in the end, which may differ
 * from the one asked for.
 */
#include "bases/Downloader/DownloadOutput.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Downloader/LinkSupport.h"

namespace pwk {

// stat() follows links, so a link to a device counts as special; a missing path does not.
bool isSpecialFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool isRegularFileNoFollow(const std::string& path) {
    struct stat st {};
    // lstat() looks at the link itself, so a link to a regular file gives false.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string partPathFor(const std::string& finalPath) { return finalPath + ".part"; }

namespace {

// rename() that never replaces what is at `to`; false with EEXIST when something is there.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Other errors, EEXIST among them, stay in errno, which the caller reads to choose between
    // another try and a throw.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails on an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

std::string commitPartFile(const std::string& partPath, const std::string& finalPath,
                           bool mayReplace) {
    if (mayReplace) {
        if (::rename(partPath.c_str(), finalPath.c_str()) != 0)
            throw OSError("Cannot rename " + partPath + " to " + finalPath + ": " +
                          std::strerror(errno));
        return finalPath;
    }
    // Something may take the free name between the look and the rename: look again.
    for (int tries = 0; tries < 100; ++tries) {
        std::string target = freeOutputPath(finalPath);
        if (renameNoReplace(partPath, target)) return target;
        if (errno != EEXIST)
            throw OSError("Cannot rename " + partPath + " to " + target + ": " +
                          std::strerror(errno));
    }
    throw OSError("No free name for " + finalPath);
}

DownloadOutput::DownloadOutput(const std::string& path, bool append)
    : stdout_(path == "-"), path_(path) {
    if (stdout_) {
        fd_ = 1;
        return;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    const bool special = isSpecialFile(path);
    // A device or pipe already exists and is opened as it is: no create, no truncate, and a link
    // to it is followed.
    if (special) flags = O_WRONLY | O_CLOEXEC;
    // A private key arrives as keygen writes one, readable by its owner alone, the part file
    // and a resumed one included.
    std::string_view name = path;
    if (name.ends_with(".part")) name.remove_suffix(5);
    const bool privateKey = !special && name.ends_with(PRIVATE_KEY_EXTENSION);
    fd_ = ::open(path.c_str(), flags, privateKey ? 0600 : 0644);
    if (fd_ < 0) {
        if (errno == ELOOP) throw OSError("Cannot open " + path + ": it is a symbolic link");
        throw OSError("Cannot open " + path + ": " + std::strerror(errno));
    }
    // open() applies its mode only to a file it creates, so one that already existed is narrowed
    // here.
    if (privateKey && ::fchmod(fd_, 0600) != 0) {
        // close() may change errno, so it is saved first. The destructor does not run after a
        // throwing constructor, so the descriptor is closed here.
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw OSError("Cannot make " + path + " private: " + std::strerror(error));
    }
}

DownloadOutput::~DownloadOutput() {
    if (!stdout_ && fd_ >= 0) ::close(fd_);
}

void DownloadOutput::write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
                throw OutputWriteError(std::string(std::strerror(errno)) + " (writing " +
                                       (stdout_ ? std::string("standard output") : path_) + ")");
            throw OSError(std::string("Write failed: ") + std::strerror(errno));
        }
        // write() may take fewer bytes than asked: 4 of 10 leaves 6 to send from data + 4.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace pwk
