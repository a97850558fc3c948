// The version the toolkit module was built for: the loader refuses a module left beside a
// program of another version (an upgrade replaces the program alone).

#include "bases/Kernel/Logging.h"

extern "C" __attribute__((visibility("default"))) const char* pwkToolkitVersion() {
    return pwk::PUBLIC_VERSION;
}
