#pragma once

// What one peer-to-peer attempt receives: the sender's data-channel messages, written to the
// output as they come, with the checksum over the bytes as received, the decryption of an
// encrypted share, and the end of the transfer ("EOF", "ERROR", a broken connection).
//
//   WebRTCReception reception(std::move(setup), hooks);
//   reception.channelArrived();                // opens the output
//   reception.handleBinary(piece);             // from the stack's thread, in order
//   reception.handleText("EOF");
//   if (reception.waitFor(100ms) == WebRTCReception::State::Complete) ...
//
// A message that arrives in pieces is reassembled: a frame's pieces go to the decryptor as
// they come, and each whole frame must carry the next chunk index (the first: the resume
// position divided by the chunk size). Another index fails the attempt before that frame is
// written, so the HTTP fallback resumes exactly behind the last good chunk.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bases/E2EE/Types.h"
#include "bases/crypto/Types.h"

namespace pwk {

class DownloadOutput;
class WebRTCStreamDecryptor;
struct ChecksumState;

struct ReceptionSetup {
    std::string outputPath;    // "-": standard output
    std::int64_t position = 0; // bytes already in the output
    std::int64_t size = -1;    // the content's size; -1 unknown
    bool checkSize = false;    // the length must equal a positive size after "EOF"
    std::optional<std::string> checksumAlgorithm;     // hash what arrives (verified attempts)
    bool hashExisting = false; // the checksum begins with the output's first `position` bytes
    std::unique_ptr<WebRTCStreamDecryptor> decryptor; // an encrypted share
    std::size_t chunkSize = 0;                        // the encrypted share's chunk size
    std::optional<std::int64_t> stallAfterBytes;      // the stall test: fail at this count
};

struct ReceptionHooks {
    std::function<void(const std::string&)> writeLine; // a line above the display
    // Under the reception's lock, after each write and once at "EOF" (`final`).
    std::function<void(std::int64_t received, bool final)> onProgress;
    std::function<void()> sendStart;           // "START" on the channel
    std::function<void()> requestChannelClose; // must return at once: the close runs later
    std::function<void()> onComplete;          // after "EOF": the completion notice
};

class WebRTCReception {
public:
    enum class State { Running, Complete, Failed };

    WebRTCReception(ReceptionSetup setup, ReceptionHooks hooks);
    ~WebRTCReception();
    WebRTCReception(const WebRTCReception&) = delete;
    WebRTCReception& operator=(const WebRTCReception&) = delete;

    void channelArrived();
    void channelOpened(); // sends START, once
    void handleText(std::string_view text);
    void handleBinary(ByteView bytes);
    // "failed", "closed" and "disconnected" end a running attempt with `pollerError` when
    // there is one.
    void connectionStateChanged(const std::string& state, std::exception_ptr pollerError = {});
    void fail(std::exception_ptr error);
    // Closes the output (never standard output) and ignores what still comes.
    void abandon();

    // After "EOF" with content still missing, the rest may yet come: the stack can deliver the
    // last pieces of a message after a later text. Once EOF_TAIL_WAIT has passed since "EOF"
    // or the last piece, the transfer ends as it stands (and fails when short).
    static constexpr std::chrono::seconds EOF_TAIL_WAIT{2};
    void expireTail(std::chrono::steady_clock::time_point now);

    // Whether nothing came from the sender for longer than `limit`; time spent writing what
    // came (a slow disk, a reader of standard output that pauses) is not silence.
    bool silentFor(std::chrono::steady_clock::duration limit,
                   std::chrono::steady_clock::time_point now) const;

    State waitFor(std::chrono::milliseconds timeout);
    State state() const;
    std::int64_t bytesReceived() const;
    bool downloadStarted() const;
    std::exception_ptr error() const;
    // The hash of what arrived, after "EOF" (verified attempts only).
    ChecksumState* checksum();

    // Runs `f` under the reception's lock (the display is shared with the message handler).
    template <typename F> void withLock(F&& f) {
        std::lock_guard lock(mutex_);
        f();
    }

private:
    void onText(std::string_view text);
    void onBinary(ByteView bytes);
    void finishTransfer();
    bool awaitingTail() const;
    void decryptPiece(ByteView piece);
    void writePlain(ByteView plain);
    void failLocked(std::exception_ptr error);
    void closeOutputLocked();

    ReceptionSetup setup_;
    ReceptionHooks hooks_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    State state_ = State::Running;
    std::unique_ptr<DownloadOutput> output_;
    std::unique_ptr<ChecksumState> checksum_;
    std::int64_t bytesReceived_ = 0;
    bool downloadStarted_ = false;
    bool startSent_ = false;
    bool stallSimulated_ = false;
    bool eofSeen_ = false;
    std::chrono::steady_clock::time_point lastPiece_;
    // Read by the watch without the lock, which a blocked write holds.
    std::atomic<std::chrono::steady_clock::rep> lastActivity_{0};
    std::atomic<int> handling_{0};
    class Activity;
    std::exception_ptr error_;
    // Frame boundaries of an encrypted stream.
    std::uint8_t header_[FRAME_HEADER_SIZE] = {};
    std::size_t headerHave_ = 0;
    std::size_t frameLeft_ = 0;
    std::uint64_t nextIndex_ = 0;
};

} // namespace pwk
