/*
 * Offers a preconfigured URL as a tunnel: the constructor fills in the port, connect() only checks
 * the scheme, and listen() blocks until stop() clears the running flag.
 */
#include "addons/Tunnels/StaticURLTunnelClient.h"

#include <chrono>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {
Logger& logger() { return getLogger("addons.Tunnels"); }
} // namespace

StaticURLTunnelClient::StaticURLTunnelClient(const Dict& entry, int localPort) {
    Value url = entry.get("url");
    // Set only here, which lets getTunnelURL() read it without the lock.
    url_ = replaceAll(url.isString() ? url.asString() : std::string(), "{port}",
                      std::to_string(localPort));
}

bool StaticURLTunnelClient::connect() {
    if (url_.rfind("http://", 0) != 0 && url_.rfind("https://", 0) != 0) {
        logger().error("Invalid fixed URL: {}", url_);
        return false;
    }
    std::lock_guard lock(mutex_);
    running_ = true;
    return true;
}

void StaticURLTunnelClient::listen() {
    std::unique_lock lock(mutex_);
    while (running_)
        cv_.wait_for(lock, std::chrono::seconds(1));
}

void StaticURLTunnelClient::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    cv_.notify_all();
}

} // namespace pwk
