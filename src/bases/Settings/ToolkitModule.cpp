#include "bases/Settings/ToolkitModule.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "bases/Kernel/Logging.h"

// The module's bytes, linked into the program from the module the build made (src/Core). Weak:
// a program without them sees null.
extern "C" {
extern const unsigned char pwk_toolkit_module_start[] __attribute__((weak));
extern const unsigned char pwk_toolkit_module_end[] __attribute__((weak));
}

namespace pwk {

namespace {

struct Loaded {
    std::mutex mutex;
    bool tried = false;
    void* handle = nullptr;
    std::string error;
};

Loaded& loaded() {
    static auto* state = new Loaded();
    return *state;
}

} // namespace

bool toolkitModuleShipped() {
    return pwk_toolkit_module_start && +pwk_toolkit_module_end > +pwk_toolkit_module_start;
}

namespace {

// The carried module as a file of its own in memory, which the loader can open by its
// descriptor's path; never a file on disk that anyone else could replace. -1 with `error` set
// when it cannot be made.
int moduleInMemory(std::string& error) {
    int fd = ::memfd_create(TOOLKIT_MODULE_FILE, MFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot hold ") + TOOLKIT_MODULE_FILE +
                " in memory: " + std::strerror(errno);
        return -1;
    }
    const unsigned char* at = pwk_toolkit_module_start;
    while (at < +pwk_toolkit_module_end) {
        ssize_t n = ::write(fd, at, static_cast<std::size_t>(pwk_toolkit_module_end - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("cannot write ") + TOOLKIT_MODULE_FILE +
                    " to memory: " + std::strerror(n < 0 ? errno : ENOSPC);
            ::close(fd);
            return -1;
        }
        at += n;
    }
    return fd;
}

} // namespace

void* toolkitModuleEntry(const char* name, std::string* error) {
    Loaded& s = loaded();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.tried) {
        s.tried = true;
        int fd = -1;
        if (!toolkitModuleShipped())
            s.error = std::string("this build of the program carries no ") + TOOLKIT_MODULE_FILE;
        else
            fd = moduleInMemory(s.error);
        if (fd >= 0) {
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            // Never closed: the toolkit's threads and handlers live as long as the process.
            s.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            ::close(fd); // the loader keeps its own mapping
            if (!s.handle) {
                const char* why = ::dlerror();
                s.error = why ? why : std::string(TOOLKIT_MODULE_FILE) + " cannot be loaded";
                getLogger("bases.Settings")
                    .warning("The toolkit module cannot be loaded: {}", s.error);
            } else {
                getLogger("bases.Settings").debug("Toolkit module loaded");
            }
        }
    }
    if (!s.handle) {
        if (error) *error = s.error;
        return nullptr;
    }
    void* entry = ::dlsym(s.handle, name);
    if (!entry && error) *error = std::string(TOOLKIT_MODULE_FILE) + " has no " + name;
    return entry;
}

} // namespace pwk
