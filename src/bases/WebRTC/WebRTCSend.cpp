// The send task of one peer: it runs on its own thread and waits, reads and sends; everything
// that touches the manager's tables goes to the loop.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Progress/Progress.h"
#include "bases/Progress/Throttler.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Size.h"
#include "bases/WebRTC/WebRTCManager.h"
#include "bases/WebRTC/WebRTCManagerPeer.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.WebRTC.WebRTCManager");
    return l;
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Cancelled {};

bool cliMode() {
    try {
        return SettingsGetter::getInstance().isCLIMode();
    } catch (const std::exception&) {
        return false; // no settings in this process (tests, embedding): text lines only
    }
}

std::int64_t toInt64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sleeps, or throws Cancelled as soon as the manager stops the task.
void pause(std::stop_token stop, std::chrono::duration<double> d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (cv.wait_for(lock, stop, std::chrono::duration_cast<Clock::duration>(d),
                    [] { return false; });
        stop.stop_requested())
        throw Cancelled{};
    if (stop.stop_requested()) throw Cancelled{};
}

// The families the download page names: their stacks deliver every message whole.
bool receivesWholeMessages(const std::optional<ClientInfo>& info) {
    if (!info) return false;
    const std::string& b = info->browser;
    return b == "chrome" || b == "edge" || b == "firefox" || b == "safari";
}

// What a send keeps buffered on a channel: the next chunk is queued while less than the
// high-water mark is buffered; above it the send waits until the buffer is down to the low-water
// mark.
std::uint64_t sendLowWaterMark(std::size_t chunkSize) {
    return std::max<std::uint64_t>(chunkSize, 1 << 20);
}

std::uint64_t sendHighWaterMark(std::size_t chunkSize) {
    return std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(chunkSize), 4 << 20);
}

// The start of a transfer, in the log and to the event's listeners.
void announceSendStart(const std::string& peerId, const std::optional<ClientInfo>& info,
                       std::uint64_t offset, const WebRTCOfferRequest& request, bool e2ee) {
    const std::string browser = info ? info->browser : "unknown";
    const std::string domain = info ? info->domain : "unknown";
    if (offset > 0)
        log().info("Resuming WebRTC transfer to peer {} from offset {} ({}, {})", peerId, offset,
                   browser, domain);
    else
        log().info("Starting WebRTC transfer to peer {} ({}, {})", peerId, browser, domain);
    PWKEvent::webrtcTransferStarted.trigger(Payload{
        {"peerId", peerId},
        {"fileName", request.reader->contentName()},
        {"fileSize", request.fileSize ? Value(toInt64(*request.fileSize)) : Value()},
        {"resumeOffset", toInt64(offset)},
        {"e2eeEnabled", e2ee},
    });
}

// The bytes sent so far to the event's listeners, with the mean speed since the send began.
void announceSendProgress(const std::string& peerId, std::uint64_t position,
                          const std::optional<std::uint64_t>& fileSize, Clock::time_point began) {
    double elapsed = secondsSince(began);
    double percentage = (fileSize && *fileSize > 0)
                            ? static_cast<double>(position) * 100.0 / static_cast<double>(*fileSize)
                            : 0.0;
    PWKEvent::webrtcTransferProgress.trigger(Payload{
        {"peerId", peerId},
        {"bytesTransferred", toInt64(position)},
        {"totalBytes", fileSize ? Value(toInt64(*fileSize)) : Value()},
        {"percentage", percentage},
        {"speed", elapsed > 0 ? static_cast<std::int64_t>(static_cast<double>(position) / elapsed)
                              : std::int64_t{0}},
    });
}

// How long a failed transfer's peer stays, once its last code has left the buffer, for the
// recipient to close the channel: the page and the download command do so when told.
constexpr auto LAST_CODE_GRACE = 5s;

// Taking a peer down drops its last code wherever it still is on its way out: the buffered
// amount only says that it reached the SCTP layer, and a packet lost then is never sent again.
// So the peer stays while the buffer keeps shrinking (a recipient that reads nothing more costs
// a second), then until the recipient closes the channel, which says that it got the code.
void letTheLastCodeLeave(std::stop_token stop, DataChannel& channel) {
    std::uint64_t left = channel.bufferedAmount();
    while (!channel.waitBufferDrained(1000ms)) {
        std::uint64_t now = channel.bufferedAmount();
        if (stop.stop_requested() || now >= left || !channel.isOpen()) return;
        left = now;
    }
    const auto until = Clock::now() + LAST_CODE_GRACE;
    while (!stop.stop_requested() && Clock::now() < until)
        if (channel.waitClosed(250ms)) return;
}

} // namespace

void WebRTCManager::sendFile(std::stop_token stop, std::shared_ptr<Peer> peer,
                             WebRTCOfferRequest request) {
    try {
        if (!waitForOpen(stop, *peer)) return;
        waitForStart(stop, *peer);
    } catch (const Cancelled&) {
        return;
    } catch (const std::exception& e) {
        log().warning("{}", e.what());
        return;
    }
    try {
        sendChunks(stop, *peer, request);
    } catch (const Cancelled&) {
        // The manager is shutting down: no "ERROR", the peer is closed there.
    } catch (const std::exception& e) {
        // Nothing may leave a thread's entry: that would end the whole share.
        log().error("Error sending file: {}", e.what());
        cleanupPeer(peer->id);
    } catch (...) {
        log().error("Error sending file: unknown error");
        cleanupPeer(peer->id);
    }
}

bool WebRTCManager::waitForOpen(std::stop_token stop, Peer& peer) {
    const auto idle = std::chrono::seconds(
        std::min(settings_.heartbeatIdleTimeout, settings_.channelOpenTimeout));
    std::unique_lock lock(peer.mutex);
    while (!peer.open) {
        if (stop.stop_requested()) throw Cancelled{};
        if (peer.endedBeforeOpen) {
            lock.unlock();
            log().info("Peer {} closed before its data channel opened; cleaning it up", peer.id);
            cleanupPeer(peer.id);
            return false;
        }
        if (Clock::now() - peer.offeredAt >= idle) {
            lock.unlock();
            log().info(
                "Peer {} did not open its data channel within {}s of its offer; cleaning it up",
                peer.id, std::chrono::duration_cast<std::chrono::seconds>(idle).count());
            cleanupPeer(peer.id);
            return false;
        }
        auto until = std::min(peer.offeredAt + idle, Clock::now() + 50ms);
        peer.cv.wait_until(lock, stop, until, [&] { return peer.open || peer.endedBeforeOpen; });
    }
    return true;
}

void WebRTCManager::waitForStart(std::stop_token stop, Peer& peer) {
    const auto idle = std::chrono::seconds(settings_.heartbeatIdleTimeout);
    const auto maxWait = std::chrono::seconds(settings_.maxWaitForStart);
    const auto began = Clock::now();
    std::string code, text;
    {
        std::unique_lock lock(peer.mutex);
        while (!peer.started) {
            if (stop.stop_requested()) throw Cancelled{};
            auto now = Clock::now();
            if (now - peer.lastMessage > idle) {
                code = "ERROR:STALE";
                text = fmt::format("Client heartbeat lost (>{}s) before START for peer {}",
                                   settings_.heartbeatIdleTimeout, peer.id);
                break;
            }
            if (now - began > maxWait) {
                code = "ERROR:TIMEOUT";
                text = fmt::format("Client never started within {}s for peer {}",
                                   settings_.maxWaitForStart, peer.id);
                break;
            }
            peer.cv.wait_for(lock, stop, 1s, [&] { return peer.started; });
        }
    }
    if (code.empty()) return;
    log().warning("{}", text);
    try {
        peer.channel->sendText(code);
        letTheLastCodeLeave(stop, *peer.channel);
    } catch (const std::exception&) {
    }
    cleanupPeer(peer.id);
    throw RuntimeError(text);
}

void WebRTCManager::drain(std::stop_token stop, Peer& peer, const char* phase,
                          std::uint64_t sentBytes, std::uint64_t atMost) {
    const auto limit = std::chrono::seconds(settings_.sendBufferDrainTimeout);
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (stop.stop_requested()) throw Cancelled{};
        if (!peer.channel->isOpen())
            throw WebRTCStackError("Data channel closed for peer " + peer.id);
        auto slice = std::min<Clock::duration>(deadline - Clock::now(), 250ms);
        if (slice > Clock::duration::zero() &&
            peer.channel->waitBufferedAmountAtMost(
                atMost, std::chrono::duration_cast<std::chrono::milliseconds>(slice)))
            return;
        if (Clock::now() >= deadline) {
            throw RuntimeError(fmt::format("WebRTC send buffer stalled during {} after sending {} "
                                           "bytes for peer {} (waited {}s)",
                                           phase, sentBytes, peer.id,
                                           settings_.sendBufferDrainTimeout));
        }
    }
}

void WebRTCManager::waitForReceiver(std::stop_token stop, Peer& peer, std::uint64_t sentBytes,
                                    std::size_t next) {
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.sendBufferDrainTimeout);
    auto fits = [&] {
        return !peer.receiveWindow || peer.acknowledged >= sentBytes ||
               sentBytes - peer.acknowledged + next <= *peer.receiveWindow;
    };
    while (true) {
        std::uint64_t acknowledged = 0;
        {
            std::unique_lock lock(peer.mutex);
            if (peer.cv.wait_for(lock, stop, 250ms, fits)) return;
            acknowledged = peer.acknowledged;
        }
        if (stop.stop_requested()) throw Cancelled{};
        if (!peer.channel->isOpen())
            throw WebRTCStackError("Data channel closed for peer " + peer.id);
        if (Clock::now() >= deadline)
            throw RuntimeError(fmt::format("WebRTC recipient saved no more than {} of the {} bytes "
                                           "sent for peer {} (waited {}s)",
                                           acknowledged, sentBytes, peer.id,
                                           settings_.sendBufferDrainTimeout));
    }
}

void WebRTCManager::waitForCompletion(std::stop_token stop, Peer& peer) {
    bool registered = findPeer(peer.id) != nullptr;
    auto limit = registered ? 30s : 5s;
    std::unique_lock lock(peer.mutex);
    if (!peer.cv.wait_for(lock, stop, limit, [&] { return peer.completed; })) {
        if (stop.stop_requested()) throw Cancelled{};
        if (registered)
            log().warning("Peer {} sent no completion notice within 30s; counting the download",
                          peer.id);
    }
}

void WebRTCManager::sendChunks(std::stop_token stop, Peer& peer,
                               const WebRTCOfferRequest& request) {
    std::optional<ClientInfo> info;
    const std::uint64_t offset = static_cast<std::uint64_t>(peer.offset);
    const bool e2ee = request.e2eeManager != nullptr;
    std::optional<TransferChecksumSession> session;
    std::uint64_t sent = 0;
    // Every failure from here on, the start event's observers (a hook receiver) included,
    // fails this transfer alone: the recipient gets "ERROR" and goes on over HTTP.
    try {
        {
            std::lock_guard lock(mutex_);
            if (!peers_.count(peer.id)) throw RuntimeError("Invalid peer: " + peer.id);
            info = peer.clientInfo;
        }
        peer.transferOpen = true;
        announceSendStart(peer.id, info, offset, request, e2ee);
        try {
            _handleStartDownloadActions(request.fileSize);
        } catch (const PermissionError& e) {
            log().warning("File transfer validation failed: {}", e.what());
            cleanupPeer(peer.id);
            return;
        }

        const std::size_t chunk = chunkSize();
        std::optional<WebRTCStreamEncryptor> encryptor;
        if (e2ee)
            encryptor.emplace(request.e2eeManager->createWebRTCEncryptor(
                request.reader->contentName(),
                request.fileSize ? std::optional<std::int64_t>(toInt64(*request.fileSize))
                                 : std::nullopt,
                offset / chunk));
        if (callbacks_.checksumStore)
            session.emplace(callbacks_.checksumStore->begin("webrtc", e2ee));

        auto formatter = request.sizeFormatter;
        ProgressOptions po;
        po.totalSize = request.fileSize ? toInt64(*request.fileSize) : 0;
        if (formatter) po.sizeFormatter = formatter;
        if (callbacks_.logger) po.loggerCallback = callbacks_.logger;
        po.logInterval = 1.0;
        po.useBar = cliMode();
        Progress progress(po);
        if (offset > 0) progress.update(toInt64(offset));
        const std::string note = _("P2P direct");
        const bool paced = info && info->isLocalConnection &&
                           (info->browser == "chrome" || info->browser == "edge");
        // A browser takes each chunk as one message. Any other recipient (the download command)
        // may run on this program's stack, whose receiving side can misplace the tail of a large
        // message: it gets each chunk in messages it takes whole.
        const std::size_t messageLimit = receivesWholeMessages(info)
                                             ? std::numeric_limits<std::size_t>::max()
                                             : WEBRTC_STACK_SAFE_MESSAGE_SIZE;
        // Several chunks in flight: the next one is queued while the buffer holds less than the
        // high-water mark, and a full buffer is waited for until it is down to the low-water
        // mark, whose notice wakes the wait.
        const std::uint64_t lowWater = sendLowWaterMark(chunk);
        const std::uint64_t highWater = sendHighWaterMark(chunk);
        peer.channel->setBufferedAmountLowThreshold(lowWater);
        std::uint64_t pacedBytes = 0;
        Throttler throttle(1.0);
        const auto loopBegan = Clock::now();

        auto stream = request.reader->iterChunks(chunk, toInt64(offset));
        Bytes plain;
        while (stream->nextInto(plain)) {
            if (stop.stop_requested()) throw Cancelled{};
            waitForReceiver(stop, peer, sent, plain.size());
            if (peer.channel->bufferedAmount() + plain.size() > highWater)
                drain(stop, peer, "chunk send", sent, lowWater);
            Bytes frame;
            std::span<const std::uint8_t> wire(plain.data(), plain.size());
            if (encryptor) {
                frame = encryptor->processChunk(ByteView(plain.data(), plain.size()));
                wire = std::span<const std::uint8_t>(frame.data(), frame.size());
            }
            if (session) session->update(ByteView(wire.data(), wire.size()));
            for (std::size_t at = 0; at < wire.size(); at += messageLimit)
                peer.channel->sendBinary(
                    wire.subspan(at, std::min(messageLimit, wire.size() - at)));
            sent += plain.size();
            if (paced && settings_.chromeEdgeLocalSleepInterval > 0) {
                pacedBytes += plain.size();
                if (pacedBytes >=
                    static_cast<std::uint64_t>(settings_.chromeEdgeLocalSleepInterval)) {
                    pause(stop, std::chrono::duration<double>(settings_.chromeEdgeLocalSleepDelay));
                    pacedBytes = 0;
                }
            }
            const std::uint64_t position = offset + sent;
            progress.update(toInt64(position), false, note);
            if (throttle.shouldTrigger())
                announceSendProgress(peer.id, position, request.fileSize, loopBegan);
        }
        finishSend(stop, peer, request, progress, session, sent, loopBegan);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        log().error("Error sending file: {}", e.what());
        auto error = std::current_exception();
        loop_.post([this, error] { reportFailure(error); });
        try {
            peer.channel->sendText("ERROR");
            letTheLastCodeLeave(stop, *peer.channel);
        } catch (const std::exception&) {
        }
        cleanupPeer(peer.id);
    }
}

void WebRTCManager::finishSend(std::stop_token stop, Peer& peer, const WebRTCOfferRequest& request,
                               Progress& progress, std::optional<TransferChecksumSession>& session,
                               std::uint64_t sent, std::chrono::steady_clock::time_point began) {
    const auto offset = static_cast<std::uint64_t>(peer.offset);
    peer.channel->setBufferedAmountLowThreshold(0); // the notice now comes once all has left
    drain(stop, peer, "EOF send", sent, 0);
    // Only a transfer from the first byte has the checksum of the whole content.
    if (session && offset == 0) session->commit();
    peer.channel->sendText("EOF");
    progress.update(toInt64(offset + sent), true, _("P2P direct"), !request.fileSize);
    const double duration = secondsSince(began);
    peer.transferOpen = false;
    PWKEvent::webrtcTransferCompleted.trigger(Payload{
        {"peerId", peer.id},
        {"bytesTransferred", toInt64(sent)},
        {"duration", duration},
        {"averageSpeed", duration > 0
                             ? static_cast<std::int64_t>(static_cast<double>(sent) / duration)
                             : std::int64_t{0}},
    });
    std::string sizeDisplay = request.sizeFormatter
                                  ? request.sizeFormatter(static_cast<double>(sent))
                                  : fmt::format("{:.2f} MB", static_cast<double>(sent) / 1048576.0);
    if (callbacks_.logger)
        callbacks_.logger(fmt::format(
            fmt::runtime(_("Finish transfer {sizeDisplay} for [#{peerId}], please wait for the "
                           "recipient to finish downloading before you close the application..\n")),
            fmt::arg("sizeDisplay", sizeDisplay), fmt::arg("peerId", peer.id.substr(0, 5))));
    waitForCompletion(stop, peer);
    cleanupPeer(peer.id);
    // The download's place in the limit goes only after it was counted.
    loop_.post([this, sent, place = request.downloadPlace] { _handlePostDownloadActions(sent); });
}

} // namespace pwk
