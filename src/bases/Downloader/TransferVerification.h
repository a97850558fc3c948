#pragma once

// Owns how a download is verified: the hash of the bytes as received, the sender's checksum
// record and /status watch, and the line that says why a download is not verified.
//
//   TransferVerifier verifier(requests, display);
//   if (verifier.plan(path, position, encrypted, algorithm) != Verification::None) ...
//   verifier.verify(baseURL, headers, checksum, TRANSPORT_HTTP);   // throws on a mismatch

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "bases/Net/Types.h"

namespace pwk {

class DownloadDisplay;
class ReceiveHasher;
class ShortRequests;

// What the status watch of one transfer found: the first failure the sender reported.
class StatusWatch {
public:
    void report(std::exception_ptr error);
    bool failed() const { return failed_.load(); }
    std::exception_ptr error() const;

private:
    mutable std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

// The running hash of one verified transfer, over the bytes as received.
struct ChecksumState {
    explicit ChecksumState(std::string algorithm);
    ~ChecksumState();
    ChecksumState(ChecksumState&&) noexcept;
    void update(const char* data, std::size_t size);
    std::string finalDigest();

    std::string algorithm;
    std::unique_ptr<ReceiveHasher> hasher; // hashes on a thread of its own
    std::uint64_t bytesHashed = 0;
    std::optional<std::string> digest;
};

// Adds the first `length` bytes of the file at `path` to the checksum: a resumed transfer is
// verified over the whole content, the bytes already on disk first.
void hashFilePrefix(ChecksumState& state, const std::string& path, std::int64_t length);

// Polls the sender's /status under `baseURL` on its own thread until the handle goes, every
// `interval`. `onError` runs on that thread with the failure it found.
[[nodiscard]] std::jthread startStatusPolling(const std::string& baseURL,
                                              const HttpHeaders& headers,
                                              std::shared_ptr<StatusWatch> watch,
                                              std::chrono::milliseconds interval,
                                              std::function<void()> onError = {});

// How a transfer from a position into a path is verified: from its first byte, over the
// whole file (the bytes on disk hashed first), or not at all (said on standard error).
enum class Verification { None, FromStart, WholeFile };

class TransferVerifier {
public:
    static constexpr int CHECKSUM_READY_POLL_RETRIES = 10;
    static constexpr std::chrono::milliseconds CHECKSUM_READY_POLL_INTERVAL{200};
    // How long polls go on past the retries while the sender says it is still hashing.
    static constexpr std::chrono::seconds CHECKSUM_PENDING_LIMIT{180};

    TransferVerifier(ShortRequests& requests, const DownloadDisplay& display)
        : requests_(requests), display_(display) {}

    // Forgets the reasons given for the previous download.
    void reset() { saidUnverified_.clear(); }
    Verification plan(const std::string& path, std::int64_t position, bool encrypted,
                      const std::string& algorithm) const;
    // Compares the hash with the sender's record of a transfer over `expectedTransport`;
    // a record that never comes, or is of another road, leaves the download not verified.
    void verify(const std::string& baseURL, const HttpHeaders& headers, ChecksumState& state,
                const std::string& expectedTransport) const;
    // A line on standard error that the download was not verified, and why.
    void notVerified(const std::string& why) const;

private:
    ShortRequests& requests_;
    const DownloadDisplay& display_;
    // The reasons already given why the current download is not verified.
    mutable std::set<std::string> saidUnverified_;
};

} // namespace pwk
