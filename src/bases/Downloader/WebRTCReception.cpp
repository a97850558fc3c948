/*
 * Takes the messages of one data channel and writes their content to an output, while a state
 * guarded by one mutex goes from Running to Complete or Failed a single time. Text passes from
 * handleText to onText, and binary from handleBinary through onBinary, and decryptPiece for an
 * encrypted share, to writePlain, which alone raises the byte count. channelArrived must come
 * before the data, because pieces are dropped while there is no output. The handlers catch what
 * the inner methods throw and turn it into Failed, which wakes waitFor. "EOF" finishes the
 * transfer at once, or leaves that to a later piece or to expireTail while content is still
 * missing.
 */
#include "bases/Downloader/WebRTCReception.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/TransferVerification.h"
#include "bases/E2EE/E2EEFormat.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCReception"); }

} // namespace

// Marks a notice from the sender as being handled, and its end as the latest activity.
class WebRTCReception::Activity {
public:
    explicit Activity(WebRTCReception& r) : r_(r) {
        ++r_.handling_;
        r_.lastActivity_ = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    ~Activity() {
        // The time is stored before the count drops. In the other order, silentFor could see no
        // handler running together with the old time and report silence right after a long write.
        r_.lastActivity_ = std::chrono::steady_clock::now().time_since_epoch().count();
        --r_.handling_;
    }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

private:
    WebRTCReception& r_;
};

WebRTCReception::WebRTCReception(ReceptionSetup setup, ReceptionHooks hooks)
    : setup_(std::move(setup)), hooks_(std::move(hooks)), bytesReceived_(setup_.position) {
    // Silence is measured from construction until the first message; a zero here would count from
    // the clock's epoch.
    lastActivity_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (setup_.checksumAlgorithm) {
        checksum_ = std::make_unique<ChecksumState>(*setup_.checksumAlgorithm);
        if (setup_.hashExisting) hashFilePrefix(*checksum_, setup_.outputPath, setup_.position);
    }
    // With position 131072 and chunkSize 65536 the first frame must carry index 2. A chunkSize of
    // 0 skips the division.
    if (setup_.decryptor && setup_.chunkSize > 0)
        nextIndex_ = static_cast<std::uint64_t>(setup_.position) / setup_.chunkSize;
}

// Defaulted here because the header only forward-declares the types held by unique_ptr, which must
// be complete when they are destroyed.
WebRTCReception::~WebRTCReception() = default;

bool WebRTCReception::silentFor(std::chrono::steady_clock::duration limit,
                                std::chrono::steady_clock::time_point now) const {
    // Read before the time: a count of zero means the last handler has already stored its end
    // time.
    if (handling_.load() > 0) return false;
    std::chrono::steady_clock::time_point last{
        std::chrono::steady_clock::duration(lastActivity_.load())};
    return now - last > limit;
}

void WebRTCReception::channelArrived() {
    // Constructed before the lock is taken, so time spent waiting for the mutex also counts as
    // handling.
    Activity activity(*this);
    std::lock_guard lock(mutex_);
    // A second arrival keeps the output that is already open; opening it again would lose track of
    // what was written.
    if (state_ != State::Running || output_) return;
    try {
        output_ = std::make_unique<DownloadOutput>(setup_.outputPath, setup_.position > 0);
    } catch (...) {
        // An output that cannot be opened fails the attempt instead of throwing into the caller's
        // thread.
        failLocked(std::current_exception());
    }
}

void WebRTCReception::channelOpened() {
    {
        // The lock covers only the flag. sendStart runs without it, so the hook may call back into
        // this object without deadlock. The flag is set first, so a failed send is not repeated,
        // and the attempt stays Running until something else ends it.
        std::lock_guard lock(mutex_);
        if (startSent_ || state_ != State::Running) return;
        startSent_ = true;
    }
    try {
        if (hooks_.sendStart) hooks_.sendStart();
    } catch (const std::exception& e) {
        logger().warning("Failed to send START: {}", e.what());
    }
}

void WebRTCReception::handleText(std::string_view text) {
    Activity activity(*this);
    std::lock_guard lock(mutex_);
    if (state_ != State::Running) return;
    try {
        onText(text);
    } catch (const std::exception& e) {
        logger().error("Error in onMessage callback: {}", e.what());
        failLocked(std::current_exception());
    }
}

void WebRTCReception::handleBinary(ByteView bytes) {
    Activity activity(*this);
    std::lock_guard lock(mutex_);
    if (state_ != State::Running || !output_) return;
    try {
        onBinary(bytes);
    } catch (const std::exception& e) {
        logger().error("Error in onMessage callback: {}", e.what());
        failLocked(std::current_exception());
    }
}

// Runs with the mutex held. "ERROR" must match whole, while "ERROR:busy" yields the type "busy"; a
// text that fits no branch is ignored.
void WebRTCReception::onText(std::string_view text) {
    if (text == "EOF") {
        // A repeated "EOF" must not restart the tail wait.
        if (eofSeen_) return;
        if (hooks_.writeLine) hooks_.writeLine(translateText("File transfer completed"));
        eofSeen_ = true;
        lastPiece_ = std::chrono::steady_clock::now();
        // The stack may hand over the end of the last message after "EOF": wait for it.
        if (!awaitingTail()) finishTransfer();
    } else if (text == "ERROR") {
        std::string message = translateText("Server reported error during transfer");
        if (hooks_.writeLine) hooks_.writeLine(message);
        failLocked(std::make_exception_ptr(RuntimeError("Server reported error during transfer")));
    } else if (text.starts_with("ERROR:")) {
        std::string type(text.substr(text.find(':') + 1));
        // The sender's words: no terminal control reaches the console.
        if (hooks_.writeLine)
            hooks_.writeLine(translateText("Server connection error: ") + printableText(type));
        failLocked(std::make_exception_ptr(RuntimeError("Server error: " + type)));
    } else if (text == "PONG") {
        logger().debug("PONG from the sender");
    }
}

// Runs with the mutex held. A check that throws leaves the state Running, and the caller then
// turns it into Failed.
void WebRTCReception::finishTransfer() {
    if (output_) {
        // Flushed while the output is still open, since writePlain drops data without one.
        if (setup_.decryptor) writePlain(setup_.decryptor->flush());
        closeOutputLocked();
    }
    // Content that ended early is not the file: the sender's record only covers what it sent.
    if (setup_.checkSize && setup_.size > 0) {
        // The count started at the resume position, so 400 bytes present plus 600 received compare
        // as 1000 with the full size. For a regular file the length on disk replaces it, and -1
        // for an unreadable length can never match.
        std::int64_t finalSize = bytesReceived_;
        if (setup_.outputPath != "-" && !isSpecialFile(setup_.outputPath)) {
            std::error_code ec;
            auto length = std::filesystem::file_size(setup_.outputPath, ec);
            finalSize = ec ? -1 : static_cast<std::int64_t>(length);
        }
        if (finalSize != setup_.size)
            throw RuntimeError("Download incomplete: " + std::to_string(finalSize) +
                               " != " + std::to_string(setup_.size) + " bytes");
    }
    if (setup_.decryptor && headerHave_ + frameLeft_ > 0)
        throw RuntimeError("Incomplete frame at end-of-stream");
    if (checksum_) checksum_->finalDigest();
    // The hooks run before the state changes, so waitFor reports Complete only after they have
    // returned, and a hook that throws fails the transfer.
    if (hooks_.onProgress) hooks_.onProgress(bytesReceived_, true);
    if (hooks_.onComplete) hooks_.onComplete();
    state_ = State::Complete;
    done_.notify_all();
}

void WebRTCReception::onBinary(ByteView bytes) {
    if (checksum_) checksum_->update(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!setup_.decryptor) {
        writePlain(bytes);
    } else {
        decryptPiece(bytes);
    }
    // A piece after "EOF" restarts the tail wait, and the one that fills the gap finishes the
    // transfer.
    if (eofSeen_) {
        lastPiece_ = std::chrono::steady_clock::now();
        if (!awaitingTail()) finishTransfer();
        return;
    }
    if (setup_.stallAfterBytes && !stallSimulated_ && bytesReceived_ >= *setup_.stallAfterBytes) {
        stallSimulated_ = true;
        // The close is only requested here; the throw then sets Failed, so a "closed" state
        // reported later does not replace this error.
        if (hooks_.requestChannelClose) hooks_.requestChannelClose();
        throw RuntimeError("Debug: Simulated network stall at " + std::to_string(bytesReceived_) +
                           " bytes");
    }
}

// Cuts the bytes at frame boundaries, so each whole frame is decrypted and written before the
// next frame's header is even looked at.
void WebRTCReception::decryptPiece(ByteView piece) {
    while (!piece.empty()) {
        std::size_t take = 0;
        // A frameLeft_ of zero means the next bytes belong to a header, which may itself be spread
        // over several pieces; headerHave_ remembers how much of it is there.
        if (frameLeft_ == 0) {
            take = std::min(FRAME_HEADER_SIZE - headerHave_, piece.size());
            std::memcpy(header_ + headerHave_, piece.data(), take);
            headerHave_ += take;
            if (headerHave_ == FRAME_HEADER_SIZE) {
                // The index takes eight big-endian bytes from offset 3, and the length the four
                // that follow at offset 11.
                std::uint64_t index = getBE64(header_ + 3);
                if (index != nextIndex_)
                    throw ValueError("Unexpected chunk index: expected " +
                                     std::to_string(nextIndex_) + ", got " + std::to_string(index));
                std::size_t length = getBE32(header_ + 11);
                if (length > setup_.chunkSize)
                    throw ValueError("Frame length " + std::to_string(length) +
                                     " exceeds the chunk size");
                ++nextIndex_;
                headerHave_ = 0;
                // A length of 0 leaves frameLeft_ at zero, so the next byte starts another header.
                frameLeft_ = length;
            }
        } else {
            take = std::min(frameLeft_, piece.size());
            frameLeft_ -= take;
        }
        // The decryptor gets header bytes too. A header that fails the checks above throws before
        // its last bytes are passed on.
        writePlain(setup_.decryptor->processChunk(piece.first(take)));
        piece = piece.subspan(take);
    }
}

// With an announced size of 1000 and 900 bytes counted this waits; with an unknown size only a
// partly received frame makes it wait.
bool WebRTCReception::awaitingTail() const {
    if (!output_) return false;
    if (setup_.decryptor && headerHave_ + frameLeft_ > 0) return true;
    return setup_.checkSize && setup_.size > 0 && bytesReceived_ < setup_.size;
}

// No timer runs here: a caller has to call this repeatedly with the current time.
void WebRTCReception::expireTail(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Running || !eofSeen_ || now - lastPiece_ < EOF_TAIL_WAIT) return;
    try {
        finishTransfer(); // fails as incomplete
    } catch (const std::exception& e) {
        logger().error("Error in onMessage callback: {}", e.what());
        failLocked(std::current_exception());
    }
}

void WebRTCReception::writePlain(ByteView plain) {
    if (plain.empty() || !output_) return;
    // Nothing past the announced size reaches the output: a sender cannot fill the disk.
    if (setup_.checkSize && setup_.size > 0 &&
        bytesReceived_ + static_cast<std::int64_t>(plain.size()) > setup_.size)
        throw RuntimeError("The sender sent more than the announced " +
                           byteCountText(setup_.size));
    // Counted only after the write returns, so a failed write is not included in bytesReceived_.
    output_->write(plain.data(), plain.size());
    bytesReceived_ += static_cast<std::int64_t>(plain.size());
    downloadStarted_ = true;
    if (hooks_.onProgress) hooks_.onProgress(bytesReceived_, false);
}

void WebRTCReception::connectionStateChanged(const std::string& state,
                                             std::exception_ptr pollerError) {
    if (state != "failed" && state != "closed" && state != "disconnected") return;
    std::lock_guard lock(mutex_);
    if (state_ != State::Running) return; // our own close after the end
    failLocked(pollerError ? pollerError
                           : std::make_exception_ptr(RuntimeError("WebRTC connection " + state +
                                                                  " before download completed")));
}

void WebRTCReception::fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // The first error wins; later ones are dropped.
    if (state_ == State::Running) failLocked(std::move(error));
}

// Ending a running attempt this way sets no error, so error() can be null although the state is
// Failed.
void WebRTCReception::abandon() {
    std::lock_guard lock(mutex_);
    closeOutputLocked();
    if (state_ == State::Running) {
        state_ = State::Failed;
        done_.notify_all();
    }
}

// The caller must hold the mutex, so the error, the closed output and the Failed state become
// visible together.
void WebRTCReception::failLocked(std::exception_ptr error) {
    logger().debug("WebRTC reception failed: {}", exceptionText(error));
    error_ = std::move(error);
    closeOutputLocked();
    state_ = State::Failed;
    done_.notify_all();
}

void WebRTCReception::closeOutputLocked() { output_.reset(); }

WebRTCReception::State WebRTCReception::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and an end that came before the wait; after a timeout
    // the result is Running.
    done_.wait_for(lock, timeout, [this] { return state_ != State::Running; });
    return state_;
}

WebRTCReception::State WebRTCReception::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::int64_t WebRTCReception::bytesReceived() const {
    std::lock_guard lock(mutex_);
    return bytesReceived_;
}

bool WebRTCReception::downloadStarted() const {
    std::lock_guard lock(mutex_);
    return downloadStarted_;
}

std::exception_ptr WebRTCReception::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// The reception keeps ownership, and the result is null when no algorithm was set. No lock is
// taken, so use it only once the state is Complete.
ChecksumState* WebRTCReception::checksum() { return checksum_.get(); }

} // namespace pwk
