#pragma once

// Small types of the sharing server: its configuration, its failure error and what it needs of
// the WebRTC manager.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <chrono>

#include "bases/Http/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// The recipient checks of a share; defined with the checks themselves.
struct RecipientAuth;

struct ServerConfig {
    std::int64_t maxDownloads = 0; // 0: no limit
    std::int64_t timeout = 0;      // seconds; 0: no limit
    std::optional<std::string> authUser;
    std::optional<std::string> authPassword; // Basic authentication is on when not empty
    bool defaultWebRTC = true;
    bool e2eeEnabled = false;
    bool torEnabled = false;
    std::shared_ptr<const RecipientAuth> recipientAuth;
};

// Raised by Server::start when the share ended on a reported failure (a failed pull upload).
class ServerFailure : public RuntimeError {
public:
    ServerFailure() : RuntimeError("") {}
};

class SourceReader;
class E2EEManager;
class TransferChecksumStore;

// Raised where peer-to-peer transfer is refused by policy; "/offer" answers 403 with `reason`.
class WebRTCDisabledError : public Error {
public:
    explicit WebRTCDisabledError(
        std::string reason_ = "WebRTC connections are disabled by server policy")
        : Error(reason_), reason(std::move(reason_)) {}
    std::string reason;
};

// What "/offer" hands the manager.
struct WebRTCOfferRequest {
    std::shared_ptr<SourceReader> reader;
    std::optional<std::uint64_t> fileSize;
    std::function<std::string(double)> sizeFormatter; // may be empty
    std::string browserHint = "unknown";
    std::int64_t offset = 0;
    const E2EEManager* e2eeManager = nullptr; // set only for an end-to-end encrypted share
    // The peer's place in the share's download limit; kept until its download was counted.
    std::shared_ptr<const void> downloadPlace;
};

// What the sharing server and its signalling routes need of the WebRTC manager. The manager
// proper lives with the WebRTC code; this base, like the refusing manager, offers no peers.
class WebRTCManagerBase {
public:
    virtual ~WebRTCManagerBase() = default;

    // Hands `operation` to the manager's loop. With `wait`: blocks at most `timeout` and returns
    // its result or throws its failure (or a TimeoutError). Without: returns at once; a failure
    // is logged under `name` and reported. The base runs it at once on the caller's thread.
    virtual Value runAsync(std::function<Value()> operation, bool wait = true,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15),
                           const std::string& name = "task");
    // {"type", "sdp", "peerId"}; on the manager's loop.
    virtual Dict createOffer(const WebRTCOfferRequest& request);
    // "OK" or "skip"; on the manager's loop.
    virtual std::string setAnswer(const Dict& body);
    virtual std::string addCandidate(const Dict& body);
    // Removes and returns the oldest queued local candidate of a peer, absent when none is
    // queued; ValueError "Unknown peerId: {peerId}" for a peer it does not know. Any thread.
    virtual std::optional<Dict> getCandidates(const std::string& peerId);
    // Closes every peer; may be called from any thread, also the manager's own loop thread.
    virtual void closeWebRTC() {}
    // Hands a peer's completion notice to the manager's loop without waiting. `done` runs once,
    // on any thread, with true only when the manager knew the peer and accepted the notice.
    virtual void notifyDownloadComplete(const Dict& body, std::function<void(bool)> done) {
        (void)body;
        if (done) done(false); // no peers here, so every notice is for an unknown peer
    }

protected:
    // The refusal of the operations above.
    virtual std::string refusalReason() const;
};

struct WebRTCManagerCallbacks {
    std::function<void(const std::string&)> logger;      // console output
    std::function<void()> onDownload;                    // one finished WebRTC download
    std::function<void(std::exception_ptr)> onException; // a failed WebRTC transfer
    TransferChecksumStore* checksumStore = nullptr;      // the server's, outlives the manager
};

using WebRTCManagerFactory =
    std::function<std::unique_ptr<WebRTCManagerBase>(const WebRTCManagerCallbacks&)>;

// The monotonic time the stores measure ages and time-outs on; tests inject their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
}

// Raised in a download whose request a newer overlapping request of the same logical download
// replaced. A connection-aborted error, so it is handled as a lost connection.
class SupersededDownloadError : public http::ConnectionAbortedError {
public:
    explicit SupersededDownloadError(const std::string& logicalDl)
        : http::ConnectionAbortedError("Superseded by newer overlapping request for logical dl=" +
                                       logicalDl) {}
};

// Raised by the start actions of a download to refuse it (answered 403).
class PermissionError : public OSError {
public:
    using OSError::OSError;
};

// A random (version 4) UUID in its text form.
std::string randomUuid();

} // namespace pwk
