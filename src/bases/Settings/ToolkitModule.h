#pragma once

// The widget toolkit's part of the program (the window and the thumbnail makers) is a module
// that the program carries inside itself, loaded by the first step that needs it: a
// command-line run, a download or a share without thumbnails never maps the toolkit and the
// libraries under it. Carried inside, it is always of the program's own build, and an upgrade,
// which replaces the one program file, replaces it too.
//
//   std::string why;
//   auto entry = reinterpret_cast<void (*)(Steps&)>(toolkitModuleEntry("pwkInstallX", &why));
//   if (!entry) { ... no toolkit: why says why ... }

#include <string>

namespace pwk {

inline constexpr const char* TOOLKIT_MODULE_FILE = "pwk-toolkit.so";

// Whether this program carries the module (it is not loaded). The program itself does; a test
// program, which links the libraries alone, does not.
bool toolkitModuleShipped();

// The module's function `name`, the module loaded at the first call and kept for the process.
// Nothing, with the loader's message in `error`, when the module or the name cannot be found.
void* toolkitModuleEntry(const char* name, std::string* error = nullptr);

} // namespace pwk
