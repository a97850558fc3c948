/*
 * Fetches a sidecar from a hook receiver in the background while the upload is being announced. A
 * reply handler reads the offered size from the tell reply and places a producer in the event's
 * context. The producer's tell starts one thread and returns the estimate at once; upload and
 * commit later wait for that thread. Thread and producer share only the outcome object, guarded by
 * its mutex, so the producer can be destroyed while a fetch is still running. A failed fetch costs
 * the sidecar, not the upload: upload sends nothing and commit reports an empty manifest.
 */
#include "addons/Upload/HookSidecarProducer.h"

#include <chrono>

#include <fmt/format.h>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/Kernel/Logging.h"
#include "bases/crypto/Base64.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload.HookSidecar");
    return logger;
}

// The reply's own members, or those of its "data" when that is an object.
Dict payloadOf(const Dict& reply) {
    const Value* data = reply.find("data");
    if (data && data->isDict()) return data->asDict();
    return reply;
}

} // namespace

HookSidecarProducer::HookSidecarProducer(Fetch fetch, std::string uid, std::uint64_t estimatedSize)
    : fetch_(std::move(fetch)), uid_(std::move(uid)), estimatedSize_(estimatedSize) {}

HookSidecarProducer::~HookSidecarProducer() {
    if (!thread_.joinable()) return;
    // Stop is requested before done is read, so a fetch that finishes later sees the request and
    // drops its data. Without the detach below, the jthread destructor would join and block until
    // the receiver answered.
    thread_.request_stop();
    bool done;
    {
        std::lock_guard lock(outcome_->mutex);
        done = outcome_->done;
    }
    // A fetch still waiting for the receiver keeps only its own copies and the shared
    // outcome; its reply is dropped when it comes.
    if (done) thread_.join();
    else thread_.detach();
}

std::shared_ptr<HookSidecarProducer>
HookSidecarProducer::fromTellResponse(Fetch fetch, std::string uid, const Value& response) {
    if (!response.isDict()) return nullptr;
    const Value* sidecar = response.asDict().find("sidecar");
    // The sidecar may stand at the top level or inside "data". For example, {"data": {"sidecar":
    // {"size": 4096}}} gives an estimate of 4096 bytes.
    if (!sidecar || !sidecar->isDict()) {
        const Value* data = response.asDict().find("data");
        sidecar = data && data->isDict() ? data->asDict().find("sidecar") : nullptr;
    }
    if (!sidecar || !sidecar->isDict()) return nullptr;
    const Value* size = sidecar->asDict().find("size");
    // Whole numbers only: a boolean, a float or a text is no size.
    if (!size || !size->isInt() || size->asInt() <= 0) return nullptr;
    log().info(fmt::format("[HookSidecar] Hook server offering sidecar: {} bytes estimated",
                           size->asInt()));
    return std::make_shared<HookSidecarProducer>(std::move(fetch), std::move(uid),
                                                 static_cast<std::uint64_t>(size->asInt()));
}

HookSidecarProducer::Fetch HookSidecarProducer::fetchThrough(HookSender& sender) {
    const auto* client = dynamic_cast<const HookClient*>(&sender);
    // A sender of another kind yields an empty Fetch, which makes onHookTellReply leave the
    // context alone.
    if (!client) return {};
    // The client is copied into the function, so the later fetch does not depend on the sender
    // still existing.
    return [client = *client](const std::string& eventName, const Payload& eventData,
                              double timeout) {
        return client.sendEvent(eventName, eventData, timeout, true);
    };
}

std::string HookSidecarProducer::tell() {
    // A second call finds the thread joinable and starts no other fetch. Without a fetch function
    // no thread runs, and waitFetched returns false at once.
    if (!thread_.joinable() && fetch_) {
        thread_ = std::jthread([fetch = fetch_, uid = uid_, announced = estimatedSize_,
                                outcome = outcome_](std::stop_token stop) {
            std::optional<std::string> data;
            std::optional<Value> manifest;
            try {
                // No reply at all is treated as an empty one and ends in the incomplete branch
                // below.
                std::optional<Dict> reply = fetch(FETCH_EVENT, Payload{{"uid", uid}}, FETCH_TIMEOUT);
                Dict payload = payloadOf(reply.value_or(Dict{}));
                const Value text = payload.get("data");
                const Value found = payload.get("manifest");
                if (!text.isString() || text.asString().empty() || !found.truthy()) {
                    log().warning("[HookSidecar] Incomplete fetch response (missing data or "
                                  "manifest)");
                } else {
                    Bytes bytes = base64Decode(text.asString()); // strict: stray characters fail
                    // The announced size is an upper limit: with 10 announced, 12 decoded bytes
                    // are dropped and 8 are accepted. Data and manifest are set together, so a
                    // rejected reply leaves neither.
                    if (bytes.size() > announced) {
                        log().warning(fmt::format("[HookSidecar] Fetch response holds {} bytes, "
                                                  "more than the {} announced; ignoring it",
                                                  bytes.size(), announced));
                    } else {
                        data = std::string(bytes.begin(), bytes.end());
                        manifest = found;
                    }
                }
            } catch (const std::exception& e) {
                log().warning(fmt::format("[HookSidecar] Fetch failed: {}", e.what()));
            }
            std::lock_guard lock(outcome->mutex);
            if (!stop.stop_requested()) {
                outcome->data = std::move(data);
                outcome->manifest = std::move(manifest);
            }
            // Set even after a failure or a stop request. It means the fetch is over, not that it
            // succeeded, so readers must still test data and manifest.
            outcome->done = true;
            outcome->changed.notify_all();
        });
    }
    return _encodeSidecarInfo(Value(Dict{{"size", static_cast<std::int64_t>(estimatedSize_)}}));
}

bool HookSidecarProducer::waitFetched() {
    if (!thread_.joinable()) return false;
    std::unique_lock lock(outcome_->mutex);
    // Each call waits up to the full timeout anew. The predicate returns at once when the fetch
    // ended earlier and ignores spurious wakeups.
    return outcome_->changed.wait_for(lock, std::chrono::duration<double>(FETCH_TIMEOUT),
                                      [&] { return outcome_->done; });
}

void HookSidecarProducer::upload(std::uint64_t chunkSize, const PieceSink& sink) {
    std::optional<std::string> data;
    if (waitFetched()) {
        std::lock_guard lock(outcome_->mutex);
        // Copied under the lock so that the sink, which may be slow, runs without holding the
        // mutex.
        data = outcome_->data;
    }
    // A chunk size of 0 must be caught here, since the loop below would never advance.
    if (!data || data->empty() || chunkSize == 0) {
        log().warning("[HookSidecar] No sidecar data to upload");
        return;
    }
    // 10 bytes with a chunk size of 4 go out as 4, 4 and 2, because substr shortens the last
    // piece. A sink that returns false ends the upload early.
    for (std::size_t at = 0; at < data->size(); at += chunkSize) {
        if (!sink(std::string_view(*data).substr(at, chunkSize))) return;
    }
}

std::string HookSidecarProducer::commit() {
    Value manifest{Dict{}};
    // After a timeout or a failed fetch the manifest stays an empty object, so the commit text has
    // the same form either way.
    if (waitFetched()) {
        std::lock_guard lock(outcome_->mutex);
        if (outcome_->manifest) manifest = *outcome_->manifest;
    }
    return _encodeSidecarInfo(Value(Dict{{"manifest", manifest}}));
}

void onHookTellReply(HookSender& sender, const Payload& eventData, const Dict& reply) {
    // The context is held as a pointer to a Dict pointer, so both levels are tested. Writing
    // through it makes the producer visible to whoever sent the event.
    const auto* context = eventData.get("context").objectAs<Dict*>();
    if (!context || !*context) return;
    // A producer an observer placed first (the folder preview's) stays in force.
    if ((*context)->find("sidecarProducer")) return;
    HookSidecarProducer::Fetch fetch = HookSidecarProducer::fetchThrough(sender);
    if (!fetch) return;
    const Value uid = eventData.get("uid");
    auto producer = HookSidecarProducer::fromTellResponse(
        std::move(fetch), uid.isString() ? uid.asString() : std::string(), Value(reply));
    // Null when the reply offers no sidecar with a positive whole size; the context then stays as
    // it was.
    if (producer)
        (*context)->set("sidecarProducer",
                        Value::object(std::shared_ptr<UploadSidecarProducer>(producer)));
}

void registerHookSidecarReplyHandler() {
    registerHookResponseHandler("/upload/tell", onHookTellReply, 10.0);
}

} // namespace pwk
