#pragma once

// The widget toolkit's part of the program (the window and the thumbnail makers) is a module
// beside the program, loaded by the first step that needs it: a command-line run, a download
// or a share without thumbnails never maps the toolkit and the libraries under it.
//
//   std::string why;
//   auto entry = reinterpret_cast<void (*)(Steps&)>(toolkitModuleEntry("pwkInstallX", &why));
//   if (!entry) { ... no toolkit: why says why ... }

#include <filesystem>
#include <string>

namespace pwk {

inline constexpr const char* TOOLKIT_MODULE_FILE = "pwk-toolkit.so";
// The module's `const char* ()` that names the version it was built for; a module of another
// version than the program's is not used.
inline constexpr const char* TOOLKIT_MODULE_VERSION_ENTRY = "pwkToolkitVersion";

// The module's path: beside the running program as /proc/self/exe names it (the build folder
// and the installed package both keep it there). Never looked up on a search path: anything
// else could hand the program foreign code. Empty when the program's path is unknown.
std::filesystem::path toolkitModulePath();

// Whether the module file is there (it is not loaded).
bool toolkitModuleShipped();

// The module's function `name`, the module loaded at the first call and kept for the process.
// Nothing, with the loader's message in `error`, when the module or the name cannot be found.
void* toolkitModuleEntry(const char* name, std::string* error = nullptr);

} // namespace pwk
