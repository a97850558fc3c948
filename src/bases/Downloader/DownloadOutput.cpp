#include "bases/Downloader/DownloadOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bases/Kernel/Errors.h"

namespace pwk {

bool isSpecialFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

DownloadOutput::DownloadOutput(const std::string& path, bool append) : stdout_(path == "-") {
    if (stdout_) {
        fd_ = 1;
        return;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    if (isSpecialFile(path)) flags = O_WRONLY | O_CLOEXEC;
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) throw OSError("Cannot open " + path + ": " + std::strerror(errno));
}

DownloadOutput::~DownloadOutput() {
    if (!stdout_ && fd_ >= 0) ::close(fd_);
}

void DownloadOutput::write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("Write failed: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace pwk
