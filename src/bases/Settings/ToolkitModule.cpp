#include "bases/Settings/ToolkitModule.h"

#include <dlfcn.h>

#include <mutex>

#include "bases/Kernel/Logging.h"
#include "bases/Settings/ProgramInfo.h"

namespace pwk {

namespace fs = std::filesystem;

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

fs::path toolkitModulePath() {
    auto exe = executablePath();
    if (!exe || exe->empty()) return {};
    return exe->parent_path() / TOOLKIT_MODULE_FILE;
}

bool toolkitModuleShipped() {
    fs::path path = toolkitModulePath();
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

void* toolkitModuleEntry(const char* name, std::string* error) {
    Loaded& s = loaded();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.tried) {
        s.tried = true;
        fs::path path = toolkitModulePath();
        if (path.empty()) {
            s.error = "the program's own path is unknown";
        } else {
            // Never closed: the toolkit's threads and handlers live as long as the process.
            s.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!s.handle) {
                const char* why = ::dlerror();
                s.error = why ? why : path.string() + " cannot be loaded";
                getLogger("bases.Settings")
                    .warning("The toolkit module cannot be loaded: {}", s.error);
            } else {
                // Never unloaded, even when refused: its initialisers have run.
                auto version = reinterpret_cast<const char* (*)()>(
                    ::dlsym(s.handle, TOOLKIT_MODULE_VERSION_ENTRY));
                std::string built = version ? version() : "unknown";
                if (built != PUBLIC_VERSION) {
                    s.error = path.string() + " is of version " + built + ", the program of " +
                              PUBLIC_VERSION;
                    s.handle = nullptr;
                    getLogger("bases.Settings")
                        .warning("The toolkit module is not used: {}", s.error);
                } else {
                    getLogger("bases.Settings")
                        .debug("Toolkit module loaded from {}", path.string());
                }
            }
        }
    }
    if (!s.handle) {
        if (error) *error = s.error;
        return nullptr;
    }
    void* entry = ::dlsym(s.handle, name);
    if (!entry && error) *error = toolkitModulePath().string() + " has no " + name;
    return entry;
}

} // namespace pwk
