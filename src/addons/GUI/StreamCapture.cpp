#include "addons/GUI/StreamCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "addons/GUI/RunOutput.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void flushStandardStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

} // namespace

StreamCapture::StreamCapture(std::shared_ptr<RunOutput> output) : output_(std::move(output)) {
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    bool made = ::pipe2(wake_, O_CLOEXEC) == 0;
    for (int i = 0; made && i < 2; ++i) {
        made = ::pipe2(pipes[i], O_CLOEXEC) == 0;
        if (made) readEnd_[i] = pipes[i][0];
        if (made) saved_[i] = ::fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
        made = made && saved_[i] >= 0;
    }
    if (!made) {
        for (int i = 0; i < 2; ++i) {
            closeFd(pipes[i][1]);
            closeFd(readEnd_[i]);
            closeFd(saved_[i]);
        }
        closeFd(wake_[0]);
        closeFd(wake_[1]);
        return;
    }
    flushStandardStreams();
    for (int i = 0; i < 2; ++i) {
        // The copies at fds 1 and 2 are the only write ends; child programs inherit them.
        while (::dup2(pipes[i][1], i + 1) < 0 && errno == EINTR) {
        }
        ::close(pipes[i][1]);
    }
    active_ = true;
    copier_ = std::thread([this] { copyLoop(); });
}

StreamCapture::~StreamCapture() {
    if (!active_) return;
    flushStandardStreams();
    for (int i = 0; i < 2; ++i)
        while (::dup2(saved_[i], i + 1) < 0 && errno == EINTR) {
        }
    // What was written before the restore is in the pipes: the copier drains it and ends, even
    // while a child program that outlived the run still holds a write end.
    char bye = 1;
    while (::write(wake_[1], &bye, 1) < 0 && errno == EINTR) {
    }
    copier_.join();
    for (int i = 0; i < 2; ++i) {
        closeFd(readEnd_[i]);
        closeFd(saved_[i]);
    }
    closeFd(wake_[0]);
    closeFd(wake_[1]);
}

int StreamCapture::savedFd(int fd) const {
    if (!active_ || fd < 1 || fd > 2) return -1;
    return saved_[fd - 1];
}

void StreamCapture::pass(int index, const char* data, std::size_t size) {
    writeAllToFd(saved_[index], std::string_view(data, size));
    std::string& partial = partial_[index];
    partial.append(data, size);
    std::size_t lastLineEnd = partial.rfind('\n');
    if (lastLineEnd == std::string::npos) return;
    output_->write(std::string_view(partial).substr(0, lastLineEnd + 1));
    partial.erase(0, lastLineEnd + 1);
}

void StreamCapture::copyLoop() {
    char buffer[16384];
    bool open[2] = {true, true};
    bool ending = false;
    while (true) {
        pollfd fds[3] = {{readEnd_[0], POLLIN, 0}, {readEnd_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (!open[0]) fds[0].fd = -1;
        if (!open[1]) fds[1].fd = -1;
        if (ending) fds[2].fd = -1;
        // Once asked to end, only what is already in the pipes is read.
        int ready = ::poll(fds, 3, ending ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (fds[2].revents) ending = true;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(readEnd_[i], buffer, sizeof buffer);
            if (n > 0)
                pass(i, buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                open[i] = false;
        }
        if (!open[0] && !open[1] && ending) break;
    }
    // Text without a final line end still reaches the console, each stream's on its own.
    for (auto& partial : partial_) {
        if (partial.empty()) continue;
        output_->write(partial);
        output_->flush();
        partial.clear();
    }
}

} // namespace pwk
