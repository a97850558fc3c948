#pragma once

// Where one transfer's bytes go: standard output ("-") or a file, closed on every way out.
// Standard output is never closed. A device or a named pipe is written like a file that is
// never resumed. A file is opened without following a final symbolic link.
//
// A download into a file keeps its bytes in "NAME.part" beside the final path until it is
// complete and verified; commitPartFile() then gives it the final name.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bases/Kernel/Errors.h"

namespace pwk {

// Whether a path names something other than a regular file: a device, a pipe, a socket.
bool isSpecialFile(const std::string& path);

// Whether a path names a regular file itself (a symbolic link to one does not count).
bool isRegularFileNoFollow(const std::string& path);

// The file that holds a download into `finalPath` until it is complete.
std::string partPathFor(const std::string& finalPath);

// Moves a finished part file to `finalPath` and returns the name it got. With `mayReplace`
// (the user named the path) an existing file there is replaced; otherwise anything already
// there, a symbolic link included, stays, and the part takes the first free "name (n).ext".
std::string commitPartFile(const std::string& partPath, const std::string& finalPath,
                           bool mayReplace);

// A write into the output failed; the text names the cause first ("No space left on device").
// What was written stays for a resume; another road would only fail the same way.
class OutputWriteError : public OSError {
public:
    using OSError::OSError;
};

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
    std::string path_;
    int fd_ = -1;
};

} // namespace pwk
