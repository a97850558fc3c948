/*
 * Wraps the writes of a download: cut() shortens the next piece so that it ends exactly on a fault
 * point, and afterWrite() then fires the fault there. Both faults end in an exception, which is
 * what stops the transfer.
 */
#include "bases/Server/DownloadFaults.h"

#include <chrono>
#include <thread>

#include "bases/Http/Types.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.DownloadHandler");
    return l;
}

constexpr auto STALL_POLL = std::chrono::milliseconds(250);

} // namespace

std::size_t DownloadFaults::cut(std::uint64_t position, std::size_t length) const {
    auto before = [&](const std::optional<std::uint64_t>& point, bool done) {
        // With a point at 1000 and the position at 900, a length of 512 becomes 100; with two
        // points ahead, the nearer one decides.
        if (!point || done || position >= *point) return;
        std::uint64_t room = *point - position;
        if (length > room) length = static_cast<std::size_t>(room);
    };
    before(stallAfter_, stallDone_);
    before(disconnectAfter_, disconnectDone_);
    return length;
}

void DownloadFaults::afterWrite(std::uint64_t position, const Hooks& hooks) {
    if (stallAfter_ && !stallDone_ && position >= *stallAfter_) {
        stallDone_ = true;
        hooks.print("[Test] Stall injection: blocking after " + std::to_string(position) +
                    " bytes (stall-after=" + std::to_string(*stallAfter_) + ")");
        // The loop has no normal exit: checkSuperseded() throws, or a stopping server leads to the
        // throw below.
        while (true) {
            hooks.checkSuperseded();
            if (hooks.stopping()) {
                hooks.abortSocket();
                throw http::ConnectionAbortedError("server is shutting down");
            }
            std::this_thread::sleep_for(STALL_POLL);
        }
    }
    if (disconnectAfter_ && !disconnectDone_ && position >= *disconnectAfter_) {
        disconnectDone_ = true;
        hooks.print("[Test] Disconnect injection: closing connection after " +
                    std::to_string(position) +
                    " bytes (disconnect-after=" + std::to_string(*disconnectAfter_) + ")");
        try {
            hooks.abortSocket();
        } catch (const std::exception& e) {
            // A failed close is only logged, because the exception below has to end the transfer
            // either way.
            log().debug("Disconnect injection: closing failed: {}", e.what());
        }
        throw http::ConnectionResetError("Disconnect injection triggered");
    }
}

} // namespace pwk
