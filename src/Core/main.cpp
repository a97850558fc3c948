#include <sys/resource.h>

#include "Core/Application.h"
#include "Core/Shutdown.h"

namespace {

// A share holds a descriptor per client socket and more per peer connection; the usual soft
// limit of 1024 is far below what the system allows, so take the hard limit, as servers do.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    // Before any thread exists, so that every thread inherits the signal set-up.
    pwk::prepareProcessSignals();
    pwk::runApplication(argc, argv);
}
