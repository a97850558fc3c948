#pragma once

// A fixed public URL that the sender has set up; no program runs.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"
#include "bases/Net/TunnelClient.h"

namespace pwk {

class StaticURLTunnelClient : public TunnelClient {
public:
    // The entry's "url" with "{port}" replaced by the local port.
    StaticURLTunnelClient(const Dict& entry, int localPort);

    // True when the URL is an http or https URL; logs "Invalid fixed URL: ..." otherwise.
    bool connect() override;
    std::optional<std::string> getTunnelURL() const override { return url_; }
    std::optional<int> remotePort() const override { return std::nullopt; }
    int requestedPort() const override { return 0; }
    void setRequestedPort(int) override {}
    void listen() override;
    void stop() override;
    void shutdown() override { stop(); }

private:
    std::string url_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false;
};

} // namespace pwk
