/*
 * Opens the local file behind a FileSourceReader as a descriptor and records its identity, or
 * returns null when the content has to be sent another way. Both the recorded identity and the
 * later check in unchanged() come from fstat() on that descriptor, so they concern the opened file
 * even if its path has been replaced meanwhile.
 */
#include "bases/Server/LocalContentFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Readers/FileSourceReader.h"
#include "bases/Readers/SourceReader.h"

namespace pwk {

std::optional<ContentIdentity> identityOf(const struct ::stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // Seconds and nanoseconds are folded into one number: 5 s and 20 ns become 5,000,000,020.
    return ContentIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, ""};
}

std::optional<ContentIdentity> identityOfPath(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identityOf(st);
}

LocalContentFile::~LocalContentFile() { ::close(fd); }

bool LocalContentFile::unchanged() const {
    struct ::stat st {};
    return ::fstat(fd, &st) == 0 && identityOf(st) == identity;
}

std::unique_ptr<LocalContentFile> openContentFile(const SourceReader& reader) {
    auto* file = dynamic_cast<const FileSourceReader*>(&reader);
    if (!file || file->follows()) return nullptr;
    auto* local = dynamic_cast<const LocalFileSystem*>(file->fileSystem().get());
    if (!local) return nullptr;
    std::string path = local->pathAccess().toAccessPath(file->path());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr; // the user-space road reports the failure
    struct ::stat st {};
    std::optional<ContentIdentity> identity;
    // The identity stays empty when fstat() fails or the path is no regular file; both cases end
    // in the close below.
    if (::fstat(fd, &st) == 0) identity = identityOf(st);
    // The reader serves the size it took when the share began; a file that changed since
    // goes the reader's way, which notices.
    if (!identity || identity->size != reader.size().value_or(UINT64_MAX)) {
        ::close(fd);
        return nullptr;
    }
    // The descriptor now belongs to the object, whose destructor closes it.
    return std::make_unique<LocalContentFile>(fd, std::move(path), *identity);
}

} // namespace pwk
