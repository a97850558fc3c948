#pragma once

// The shared file behind a plain file share, opened for the kernel to send from, and the
// identity (device, inode, size, modification time) that tells whether it is still the same.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "bases/Checksum/ContentDigests.h"

namespace pwk {

class SourceReader;

std::optional<ContentIdentity> identityOf(const struct ::stat& st);
std::optional<ContentIdentity> identityOfPath(const std::string& path);

// A shared regular file on the local disk, open for the kernel to send from.
struct LocalContentFile {
    LocalContentFile(int fd, std::string path, ContentIdentity identity)
        : fd(fd), path(std::move(path)), identity(identity) {}
    ~LocalContentFile();
    LocalContentFile(const LocalContentFile&) = delete;
    LocalContentFile& operator=(const LocalContentFile&) = delete;
    // Still the file that was opened, unchanged.
    bool unchanged() const;
    int fd;
    std::string path;
    ContentIdentity identity;
};

// The file behind a plain file share, when the kernel can send it; absent for every other
// reader (and for a cache still being written), which go through user space.
std::unique_ptr<LocalContentFile> openContentFile(const SourceReader& reader);

} // namespace pwk
