#include "addons/GUI/WorkerForwarder.h"

#include "bases/CLI/Processing.h"
#include "bases/Hook/Types.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.WorkerForwarder");
    return logger;
}

} // namespace

ObserverPtr tolerantHookForwarder(ObserverPtr inner) {
    return makeObserver([inner = std::move(inner)](const Payload& payload) {
        const Value* key = payload.find("eventName");
        std::string eventName = key && key->isString() ? key->asString() : std::string("?");
        try {
            (*inner)(payload);
        } catch (const HookError& e) {
            log().warning("Event {} not delivered to the window: {}", eventName, e.what());
        } catch (const PlainError& e) {
            // The forwarder's own wording of a first event the receiver did not take.
            log().warning("Event {} not delivered to the window: {}", eventName, e.what());
        }
    });
}

void forwardWorkerEvents(const std::optional<std::string>& hookURL) {
    if (!hookURL || hookURL->empty()) return;
    GlobalResult result;
    try {
        handleHookArgument(hookURL, result, tolerantHookForwarder);
    } catch (const std::exception&) {
        // The error text may quote the URL, and with it the receiver's password.
        log().warning("The window's hook URL cannot be used; this run's events are not "
                      "forwarded to the window");
    }
}

} // namespace pwk
