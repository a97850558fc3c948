/*
 * Applies the logging environment, then registers the event catalogue, once per process. If a step
 * throws, the next call tries again.
 */
#include "bases/Kernel/Kernel.h"

#include <mutex>

#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {

void loadKernel() {
    static std::once_flag once;
    std::call_once(once, [] {
        applyLoggingEnvironment();
        auto& service = EventService::getInstance();
        registerEventClass(service, PWKEvent::catalogue(), {"all"});
    });
}

} // namespace pwk
