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

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bases/Downloader/DownloaderLoop.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/ReceiverPeer.h"
#include "bases/Downloader/TransferSettings.h"
#include "bases/Downloader/Types.h"
#include "bases/E2EE/E2EEClient.h"
#include "bases/E2EE/Types.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Console.h"

namespace pwk {

class Progress;
class ReceiveHasher;
class SignallingClient;
struct ReceptionHooks;
struct ReceptionSetup;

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

// Reads the peer-to-peer settings from the environment.
DownloaderSettings readDownloaderSettings();

struct RemoteMetadata {
    std::int64_t size = 0; // -1: no size
    std::string name;
    HttpHeaders headers;
};

class WebRTCDownloader {
public:
    using LoggerCallback = std::function<void(const std::string&)>;
    using ProgressCallback = std::function<void(std::int64_t received, std::int64_t size)>;

    static constexpr std::chrono::seconds CONNECTION_TIMEOUT_DEFAULT{60};
    static constexpr std::chrono::seconds RECEIVE_STALL_DEFAULT{30};
    // The largest small reply (/checksum, /status, /offer, a candidate) that is read; a longer
    // one fails its request.
    static constexpr std::size_t MAX_REPLY_SIZE = 1024 * 1024;
    // The largest encryption manifest or upload page (they carry a tag per chunk).
    static constexpr std::size_t MAX_MANIFEST_SIZE = 64 * 1024 * 1024;
    static constexpr int CHECKSUM_READY_POLL_RETRIES = 10;
    static constexpr std::chrono::milliseconds CHECKSUM_READY_POLL_INTERVAL{200};
    // How long polls go on past the retries while the sender says it is still hashing.
    static constexpr std::chrono::seconds CHECKSUM_PENDING_LIMIT{180};
    static constexpr int MAX_ICE_RETRIES = 5;
    static constexpr std::array<std::chrono::milliseconds, 5> ICE_RETRY_DELAYS{
        std::chrono::milliseconds(200), std::chrono::milliseconds(400),
        std::chrono::milliseconds(800), std::chrono::milliseconds(1600),
        std::chrono::milliseconds(2000)};
    static constexpr std::chrono::milliseconds ICE_IDLE_SLEEP{200};
    // How long a cancelled peer-to-peer attempt may take to end after Ctrl+C.
    static constexpr std::chrono::seconds CANCEL_WAIT{2};

    // Status texts of the progress display (translated when shown).
    static constexpr const char* STATUS_CONNECTING = N_("Connecting to server");
    static constexpr const char* STATUS_REQUESTING = N_("Requesting connection");
    static constexpr const char* STATUS_SETUP_WEBRTC = N_("Setting up WebRTC");
    static constexpr const char* STATUS_ESTABLISHING = N_("Establishing connection");
    static constexpr const char* STATUS_NEGOTIATING = N_("Negotiating connection");
    static constexpr const char* STATUS_WAITING_CHANNEL = N_("Waiting for data channel");
    static constexpr const char* STATUS_DOWNLOADING = N_("Downloading");
    static constexpr const char* STATUS_HTTP_DOWNLOAD = N_("HTTP download");
    static constexpr const char* STATUS_HTTP_FALLBACK = N_("HTTP fallback");
    static constexpr const char* STATUS_FILE_COMPLETE = N_("File already downloaded");
    static constexpr const char* STATUS_METADATA = N_("Getting file metadata");

    static constexpr const char* USER_AGENT =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36";

    // What a peer-to-peer attempt is given; it returns the path written, or throws to hand
    // over to HTTP. It runs on the downloader's loop and should end soon after `stop`.
    struct WebRTCAttemptArgs {
        std::string url;
        std::optional<std::string> outputPath;
        std::optional<BasicCredentials> credentials;
        bool resume = false;
        const std::optional<E2EEContext>* e2eeContext = nullptr;
        const URLInfo* urlInfo = nullptr;
        std::string checksumAlgorithm;
        std::optional<std::string> pickupCode;
        std::optional<std::string> proof;
    };
    using WebRTCAttempt = std::function<std::string(const WebRTCAttemptArgs&, std::stop_token)>;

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
    void setWebRTCAttempt(WebRTCAttempt attempt) { webrtcAttempt_ = std::move(attempt); }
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
    // The output path for a name: the rules of resolveOutputPath, and a name the server chose
    // never replaces an existing file (a symbolic link included): it moves to "name (1).ext"
    // and on, except when resuming a part file this name already has.
    std::string _chooseOutputPath(const std::optional<std::string>& outputPath,
                                  const std::string& name, bool allowResume) const;
    // The resume position; deletes or cuts the file as the rules say (a symbolic link is
    // removed, never followed). `chunkSize` is the encryption context's, when there is one.
    std::int64_t _handleResumeLogic(const std::string& path, std::int64_t size, bool allowResume,
                                    std::optional<std::size_t> chunkSize = std::nullopt);
    // The proof for the first challenge the key opens; absent when none does.
    std::optional<std::string> _buildRecipientProof(const std::string& privateKeyPath,
                                                    const std::vector<std::string>& challenges);
    // From the link's fragment, else asked for on the console (prompt on standard error, the
    // line read from standard input; Ctrl+C ends the wait at once).
    Bytes _obtainUploadContentKey(const std::string& fragment);
    // The HTTP transfer; `resume` keeps what the part file holds, `forceResume` continues the
    // part file this run's peer-to-peer attempt wrote (never a file the run found),
    // `sharedProgress` keeps the display already shown.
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
    static constexpr std::chrono::seconds OFFER_TIMEOUT{30};
    static constexpr std::chrono::seconds CANDIDATE_POLL_TIMEOUT{10};
    static constexpr std::chrono::milliseconds WATCH_INTERVAL{100};
    static constexpr std::chrono::seconds COMPLETE_NOTICE_WAIT{2};
    static constexpr std::chrono::seconds PEER_CLOSE_WAIT{5};

private:
    // Where this run's bytes go: the final path, and the file written until the transfer is
    // complete and verified ("NAME.part"; the final path itself for standard output, a device
    // or a pipe, and for a complete file of the user's own naming).
    struct OutputPlan {
        std::string finalPath;
        std::string writePath;
        bool serverNamed = false;
    };
    struct Reply {
        long status = 0;
        std::string body;
    };
    // One HTTP transfer's state between its steps.
    struct HttpTransfer;
    // What a peer-to-peer attempt settles before it connects.
    struct PeerTransfer;

    Reply _sendHTTPRequest(const std::string& url, const std::string& method,
                           const std::optional<std::string>& jsonBody, const HttpHeaders& headers,
                           std::chrono::milliseconds timeout);
    void log(const std::string& text) const;
    // A line on standard error that the download was not verified, and why.
    void notVerified(const std::string& why) const;
    // How a transfer from `position` into `path` is verified: from its first byte, over the
    // whole file (the bytes on disk hashed first), or not at all (said on standard error).
    enum class Verification { None, FromStart, WholeFile };
    Verification planVerification(const std::string& path, std::int64_t position, bool encrypted,
                                  const std::string& algorithm) const;
    const OutputPlan& planOutput(const std::optional<std::string>& outputPath,
                                 const std::string& name, bool resume, std::int64_t size);
    // Gives the finished part file its final name; returns the path the content now has.
    std::string commitOutput();
    void ensureProgress(std::int64_t size, const std::string& status, std::int64_t position);
    void setStatus(const std::string& status);
    void finishProgress(bool complete);
    void showAlreadyComplete(std::int64_t size);
    std::optional<E2EEContext> buildEncryptionContext(const URLInfo& info,
                                                      const std::optional<BasicCredentials>& c);
    std::string runWebRTCAttempt(const WebRTCAttemptArgs& args);

    RemoteMetadata transferMetadata(const HttpTransfer& t);
    void startTransferOutput(HttpTransfer& t, const HttpResponse& reply);
    void receiveBody(HttpTransfer& t);
    std::string finishTransfer(HttpTransfer& t);

    PeerTransfer planPeerTransfer(const WebRTCAttemptArgs& args);
    void requestOffer(SignallingClient& signalling, PeerTransfer& t);
    ReceptionSetup receptionSetup(const WebRTCAttemptArgs& args, const PeerTransfer& t);
    ReceptionHooks displayHooks(const PeerTransfer& t);
    void verifyPeerTransfer(const PeerTransfer& t, ChecksumState& checksum);

    LoggerCallback loggerCallback_;
    ProgressCallback progressCallback_;
    DownloaderSettings settings_;
    HttpSession session_; // short requests of the driver's thread
    std::unique_ptr<E2EEClient> e2eeClient_;
    // X-PWK-Pickup and X-PWK-Proof of this download: the key exchange needs the checks passed.
    HttpHeaders recipientHeaders_;
    // Named as "dl" on the offer and the content request, so a fallback to HTTP shares the
    // place in the download limit that the peer attempt holds until the sender lets it go.
    std::string logicalDownloadId_;
    std::unique_ptr<Progress> progress_;
    std::int64_t progressSize_ = 0;
    WebRTCAttempt webrtcAttempt_;
    // The output of the current downloadFile call, settled by its first road.
    std::optional<OutputPlan> plan_;
    // The reasons already given why the current download is not verified.
    mutable std::set<std::string> saidUnverified_;
    // Bytes a failed attempt already put on standard output; HTTP goes on from there.
    std::atomic<std::int64_t> streamedBytes_{0};
    // Closes of peers that overran their wait; joined when the downloader goes.
    std::mutex lingeringMutex_;
    std::vector<std::jthread> lingering_;
    DownloaderLoop loop_; // last: its thread ends before the members it may use
};

} // namespace pwk
