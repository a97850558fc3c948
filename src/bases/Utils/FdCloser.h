#pragma once

// Closes a file descriptor when the scope that opened it ends; a negative one is left alone.

#include <unistd.h>

namespace pwk {

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace pwk
