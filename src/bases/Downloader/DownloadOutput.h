#pragma once

// Where one transfer's bytes go: standard output ("-") or a file, closed on every way out.
// Standard output is never closed. A device or a named pipe is written like a file that is
// never resumed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pwk {

// Whether a path names something other than a regular file: a device, a pipe, a socket.
bool isSpecialFile(const std::string& path);

class DownloadOutput {
public:
    // Opens the file, appended to when `append`, else created afresh.
    DownloadOutput(const std::string& path, bool append);
    ~DownloadOutput();
    DownloadOutput(const DownloadOutput&) = delete;
    DownloadOutput& operator=(const DownloadOutput&) = delete;

    // Writes everything, partial writes included. A reader of standard output that goes away
    // (EPIPE) fails like any other write: what it got is not the whole content.
    void write(const std::uint8_t* data, std::size_t size);
    bool isStdout() const { return stdout_; }

private:
    bool stdout_;
    int fd_ = -1;
};

} // namespace pwk
