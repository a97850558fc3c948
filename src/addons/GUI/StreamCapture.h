#pragma once

// Standard output and error of the whole process, taken over for one in-process run: code
// that writes to fds 1 and 2 itself (the sharing server's request lines, the toolkit's and
// the media libraries' messages, child programs that inherit them) reaches the run's console
// as well as the streams the process had before. The previous streams come back when the
// capture ends.
//
//   {
//       StreamCapture capture(output);     // fds 1 and 2 now feed `output`
//       std::fprintf(stderr, "a\n");       // on the console and on the old stderr
//   }                                      // fds 1 and 2 restored, the last bytes handed on
//
// One capture at a time per process.

#include <memory>
#include <string>
#include <thread>

namespace pwk {

class RunOutput;

class StreamCapture {
public:
    // Does nothing (and `active()` is false) when the pipes cannot be made.
    explicit StreamCapture(std::shared_ptr<RunOutput> output);
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    bool active() const { return active_; }
    // The stream that fd 1 (or 2) was before the capture; -1 when not active.
    int savedFd(int fd) const;

private:
    void copyLoop();
    // Hands `data` read from fd `index + 1` on; complete lines go to the console whole.
    void pass(int index, const char* data, std::size_t size);

    std::shared_ptr<RunOutput> output_;
    bool active_ = false;
    int saved_[2] = {-1, -1};
    int readEnd_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    std::string partial_[2]; // used by the copying thread only
    std::thread copier_;
};

} // namespace pwk
