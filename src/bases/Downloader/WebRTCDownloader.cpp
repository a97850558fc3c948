#include "bases/Downloader/WebRTCDownloader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bases/Checksum/Blake2.h"
#include "bases/Checksum/Types.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/StallResilientAdapter.h"
#include "bases/Progress/Progress.h"
#include "bases/Server/Types.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Size.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/Utils/Strings.h"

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

struct TransferSettings {
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds readTimeout;
    std::int64_t chunkSize;
};

// Read once, when the first download starts.
const TransferSettings& transferSettings() {
    static const TransferSettings s{
        std::chrono::milliseconds(static_cast<long>(getEnv("HTTP_CONNECT_TIMEOUT", 10.0) * 1000)),
        std::chrono::milliseconds(static_cast<long>(getEnv("HTTP_READ_TIMEOUT", 600.0) * 1000)),
        std::max<std::int64_t>(1, getEnv("TRANSFER_CHUNK_SIZE", std::int64_t{262144}))};
    return s;
}

std::int64_t parseInt(const std::optional<std::string>& text, std::int64_t fallback) {
    if (!text || text->empty()) return fallback;
    try {
        std::size_t used = 0;
        long long v = std::stoll(*text, &used);
        return used == text->size() ? v : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// The output of one transfer: standard output or a file, closed on every way out.
class Output {
public:
    Output(const std::string& path, bool append) : stdout_(path == "-") {
        if (stdout_) {
            fd_ = 1;
            return;
        }
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                     0644);
        if (fd_ < 0) throw OSError("Cannot open " + path + ": " + std::strerror(errno));
    }
    ~Output() {
        if (!stdout_ && fd_ >= 0) ::close(fd_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False when the reader of standard output went away (EPIPE).
    bool write(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE && stdout_) return false;
                throw OSError(std::string("Write failed: ") + std::strerror(errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    bool stdout_;
    int fd_ = -1;
};

}  // namespace

// --- StatusWatch, ChecksumState ---------------------------------------------------------------

void StatusWatch::report(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (error_) return;  // the first error wins
    error_ = std::move(error);
    failed_ = true;
}

std::exception_ptr StatusWatch::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ChecksumState::ChecksumState(std::string algorithm)
    : algorithm(std::move(algorithm)), hasher(std::make_unique<Blake2bHasher>()) {}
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

// --- WebRTCDownloader -------------------------------------------------------------------------

WebRTCDownloader::WebRTCDownloader(LoggerCallback loggerCallback,
                                   ProgressCallback progressCallback)
    : loggerCallback_(std::move(loggerCallback)), progressCallback_(std::move(progressCallback)) {
    registerCryptoBackends();
    session_.setUserAgent(USER_AGENT);
}

WebRTCDownloader::~WebRTCDownloader() { close(); }

void WebRTCDownloader::close() {
    try {
        finishProgress(false);
    } catch (...) {
    }
}

void WebRTCDownloader::log(const std::string& text) const {
    if (loggerCallback_) loggerCallback_(text);
    else flushPrint(text);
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
    options.useBar = ::isatty(2) == 1;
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

HttpHeaders WebRTCDownloader::_makeHeaders(const std::optional<BasicCredentials>& credentials,
                                           const HttpHeaders& extra, bool userAgent) const {
    HttpHeaders headers;
    if (credentials)
        headers.emplace_back("Authorization",
                             "Basic " +
                                 base64Encode(credentials->first + ":" + credentials->second));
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
    if (r.response.status >= 400) throw HTTPStatusError(r.response.status, url);
    const HttpResponse& reply = r.response;
    // A reverse proxy that answers HEAD with an empty reply: its GET has the real headers.
    if (reply.header("Server").value_or("").find("Caddy") != std::string::npos &&
        reply.header("Content-Length").value_or("") == "0") {
        HttpRequest get;
        get.url = url;
        get.headers = headers;
        get.timeout = HEAD_TIMEOUT;
        get.onHeaders = [](const HttpResponse&) { return false; };  // headers only
        HttpResult g = session_.perform(get);
        if (!g && g.error != HttpErrorKind::Aborted) throw HTTPRequestError(g.message);
        if (g.response.status >= 400) throw HTTPStatusError(g.response.status, url);
        return g.response.headers;
    }
    return reply.headers;
}

WebRTCDownloader::Reply WebRTCDownloader::_sendHTTPRequest(
    const std::string& url, const std::string& method, const std::optional<std::string>& jsonBody,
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
    req.onProgress = [] { return !Interrupt::requested(); };
    HttpResult r = session_.perform(req);
    Interrupt::throwIfRequested();
    if (!r) throw HTTPRequestError(r.message);
    long status = r.response.status;
    if (status == 204 || status == 404) return {status, {}};
    if (status >= 400) throw HTTPStatusError(status, url);
    return {status, std::move(r.response.body)};
}

URLInfo WebRTCDownloader::_extractURLInfo(const std::string& url,
                                          const std::optional<BasicCredentials>& credentials) {
    SplitLink link = splitLink(url);
    URLInfo info;
    info.baseURL = link.baseURL;
    info.uid = link.uid;
    info.urlFragment = link.fragment;
    HttpHeaders headers = _makeHeaders(credentials);
    std::string base = link.baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    bool onService = link.host.find(SERVICE_DOMAIN) != std::string::npos;
    try {
        HttpResponse r;
        try {
            r.headers = _sendHTTPHead(base, headers);
        } catch (const HTTPStatusError& e) {
            // A sharing server may answer HEAD only on its download route; that route tells.
            logger().debug("HEAD of the link failed ({}); asking its download route", e.what());
        }
        std::optional<std::string> mode = r.header("PWK-Mode");
        bool ours = onService || r.header("Server").value_or("").rfind("PWK Server/", 0) == 0 ||
                    r.header("PWK-Server").has_value() || mode.has_value();
        if (!ours) {
            HttpResponse d;
            d.headers = _sendHTTPHead(buildDownloadURL(base, "/download"), headers);
            mode = d.header("PWK-Mode");
            if (!mode || mode->empty()) throw ValueError("not a link of this program");
        }
        std::string m = mode.value_or("");
        info.supportsWebRTC = true;
        if (onService && info.uid.rfind("0.", 0) == 0) info.supportsWebRTC = false;
        info.e2eeEnabled = m.find("+E2EE") != std::string::npos;
        info.isUploadMode = m.find("+Upload") != std::string::npos;
        if (m.find("HTTP") != std::string::npos && m.find("P2P") == std::string::npos)
            info.supportsWebRTC = false;
        return info;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger().info("Not a Parcelwick link ({}); treating it as a plain URL", e.what());
    }
    _sendHTTPHead(url, headers);  // its failure fails the classification
    URLInfo generic;
    generic.baseURL = url;
    generic.isGenericURL = true;
    generic.urlFragment = link.fragment;
    return generic;
}

RemoteMetadata WebRTCDownloader::_getRemoteMetadata(const std::string& url,
                                                    const HttpHeaders& headers,
                                                    bool isGenericURL) {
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
    if (path == "-" || !fs::exists(path, ec)) return 0;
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

std::optional<std::string> WebRTCDownloader::_buildRecipientProof(
    const std::string& privateKeyPath, const std::vector<std::string>& challenges) {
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
    std::cerr << tr("Encryption key: ") << std::flush;
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (Interrupt::requested()) throw RuntimeError("Download cancelled by user");
    try {
        line = trimmed(line);
        if (!got || line.empty())
            throw ValueError("Encryption key is required to download this file");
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
                                                         std::shared_ptr<StatusWatch> watch) {
    std::string url = buildDownloadURL(baseURL, "/status");
    auto interval = statusPollInterval;
    return std::jthread([url, headers, watch, interval](std::stop_token stop) {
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
    for (int i = 0; i < CHECKSUM_READY_POLL_RETRIES; ++i) {
        try {
            Reply r = _sendHTTPRequest(url, "GET", std::nullopt, headers, VERIFY_TIMEOUT);
            if (r.status == 200) {
                json j = json::parse(r.body);
                if (j.is_object() && j.value("ready", json(false)) == json(true)) {
                    record = std::move(j);
                    break;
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
        return;
    }
    if (record->contains("transport") && (*record)["transport"].is_string() &&
        (*record)["transport"].get<std::string>() != expectedTransport) {
        logger().debug("Last whole transfer went over {}; verification skipped",
                       (*record)["transport"].get<std::string>());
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
            throw RuntimeError("Checksum size mismatch: local=" +
                               std::to_string(state.bytesHashed) +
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

std::string WebRTCDownloader::_downloadViaHTTP(
    const std::string& url, const std::optional<std::string>& outputPath,
    const std::optional<BasicCredentials>& credentials, bool resume,
    const std::optional<E2EEContext>& e2eeContext, const URLInfo& urlInfo,
    const std::string& checksumAlgorithm, const std::optional<std::string>& pickupCode,
    const std::optional<std::string>& proof) {
    const TransferSettings& settings = transferSettings();
    bool generic = urlInfo.isGenericURL;
    std::string contentURL = generic ? url : buildDownloadURL(urlInfo.baseURL, "/download");
    HttpHeaders recipient;
    if (pickupCode) recipient.emplace_back("X-PWK-Pickup", *pickupCode);
    if (proof) recipient.emplace_back("X-PWK-Proof", *proof);

    // 2. Metadata.
    RemoteMetadata meta;
    try {
        meta = _getRemoteMetadata(generic ? url : urlInfo.baseURL,
                                  _makeHeaders(credentials, recipient), generic);
    } catch (const HTTPStatusError& e) {
        if (e.status == 404) throw RuntimeError("File not found or expired");
        throw RuntimeError("Failed to get file metadata: HTTP " + std::to_string(e.status));
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to get file metadata: ") + e.what());
    }
    std::int64_t size = meta.size;

    // 3-5. Output and resume position.
    std::string path = resolveOutputPath(outputPath, meta.name);
    std::optional<std::size_t> chunk;
    if (e2eeContext) chunk = e2eeContext->chunkSize;
    std::int64_t position = _handleResumeLogic(path, size, resume, chunk);
    std::optional<ChecksumState> checksum;
    if (!generic && position == 0) {
        if (checksumAlgorithm == DEFAULT_CHECKSUM_ALGORITHM) checksum.emplace(checksumAlgorithm);
        else logger().debug("Checksum algorithm {} not supported; not verified", checksumAlgorithm);
    }
    if (size > 0 && position >= size) {
        ensureProgress(size, tr("File already downloaded"), position);
        progress_->update(size, false, tr("HTTP fallback"));
        finishProgress(true);
        log(tr("File already downloaded"));
        return path;
    }
    if (position > 0 && size > 0)
        log(fill(tr("Resuming download from {resumePos} / {totalSize}"),
                 {{"resumePos", formatSize(static_cast<double>(position))},
                  {"totalSize", formatSize(static_cast<double>(size))}}));

    // 6-7. Display, request, decryptor.
    ensureProgress(size, tr("HTTP download"), position);
    HttpRequest req;
    req.url = contentURL;
    req.headers = _makeHeaders(credentials, recipient);
    if (position > 0)
        req.headers.emplace_back("Range", "bytes=" + std::to_string(position) + "-");
    req.connectTimeout = settings.connectTimeout;
    req.readTimeout = settings.readTimeout;
    std::unique_ptr<HTTPStreamDecryptor> decryptor;
    if (e2eeContext)
        decryptor = e2eeClient_->createHTTPDecryptor(*e2eeContext,
                                                     static_cast<std::uint64_t>(position));

    // 8. A client of its own with the stall-resilient transport.
    HttpSession transfer;
    transfer.setUserAgent(USER_AGENT);
    transfer.mount(StallResilientAdapter(std::nullopt, settings.chunkSize,
                                         std::set<std::string>{"GET"}));

    // 9. The sender's status watch: a reported failure ends a blocked read at once.
    auto watch = std::make_shared<StatusWatch>();
    std::jthread poller;
    if (!generic) poller = _startStatusPollingThread(urlInfo.baseURL, req.headers, watch);

    std::unique_ptr<Output> output;
    std::exception_ptr failure;  // raised inside a callback, which must not throw into libcurl
    std::string downloadId;
    bool readerGone = false;
    std::int64_t written = 0;
    bool started = false;

    auto start = [&](const HttpResponse& reply) {
        if (watch->failed()) std::rethrow_exception(watch->error());
        if (reply.status != 200 && reply.status != 206)
            throw RuntimeError("HTTP download failed: " + std::to_string(reply.status));
        if (position > 0 && reply.status != 206)
            throw RuntimeError("Server does not support resume");
        downloadId = reply.header("PWK-DownloadId").value_or("");
        if (size < 0) {
            std::int64_t length = parseInt(reply.header("Content-Length"), 0);
            if (length > 0) {
                size = length;
                ensureProgress(size, tr("HTTP download"), position);
            }
        }
        output = std::make_unique<Output>(path, position > 0);
        started = true;
    };
    auto emit = [&](const Bytes& plain) {
        if (plain.empty() || readerGone) return;
        if (!output->write(plain.data(), plain.size())) {
            readerGone = true;
            return;
        }
        written += static_cast<std::int64_t>(plain.size());
    };
    req.onHeaders = [&](const HttpResponse& reply) {
        try {
            start(reply);
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };
    std::int64_t reported = -1;
    req.onData = [&](const char* data, std::size_t n) {
        try {
            if (watch->failed()) std::rethrow_exception(watch->error());
            if (checksum) checksum->update(data, n);
            if (decryptor) {
                emit(decryptor->processChunk(
                    ByteView(reinterpret_cast<const std::uint8_t*>(data), n)));
            } else {
                emit(Bytes(data, data + n));
            }
            if (readerGone) return false;
            // Under E2EE bytes reach the file a whole chunk at a time: report only moves, or
            // every network read would repeat the same progress line.
            if (written != reported) {
                reported = written;
                progress_->update(position + written, false, tr("HTTP fallback"));
                if (progressCallback_) progressCallback_(position + written, size);
            }
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };
    req.onProgress = [&] { return !watch->failed() && !Interrupt::requested(); };

    try {
        HttpResult result = transfer.perform(req);
        poller = {};  // stops and joins the watch
        Interrupt::throwIfRequested();
        if (failure) std::rethrow_exception(failure);
        if (readerGone) {
            // The reader of standard output closed it (`| head`): nothing more is wanted.
            logger().debug("Standard output closed by its reader after {} bytes", written);
            outputClosed_ = true;
            finishProgress(false);
            return path;
        }
        if (watch->failed()) std::rethrow_exception(watch->error());
        if (!result) throw HTTPRequestError(result.message);
        if (!started) start(result.response);  // a reply without a body
        if (decryptor) emit(decryptor->flush());
        if (readerGone) {
            outputClosed_ = true;
            finishProgress(false);
            return path;
        }
    } catch (const UserInterrupt&) {
        finishProgress(false);
        throw;
    } catch (const FolderChangedException&) {
        finishProgress(false);
        throw;
    } catch (const HTTPRequestError& e) {
        finishProgress(false);
        if (watch->failed()) std::rethrow_exception(watch->error());
        throw RuntimeError(std::string("Network error during HTTP download: ") + e.what());
    } catch (const std::exception& e) {
        finishProgress(false);
        std::string text = e.what();
        if (text.rfind("HTTP download failed: ", 0) == 0 ||
            text == "Server does not support resume")
            throw;
        if (watch->failed()) std::rethrow_exception(watch->error());
        throw RuntimeError("HTTP download failed: " + text);
    }
    output.reset();

    // 14-15. Size check and display.
    std::int64_t finalSize = position + written;
    if (path != "-") {
        std::error_code ec;
        finalSize = static_cast<std::int64_t>(fs::file_size(path, ec));
    }
    if (!generic && size > 0 && finalSize != size) {
        finishProgress(false);
        throw RuntimeError("Download incomplete: " + std::to_string(finalSize) +
                           " != " + std::to_string(size) + " bytes");
    }
    progress_->update(finalSize, false, tr("HTTP fallback"));
    if (progressCallback_ && finalSize != position + reported) progressCallback_(finalSize, size);
    finishProgress(true);

    // 16-17. Verification and receipt.
    if (checksum) _verifyTransferChecksum(urlInfo.baseURL, _makeHeaders(credentials), *checksum,
                                          TRANSPORT_HTTP);
    if (!generic && !downloadId.empty())
        _notifyHTTPDownloadComplete(urlInfo.baseURL, downloadId, credentials, finalSize);
    return path;
}

std::string WebRTCDownloader::downloadFile(const std::string& url,
                                           const std::optional<std::string>& outputPath,
                                           const std::optional<BasicCredentials>& credentials,
                                           bool resume,
                                           const std::optional<std::string>& pickupCode,
                                           const std::optional<std::string>& recipientPrivateKey) {
    outputClosed_ = false;
    URLInfo info;
    try {
        info = _extractURLInfo(url, credentials);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Invalid download URL: ") + e.what());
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
    }

    if (info.isGenericURL) {
        log(tr("⚠️  This is not a Parcelwick URL, downloading directly via HTTP "
               "(like wget)..."));
        return _downloadViaHTTP(url, outputPath, credentials, resume, std::nullopt, info,
                                algorithm, std::nullopt, std::nullopt);
    }

    std::optional<E2EEContext> context;
    if (info.e2eeEnabled) {
        log(tr("🔒 End-to-end encryption detected"));
        std::optional<Bytes> key;
        if (info.isUploadMode) key = _obtainUploadContentKey(info.urlFragment);
        if (!e2eeClient_) {
            e2eeClient_ = std::make_unique<E2EEClient>(
                [](const std::string& base, const std::string& path, bool excludeUID,
                   const QueryParameters& parameters) {
                    URLParameters p;
                    for (const auto& [k, v] : parameters) p.emplace_back(k, v);
                    return buildDownloadURL(base, path, excludeUID, p);
                },
                [this](const std::optional<BasicCredentials>& c) { return _makeHeaders(c); },
                credentials, E2EEClient::sessionTransport(session_));
        }
        context = e2eeClient_->buildRequiredE2EEContext(info.baseURL, info.isUploadMode, key);
        if (info.isUploadMode) log(tr("✓ Encryption key verified successfully"));
    }

    // This build has no WebRTC stack: every link goes over HTTP.
    log(tr("WebRTC not supported, using HTTP download..."));
    return _downloadViaHTTP(url, outputPath, credentials, resume, context, info, algorithm,
                            pickupCode, proof);
}

}  // namespace pwk
