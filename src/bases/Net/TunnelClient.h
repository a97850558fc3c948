#pragma once

// The tunnel client interface sits here, below both the tunnel thread that drives a client
// and the modules that implement one (the bore client, the external tunnel programs).

#include <optional>
#include <string>

namespace pwk {

// What the tunnel thread requires of a tunnel client. Every call but stop() is made on the
// tunnel thread; connect() and listen() block that thread while the client works.
class TunnelClient {
public:
    virtual ~TunnelClient() = default;

    // True when the tunnel is up; false when setting it up failed. Never throws.
    virtual bool connect() = 0;
    // The public URL once connected.
    virtual std::optional<std::string> getTunnelURL() const = 0;
    // The public port assigned by the last successful connect().
    virtual std::optional<int> remotePort() const = 0;
    // The port to ask for at the next connect() (0: any).
    virtual int requestedPort() const = 0;
    virtual void setRequestedPort(int port) = 0;
    // Serves the tunnel until the control channel ends or stop() was called.
    virtual void listen() = 0;
    // Asks listen() to return, at once. Safe from any thread.
    virtual void stop() = 0;
    // Stops, aborts the control connection and ends every connection of the client.
    virtual void shutdown() = 0;
};

} // namespace pwk
