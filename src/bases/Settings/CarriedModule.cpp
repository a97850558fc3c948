/*
 * Loads a shared module from bytes in the program's own memory and looks up functions in it. The
 * first entry() call copies the bytes into an anonymous memory file and gives the loader its /proc
 * path; later calls go straight to the symbol lookup. The outcome of that single attempt, a handle
 * or an error text, is kept under the mutex.
 */
#include "bases/Settings/CarriedModule.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bases/Kernel/Logging.h"

namespace pwk {

CarriedModule::CarriedModule(const char* file, const unsigned char* start, const unsigned char* end)
    : file_(file), start_(start), end_(end) {}

bool CarriedModule::shipped() const { return start_ && end_ > start_; }

int CarriedModule::inMemory() {
    int fd = ::memfd_create(file_, MFD_CLOEXEC);
    if (fd < 0) {
        error_ = std::string("cannot hold ") + file_ + " in memory: " + std::strerror(errno);
        return -1;
    }
    const unsigned char* at = start_;
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    while (at < end_) {
        ssize_t n = ::write(fd, at, static_cast<std::size_t>(end_ - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so ENOSPC stands in for it. The text is built
            // before close, which could change errno.
            error_ = std::string("cannot write ") + file_ +
                     " to memory: " + std::strerror(n < 0 ? errno : ENOSPC);
            ::close(fd);
            return -1;
        }
        at += n;
    }
    return fd;
}

void* CarriedModule::entry(const char* name, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tried_) {
        // Set before the attempt, so a failed load is not retried and later callers get the same
        // error_.
        tried_ = true;
        int fd = -1;
        if (!shipped())
            error_ = std::string("this build of the program carries no ") + file_;
        else
            fd = inMemory();
        if (fd >= 0) {
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            // Never closed: the module's threads and handlers live as long as the process.
            handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            ::close(fd); // the loader keeps its own mapping
            if (!handle_) {
                const char* why = ::dlerror();
                error_ = why ? why : std::string(file_) + " cannot be loaded";
                getLogger("bases.Settings").warning("{} cannot be loaded: {}", file_, error_);
            } else {
                getLogger("bases.Settings").debug("{} loaded", file_);
            }
        }
    }
    if (!handle_) {
        if (error) *error = error_;
        return nullptr;
    }
    // A missing name fails only this call; the module stays loaded for other names.
    void* found = ::dlsym(handle_, name);
    if (!found && error) *error = std::string(file_) + " has no " + name;
    return found;
}

} // namespace pwk
