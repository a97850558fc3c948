#pragma once

// The sidecar that the process behind the hook URL offers in its reply to the forwarded
// "/upload/tell": {"sidecar": {"size": n}} (or the same under "data"). At tell a fetch thread
// asks the receiver for it ("/upload/sidecar/fetch" with {"uid"}, up to 300 s); its reply
// {"data": base64, "manifest": {...}} (or the same under "data") gives the bytes and the
// manifest. A failed or incomplete fetch, or more bytes than announced, gives no sidecar
// bytes and an empty manifest.
//
//   registerHookSidecarReplyHandler();   // once, when the upload addon loads
//   auto p = HookSidecarProducer::fromTellResponse(fetch, uid, reply);   // null: none offered

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "addons/Upload/SidecarProducer.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class HookSender;

class HookSidecarProducer : public SidecarProducer {
public:
    static constexpr const char* FETCH_EVENT = "/upload/sidecar/fetch";
    static constexpr double FETCH_TIMEOUT = 300; // seconds, the reply and each wait for it

    // Sends one event with a reply expected (the hook client's sendEvent); throws on failure.
    using Fetch = std::function<std::optional<Dict>(const std::string& eventName,
                                                    const Payload& eventData, double timeout)>;

    HookSidecarProducer(Fetch fetch, std::string uid, std::uint64_t estimatedSize);
    // Does not wait for a fetch still running: its outcome is dropped.
    ~HookSidecarProducer() override;
    HookSidecarProducer(const HookSidecarProducer&) = delete;
    HookSidecarProducer& operator=(const HookSidecarProducer&) = delete;

    // The producer a tell reply offers, or null: the reply is no object, has no "sidecar"
    // object (in itself or in its "data" object), or the size is not a whole number above 0
    // (true, 10.0 and "10" are not).
    static std::shared_ptr<HookSidecarProducer> fromTellResponse(Fetch fetch, std::string uid,
                                                                 const Value& response);
    // The fetch through a hook client; empty for any other sender.
    static Fetch fetchThrough(HookSender& sender);

    std::uint64_t size() const override { return estimatedSize_; }
    // Starts the fetch (once) and returns the encoding of {"size": estimated size}.
    std::string tell() override;
    void upload(std::uint64_t chunkSize, const PieceSink& sink) override;
    std::string commit() override;

    const std::string& uid() const { return uid_; }

private:
    // What the fetch thread hands over; read only once `done` is set.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::optional<std::string> data;
        std::optional<Value> manifest;
    };
    // True once the fetch has ended (false: none was started, or 300 s passed).
    bool waitFetched();

    Fetch fetch_;
    std::string uid_;
    std::uint64_t estimatedSize_;
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
    std::jthread thread_;
};

// The reply handler of the forwarded "/upload/tell" (10 s): puts the offered producer into
// the event's context under "sidecarProducer", unless one is there already.
void onHookTellReply(HookSender& sender, const Payload& eventData, const Dict& reply);
void registerHookSidecarReplyHandler();

} // namespace pwk
