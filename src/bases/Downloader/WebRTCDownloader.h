#pragma once

// The client behind the download command: classifies a link, gathers the recipient proof and
// the encryption context the share asks for, and downloads it over HTTP with byte-range
// resume, on-the-fly decryption, the sender's status watch, size and checksum verification
// and the receipt confirmation.
//
//   WebRTCDownloader downloader(flushPrintLine);
//   std::string path = downloader.downloadFile(url, std::nullopt, credentials, true);
//   downloader.close();
//
// Peer-to-peer reception plugs in through setWebRTCAttempt(); it runs on the downloader's own
// loop, and HTTP takes over from what it wrote when it fails. Without one (this build has no
// WebRTC stack) every link goes over HTTP. Failures are exceptions whose text the driver
// shows; a changed shared folder arrives as FolderChangedException, Ctrl+C as UserInterrupt.
//
// The roads live in their own files and share the downloader's small parts (ShortRequests,
// DownloadDisplay, OutputPlanner, TransferVerifier): HttpTransfer is the HTTP road and
// PeerAttempt the peer-to-peer one, which hands over to HTTP; this class wires them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bases/Downloader/DownloadDisplay.h"
#include "bases/Downloader/DownloaderLoop.h"
#include "bases/Downloader/HttpTransfer.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/OutputPlanner.h"
#include "bases/Downloader/PeerAttempt.h"
#include "bases/Downloader/PeerSignalling.h"
#include "bases/Downloader/ReceiverPeer.h"
#include "bases/Downloader/ShortRequests.h"
#include "bases/Downloader/TransferSettings.h"
#include "bases/Downloader/TransferVerification.h"
#include "bases/Downloader/Types.h"
#include "bases/E2EE/E2EEClient.h"
#include "bases/E2EE/Types.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Console.h"

namespace pwk {

// Reads the peer-to-peer settings from the environment.
DownloaderSettings readDownloaderSettings();

class WebRTCDownloader {
public:
    using LoggerCallback = DownloadDisplay::LoggerCallback;
    using ProgressCallback = DownloadDisplay::ProgressCallback;

    static constexpr std::chrono::seconds CONNECTION_TIMEOUT_DEFAULT{60};
    static constexpr std::chrono::seconds RECEIVE_STALL_DEFAULT{30};
    static constexpr std::size_t MAX_REPLY_SIZE = ShortRequests::MAX_REPLY_SIZE;
    // The largest encryption manifest or upload page (they carry a tag per chunk).
    static constexpr std::size_t MAX_MANIFEST_SIZE = 64 * 1024 * 1024;
    static constexpr int CHECKSUM_READY_POLL_RETRIES =
        TransferVerifier::CHECKSUM_READY_POLL_RETRIES;
    static constexpr auto CHECKSUM_READY_POLL_INTERVAL =
        TransferVerifier::CHECKSUM_READY_POLL_INTERVAL;
    static constexpr auto CHECKSUM_PENDING_LIMIT = TransferVerifier::CHECKSUM_PENDING_LIMIT;
    static constexpr int MAX_ICE_RETRIES = PeerSignalling::MAX_ICE_RETRIES;
    static constexpr auto ICE_RETRY_DELAYS = PeerSignalling::ICE_RETRY_DELAYS;
    static constexpr auto ICE_IDLE_SLEEP = PeerSignalling::ICE_IDLE_SLEEP;
    static constexpr auto CANCEL_WAIT = PeerAttempt::CANCEL_WAIT;

    static constexpr const char* STATUS_CONNECTING = DownloadDisplay::STATUS_CONNECTING;
    static constexpr const char* STATUS_REQUESTING = DownloadDisplay::STATUS_REQUESTING;
    static constexpr const char* STATUS_SETUP_WEBRTC = DownloadDisplay::STATUS_SETUP_WEBRTC;
    static constexpr const char* STATUS_ESTABLISHING = DownloadDisplay::STATUS_ESTABLISHING;
    static constexpr const char* STATUS_NEGOTIATING = DownloadDisplay::STATUS_NEGOTIATING;
    static constexpr const char* STATUS_WAITING_CHANNEL = DownloadDisplay::STATUS_WAITING_CHANNEL;
    static constexpr const char* STATUS_DOWNLOADING = DownloadDisplay::STATUS_DOWNLOADING;
    static constexpr const char* STATUS_HTTP_DOWNLOAD = DownloadDisplay::STATUS_HTTP_DOWNLOAD;
    static constexpr const char* STATUS_HTTP_FALLBACK = DownloadDisplay::STATUS_HTTP_FALLBACK;
    static constexpr const char* STATUS_FILE_COMPLETE = DownloadDisplay::STATUS_FILE_COMPLETE;
    static constexpr const char* STATUS_METADATA = DownloadDisplay::STATUS_METADATA;

    static constexpr const char* USER_AGENT = ShortRequests::USER_AGENT;

    using WebRTCAttemptArgs = pwk::WebRTCAttemptArgs;
    using WebRTCAttempt = pwk::WebRTCAttempt;

    // Without a logger callback messages go to flushPrint.
    explicit WebRTCDownloader(LoggerCallback loggerCallback = {},
                              ProgressCallback progressCallback = {});
    ~WebRTCDownloader();
    WebRTCDownloader(const WebRTCDownloader&) = delete;
    WebRTCDownloader& operator=(const WebRTCDownloader&) = delete;

    // Downloads `url` to `outputPath` ("-": standard output; absent: the server's name in the
    // current folder) and returns the path written.
    std::string downloadFile(const std::string& url,
                             const std::optional<std::string>& outputPath = std::nullopt,
                             const std::optional<BasicCredentials>& credentials = std::nullopt,
                             bool resume = false,
                             const std::optional<std::string>& pickupCode = std::nullopt,
                             const std::optional<std::string>& recipientPrivateKey = std::nullopt);
    // Finishes a display still open and stops the loop (waiting at most about 1 s); safe to
    // call twice.
    void close();

    const DownloaderSettings& settings() const { return settings_; }
    DownloaderLoop& loop() { return loop_; }
    void setWebRTCAttempt(WebRTCAttempt attempt) {
        stackPending_ = false;
        webrtcAttempt_ = std::move(attempt);
    }
    // Peer-to-peer reception over peers of this factory (a WebRTC stack, or a test's).
    void setReceiverPeerFactory(ReceiverPeerFactory factory);

    // This download's "dl" value, made once: every attempt and fallback of it names it.
    const std::string& logicalDownloadId();

    // The steps, public for the driver's tests and for the peer-to-peer path.
    HttpHeaders _makeHeaders(const std::optional<BasicCredentials>& credentials,
                             const HttpHeaders& extra = {}, bool userAgent = true) const;
    URLInfo _extractURLInfo(const std::string& url,
                            const std::optional<BasicCredentials>& credentials = std::nullopt);
    HttpHeaders _sendHTTPHead(const std::string& url, const HttpHeaders& headers);
    RemoteMetadata _getRemoteMetadata(const std::string& url, const HttpHeaders& headers,
                                      bool isGenericURL = false);
    // The output path for a name (OutputPlanner::choosePath).
    std::string _chooseOutputPath(const std::optional<std::string>& outputPath,
                                  const std::string& name, bool allowResume) const;
    // The resume position (OutputPlanner::resumePosition).
    std::int64_t _handleResumeLogic(const std::string& path, std::int64_t size, bool allowResume,
                                    std::optional<std::size_t> chunkSize = std::nullopt);
    // The proof for the first challenge the key opens; absent when none does.
    std::optional<std::string> _buildRecipientProof(const std::string& privateKeyPath,
                                                    const std::vector<std::string>& challenges);
    // From the link's fragment, else asked for on the console (prompt on standard error, the
    // line read from standard input; Ctrl+C ends the wait at once).
    Bytes _obtainUploadContentKey(const std::string& fragment);
    // The HTTP transfer (HttpTransferRequest says what the flags mean).
    std::string _downloadViaHTTP(const std::string& url,
                                 const std::optional<std::string>& outputPath,
                                 const std::optional<BasicCredentials>& credentials, bool resume,
                                 const std::optional<E2EEContext>& e2eeContext,
                                 const URLInfo& urlInfo, const std::string& checksumAlgorithm,
                                 const std::optional<std::string>& pickupCode,
                                 const std::optional<std::string>& proof, bool forceResume = false,
                                 bool sharedProgress = false, std::int64_t streamedBytes = 0);
    // The peer-to-peer attempt over a peer of `factory`; runs on the loop.
    std::string _downloadViaWebRTC(const WebRTCAttemptArgs& args, std::stop_token stop,
                                   const ReceiverPeerFactory& factory);
    // HTTP after a failed peer-to-peer attempt, from what it wrote.
    std::string _fallbackToHTTP(const std::string& url,
                                const std::optional<std::string>& outputPath,
                                const std::optional<BasicCredentials>& credentials, bool resume,
                                const std::string& webrtcError,
                                const std::optional<E2EEContext>& e2eeContext,
                                const URLInfo& urlInfo, const std::string& checksumAlgorithm,
                                const std::optional<std::string>& pickupCode,
                                const std::optional<std::string>& proof);
    void _verifyTransferChecksum(const std::string& baseURL, const HttpHeaders& headers,
                                 ChecksumState& state, const std::string& expectedTransport);
    void _notifyHTTPDownloadComplete(const std::string& baseURL, const std::string& downloadId,
                                     const std::optional<BasicCredentials>& credentials,
                                     std::int64_t receivedBytes);
    // Polls the sender's /status on its own thread until the handle goes. `onError` runs on
    // that thread with the failure it found.
    [[nodiscard]] std::jthread _startStatusPollingThread(const std::string& baseURL,
                                                         const HttpHeaders& headers,
                                                         std::shared_ptr<StatusWatch> watch,
                                                         std::function<void()> onError = {});

    // How /status is polled; tests shorten it.
    std::chrono::milliseconds statusPollInterval{500};
    // The largest message our answer says we accept.
    static constexpr std::size_t MAX_MESSAGE_SIZE = 1024 * 1024;
    static constexpr auto OFFER_TIMEOUT = PeerSignalling::OFFER_TIMEOUT;
    static constexpr auto CANDIDATE_POLL_TIMEOUT = PeerSignalling::CANDIDATE_POLL_TIMEOUT;
    static constexpr auto WATCH_INTERVAL = PeerAttempt::WATCH_INTERVAL;
    static constexpr auto COMPLETE_NOTICE_WAIT = PeerAttempt::COMPLETE_NOTICE_WAIT;
    static constexpr auto PEER_CLOSE_WAIT = PeerAttempt::PEER_CLOSE_WAIT;

private:
    // Whether a peer attempt can be made. The stack's peers are looked for at the first call, so
    // a download over HTTP never loads the stack.
    bool peerReceptionPossible();
    HttpTransferParts httpParts();
    PeerAttemptParts peerParts();
    std::optional<E2EEContext> buildEncryptionContext(const URLInfo& info,
                                                      const std::optional<BasicCredentials>& c);

    DownloaderSettings settings_;
    ShortRequests requests_; // short requests of the driver's thread
    DownloadDisplay display_;
    TransferVerifier verifier_;
    OutputPlanner output_; // the output of the current downloadFile call
    std::unique_ptr<E2EEClient> e2eeClient_;
    // X-PWK-Pickup and X-PWK-Proof of this download: the key exchange needs the checks passed.
    HttpHeaders recipientHeaders_;
    // Named as "dl" on the offer and the content request, so a fallback to HTTP shares the
    // place in the download limit that the peer attempt holds until the sender lets it go.
    std::string logicalDownloadId_;
    WebRTCAttempt webrtcAttempt_;
    // Whether the stack's peers are still to be looked for (peerReceptionPossible).
    bool stackPending_ = true;
    // Closes of peers that overran their wait; joined when the downloader goes.
    std::mutex lingeringMutex_;
    std::vector<std::jthread> lingering_;
    DownloaderLoop loop_; // last: its thread ends before the members it may use
};

} // namespace pwk
