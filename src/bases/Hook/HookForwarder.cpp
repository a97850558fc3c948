/*
 * Passes application events on to a hook sender. The observer from makeHookForwarder strips the
 * event name from the payload, hands progress events to a ProgressCoalescer and sends other events
 * on the firing thread through forwardEventToHook, after the queued progress has been flushed. For
 * a HookClient, forwardEventToHook also turns the endpoint event into route registration and gives
 * replies to handlers kept in a process-wide table. Until a first event has gone through, a
 * HookClient's delivery errors are turned into messages for the user.
 */
#include "bases/Hook/HookForwarder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookEndpointRouter.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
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

// Returns a copy, so the handler runs without the lock: it may register handlers itself, and a
// replacement made meanwhile does not destroy the one in use.
std::optional<ResponseHandlerEntry> responseHandlerFor(const std::string& eventName) {
    auto& r = responseHandlers();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.entries.find(eventName);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

bool isProgressEvent(const std::string& eventName) {
    return eventName == PWKEvent::downloadProgress.key() ||
           eventName == PWKEvent::webrtcTransferProgress.key();
}

// Progress events go out on a thread of their own, so a transfer never waits on the receiver
// for one: while one is being delivered, only the latest of each transfer waits to follow.
// Every other event is sent after what is queued here, so the receiver sees them in order.
class ProgressCoalescer {
public:
    explicit ProgressCoalescer(std::shared_ptr<HookSender> sender) : sender_(std::move(sender)) {}
    // stopping_ is needed because run() does not look at the jthread's stop token; without it the
    // join in worker_'s destructor would wait forever. A delivery under way is completed, and
    // events still waiting are dropped.
    ~ProgressCoalescer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
    }

    // The slot key is the event name plus downloadId, or peerId when there is none; events with
    // neither share one slot per name. If 20% and then 30% arrive for one transfer during a
    // delivery, the second overwrites the first in its place in the queue and only 30% is sent.
    void offer(const std::string& eventName, const Payload& payload) {
        const Value* id = payload.find("downloadId");
        if (!id) id = payload.find("peerId");
        std::string key = eventName + "\n" + (id ? id->toString() : std::string());
        std::lock_guard lock(mutex_);
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Pending& p) { return p.key == key; });
        if (it != pending_.end())
            it->payload = payload;
        else
            pending_.push_back(Pending{key, eventName, payload});
        // The thread starts with the first progress event, so a run without one has no extra
        // thread. It stays joinable afterwards, so it is started once.
        if (!worker_.joinable()) worker_ = std::jthread([this] { run(); });
        cv_.notify_all();
    }

    // Waits for the delivery under way and sends what waits, on the caller's thread.
    void flush() {
        std::deque<Pending> left;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return !delivering_; });
            // The queue is emptied under the lock but sent without it, so other threads can go on
            // offering while the receiver is slow.
            left.swap(pending_);
        }
        for (const auto& p : left)
            deliver(p);
    }

private:
    struct Pending {
        std::string key;
        std::string eventName;
        Payload payload;
    };

    // Nothing derived from std::exception may leave here: on the worker thread it would end the
    // process, and in flush() it would hold back the event that follows. Progress events go
    // straight to the sender, so reply handlers do not see them.
    void deliver(const Pending& p) {
        try {
            sender_->sendEvent(p.eventName, p.payload);
        } catch (const std::exception& e) {
            getLogger("bases.Hook.HookForwarder")
                .warning("Hook progress event {} not delivered: {}", p.eventName, e.what());
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            Pending next = std::move(pending_.front());
            pending_.pop_front();
            // Set under the same lock that removed the event; otherwise flush() could find an
            // empty queue and go ahead while this event is still on its way.
            delivering_ = true;
            lock.unlock();
            deliver(next);
            lock.lock();
            delivering_ = false;
            cv_.notify_all();
        }
    }

    std::shared_ptr<HookSender> sender_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Pending> pending_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::jthread worker_; // last: it ends before the rest goes
};

} // namespace

void registerHookResponseHandler(const std::string& eventName, HookResponseHandler handler,
                                 double timeout) {
    auto& r = responseHandlers();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.entries[eventName] = ResponseHandlerEntry{std::move(handler), timeout};
}

// The reply path needs a HookClient. With another sender the event is sent plainly and a
// registered handler is not called.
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
    // Must come before the lambda below, which moves sender away. Flag and coalescer are held by
    // shared_ptr so that copies of the lambda use the same ones.
    auto progress = std::make_shared<ProgressCoalescer>(sender);
    return makeObserver([sender = std::move(sender), delivered, progress](const Payload& payload) {
        const Value* key = payload.find("eventName");
        if (!key || !key->isString()) return;
        std::string eventName = key->asString();
        Payload data;
        for (const auto& [name, value] : payload)
            if (name != "eventName") data.set(name, value);
        if (isProgressEvent(eventName)) {
            progress->offer(eventName, data);
            return;
        }
        // The endpoint event is not sent to the receiver, so it need not wait for progress
        // deliveries.
        if (eventName != PWKEvent::serverEndpointsRegister.key()) progress->flush();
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
        // Reached only when nothing was thrown. After a failure the flag stays false, so the next
        // event gets the same readable error.
        delivered->store(true);
    });
}

} // namespace pwk
