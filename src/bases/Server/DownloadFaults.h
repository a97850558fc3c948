#pragma once

// Fault injection for tests of retries and stalls: stop sending after N bytes and hold the
// connection, or cut it after N bytes. Only when PWK_FAULT_INJECTION is "True"; a download
// without it never builds one, so the send loop pays nothing for it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pwk {

class DownloadFaults {
public:
    // What the faults need of the transfer they act on.
    struct Hooks {
        std::function<void(const std::string&)> print;
        std::function<void()> abortSocket;
        // Throws when the download was superseded; checked while a stall holds.
        std::function<void()> checkSuperseded;
        std::function<bool()> stopping; // the server is shutting down
    };

    DownloadFaults(std::optional<std::uint64_t> stallAfter,
                   std::optional<std::uint64_t> disconnectAfter)
        : stallAfter_(stallAfter), disconnectAfter_(disconnectAfter) {}

    // The piece length that does not carry the position past the stall or disconnect point.
    std::size_t cut(std::uint64_t position, std::size_t length) const;
    // After bytes up to `position` were written: holds at the stall point (until superseded or
    // the server stops) or cuts the connection at the disconnect point, each once.
    void afterWrite(std::uint64_t position, const Hooks& hooks);

private:
    std::optional<std::uint64_t> stallAfter_;
    std::optional<std::uint64_t> disconnectAfter_;
    bool stallDone_ = false;
    bool disconnectDone_ = false;
};

} // namespace pwk
