#include "bases/Hook/HookForwarder.h"

#include <map>
#include <mutex>
#include <optional>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookEndpointRouter.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {
namespace {

struct ResponseHandlerEntry {
    HookResponseHandler handler;
    double timeout = 10.0;
};

struct ResponseHandlers {
    std::mutex mutex;
    std::map<std::string, ResponseHandlerEntry, std::less<>> entries;
};

ResponseHandlers& responseHandlers() {
    static auto* r = new ResponseHandlers();
    return *r;
}

std::optional<ResponseHandlerEntry> responseHandlerFor(const std::string& eventName) {
    auto& r = responseHandlers();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.entries.find(eventName);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

} // namespace

void registerHookResponseHandler(const std::string& eventName, HookResponseHandler handler,
                                 double timeout) {
    auto& r = responseHandlers();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.entries[eventName] = ResponseHandlerEntry{std::move(handler), timeout};
}

void forwardEventToHook(HookSender& sender, const std::string& eventName, const Payload& payload) {
    auto* client = dynamic_cast<HookClient*>(&sender);
    if (eventName == PWKEvent::serverEndpointsRegister.key()) {
        // The per-connection routing event is turned into route registration, never sent.
        if (client) registerHookEndpointsForPayload(*client, payload);
        return;
    }
    if (client) {
        if (auto entry = responseHandlerFor(eventName)) {
            auto reply = client->sendEvent(eventName, payload, entry->timeout, true);
            entry->handler(sender, payload, reply ? *reply : Dict{});
            return;
        }
    }
    sender.sendEvent(eventName, payload);
}

ObserverPtr makeHookForwarder(std::shared_ptr<HookSender> sender) {
    return makeObserver([sender = std::move(sender)](const Payload& payload) {
        const Value* key = payload.find("eventName");
        if (!key || !key->isString()) return;
        std::string eventName = key->asString();
        Payload data;
        for (const auto& [name, value] : payload)
            if (name != "eventName") data.set(name, value);
        forwardEventToHook(*sender, eventName, data);
    });
}

} // namespace pwk
