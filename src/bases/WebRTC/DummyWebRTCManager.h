#pragma once

// The manager that refuses peer-to-peer transfer: no loop, no peers. "/offer" answers 403 with
// its reason, "/answer" 500, a candidate poll 404; the share goes on over HTTP.

#include <optional>
#include <string>

#include "bases/Server/Types.h"

namespace pwk {

class DummyWebRTCManager : public WebRTCManagerBase {
public:
    // Without a reason: the translated "WebRTC connections are disabled by server policy".
    explicit DummyWebRTCManager(std::optional<std::string> reason = std::nullopt)
        : reason_(std::move(reason)) {}

protected:
    std::string refusalReason() const override {
        return reason_ ? *reason_ : WebRTCManagerBase::refusalReason();
    }

private:
    std::optional<std::string> reason_;
};

} // namespace pwk
