#pragma once

// The share's WebRTC manager, made at the first peer request rather than with the server: the
// media stack (GStreamer's registry, its plugins, the manager's loop thread) costs a share
// that nobody downloads peer to peer nothing, and the link is printed sooner. Where the stack
// cannot run, the first request gets the refusing manager (DummyWebRTCManager.h) and a warning.
//
//   auto manager = std::make_unique<DeferredWebRTCManager>(callbacks, [](auto& cb) {
//       return std::make_unique<WebRTCManager>(cb);
//   });

#include <functional>
#include <memory>
#include <mutex>

#include "bases/Server/Types.h"

namespace pwk {

class DeferredWebRTCManager : public WebRTCManagerBase {
public:
    using Make = std::function<std::unique_ptr<WebRTCManagerBase>(const WebRTCManagerCallbacks&)>;

    DeferredWebRTCManager(WebRTCManagerCallbacks callbacks, Make make);

    Value runAsync(std::function<Value()> operation, bool wait = true,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15),
                   const std::string& name = "task") override;
    Dict createOffer(const WebRTCOfferRequest& request) override;
    std::string setAnswer(const Dict& body) override;
    std::string addCandidate(const Dict& body) override;
    std::optional<Dict> getCandidates(const std::string& peerId) override;
    void notifyDownloadComplete(const Dict& body, std::function<void(bool)> done) override;
    // Closes the manager when one was made; makes none.
    void closeWebRTC() override;

    // The manager made so far; null before the first peer request.
    WebRTCManagerBase* made() const;

private:
    WebRTCManagerBase& manager();

    WebRTCManagerCallbacks callbacks_;
    Make make_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::unique_ptr<WebRTCManagerBase> manager_;
};

} // namespace pwk
