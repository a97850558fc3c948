#include "bases/Hook/HookForwarder.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookEndpointRouter.h"
#include "bases/I18n/I18nManager.h"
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
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    return makeObserver([sender = std::move(sender), delivered](const Payload& payload) {
        const Value* key = payload.find("eventName");
        if (!key || !key->isString()) return;
        std::string eventName = key->asString();
        Payload data;
        for (const auto& [name, value] : payload)
            if (name != "eventName") data.set(name, value);
        auto* client = dynamic_cast<HookClient*>(sender.get());
        if (!client || delivered->load()) {
            forwardEventToHook(*sender, eventName, data);
            return;
        }
        // A receiver that refuses the run's first event is a setup mistake the user can mend.
        try {
            forwardEventToHook(*sender, eventName, data);
        } catch (const HookRefusedError& e) {
            throw PlainError(formatTranslation(
                "The hook receiver {url} refused the first event: {status}",
                fmt::arg("url", client->target()), fmt::arg("status", e.status)));
        } catch (const HookError& e) {
            throw PlainError(formatTranslation(
                "The hook receiver {url} did not take the first event: {error}",
                fmt::arg("url", client->target()), fmt::arg("error", e.what())));
        }
        delivered->store(true);
    });
}

} // namespace pwk
