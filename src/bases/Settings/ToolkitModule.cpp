#include "bases/Settings/ToolkitModule.h"

#include "bases/Settings/CarriedModule.h"

// The module's bytes, linked into the program from the module the build made (src/Core). Weak:
// a program without them sees null.
extern "C" {
extern const unsigned char pwk_toolkit_module_start[] __attribute__((weak));
extern const unsigned char pwk_toolkit_module_end[] __attribute__((weak));
}

namespace pwk {

namespace {

CarriedModule& toolkitModule() {
    static auto* module =
        new CarriedModule(TOOLKIT_MODULE_FILE, pwk_toolkit_module_start, pwk_toolkit_module_end);
    return *module;
}

} // namespace

bool toolkitModuleShipped() { return toolkitModule().shipped(); }

void* toolkitModuleEntry(const char* name, std::string* error) {
    return toolkitModule().entry(name, error);
}

} // namespace pwk
