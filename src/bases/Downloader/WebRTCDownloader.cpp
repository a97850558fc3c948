#include "bases/Downloader/WebRTCDownloader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bases/Checksum/Types.h"
#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/ReceiveHasher.h"
#include "bases/Downloader/RefusalAdvice.h"
#include "bases/Downloader/StackReceiverPeer.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/StallResilientAdapter.h"
#include "bases/Progress/Progress.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Size.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCDownloader"); }

constexpr const char* PROGRESS_BAR_FORMAT =
    "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}]{postfix}";
constexpr auto HEAD_TIMEOUT = 10s;
constexpr auto CHECKSUM_TIMEOUT = 15s;
constexpr auto VERIFY_TIMEOUT = 10s;
constexpr auto COMPLETE_TIMEOUT = 10s;
constexpr auto STATUS_TIMEOUT = 5s;

std::string tr(std::string_view text) { return translateText(text); }

// Fills "{name}" fields of a (translated) text.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [k, v] : values) {
        std::string key = "{" + k + "}";
        for (std::size_t pos = text.find(key); pos != std::string::npos;
             pos = text.find(key, pos + v.size()))
            text.replace(pos, key.size(), v);
    }
    return text;
}

std::int64_t parseInt(const std::optional<std::string>& text, std::int64_t fallback) {
    auto v = text ? parseDecimal(*text) : std::nullopt;
    return v.value_or(fallback);
}

// The first byte of "bytes A-B/T"; absent when the header says nothing usable.
std::optional<std::int64_t> contentRangeStart(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view v = *header;
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    if (!asciiLower(std::string(v.substr(0, 6))).starts_with("bytes")) return std::nullopt;
    v.remove_prefix(5);
    while (!v.empty() && (v.front() == ' ' || v.front() == '='))
        v.remove_prefix(1);
    std::int64_t start = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-')
        return std::nullopt;
    return start;
}

// A failure of the reply itself whose text reaches the user as it is, never wrapped.
class TransferRefused : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

bool switchOn(const char* name) { return getEnvRaw(name).value_or("") == "True"; }

// Ctrl+C wakes this pipe, so a read of the console can end at once.
class InterruptPipe {
public:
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
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;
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
        if (Interrupt::requested()) return std::nullopt;
        pollfd fds[2] = {{0, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
        int n = ::poll(fds, wake.readEnd() >= 0 ? 2 : 1, 200);
        if (n < 0 && errno != EINTR) return line;
        if (Interrupt::requested()) return std::nullopt;
        if (n <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c = 0;
        ssize_t got = ::read(0, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0 || c == '\n') return line;
        if (line.size() < 4096) line += c; // a key is 44 characters; bound what we keep
    }
}

bool cliMode() {
    try {
        return SettingsGetter::getInstance().isCLIMode();
    } catch (const std::exception&) {
        return false; // no settings in this process (tests, embedding): text lines only
    }
}

} // namespace

DownloaderSettings readDownloaderSettings() {
    DownloaderSettings s;
    std::int64_t timeout =
        getEnv("WEBRTC_CLI_CONNECTION_TIMEOUT",
               std::int64_t{WebRTCDownloader::CONNECTION_TIMEOUT_DEFAULT.count()});
    s.connectionTimeout = std::chrono::seconds(std::max<std::int64_t>(1, timeout));
    std::int64_t stall =
        getEnv("WEBRTC_CLI_RECEIVE_STALL_SECONDS",
               std::int64_t{WebRTCDownloader::RECEIVE_STALL_DEFAULT.count()});
    s.receiveStallTimeout = std::chrono::seconds(std::max<std::int64_t>(1, stall));
    s.disableHTTPFallback = switchOn("DISABLE_HTTP_FALLBACK");
    s.simulateStall = switchOn("WEBRTC_CLI_SIMULATE_STALL");
    s.stallAfterBytes =
        std::max<std::int64_t>(0, getEnv("WEBRTC_CLI_STALL_AFTER_BYTES", std::int64_t{50000}));
    s.simulateICEFailure = switchOn("WEBRTC_CLI_SIMULATE_ICE_FAILURE");
    s.simulateConnectionHang = switchOn("WEBRTC_CLI_SIMULATE_CONNECTION_HANG");
    return s;
}

void StatusWatch::report(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (error_) return; // the first error wins
    error_ = std::move(error);
    failed_ = true;
}

std::exception_ptr StatusWatch::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ChecksumState::ChecksumState(std::string algorithm)
    : algorithm(std::move(algorithm)), hasher(std::make_unique<ReceiveHasher>()) {}
ChecksumState::~ChecksumState() = default;
ChecksumState::ChecksumState(ChecksumState&&) noexcept = default;

void ChecksumState::update(const char* data, std::size_t size) {
    hasher->update(ByteView(reinterpret_cast<const std::uint8_t*>(data), size));
    bytesHashed += size;
}

std::string ChecksumState::finalDigest() {
    if (!digest) digest = hasher->hexDigest();
    return *digest;
}

void hashFilePrefix(ChecksumState& state, const std::string& path, std::int64_t length) {
    if (length <= 0) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw OSError("Cannot read " + path + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    std::int64_t left = length;
    while (left > 0) {
        ssize_t n = ::read(fd, buffer.data(),
                           static_cast<std::size_t>(std::min<std::int64_t>(
                               left, static_cast<std::int64_t>(buffer.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw OSError("Cannot read " + path + ": " +
                          (n < 0 ? std::strerror(errno) : "shorter than expected"));
        }
        state.update(buffer.data(), static_cast<std::size_t>(n));
        left -= n;
    }
    ::close(fd);
}

WebRTCDownloader::WebRTCDownloader(LoggerCallback loggerCallback, ProgressCallback progressCallback)
    : loggerCallback_(std::move(loggerCallback)), progressCallback_(std::move(progressCallback)),
      settings_(readDownloaderSettings()) {
    registerCryptoBackends();
    session_.setUserAgent(USER_AGENT);
    std::string why;
    if (ReceiverPeerFactory factory = stackReceiverPeerFactory(&why))
        setReceiverPeerFactory(std::move(factory));
    else
        logger().debug("No peer-to-peer reception: {}", why);
}

WebRTCDownloader::~WebRTCDownloader() {
    close();
    std::lock_guard lock(lingeringMutex_);
    lingering_.clear(); // joins closes that overran their wait
}

void WebRTCDownloader::close() {
    try {
        finishProgress(false);
    } catch (...) {
    }
    loop_.close();
}

void WebRTCDownloader::log(const std::string& text) const {
    if (loggerCallback_)
        loggerCallback_(text);
    else
        flushPrint(text);
}

void WebRTCDownloader::notVerified(const std::string& why) const {
    // The fallback plans its verification again: one line per reason and download.
    if (!saidUnverified_.insert(why).second) return;
    writeAllToFd(2, printableText(fill(tr("Download not verified: {reason}"), {{"reason", why}})) +
                        "\n");
}

WebRTCDownloader::Verification
WebRTCDownloader::planVerification(const std::string& path, std::int64_t position, bool encrypted,
                                   const std::string& algorithm) const {
    if (algorithm != DEFAULT_CHECKSUM_ALGORITHM) {
        notVerified(fill(tr("the sender's checksum algorithm {algorithm} is not supported"),
                         {{"algorithm", algorithm}}));
        return Verification::None;
    }
    if (position == 0) return Verification::FromStart;
    // A resumed transfer is checked over the whole content, the bytes already on disk first.
    if (encrypted) {
        notVerified(tr("the sender's checksum covers the encrypted bytes, and this resumed "
                       "download received only part of them"));
        return Verification::None;
    }
    if (path == "-" || isSpecialFile(path)) {
        notVerified(tr("the bytes written before the resume cannot be read back"));
        return Verification::None;
    }
    return Verification::WholeFile;
}

void WebRTCDownloader::ensureProgress(std::int64_t size, const std::string& status,
                                      std::int64_t position) {
    if (progress_ && progressSize_ == size) {
        progress_->setDescription(status);
        if (position > progress_->transferred()) progress_->update(position);
        return;
    }
    finishProgress(false);
    ProgressOptions options;
    options.totalSize = size > 0 ? size : 0;
    options.loggerCallback = [this](const std::string& line) { log(line); };
    options.useBar = cliMode();
    if (size > 0) options.barFormat = PROGRESS_BAR_FORMAT;
    options.description = status;
    progress_ = std::make_unique<Progress>(std::move(options));
    progressSize_ = size;
    if (position > 0) progress_->update(position);
}

void WebRTCDownloader::finishProgress(bool complete) {
    if (!progress_) return;
    progress_->finishBar(complete);
    progress_.reset();
}

void WebRTCDownloader::showAlreadyComplete(std::int64_t size) {
    ensureProgress(size, tr(STATUS_FILE_COMPLETE), size);
    progress_->update(size, true, tr(STATUS_HTTP_FALLBACK));
    finishProgress(true);
    log(tr(STATUS_FILE_COMPLETE));
}

const std::string& WebRTCDownloader::logicalDownloadId() {
    if (logicalDownloadId_.empty()) logicalDownloadId_ = hexEncode(randomBytes(8));
    return logicalDownloadId_;
}

HttpHeaders WebRTCDownloader::_makeHeaders(const std::optional<BasicCredentials>& credentials,
                                           const HttpHeaders& extra, bool userAgent) const {
    HttpHeaders headers;
    if (credentials)
        headers.emplace_back("Authorization", "Basic " + base64Encode(credentials->first + ":" +
                                                                      credentials->second));
    if (userAgent) headers.emplace_back("User-Agent", USER_AGENT);
    for (const auto& [k, v] : extra) {
        std::erase_if(headers, [&](const auto& h) { return asciiEqualsIgnoreCase(h.first, k); });
        headers.emplace_back(k, v);
    }
    return headers;
}

HttpHeaders WebRTCDownloader::_sendHTTPHead(const std::string& url, const HttpHeaders& headers) {
    HttpRequest req;
    req.method = "HEAD";
    req.url = url;
    req.headers = headers;
    req.timeout = HEAD_TIMEOUT;
    HttpResult r = session_.perform(req);
    if (!r) throw HTTPRequestError(r.message);
    throwIfAccessRefused(r.response.status, url, r.response.headers);
    if (r.response.status >= 400) throw HTTPStatusError(r.response.status, url);
    const HttpResponse& reply = r.response;
    // A reverse proxy that answers HEAD with an empty reply: its GET has the real headers.
    if (reply.header("Server").value_or("").find("Caddy") != std::string::npos &&
        reply.header("Content-Length").value_or("") == "0") {
        HttpRequest get;
        get.url = url;
        get.headers = headers;
        get.timeout = HEAD_TIMEOUT;
        get.onHeaders = [](const HttpResponse&) { return false; }; // headers only
        HttpResult g = session_.perform(get);
        if (!g && g.error != HttpErrorKind::Aborted) throw HTTPRequestError(g.message);
        throwIfAccessRefused(g.response.status, url, g.response.headers);
        if (g.response.status >= 400) throw HTTPStatusError(g.response.status, url);
        return g.response.headers;
    }
    return reply.headers;
}

WebRTCDownloader::Reply
WebRTCDownloader::_sendHTTPRequest(const std::string& url, const std::string& method,
                                   const std::optional<std::string>& jsonBody,
                                   const HttpHeaders& headers, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    if (jsonBody) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *jsonBody;
    }
    req.timeout = timeout;
    req.maxBodySize = MAX_REPLY_SIZE;
    req.onProgress = [] { return !Interrupt::requested(); };
    HttpResult r = session_.perform(req);
    Interrupt::throwIfRequested();
    if (!r) throw HTTPRequestError(r.message);
    long status = r.response.status;
    if (status == 204 || status == 404) return {status, {}};
    throwIfAccessRefused(status, url, r.response.headers);
    if (status >= 400) throw HTTPStatusError(status, url);
    return {status, std::move(r.response.body)};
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
    std::string base = link.baseURL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    bool onService = link.host.find(SERVICE_DOMAIN) != std::string::npos;
    try {
        HttpResponse r;
        r.headers = _sendHTTPHead(base, headers);
        std::optional<std::string> mode = r.header("PWK-Mode");
        bool ours = onService || r.header("Server").value_or("").starts_with("PWK Server/") ||
                    r.header("PWK-Server").has_value() || mode.has_value();
        if (!ours) {
            HttpResponse d;
            d.headers = _sendHTTPHead(buildDownloadURL(base, "/download"), headers);
            mode = d.header("PWK-Mode");
            if (!mode || mode->empty()) throw ValueError("not a link of this program");
        }
        std::string m = mode.value_or("");
        info.supportsWebRTC = true;
        if (onService && info.uid.starts_with("0.")) info.supportsWebRTC = false;
        info.e2eeEnabled = m.find("+E2EE") != std::string::npos;
        info.isUploadMode = m.find("+Upload") != std::string::npos;
        if (m.find("HTTP") != std::string::npos && m.find("P2P") == std::string::npos) {
            info.supportsWebRTC = false;
            info.peerToPeerSwitchedOff = true;
        }
        return info;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const AccessRefused&) {
        throw; // a protected share, not a plain URL
    } catch (const std::exception& e) {
        logger().info("Not a Parcelwick link ({}); treating it as a plain URL", e.what());
    }
    _sendHTTPHead(requestURL, headers); // its failure fails the classification
    URLInfo generic;
    generic.baseURL = requestURL;
    generic.isGenericURL = true;
    generic.urlFragment = link.fragment;
    return generic;
}

RemoteMetadata WebRTCDownloader::_getRemoteMetadata(const std::string& url,
                                                    const HttpHeaders& headers, bool isGenericURL) {
    std::string target = isGenericURL ? url : buildDownloadURL(url, "/download");
    RemoteMetadata meta;
    meta.headers = _sendHTTPHead(target, headers);
    HttpResponse r;
    r.headers = meta.headers;
    meta.size = parseInt(r.header("Content-Length"), 0);
    if (meta.size == 0) meta.size = parseInt(r.header("PWK-FileSize"), 0);
    if (meta.size < 0) meta.size = -1;
    meta.name = remoteFileName(r.header("Content-Disposition"), url, isGenericURL);
    return meta;
}

std::int64_t WebRTCDownloader::_handleResumeLogic(const std::string& path, std::int64_t size,
                                                  bool allowResume,
                                                  std::optional<std::size_t> chunkSize) {
    std::error_code ec;
    if (path == "-") return 0;
    fs::file_status entry = fs::symlink_status(path, ec);
    if (!fs::exists(entry)) return 0;
    if (fs::is_symlink(entry)) {
        // Not a file this program wrote: its target is never appended to nor cut.
        fs::remove(path, ec);
        return 0;
    }
    if (isSpecialFile(path)) return 0; // a device or a pipe: written afresh, never deleted
    auto length = static_cast<std::int64_t>(fs::file_size(path, ec));
    if (ec) throw OSError("Cannot read " + path + ": " + ec.message());
    std::int64_t position = 0;
    if (size < 0) {
        if (allowResume && length > 0) {
            position = length;
        } else {
            if (length > 0)
                logger().info("Removing existing file {} ({})", path, formatSize(length));
            fs::remove(path);
            return 0;
        }
    } else if (!allowResume) {
        fs::remove(path);
        return 0;
    } else {
        position = length;
    }
    // An encrypted stream can only start at a chunk boundary. A complete file is left alone:
    // cutting it would only download its last chunk again.
    bool complete = size > 0 && position >= size;
    if (chunkSize && *chunkSize > 0 && !complete &&
        position % static_cast<std::int64_t>(*chunkSize) != 0) {
        position -= position % static_cast<std::int64_t>(*chunkSize);
        fs::resize_file(path, static_cast<std::uintmax_t>(position));
    }
    return position;
}

std::optional<std::string>
WebRTCDownloader::_buildRecipientProof(const std::string& privateKeyPath,
                                       const std::vector<std::string>& challenges) {
    std::ifstream in(privateKeyPath, std::ios::binary);
    if (!in) throw OSError("Cannot read private key file: " + privateKeyPath);
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) throw OSError("Cannot read private key file: " + privateKeyPath);
    CryptoInterface crypto;
    for (std::size_t i = 0; i < challenges.size(); ++i) {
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
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    if (!fragment.empty()) {
        try {
            Bytes key = base64Decode(trimmed(fragment));
            if (key.size() == E2EE_KEY_SIZE) return key;
            logger().warning("Key in the link has {} bytes, expected 32", key.size());
        } catch (const std::exception& e) {
            logger().warning("Key in the link does not decode: {}", e.what());
        }
    }
    log(tr("\n⚠️  This file is encrypted. Please enter the encryption key:"));
    log(tr("(The key should be provided by the person who shared this file)\n"));
    // Standard error, so a prompt never mixes into content piped from standard output.
    writeAllToFd(2, tr("Encryption key: "));
    std::optional<std::string> read = readConsoleLine();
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
        throw ValueError(std::string("Invalid encryption key: ") + e.what());
    }
}

std::jthread WebRTCDownloader::_startStatusPollingThread(const std::string& baseURL,
                                                         const HttpHeaders& headers,
                                                         std::shared_ptr<StatusWatch> watch,
                                                         std::function<void()> onError) {
    std::string url = buildDownloadURL(baseURL, "/status");
    auto interval = statusPollInterval;
    return std::jthread([url, headers, watch, interval,
                         onError = std::move(onError)](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "StatusPolling");
        HttpSession session;
        session.setUserAgent(USER_AGENT);
        std::mutex m;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
            HttpRequest req;
            req.url = url;
            req.headers = headers;
            req.timeout = STATUS_TIMEOUT;
            req.maxBodySize = MAX_REPLY_SIZE;
            req.onProgress = [&stop] { return !stop.stop_requested(); };
            HttpResult r = session.perform(req);
            if (r && r.response.status == 200) {
                try {
                    json body = json::parse(r.response.body);
                    if (body.is_object() && body.contains("error") && !body["error"].is_null()) {
                        const json& err = body["error"];
                        const json& src = err.is_object() ? err : body;
                        std::string detail = "Server reported an error";
                        if (src.contains("detail") && src["detail"].is_string())
                            detail = src["detail"].get<std::string>();
                        else if (err.is_string())
                            detail = err.get<std::string>();
                        bool changed = src.value("exceptionClass", json()).is_string() &&
                                       src["exceptionClass"] == "FolderChangedException";
                        watch->report(changed
                                          ? std::make_exception_ptr(FolderChangedException(detail))
                                          : std::make_exception_ptr(RuntimeError(detail)));
                        if (onError) {
                            try {
                                onError();
                            } catch (const std::exception& e) {
                                logger().debug("Status error callback failed: {}", e.what());
                            }
                        }
                        return;
                    }
                } catch (const json::exception& e) {
                    logger().debug("Status reply is not JSON: {}", e.what());
                }
            }
            std::unique_lock lock(m);
            cv.wait_for(lock, stop, interval, [] { return false; });
        }
    });
}

void WebRTCDownloader::_verifyTransferChecksum(const std::string& baseURL,
                                               const HttpHeaders& headers, ChecksumState& state,
                                               const std::string& expectedTransport) {
    std::string local = state.finalDigest();
    std::string url = buildDownloadURL(baseURL, "/checksum");
    std::optional<json> record;
    const auto pendingUntil = std::chrono::steady_clock::now() + CHECKSUM_PENDING_LIMIT;
    for (int i = 0; i < CHECKSUM_READY_POLL_RETRIES; ++i) {
        try {
            Reply r = _sendHTTPRequest(url, "GET", std::nullopt, headers, VERIFY_TIMEOUT);
            if (r.status == 200) {
                json j = json::parse(r.body);
                // The sender is still hashing the whole content (a resumed download's record
                // comes from such a pass): that wait does not use up the retries.
                if (j.is_object() && j.value("pending", json(false)) == json(true) &&
                    std::chrono::steady_clock::now() < pendingUntil)
                    --i;
                if (j.is_object() && j.value("ready", json(false)) == json(true)) {
                    // The sender may store this transfer's record a moment after its last
                    // byte: an earlier transfer's, of another road, is looked at again.
                    bool ours = !j.contains("transport") || !j["transport"].is_string() ||
                                j["transport"].get<std::string>() == expectedTransport;
                    record = std::move(j);
                    if (ours) break;
                }
            }
        } catch (const UserInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            logger().debug("Checksum poll failed: {}", e.what());
        }
        if (i + 1 < CHECKSUM_READY_POLL_RETRIES) Interrupt::sleepFor(CHECKSUM_READY_POLL_INTERVAL);
    }
    if (!record) {
        logger().debug("Checksum not ready on the server; verification skipped");
        notVerified(tr("the sender's checksum did not become ready"));
        return;
    }
    if (record->contains("transport") && (*record)["transport"].is_string() &&
        (*record)["transport"].get<std::string>() != expectedTransport) {
        std::string transport = (*record)["transport"].get<std::string>();
        logger().debug("Last whole transfer went over {}; verification skipped", transport);
        notVerified(fill(tr("the sender's checksum is of a transfer over {transport}, this one "
                            "went over {expected}"),
                         {{"transport", transport}, {"expected", expectedTransport}}));
        return;
    }
    if (record->contains("algorithm") && (*record)["algorithm"].is_string() &&
        (*record)["algorithm"].get<std::string>() != state.algorithm) {
        notVerified(fill(tr("the sender's checksum algorithm {algorithm} is not supported"),
                         {{"algorithm", (*record)["algorithm"].get<std::string>()}}));
        return;
    }
    std::string remote;
    if (record->contains("checksum") && (*record)["checksum"].is_string())
        remote = (*record)["checksum"].get<std::string>();
    remote = asciiLower(remote);
    if (remote.empty())
        throw RuntimeError("Checksum verification failed: remote checksum is empty");
    if (remote != local)
        throw RuntimeError("Checksum verification failed: local=" + local + ", remote=" + remote);
    if (record->contains("size") && (*record)["size"].is_number_integer()) {
        auto remoteSize = (*record)["size"].get<std::int64_t>();
        if (remoteSize >= 0 && static_cast<std::uint64_t>(remoteSize) != state.bytesHashed)
            throw RuntimeError(
                "Checksum size mismatch: local=" + std::to_string(state.bytesHashed) +
                ", remote=" + std::to_string(remoteSize));
    }
    log(tr("Checksum verified"));
}

void WebRTCDownloader::_notifyHTTPDownloadComplete(
    const std::string& baseURL, const std::string& downloadId,
    const std::optional<BasicCredentials>& credentials, std::int64_t receivedBytes) {
    try {
        json body = {{"downloadId", downloadId}, {"receivedBytes", receivedBytes}};
        _sendHTTPRequest(buildDownloadURL(baseURL, "/complete"), "POST", body.dump(),
                         _makeHeaders(credentials), COMPLETE_TIMEOUT);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger().info("Completion notice failed: {}", e.what());
    }
}

struct WebRTCDownloader::HttpTransfer {
    std::string url;
    std::string contentURL;
    std::optional<BasicCredentials> credentials;
    const std::optional<E2EEContext>* e2eeContext = nullptr;
    const URLInfo* urlInfo = nullptr;
    HttpHeaders recipient; // X-PWK-Pickup and X-PWK-Proof, when given
    bool ownsDisplay = true;

    RemoteMetadata meta;
    std::string path;
    std::int64_t size = 0;
    std::int64_t position = 0;
    std::optional<ChecksumState> checksum;
    HttpRequest request;
    std::unique_ptr<HTTPStreamDecryptor> decryptor;
    std::shared_ptr<StatusWatch> watch = std::make_shared<StatusWatch>();
    std::unique_ptr<DownloadOutput> output;
    std::string downloadId;
    bool started = false;
    std::int64_t written = 0;
    std::int64_t bodyBytes = 0; // as received, before decryption
    std::int64_t reported = -1;
    // Raised inside a libcurl callback, which must not throw into libcurl.
    std::exception_ptr failure;

    bool generic() const { return urlInfo->isGenericURL; }
};

RemoteMetadata WebRTCDownloader::transferMetadata(const HttpTransfer& t) {
    try {
        return _getRemoteMetadata(t.generic() ? t.url : t.urlInfo->baseURL,
                                  _makeHeaders(t.credentials, t.recipient), t.generic());
    } catch (const AccessRefused&) {
        throw;
    } catch (const HTTPStatusError& e) {
        if (e.status == 404) throw RuntimeError("File not found or expired");
        throw RuntimeError("Failed to get file metadata: HTTP " + std::to_string(e.status));
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to get file metadata: ") + e.what());
    }
}

std::string WebRTCDownloader::_downloadViaHTTP(
    const std::string& url, const std::optional<std::string>& outputPath,
    const std::optional<BasicCredentials>& credentials, bool resume,
    const std::optional<E2EEContext>& e2eeContext, const URLInfo& urlInfo,
    const std::string& checksumAlgorithm, const std::optional<std::string>& pickupCode,
    const std::optional<std::string>& proof, bool forceResume, bool sharedProgress,
    std::int64_t streamedBytes) {
    const DownloadTransferSettings& settings = downloadTransferSettings();
    HttpTransfer t;
    t.url = url.substr(0, url.find('#'));
    t.credentials = credentials;
    t.e2eeContext = &e2eeContext;
    t.urlInfo = &urlInfo;
    t.ownsDisplay = !(sharedProgress && progress_);
    t.contentURL = t.generic() ? t.url
                               : buildDownloadURL(urlInfo.baseURL, "/download", false,
                                                  {{"dl", logicalDownloadId()}});
    if (pickupCode) t.recipient.emplace_back("X-PWK-Pickup", *pickupCode);
    if (proof) t.recipient.emplace_back("X-PWK-Proof", *proof);
    if (!t.ownsDisplay) progress_->setDescription(tr(STATUS_METADATA));

    t.meta = transferMetadata(t);
    t.size = t.meta.size;
    // Only the part file this run planned is continued: a fallback without a plan (the
    // attempt ended before it chose its output) starts as the user asked.
    bool continuing = forceResume && plan_.has_value();
    bool allowResume = resume || continuing;
    if (!plan_) planOutput(outputPath, t.meta.name, resume, t.size);
    t.path = plan_->writePath;
    std::optional<std::size_t> chunk;
    if (e2eeContext) chunk = e2eeContext->chunkSize;
    t.position = _handleResumeLogic(t.path, t.size, allowResume, chunk);
    // Standard output cannot be rewound: what an attempt already wrote there is skipped.
    if (t.path == "-" && forceResume && streamedBytes > 0) t.position = streamedBytes;
    if (!t.generic()) {
        Verification v = planVerification(t.path, t.position, e2eeContext.has_value(),
                                          checksumAlgorithm);
        if (v != Verification::None) t.checksum.emplace(checksumAlgorithm);
        if (v == Verification::WholeFile) hashFilePrefix(*t.checksum, t.path, t.position);
    }
    if (t.size > 0 && t.position >= t.size) {
        showAlreadyComplete(t.size);
        if (t.checksum)
            _verifyTransferChecksum(urlInfo.baseURL, _makeHeaders(credentials), *t.checksum,
                                    TRANSPORT_HTTP);
        return commitOutput();
    }
    if (t.position > 0 && t.size > 0 && t.ownsDisplay)
        log(fill(tr("Resuming download from {resumePos} / {totalSize}"),
                 {{"resumePos", formatSize(static_cast<double>(t.position))},
                  {"totalSize", formatSize(static_cast<double>(t.size))}}));

    if (t.ownsDisplay) {
        ensureProgress(t.size, tr(STATUS_HTTP_DOWNLOAD), t.position);
    } else {
        progress_->setDescription(tr(STATUS_HTTP_DOWNLOAD));
        if (t.position > progress_->transferred()) progress_->update(t.position);
    }
    t.request.url = t.contentURL;
    t.request.headers = _makeHeaders(credentials, t.recipient);
    if (t.position > 0)
        t.request.headers.emplace_back("Range", "bytes=" + std::to_string(t.position) + "-");
    t.request.connectTimeout = settings.connectTimeout;
    t.request.receiveBufferSize = static_cast<std::size_t>(settings.chunkSize);
    if (e2eeContext)
        t.decryptor =
            e2eeClient_->createHTTPDecryptor(*e2eeContext, static_cast<std::uint64_t>(t.position));
    receiveBody(t);
    return finishTransfer(t);
}

void WebRTCDownloader::startTransferOutput(HttpTransfer& t, const HttpResponse& reply) {
    if (t.watch->failed()) std::rethrow_exception(t.watch->error());
    throwIfAccessRefused(reply.status, t.contentURL, reply.headers);
    if (reply.status != 200 && reply.status != 206)
        throw TransferRefused("HTTP download failed: " + std::to_string(reply.status));
    if (t.position > 0 && reply.status != 206)
        throw TransferRefused("Server does not support resume");
    // A range that starts elsewhere would be written at the wrong place. A 206 without
    // Content-Range (content without a size) is taken as asked.
    if (reply.status == 206) {
        auto first = contentRangeStart(reply.header("Content-Range"));
        if (reply.header("Content-Range") && (!first || *first != t.position))
            throw TransferRefused("Server does not support resume");
    }
    t.downloadId = reply.header("PWK-DownloadId").value_or("");
    if (t.size < 0) {
        std::int64_t length = parseInt(reply.header("Content-Length"), 0);
        if (length > 0) {
            t.size = length;
            if (t.ownsDisplay) ensureProgress(t.size, tr(STATUS_HTTP_DOWNLOAD), t.position);
        }
    }
    t.output = std::make_unique<DownloadOutput>(t.path, t.position > 0);
    t.started = true;
}

void WebRTCDownloader::receiveBody(HttpTransfer& t) {
    const DownloadTransferSettings& settings = downloadTransferSettings();
    StallResilientAdapter adapter(std::nullopt, settings.chunkSize, std::set<std::string>{"GET"});
    // A connection that delivers nothing for the stall time-out is cut; the read time-out
    // bounds it from above.
    t.request.readTimeout = std::min<std::chrono::milliseconds>(
        settings.readTimeout,
        std::chrono::milliseconds(std::max<std::int64_t>(1000, adapter.stallTimeoutMs())));
    HttpSession transfer;
    transfer.setUserAgent(USER_AGENT);
    transfer.mount(adapter);

    // The sender's status watch: a reported failure ends a blocked read at once.
    std::jthread poller;
    if (!t.generic())
        poller = _startStatusPollingThread(t.urlInfo->baseURL, t.request.headers, t.watch);

    auto emit = [&](ByteView plain) {
        if (plain.empty()) return;
        t.output->write(plain.data(), plain.size());
        t.written += static_cast<std::int64_t>(plain.size());
    };
    t.request.onHeaders = [&](const HttpResponse& reply) {
        try {
            startTransferOutput(t, reply);
            return true;
        } catch (...) {
            t.failure = std::current_exception();
            return false;
        }
    };
    t.request.onData = [&](const char* data, std::size_t n) {
        try {
            if (t.watch->failed()) std::rethrow_exception(t.watch->error());
            if (Interrupt::requested()) return false; // not one more piece after Ctrl+C
            // Nothing past the announced size reaches the file (HTTP-mode ciphertext has the
            // plaintext's length).
            t.bodyBytes += static_cast<std::int64_t>(n);
            if (t.size > 0 && t.position + t.bodyBytes > t.size)
                throw TransferRefused("The server sent more than the announced " +
                                      byteCountText(t.size));
            ByteView piece(reinterpret_cast<const std::uint8_t*>(data), n);
            if (t.checksum) t.checksum->update(data, n);
            if (t.decryptor) {
                Bytes plain = t.decryptor->processChunk(piece);
                emit(plain);
            } else {
                emit(piece);
            }
            // Under E2EE bytes reach the file a whole chunk at a time: report only moves, or
            // every network read would repeat the same progress line.
            if (t.written != t.reported) {
                t.reported = t.written;
                progress_->update(t.position + t.written, false, tr(STATUS_HTTP_FALLBACK));
                if (progressCallback_) progressCallback_(t.position + t.written, t.size);
            }
            return true;
        } catch (...) {
            t.failure = std::current_exception();
            return false;
        }
    };
    t.request.onProgress = [&] { return !t.watch->failed() && !Interrupt::requested(); };

    auto incomplete = [&] {
        if (t.ownsDisplay) finishProgress(false);
    };
    try {
        HttpResult result = transfer.perform(t.request);
        poller = {}; // stops and joins the watch
        Interrupt::throwIfRequested();
        if (t.failure) std::rethrow_exception(t.failure);
        if (t.watch->failed()) std::rethrow_exception(t.watch->error());
        if (!result) throw HTTPRequestError(result.message);
        if (!t.started) startTransferOutput(t, result.response); // a reply without a body
        if (t.decryptor) emit(t.decryptor->flush());
    } catch (const UserInterrupt&) {
        incomplete();
        throw;
    } catch (const FolderChangedException&) {
        incomplete();
        throw;
    } catch (const TransferRefused&) {
        incomplete();
        throw;
    } catch (const OutputWriteError&) {
        incomplete();
        throw;
    } catch (const AccessRefused&) {
        incomplete();
        throw;
    } catch (const HTTPRequestError& e) {
        incomplete();
        if (t.watch->failed()) std::rethrow_exception(t.watch->error());
        throw RuntimeError(std::string("Network error during HTTP download: ") + e.what());
    } catch (const std::exception& e) {
        incomplete();
        if (t.watch->failed()) std::rethrow_exception(t.watch->error());
        throw RuntimeError(std::string("HTTP download failed: ") + e.what());
    }
    t.output.reset();
}

std::string WebRTCDownloader::finishTransfer(HttpTransfer& t) {
    // Standard output, a device or a pipe: the bytes counted; a file: its length.
    std::int64_t finalSize = t.position + t.written;
    if (t.path != "-" && !isSpecialFile(t.path)) {
        std::error_code ec;
        finalSize = static_cast<std::int64_t>(fs::file_size(t.path, ec));
    }
    if (!t.generic() && t.size > 0 && finalSize != t.size) {
        if (t.ownsDisplay) finishProgress(false);
        throw RuntimeError("Download incomplete: " + std::to_string(finalSize) +
                           " != " + std::to_string(t.size) + " bytes");
    }
    progress_->update(finalSize, true, tr(STATUS_HTTP_FALLBACK));
    if (progressCallback_ && finalSize != t.position + t.reported)
        progressCallback_(finalSize, t.size);
    if (t.ownsDisplay) finishProgress(true);

    if (t.checksum)
        _verifyTransferChecksum(t.urlInfo->baseURL, _makeHeaders(t.credentials, t.recipient),
                                *t.checksum, TRANSPORT_HTTP);
    std::string path = commitOutput();
    if (!t.generic() && !t.downloadId.empty())
        _notifyHTTPDownloadComplete(t.urlInfo->baseURL, t.downloadId, t.credentials, finalSize);
    return path;
}

std::string WebRTCDownloader::_fallbackToHTTP(
    const std::string& url, const std::optional<std::string>& outputPath,
    const std::optional<BasicCredentials>& credentials, bool resume, const std::string& webrtcError,
    const std::optional<E2EEContext>& e2eeContext, const URLInfo& urlInfo,
    const std::string& checksumAlgorithm, const std::optional<std::string>& pickupCode,
    const std::optional<std::string>& proof) {
    if (settings_.disableHTTPFallback) {
        finishProgress(false);
        throw RuntimeError(webrtcError);
    }
    if (progress_) progress_->setDescription(tr(STATUS_HTTP_FALLBACK));
    try {
        std::string path = _downloadViaHTTP(url, outputPath, credentials, resume, e2eeContext,
                                            urlInfo, checksumAlgorithm, pickupCode, proof, true,
                                            progress_ != nullptr, streamedBytes_.load());
        finishProgress(true);
        return path;
    } catch (const UserInterrupt&) {
        finishProgress(false);
        throw;
    } catch (const FolderChangedException& e) {
        finishProgress(false);
        throw FolderChangedException(e.what());
    } catch (const OutputWriteError&) {
        finishProgress(false);
        throw;
    } catch (const std::exception& e) {
        finishProgress(false);
        throw RuntimeError("Both WebRTC and HTTP downloads failed. WebRTC: " + webrtcError +
                           ". HTTP: " + e.what());
    }
}

std::string WebRTCDownloader::_chooseOutputPath(const std::optional<std::string>& outputPath,
                                                const std::string& name, bool allowResume) const {
    std::string path = resolveOutputPath(outputPath, name);
    std::error_code ec;
    bool serverNamed = !outputPath || outputPath->empty() ||
                       (*outputPath != "-" && fs::is_directory(*outputPath, ec));
    if (!serverNamed) return path;
    // The same name as the run that left this part file: the resume continues it.
    if (allowResume && isRegularFileNoFollow(partPathFor(path))) return path;
    return freeOutputPath(path);
}

const WebRTCDownloader::OutputPlan&
WebRTCDownloader::planOutput(const std::optional<std::string>& outputPath, const std::string& name,
                             bool resume, std::int64_t size) {
    OutputPlan plan;
    std::error_code ec;
    plan.serverNamed = !outputPath || outputPath->empty() ||
                       (*outputPath != "-" && fs::is_directory(*outputPath, ec));
    plan.finalPath = _chooseOutputPath(outputPath, name, resume);
    plan.writePath = plan.finalPath;
    if (plan.finalPath != "-" && !isSpecialFile(plan.finalPath)) {
        plan.writePath = partPathFor(plan.finalPath);
        // A file of the user's own naming that an earlier run wrote in place: complete, it
        // stays as it is; partial, it becomes the part file the resume continues.
        if (resume && !plan.serverNamed &&
            !fs::exists(fs::symlink_status(plan.writePath, ec)) &&
            isRegularFileNoFollow(plan.finalPath)) {
            auto length = static_cast<std::int64_t>(fs::file_size(plan.finalPath, ec));
            if (!ec && size > 0 && length >= size)
                plan.writePath = plan.finalPath;
            else if (!ec && length > 0)
                fs::rename(plan.finalPath, plan.writePath);
        }
    }
    plan_ = std::move(plan);
    return *plan_;
}

std::string WebRTCDownloader::commitOutput() {
    if (!plan_) throw RuntimeError("No output was planned");
    if (plan_->writePath == plan_->finalPath) return plan_->finalPath;
    std::string path = commitPartFile(plan_->writePath, plan_->finalPath, !plan_->serverNamed);
    plan_->writePath = plan_->finalPath = path; // a second commit finds it in place
    return path;
}

namespace {

// A link that leads nowhere: what failed, and, when the share is likely gone (nothing answers,
// or the sender no longer knows the link), what the recipient can do about it.
std::string invalidLinkText(const std::string& error, bool shareMayHaveEnded) {
    std::string text = fill(tr("Invalid download URL: {error}"), {{"error", error}});
    if (shareMayHaveEnded)
        text += "\n" + tr("The share may have ended: ask the sender for a new link.");
    return text;
}

} // namespace

std::string WebRTCDownloader::downloadFile(const std::string& url,
                                           const std::optional<std::string>& outputPath,
                                           const std::optional<BasicCredentials>& credentials,
                                           bool resume,
                                           const std::optional<std::string>& pickupCode,
                                           const std::optional<std::string>& recipientPrivateKey)
// A refusal of the share's checks tells the recipient what to give, and ends the run: asking
// again another way would only count another failure against them.
try {
    plan_.reset();
    saidUnverified_.clear();
    URLInfo info;
    try {
        info = _extractURLInfo(url, credentials);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const AccessRefused&) {
        throw;
    } catch (const HTTPRequestError& e) {
        throw PlainError(invalidLinkText(e.what(), true));
    } catch (const HTTPStatusError& e) {
        throw PlainError(invalidLinkText(e.what(), e.status == 404 || e.status == 410));
    } catch (const std::exception& e) {
        throw PlainError(invalidLinkText(e.what(), false));
    }

    std::string algorithm = DEFAULT_CHECKSUM_ALGORITHM;
    std::optional<std::string> proof;
    if (!info.isGenericURL) {
        std::string checksumURL = buildDownloadURL(info.baseURL, "/checksum");
        Reply r = _sendHTTPRequest(checksumURL, "GET", std::nullopt, _makeHeaders(credentials),
                                   CHECKSUM_TIMEOUT);
        if (r.status == 404) throw HTTPStatusError(r.status, checksumURL);
        json record = json::parse(r.body, nullptr, false);
        if (record.is_discarded() || !record.is_object())
            throw RuntimeError("Invalid checksum reply from " + checksumURL);
        if (record.contains("algorithm") && record["algorithm"].is_string())
            algorithm = record["algorithm"].get<std::string>();
        if (recipientPrivateKey && record.contains("encrypted_challenges") &&
            record["encrypted_challenges"].is_array()) {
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
        log(tr("⚠️  This is not a Parcelwick URL, downloading directly via HTTP "
               "(like wget)..."));
        return _downloadViaHTTP(url, outputPath, credentials, resume, std::nullopt, info, algorithm,
                                std::nullopt, std::nullopt);
    }

    recipientHeaders_.clear();
    if (pickupCode) recipientHeaders_.emplace_back("X-PWK-Pickup", *pickupCode);
    if (proof) recipientHeaders_.emplace_back("X-PWK-Proof", *proof);
    std::optional<E2EEContext> context = buildEncryptionContext(info, credentials);

    bool webrtc =
        info.supportsWebRTC && getEnvRaw("DISABLE_WEBRTC").value_or("") != "True" && webrtcAttempt_;
    if (!webrtc) {
        // Said as it is: switched off by a setting on either side, or not possible here.
        if (getEnvRaw("DISABLE_WEBRTC").value_or("") == "True")
            log(tr("Peer-to-peer transfer is switched off (DISABLE_WEBRTC), using HTTP "
                   "download..."));
        else if (info.peerToPeerSwitchedOff)
            log(tr("The sender switched peer-to-peer transfer off, using HTTP download..."));
        else
            log(tr("WebRTC not supported, using HTTP download..."));
        return _downloadViaHTTP(url, outputPath, credentials, resume, context, info, algorithm,
                                pickupCode, proof);
    }
    log(tr("Attempting WebRTC download..."));
    WebRTCAttemptArgs args{url,   outputPath, credentials, resume, &context,
                           &info, algorithm,  pickupCode,  proof};
    try {
        return runWebRTCAttempt(args);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const StreamedContentRejected&) {
        finishProgress(false);
        throw;
    } catch (const OutputWriteError&) {
        finishProgress(false);
        throw; // another road would fill the same disk
    } catch (const AccessRefused&) {
        throw; // HTTP would be refused the same way, and count a second failure
    } catch (const std::exception& e) {
        logger().info("WebRTC download failed: {}", e.what());
        if (settings_.disableHTTPFallback) {
            finishProgress(false);
            throw; // the failure itself, of its own type
        }
        return _fallbackToHTTP(url, outputPath, credentials, resume, e.what(), context, info,
                               algorithm, pickupCode, proof);
    }
} catch (const AccessRefused& e) {
    finishProgress(false);
    // A key that opened none of the challenges never gets this far.
    PresentedChecks presented{credentials.has_value(), pickupCode.has_value(),
                              recipientPrivateKey, recipientPrivateKey.has_value()};
    if (auto advice = refusalAdvice(e, presented)) throw DownloadRefused(*advice);
    throw;
}

std::string WebRTCDownloader::runWebRTCAttempt(const WebRTCAttemptArgs& args) {
    streamedBytes_ = 0;
    auto stop = std::make_shared<std::stop_source>();
    WebRTCAttempt attempt = webrtcAttempt_;
    std::future<std::string> done =
        loop_.post([attempt, &args, token = stop->get_token()] { return attempt(args, token); });
    try {
        return DownloaderLoop::waitInterruptibly(done);
    } catch (const UserInterrupt&) {
        // The attempt still uses `args`: it must have ended, or been given up on, before they go.
        stop->request_stop();
        if (done.wait_for(CANCEL_WAIT) != std::future_status::ready)
            logger().debug("WebRTC attempt did not end within {} s of Ctrl+C", CANCEL_WAIT.count());
        else
            try {
                done.get();
            } catch (const std::exception& e) {
                logger().debug("WebRTC attempt ended with: {}", e.what());
            }
        finishProgress(false);
        throw;
    }
}

std::optional<E2EEContext>
WebRTCDownloader::buildEncryptionContext(const URLInfo& info,
                                         const std::optional<BasicCredentials>& credentials) {
    if (!info.e2eeEnabled) return std::nullopt;
    log(tr("🔒 End-to-end encryption detected"));
    std::optional<Bytes> key;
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
                return _makeHeaders(c, recipientHeaders_);
            },
            credentials, [this](const HttpRequest& request) {
                HttpRequest bounded = request;
                if (!bounded.onData && bounded.maxBodySize == 0)
                    bounded.maxBodySize = MAX_MANIFEST_SIZE;
                HttpResult result = session_.perform(bounded);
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
    if (info.isUploadMode) log(tr("✓ Encryption key verified successfully"));
    return context;
}

} // namespace pwk
