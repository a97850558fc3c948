#pragma once

// The share's latest transfer checksum. A sending path opens a session, feeds it the bytes
// exactly as they go onto the wire, and commits it only when the whole content went out from
// its first byte; the /checksum route publishes what getResponseData() gives.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Checksum/Blake2.h"
#include "bases/Checksum/ContentDigests.h"
#include "bases/Checksum/Types.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class TransferChecksumStore;

// One transfer's running hash; used by one thread. Destroying an open session aborts it.
class TransferChecksumSession {
public:
    TransferChecksumSession(TransferChecksumStore& store, std::string transport, bool e2ee);
    TransferChecksumSession(TransferChecksumSession&&) noexcept = default;
    TransferChecksumSession& operator=(TransferChecksumSession&&) = delete;

    // Empty data is ignored; on a closed session: RuntimeError "Checksum session already closed".
    void update(ByteView data);
    // Stores the record as the store's latest and closes the session.
    ChecksumRecord commit();
    // Closes without storing.
    void abort();

    bool isClosed() const { return closed_; }
    std::uint64_t size() const { return size_; }
    const std::string& transport() const { return transport_; }
    bool e2ee() const { return e2ee_; }

private:
    TransferChecksumStore* store_;
    std::string transport_;
    bool e2ee_;
    Blake2bHasher hash_;
    std::uint64_t size_ = 0;
    bool closed_ = false;
};

class TransferChecksumStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit TransferChecksumStore(Clock clock = {});

    TransferChecksumSession begin(std::string transport, bool e2ee = false);
    // The last commit wins.
    void setLatestRecord(ChecksumRecord record);
    // Stores the record of a whole transfer whose bytes were hashed by a pass of their own.
    ChecksumRecord commitDigest(const ContentDigest& digest, std::string transport, bool e2ee);
    // The digests of content that can be read again, shared by this share's transfers.
    ContentDigests& contentDigests() { return digests_; }
    std::optional<ChecksumRecord> latestRecord() const;

    // {"ready": false, "algorithm": "blake2b"} before any commit, then
    // {"ready": true, "algorithm", "checksum", "encoding", "size", "transport", "e2ee",
    // "updatedAt"}; either with "pending": true while a hashing pass runs. The route adds
    // "encrypted_challenges" where the share needs them.
    Dict getResponseData() const;

    std::chrono::system_clock::time_point now() const;

private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<ChecksumRecord> latest_;
    ContentDigests digests_; // last: its passes stop before the rest goes
};

// ISO 8601 in UTC with offset, microseconds only when not zero:
// "2025-01-02T03:04:05.123456+00:00" or "2025-01-02T03:04:05+00:00".
std::string formatUtcIso8601(std::chrono::system_clock::time_point when);

Dict checksumRecordToDict(const ChecksumRecord& record);

} // namespace pwk
