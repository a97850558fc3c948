#pragma once

// A shared module whose bytes the program carries inside itself (linked in as read-only data by
// src/Core), loaded from memory at the first call that needs it and kept for the process. The
// program stays one file that an upgrade replaces whole, and no module file on disk can be
// swapped under it. Each module keeps one of these for the process:
//
//   static CarriedModule module("pwk-x.so", pwk_x_module_start, pwk_x_module_end);
//   std::string why;
//   auto entry = reinterpret_cast<void (*)(Steps&)>(module.entry("pwkInstallX", &why));
//   if (!entry) { ... not loaded: why says why ... }

#include <mutex>
#include <string>

namespace pwk {

class CarriedModule {
public:
    // `start` and `end` bound the module's bytes; null (a weak symbol a test program lacks)
    // when the program does not carry it.
    CarriedModule(const char* file, const unsigned char* start, const unsigned char* end);
    CarriedModule(const CarriedModule&) = delete;
    CarriedModule& operator=(const CarriedModule&) = delete;

    // Whether the program carries the module (it need not be loaded).
    bool shipped() const;

    // The module's function `name`, the module loaded at the first call. Nothing, with the
    // loader's message in `error`, when the module or the name cannot be found.
    void* entry(const char* name, std::string* error = nullptr);

private:
    // The module as a file of its own in memory, which the loader opens by its descriptor's
    // path; -1 with error_ set when it cannot be made.
    int inMemory();

    const char* file_;
    const unsigned char* start_;
    const unsigned char* end_;
    std::mutex mutex_;
    bool tried_ = false;
    void* handle_ = nullptr;
    std::string error_;
};

} // namespace pwk
