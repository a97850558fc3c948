/*
 * Turns a link into a file on disk or a stream on standard output. downloadFile runs the steps in
 * order: it classifies the link, reads the checksum record, answers any recipient challenge,
 * builds the encryption context, then tries a peer transfer on loop_ or goes straight to HTTP.
 * Both roads are given the same requests_, display_, output_ and verifier_, so HTTP can carry on
 * from what a failed peer attempt wrote. output_ and verifier_ are reset at the start of each
 * call, and recipientHeaders_ must be filled before encryption is set up. Refusals, Ctrl+C, write
 * errors and rejected streamed content end the run instead of falling back.
 */
#include "bases/Downloader/WebRTCDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bases/Checksum/Types.h"
#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/RefusalAdvice.h"
#include "bases/Downloader/StackReceiverPeer.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCDownloader"); }

// Bounds the checksum request that downloadFile makes before it asks for any content.
constexpr auto CHECKSUM_TIMEOUT = 15s;

std::string tr(std::string_view text) { return translateText(text); }

// The comparison is exact: "true", "1" and an unset variable all leave the switch off.
bool switchOn(const char* name) { return getEnvRaw(name).value_or("") == "True"; }

// Ctrl+C wakes this pipe, so a read of the console can end at once.
class InterruptPipe {
public:
    // Without a pipe both ends are -1: the callback then writes nothing and readConsoleLine relies
    // on its poll time-out. The write end is non-blocking, so a full pipe cannot hold up the
    // interrupt callback, and its number is captured by value, so the callback never touches this
    // object.
    InterruptPipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
        int w = fds_[1];
        registration_ = Interrupt::onInterrupt([w] {
            if (w >= 0) (void)!::write(w, "x", 1);
        });
    }
    ~InterruptPipe() {
        registration_.reset(); // no callback writes to a closed pipe
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // A copy would close the same two descriptors a second time.
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;
    // -1 when the pipe could not be made; callers must check before polling it.
    int readEnd() const { return fds_[0]; }

private:
    int fds_[2];
    std::shared_ptr<void> registration_;
};

// One line of standard input, read byte by byte so nothing after it is consumed. Absent on
// Ctrl+C; end of input counts as the end of the line.
std::optional<std::string> readConsoleLine() {
    InterruptPipe wake;
    std::string line;
    for (;;) {
        // Looked at on both sides of the wait, so a request made while a byte was being handled is
        // seen before blocking again.
        if (Interrupt::requested()) return std::nullopt;
        pollfd fds[2] = {{0, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
        // The 200 ms limit brings the loop back to the interrupt check even when no pipe exists to
        // wake it; in that case only standard input is polled.
        int n = ::poll(fds, wake.readEnd() >= 0 ? 2 : 1, 200);
        // A poll that fails for another reason than a signal ends the line with what was read so
        // far, so the caller sees a short or empty line, not a cancellation.
        if (n < 0 && errno != EINTR) return line;
        if (Interrupt::requested()) return std::nullopt;
        // A time-out, a signal or a byte in the pipe alone goes round again. Hang-up and error
        // count as readable, so the read below can report the end of input instead of the loop
        // waiting for ever.
        if (n <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c = 0;
        ssize_t got = ::read(0, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0 || c == '\n') return line;
        // Bytes past the limit are still read up to the newline, just not kept: a line of 5000
        // characters comes back as its first 4096.
        if (line.size() < 4096) line += c; // a key is 44 characters; bound what we keep
    }
}

// A link that leads nowhere: what failed, and, when the share is likely gone (nothing answers,
// or the sender no longer knows the link), what the recipient can do about it.
std::string invalidLinkText(const std::string& error, bool shareMayHaveEnded) {
    // Only the fixed sentences go through tr; the error is filled in afterwards, so the lookup
    // text stays the same for every failure.
    std::string text = fillText(tr("Invalid download URL: {error}"), {{"error", error}});
    if (shareMayHaveEnded)
        text += "\n" + tr("The share may have ended: ask the sender for a new link.");
    return text;
}

} // namespace

DownloaderSettings readDownloaderSettings() {
    DownloaderSettings s;
    // The default comes from the class constant, which has the same value as the initialiser in
    // DownloaderSettings; change both together.
    std::int64_t timeout =
        getEnv("WEBRTC_CLI_CONNECTION_TIMEOUT",
               std::int64_t{WebRTCDownloader::CONNECTION_TIMEOUT_DEFAULT.count()});
    // Zero and negative values become one second, so a setting of 0 does not mean "no limit".
    s.connectionTimeout = std::chrono::seconds(std::max<std::int64_t>(1, timeout));
    std::int64_t stall = getEnv("WEBRTC_CLI_RECEIVE_STALL_SECONDS",
                                std::int64_t{WebRTCDownloader::RECEIVE_STALL_DEFAULT.count()});
    s.receiveStallTimeout = std::chrono::seconds(std::max<std::int64_t>(1, stall));
    s.disableHTTPFallback = switchOn("DISABLE_HTTP_FALLBACK");
    s.simulateStall = switchOn("WEBRTC_CLI_SIMULATE_STALL");
    // A negative count becomes 0; unlike the time-outs, zero is allowed here.
    s.stallAfterBytes =
        std::max<std::int64_t>(0, getEnv("WEBRTC_CLI_STALL_AFTER_BYTES", std::int64_t{50000}));
    s.simulateICEFailure = switchOn("WEBRTC_CLI_SIMULATE_ICE_FAILURE");
    s.simulateConnectionHang = switchOn("WEBRTC_CLI_SIMULATE_CONNECTION_HANG");
    return s;
}

// Members are built in the order the header declares them, not the order written here: requests_
// and display_ must stay declared before verifier_, which is given both.
WebRTCDownloader::WebRTCDownloader(LoggerCallback loggerCallback, ProgressCallback progressCallback)
    : settings_(readDownloaderSettings()),
      display_(std::move(loggerCallback), std::move(progressCallback)),
      verifier_(requests_, display_) {
    // Done at construction, so the backends are registered before a step of this object decrypts a
    // challenge or builds an encryption context.
    registerCryptoBackends();
}

// The loop is stopped before the list is emptied, because an attempt running on it may hand over
// one more thread. The lock is taken only after close(), so that hand-over is not blocked while
// the loop is winding down.
WebRTCDownloader::~WebRTCDownloader() {
    close();
    std::lock_guard lock(lingeringMutex_);
    lingering_.clear(); // joins closes that overran their wait
}

// An exception from the display is swallowed so that the loop is stopped in any case, and because
// the destructor calls this and must not throw.
void WebRTCDownloader::close() {
    try {
        display_.finish(false);
    } catch (...) {
    }
    loop_.close();
}

const std::string& WebRTCDownloader::logicalDownloadId() {
    // Eight random bytes give 16 hex digits. An empty string means "not made yet"; once made, the
    // value stays for the life of this object.
    if (logicalDownloadId_.empty()) logicalDownloadId_ = hexEncode(randomBytes(8));
    return logicalDownloadId_;
}

bool WebRTCDownloader::peerReceptionPossible() {
    if (stackPending_) {
        // Cleared before the lookup, so a stack that is not there is searched for once and not
        // again on later calls.
        stackPending_ = false;
        std::string why;
        if (ReceiverPeerFactory factory = stackReceiverPeerFactory(&why))
            setReceiverPeerFactory(std::move(factory));
        else
            logger().debug("No peer-to-peer reception: {}", why);
    }
    return static_cast<bool>(webrtcAttempt_);
}

void WebRTCDownloader::setReceiverPeerFactory(ReceiverPeerFactory factory) {
    // An explicit choice, even an empty factory, stops the later search for the built-in stack. An
    // empty factory therefore switches peer reception off for this object.
    stackPending_ = false;
    if (!factory) {
        webrtcAttempt_ = {};
        return;
    }
    // The stored function holds this object's address and its own copy of the factory. It must not
    // be called once the downloader is gone.
    webrtcAttempt_ = [this, factory = std::move(factory)](const WebRTCAttemptArgs& args,
                                                          std::stop_token stop) {
        return _downloadViaWebRTC(args, stop, factory);
    };
}

// Built afresh for each transfer, because the encryption client's pointer is null until
// buildEncryptionContext has made one. Call it after that step, or an encrypted transfer gets no
// client.
HttpTransferParts WebRTCDownloader::httpParts() {
    return {requests_,           display_,          output_, verifier_, e2eeClient_.get(),
            logicalDownloadId(), statusPollInterval};
}

PeerAttemptParts WebRTCDownloader::peerParts() {
    return {requests_,
            display_,
            output_,
            verifier_,
            settings_,
            e2eeClient_.get(),
            logicalDownloadId(),
            statusPollInterval,
            [this](const std::string& url, const std::optional<BasicCredentials>& credentials) {
                return _extractURLInfo(url, credentials);
            },
            [this](std::jthread thread) {
                // The attempt runs on the loop's thread while the destructor empties this list on
                // another, hence the lock.
                std::lock_guard lock(lingeringMutex_);
                lingering_.push_back(std::move(thread));
            }};
}

HttpHeaders WebRTCDownloader::_makeHeaders(const std::optional<BasicCredentials>& credentials,
                                           const HttpHeaders& extra, bool userAgent) const {
    return ShortRequests::makeHeaders(credentials, extra, userAgent);
}

HttpHeaders WebRTCDownloader::_sendHTTPHead(const std::string& url, const HttpHeaders& headers) {
    return requests_.head(url, headers);
}

RemoteMetadata WebRTCDownloader::_getRemoteMetadata(const std::string& url,
                                                    const HttpHeaders& headers, bool isGenericURL) {
    return requests_.metadata(url, headers, isGenericURL);
}

std::string WebRTCDownloader::_chooseOutputPath(const std::optional<std::string>& outputPath,
                                                const std::string& name, bool allowResume) const {
    return OutputPlanner::choosePath(outputPath, name, allowResume);
}

std::int64_t WebRTCDownloader::_handleResumeLogic(const std::string& path, std::int64_t size,
                                                  bool allowResume,
                                                  std::optional<std::size_t> chunkSize) {
    return OutputPlanner::resumePosition(path, size, allowResume, chunkSize);
}

void WebRTCDownloader::_verifyTransferChecksum(const std::string& baseURL,
                                               const HttpHeaders& headers, ChecksumState& state,
                                               const std::string& expectedTransport) {
    verifier_.verify(baseURL, headers, state, expectedTransport);
}

void WebRTCDownloader::_notifyHTTPDownloadComplete(
    const std::string& baseURL, const std::string& downloadId,
    const std::optional<BasicCredentials>& credentials, std::int64_t receivedBytes) {
    notifyHTTPDownloadComplete(requests_, baseURL, downloadId, credentials, receivedBytes);
}

std::jthread WebRTCDownloader::_startStatusPollingThread(const std::string& baseURL,
                                                         const HttpHeaders& headers,
                                                         std::shared_ptr<StatusWatch> watch,
                                                         std::function<void()> onError) {
    return startStatusPolling(baseURL, headers, std::move(watch), statusPollInterval,
                              std::move(onError));
}

std::string WebRTCDownloader::_downloadViaHTTP(
    const std::string& url, const std::optional<std::string>& outputPath,
    const std::optional<BasicCredentials>& credentials, bool resume,
    const std::optional<E2EEContext>& e2eeContext, const URLInfo& urlInfo,
    const std::string& checksumAlgorithm, const std::optional<std::string>& pickupCode,
    const std::optional<std::string>& proof, bool forceResume, bool sharedProgress,
    std::int64_t streamedBytes) {
    // The context and the link data go in as addresses. That holds because run() finishes inside
    // this call, while the caller's objects are still alive.
    HttpTransferRequest request{{url, outputPath, credentials, resume, &e2eeContext, &urlInfo,
                                 checksumAlgorithm, pickupCode, proof},
                                forceResume,
                                sharedProgress,
                                streamedBytes};
    return HttpTransfer(httpParts(), request).run();
}

std::string WebRTCDownloader::_downloadViaWebRTC(const WebRTCAttemptArgs& args,
                                                 std::stop_token stop,
                                                 const ReceiverPeerFactory& factory) {
    return PeerAttempt(peerParts(), factory).run(args, stop);
}

std::string WebRTCDownloader::_fallbackToHTTP(
    const std::string& url, const std::optional<std::string>& outputPath,
    const std::optional<BasicCredentials>& credentials, bool resume, const std::string& webrtcError,
    const std::optional<E2EEContext>& e2eeContext, const URLInfo& urlInfo,
    const std::string& checksumAlgorithm, const std::optional<std::string>& pickupCode,
    const std::optional<std::string>& proof) {
    // The transfer is passed as a function, so the hand-over decides whether it starts and whether
    // it shares the progress display. Resuming is forced, whatever the user's resume flag says, to
    // continue behind the peer attempt's bytes, and the streamed count is read only when HTTP
    // really starts.
    return handOverToHTTP(
        display_, settings_.disableHTTPFallback, webrtcError, [&](bool sharedProgress) {
            return _downloadViaHTTP(url, outputPath, credentials, resume, e2eeContext, urlInfo,
                                    checksumAlgorithm, pickupCode, proof, true, sharedProgress,
                                    output_.streamed());
        });
}

URLInfo WebRTCDownloader::_extractURLInfo(const std::string& url,
                                          const std::optional<BasicCredentials>& credentials) {
    // libcurl would guess "http://" for a link without a scheme, and speaks other schemes too.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw ValueError("only http:// and https:// links can be downloaded");
    SplitLink link = splitLink(url);
    // The fragment may be an upload's content key: it never goes into a request or a message.
    std::string requestURL = url.substr(0, url.find('#'));
    URLInfo info;
    info.baseURL = link.baseURL;
    info.uid = link.uid;
    info.urlFragment = link.fragment;
    HttpHeaders headers = _makeHeaders(credentials);
    // Slashes at the end are dropped for the probes only; info.baseURL keeps the link's own form.
    std::string base = link.baseURL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    bool onService = link.host.find(SERVICE_DOMAIN) != std::string::npos;
    try {
        HttpResponse r;
        r.headers = _sendHTTPHead(base, headers);
        std::optional<std::string> mode = r.header("PWK-Mode");
        // Any one sign is enough. A server recognised without a mode header gets an empty mode
        // below: peer transfer allowed, no encryption, no upload.
        bool ours = onService || r.header("Server").value_or("").starts_with("PWK Server/") ||
                    r.header("PWK-Server").has_value() || mode.has_value();
        if (!ours) {
            HttpResponse d;
            // The second probe is for servers that gave no sign at the link itself. Here an empty
            // mode header counts as a missing one, and the throw leads to the plain-URL path
            // below.
            d.headers = _sendHTTPHead(buildDownloadURL(base, "/download"), headers);
            mode = d.header("PWK-Mode");
            if (!mode || mode->empty()) throw ValueError("not a link of this program");
        }
        std::string m = mode.value_or("");
        info.supportsWebRTC = true;
        if (onService && info.uid.starts_with("0.")) info.supportsWebRTC = false;
        info.e2eeEnabled = m.find("+E2EE") != std::string::npos;
        info.isUploadMode = m.find("+Upload") != std::string::npos;
        // Peer transfer is ruled out only when HTTP is named and P2P is not. "HTTP+E2EE" gives an
        // encrypted link over HTTP only, "P2P+E2EE" an encrypted one that may use a peer, and an
        // empty mode leaves peers allowed.
        if (m.find("HTTP") != std::string::npos && m.find("P2P") == std::string::npos) {
            info.supportsWebRTC = false;
            info.peerToPeerSwitchedOff = true;
        }
        return info;
    } catch (const UserInterrupt&) {
        // Ctrl+C must end the run, not pass for a sign that the link is a plain URL.
        throw;
    } catch (const AccessRefused&) {
        throw; // a protected share, not a plain URL
    } catch (const std::exception& e) {
        // Failed probes land here too, not just foreign servers. A dead share is thus asked once
        // more below, and the error of that request is the one the caller reports.
        logger().info("Not a Parcelwick link ({}); treating it as a plain URL", e.what());
    }
    _sendHTTPHead(requestURL, headers); // its failure fails the classification
    URLInfo generic;
    // Unlike a share's base, this one keeps the query, which a plain URL may need to name its
    // content. The uid stays empty and the peer, encryption and upload flags stay false.
    generic.baseURL = requestURL;
    generic.isGenericURL = true;
    generic.urlFragment = link.fragment;
    return generic;
}

std::optional<std::string>
WebRTCDownloader::_buildRecipientProof(const std::string& privateKeyPath,
                                       const std::vector<std::string>& challenges) {
    // An unreadable file throws, while a readable key that opens nothing gives an absent result;
    // downloadFile words the two cases differently.
    std::ifstream in(privateKeyPath, std::ios::binary);
    if (!in) throw OSError("Cannot read private key file: " + privateKeyPath);
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) throw OSError("Cannot read private key file: " + privateKeyPath);
    CryptoInterface crypto;
    for (std::size_t i = 0; i < challenges.size(); ++i) {
        // A challenge that is not valid base64 is passed over like one meant for another key. The
        // first that opens wins, and its plaintext, encoded again, is the proof. An empty list
        // gives none.
        try {
            Bytes plain = crypto.decryptRSAOAEP(pem, base64Decode(challenges[i]));
            return base64Encode(plain);
        } catch (const std::exception& e) {
            logger().debug("Challenge {} does not open with this key: {}", i, e.what());
        }
    }
    return std::nullopt;
}

Bytes WebRTCDownloader::_obtainUploadContentKey(const std::string& fragment) {
    auto trimmed = [](std::string s) {
        auto b = s.find_first_not_of(" \t\r\n");
        auto e = s.find_last_not_of(" \t\r\n");
        // Text of blanks only has no first character to keep, and substr would throw on npos, so
        // it becomes empty. For " ab " the bounds are 1 and 2, which gives "ab".
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    // A bad key in the link is only logged, and the user is asked instead. A bad key typed at the
    // prompt has no further source to turn to, so it throws.
    if (!fragment.empty()) {
        try {
            Bytes key = base64Decode(trimmed(fragment));
            if (key.size() == E2EE_KEY_SIZE) return key;
            logger().warning("Key in the link has {} bytes, expected 32", key.size());
        } catch (const std::exception& e) {
            logger().warning("Key in the link does not decode: {}", e.what());
        }
    }
    display_.log(tr("\n⚠️  This file is encrypted. Please enter the encryption key:"));
    display_.log(tr("(The key should be provided by the person who shared this file)\n"));
    // Standard error, so a prompt never mixes into content piped from standard output.
    writeAllToFd(2, tr("Encryption key: "));
    std::optional<std::string> read = readConsoleLine();
    // Only Ctrl+C gives an absent line. Plain end of input gives an empty one, which is refused
    // below as a missing key.
    if (!read) throw RuntimeError("Download cancelled by user");
    try {
        std::string line = trimmed(*read);
        if (line.empty()) throw ValueError("Encryption key is required to download this file");
        Bytes key = base64Decode(line);
        if (key.size() != E2EE_KEY_SIZE)
            throw ValueError("Invalid key length: " + std::to_string(key.size()) +
                             " bytes (expected 32 bytes for AES-256)");
        return key;
    } catch (const std::exception& e) {
        // The checks above throw into this handler too, so the messages nest: a 16-byte key reads
        // "Invalid encryption key: Invalid key length: 16 bytes (expected 32 bytes for AES-256)".
        throw ValueError(std::string("Invalid encryption key: ") + e.what());
    }
}

std::string
WebRTCDownloader::downloadFile(const std::string& url, const std::optional<std::string>& outputPath,
                               const std::optional<BasicCredentials>& credentials, bool resume,
                               const std::optional<std::string>& pickupCode,
                               const std::optional<std::string>& recipientPrivateKey)
    // A refusal of the share's checks tells the recipient what to give, and ends the run: asking
    // again another way would only count another failure against them.
    try {
    // Both keep state from the previous download, so one object can serve several calls in turn.
    output_.reset();
    verifier_.reset();
    URLInfo info;
    try {
        info = _extractURLInfo(url, credentials);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const AccessRefused&) {
        // Must stand before the HTTPStatusError handler, its base class, which would turn the
        // refusal into an invalid-link message and keep it from the advice at the end.
        throw;
    } catch (const HTTPRequestError& e) {
        throw PlainError(invalidLinkText(e.what(), true));
    } catch (const HTTPStatusError& e) {
        // Only 404 and 410 suggest that the share has ended; a 500, for example, is reported
        // without that hint.
        throw PlainError(invalidLinkText(e.what(), e.status == 404 || e.status == 410));
    } catch (const std::exception& e) {
        throw PlainError(invalidLinkText(e.what(), false));
    }

    // Stays in force for a plain URL and for a checksum record that names no algorithm.
    std::string algorithm = DEFAULT_CHECKSUM_ALGORITHM;
    std::optional<std::string> proof;
    if (!info.isGenericURL) {
        std::string checksumURL = buildDownloadURL(info.baseURL, "/checksum");
        ShortRequests::Reply r = requests_.send(checksumURL, "GET", std::nullopt,
                                                _makeHeaders(credentials), CHECKSUM_TIMEOUT);
        if (r.status == 404) throw HTTPStatusError(r.status, checksumURL);
        // Parsing without exceptions marks bad text as discarded, so a broken body and a
        // non-object value such as [1] end in the same error.
        json record = json::parse(r.body, nullptr, false);
        if (record.is_discarded() || !record.is_object())
            throw RuntimeError("Invalid checksum reply from " + checksumURL);
        if (record.contains("algorithm") && record["algorithm"].is_string())
            algorithm = record["algorithm"].get<std::string>();
        if (recipientPrivateKey && record.contains("encrypted_challenges") &&
            record["encrypted_challenges"].is_array()) {
            // Entries that are not strings are skipped. An empty list asks for no proof, so the
            // check below lets it pass.
            std::vector<std::string> challenges;
            for (const auto& c : record["encrypted_challenges"])
                if (c.is_string()) challenges.push_back(c.get<std::string>());
            proof = _buildRecipientProof(*recipientPrivateKey, challenges);
        }
        // A key check this run cannot pass is not tried: the attempt would count as a failure.
        if (record.contains("encrypted_challenges") && record["encrypted_challenges"].is_array() &&
            !record["encrypted_challenges"].empty() && !proof)
            throw DownloadRefused(missingProofAdvice(recipientPrivateKey));
    }

    if (info.isGenericURL) {
        display_.log(tr("⚠️  This is not a Parcelwick URL, downloading directly via HTTP "
                        "(like wget)..."));
        // No encryption context, pickup code or proof goes along: those belong to a share, and
        // this server is not one.
        return _downloadViaHTTP(url, outputPath, credentials, resume, std::nullopt, info, algorithm,
                                std::nullopt, std::nullopt);
    }

    // Filled before the encryption context is built, because the client's header function reads
    // this member when it sends a request. Clearing it keeps a former call's code or proof out of
    // this one.
    recipientHeaders_.clear();
    if (pickupCode) recipientHeaders_.emplace_back("X-PWK-Pickup", *pickupCode);
    if (proof) recipientHeaders_.emplace_back("X-PWK-Proof", *proof);
    std::optional<E2EEContext> context = buildEncryptionContext(info, credentials);

    // The order matters: the search for a peer stack comes last, so it runs only when both the
    // link and the environment allow a peer.
    bool webrtc = info.supportsWebRTC && getEnvRaw("DISABLE_WEBRTC").value_or("") != "True" &&
                  peerReceptionPossible();
    if (!webrtc) {
        // Said as it is: switched off by a setting on either side, or not possible here.
        if (getEnvRaw("DISABLE_WEBRTC").value_or("") == "True")
            display_.log(tr("Peer-to-peer transfer is switched off (DISABLE_WEBRTC), using HTTP "
                            "download..."));
        else if (info.peerToPeerSwitchedOff)
            display_.log(
                tr("The sender switched peer-to-peer transfer off, using HTTP download..."));
        else
            display_.log(tr("WebRTC not supported, using HTTP download..."));
        return _downloadViaHTTP(url, outputPath, credentials, resume, context, info, algorithm,
                                pickupCode, proof);
    }
    display_.log(tr("Attempting WebRTC download..."));
    // Holds the addresses of context and info, which are locals of this function, so the attempt
    // must be done with them before downloadFile returns.
    WebRTCAttemptArgs args{
        {url, outputPath, credentials, resume, &context, &info, algorithm, pickupCode, proof}};
    try {
        return runAttemptOnLoop(loop_, webrtcAttempt_, args, output_, display_);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const StreamedContentRejected&) {
        display_.finish(false);
        // HTTP would append behind content already sent to the reader that failed its check, so
        // the failure goes to the caller as it is.
        throw;
    } catch (const OutputWriteError&) {
        display_.finish(false);
        throw; // another road would fill the same disk
    } catch (const AccessRefused&) {
        throw; // HTTP would be refused the same way, and count a second failure
    } catch (const std::exception& e) {
        logger().info("WebRTC download failed: {}", e.what());
        if (settings_.disableHTTPFallback) {
            display_.finish(false);
            throw; // the failure itself, of its own type
        }
        // Everything gathered so far, proof and context included, is reused, so the fallback asks
        // neither the user nor the checksum address again.
        return _fallbackToHTTP(url, outputPath, credentials, resume, e.what(), context, info,
                               algorithm, pickupCode, proof);
    }
} catch (const AccessRefused& e) {
    // This handler belongs to the function's own try block: the parameters are still in reach, the
    // locals such as proof are gone. What the recipient presented is therefore judged from the
    // parameters.
    display_.finish(false);
    // A key that opened none of the challenges never gets this far.
    PresentedChecks presented{credentials.has_value(), pickupCode.has_value(), recipientPrivateKey,
                              recipientPrivateKey.has_value()};
    if (auto advice = refusalAdvice(e, presented)) throw DownloadRefused(*advice);
    // A refusal for which no advice exists keeps its own type and status.
    throw;
}

std::optional<E2EEContext>
WebRTCDownloader::buildEncryptionContext(const URLInfo& info,
                                         const std::optional<BasicCredentials>& credentials) {
    if (!info.e2eeEnabled) return std::nullopt;
    display_.log(tr("🔒 End-to-end encryption detected"));
    std::optional<Bytes> key;
    // Only an upload's key comes from the link or the user. For other encrypted shares the key
    // stays absent here and is left to the client to obtain.
    if (info.isUploadMode) key = _obtainUploadContentKey(info.urlFragment);
    if (!e2eeClient_) {
        e2eeClient_ = std::make_unique<E2EEClient>(
            [](const std::string& base, const std::string& path, bool excludeUID,
               const QueryParameters& parameters) {
                URLParameters p;
                for (const auto& [k, v] : parameters)
                    p.emplace_back(k, v);
                return buildDownloadURL(base, path, excludeUID, p);
            },
            [this](const std::optional<BasicCredentials>& c) {
                // The member is read at each request, not when the client is made, so a client
                // kept from an earlier call sends the current pickup code and proof.
                return _makeHeaders(c, recipientHeaders_);
            },
            credentials,
            [this](const HttpRequest& request) {
                HttpRequest bounded = request;
                // Only a body that is collected in memory and has no limit of its own gets the
                // manifest limit. Streamed requests and limits already set are left alone.
                if (!bounded.onData && bounded.maxBodySize == 0)
                    bounded.maxBodySize = MAX_MANIFEST_SIZE;
                HttpResult result = requests_.perform(bounded);
                // The key is handed out only after the checks: a refusal names what to give.
                if (result.ok())
                    throwIfAccessRefused(result.response.status, request.url,
                                         result.response.headers);
                return result;
            });
    }
    // A share marked encrypted never falls back to plain content: that would save the
    // ciphertext as the file, and the checksum over the received bytes would still pass.
    E2EEContext context =
        e2eeClient_->buildRequiredE2EEContext(info.baseURL, info.isUploadMode, key);
    // Reached only when the context was built without an exception.
    if (info.isUploadMode) display_.log(tr("✓ Encryption key verified successfully"));
    return context;
}

} // namespace pwk
