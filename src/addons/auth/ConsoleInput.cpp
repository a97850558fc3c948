/*
 * Reads one line from a descriptor byte by byte, alternating a short bounded wait with a check for
 * an interrupt request.
 */
#include "addons/auth/ConsoleInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

constexpr int SLICE_MS = 200;
// A line longer than this is no e-mail address or code.
constexpr std::size_t MAX_LINE = 4096;

} // namespace

std::optional<std::string> readConsoleLine(const std::string& prompt, int fd) {
    writeAllToFd(1, prompt);
    std::string line;
    for (;;) {
        Interrupt::throwIfRequested();
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, SLICE_MS);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        char c = 0;
        // One byte at a time leaves whatever follows the line end unread for the next call.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Bytes past the limit are dropped but still consumed, so the tail can't pass for the next
        // answer.
        if (line.size() < MAX_LINE) line.push_back(c);
    }
}

} // namespace pwk
