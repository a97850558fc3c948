/*
 * Turns the bytes of a transfer into a checksum record and keeps the latest one for publication. A
 * session gathers hash and size through update(), and commit() stamps the time and hands the
 * record to its store; commitDigest() builds the same kind of record from a digest made elsewhere.
 * A session points at its store, so the store must still exist at commit(). mutex_ guards only the
 * latest record, and readers get a copy of it.
 */
#include "bases/Checksum/TransferChecksumStore.h"

#include <fmt/format.h>

#include <ctime>

#include "bases/Kernel/Errors.h"

namespace pwk {

namespace {
constexpr const char* CLOSED_TEXT = "Checksum session already closed";
}

TransferChecksumSession::TransferChecksumSession(TransferChecksumStore& store,
                                                 std::string transport, bool e2ee)
    : store_(&store), transport_(std::move(transport)), e2ee_(e2ee), hash_(64) {}

void TransferChecksumSession::update(ByteView data) {
    if (closed_) throw RuntimeError(CLOSED_TEXT);
    if (data.empty()) return;
    hash_.update(data);
    size_ += data.size();
}

ChecksumRecord TransferChecksumSession::commit() {
    if (closed_) throw RuntimeError(CLOSED_TEXT);
    // Closed before the digest is taken, so a second commit() or a later update() throws even if a
    // step below fails.
    closed_ = true;
    ChecksumRecord record;
    record.checksum = hash_.hexDigest();
    record.size = size_;
    record.transport = transport_;
    record.e2ee = e2ee_;
    record.updatedAt = formatUtcIso8601(store_->now());
    store_->setLatestRecord(record);
    return record;
}

void TransferChecksumSession::abort() { closed_ = true; }

TransferChecksumStore::TransferChecksumStore(Clock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point TransferChecksumStore::now() const {
    // An empty std::function would throw when called, so without a clock the system time is used.
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

TransferChecksumSession TransferChecksumStore::begin(std::string transport, bool e2ee) {
    return TransferChecksumSession(*this, std::move(transport), e2ee);
}

void TransferChecksumStore::setLatestRecord(ChecksumRecord record) {
    std::lock_guard<std::mutex> guard(mutex_);
    latest_ = std::move(record);
}

ChecksumRecord TransferChecksumStore::commitDigest(const ContentDigest& digest,
                                                   std::string transport, bool e2ee) {
    ChecksumRecord record;
    record.checksum = digest.hexDigest;
    record.size = digest.size;
    record.transport = std::move(transport);
    record.e2ee = e2ee;
    record.updatedAt = formatUtcIso8601(now());
    setLatestRecord(record);
    return record;
}

std::optional<ChecksumRecord> TransferChecksumStore::latestRecord() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return latest_;
}

Dict TransferChecksumStore::getResponseData() const {
    // One copy serves the whole reply, so a commit in between cannot mix two records.
    std::optional<ChecksumRecord> record = latestRecord();
    Dict out;
    if (!record) {
        out = Dict{{"ready", false}, {"algorithm", DEFAULT_CHECKSUM_ALGORITHM}};
    } else {
        out.set("ready", true);
        for (auto& item : checksumRecordToDict(*record))
            out.set(item.first, item.second);
    }
    // A recipient that waits for a record keeps asking while a pass may still bring one.
    if (digests_.runningPasses() > 0) out.set("pending", true);
    return out;
}

Dict checksumRecordToDict(const ChecksumRecord& r) {
    return Dict{{"algorithm", r.algorithm}, {"checksum", r.checksum},   {"encoding", r.encoding},
                {"size", r.size},           {"transport", r.transport}, {"e2ee", r.e2ee},
                {"updatedAt", r.updatedAt}};
}

std::string formatUtcIso8601(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds down before the epoch as well, so micros is never negative: 0.25 s before 1970
    // gives second -1 and 750000, printed as 1969-12-31T23:59:59.750000+00:00.
    auto secs = floor<seconds>(when);
    auto micros = duration_cast<microseconds>(when - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // gmtime_r fills the caller's tm, so threads formatting at once share no buffer.
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (micros != 0) out += fmt::format(".{:06}", micros);
    return out + "+00:00";
}

} // namespace pwk
