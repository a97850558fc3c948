#include "Core/Application.h"

#include "bases/Kernel/Kernel.h"

namespace pwk {

int runApplication(const std::vector<std::string>& args) {
    loadKernel();
    return 0;
}

}  // namespace pwk
