/*
 * Sends content to the service in numbered chunks and can continue an interrupted transfer. A
 * fresh upload starts with tell, which fixes the chunk size, the chunk counts and the target of
 * each chunk; a resumed one starts with resume, which rebuilds the same facts from the stored
 * state. The reply of either goes to execute, which sets up the tracker, has the chunks
 * transferred, checks that the source is unchanged and lets finishUpload commit, end and verify.
 * The tracker holds the progress that a later resume needs, and stateMutex_ guards it.
 */
#include "addons/Upload/PushUpload.h"
#include "addons/Upload/SidecarProducer.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/Upload/PullUpload.h"
#include "addons/Features/FeatureManager.h"
#include "addons/auth/AuthenticationManager.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/Checksum/Crc32c.h"
#include "bases/E2EE/E2EEUploadHelper.h"
#include "bases/E2EE/UploadStreamEncryptor.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Readers/FileSourceReader.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Settings/APIHandlerBase.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload.PushUpload");
    return logger;
}

std::optional<std::string> textOf(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

// Accepts the forms in which a JSON reply or a stored state may hold a whole number. A double
// loses its fraction, so 10.9 gives 10; a text must be a number to its last character, so "12"
// gives 12 while "12a" and "" give nothing.
std::optional<std::int64_t> intOf(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v) return std::nullopt;
    if (v->isInt()) return v->asInt();
    if (v->isDouble()) {
        // Out of range, the cast would be undefined.
        const double d = v->asDouble();
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused as well.
        if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v->isString()) {
        try {
            std::size_t used = 0;
            long long n = std::stoll(v->asString(), &used);
            if (used == v->asString().size()) return n;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// The reply's "checksum" as Python's str() gives it, when it is a text or a whole number.
std::optional<std::string> checksumText(const Value& v) {
    // Brings the reply's value to the decimal text that _postChunk compares with, so the number
    // 123 and the text "123" both match a checksum of 123.
    if (v.isString()) return v.asString();
    if (v.isInt()) return std::to_string(v.asInt());
    if (v.isBool()) return std::string(v.asBool() ? "True" : "False");
    if (v.isDouble()) return fmt::format("{}", v.asDouble()) + ".0"; // never a decimal integer
    return std::nullopt;
}

// Gives the path as one line for messages; several paths are joined, so "a" and "b" become "a, b".
std::string pathText(const BaseUpload::PathArg& p) {
    if (const auto* one = std::get_if<std::string>(&p)) return *one;
    std::string out;
    for (const auto& s : std::get<std::vector<std::string>>(p)) out += (out.empty() ? "" : ", ") + s;
    return out;
}

Value pathValue(const BaseUpload::PathArg& p) {
    if (const auto* one = std::get_if<std::string>(&p)) return Value(*one);
    List out;
    for (const auto& s : std::get<std::vector<std::string>>(p)) out.emplace_back(s);
    return Value(std::move(out));
}

// Reverses pathValue, except that items of a list that are not texts are dropped and an absent or
// unusable value becomes an empty path rather than an error.
BaseUpload::PathArg pathFrom(const Value* v) {
    if (v && v->isList()) {
        std::vector<std::string> out;
        for (const auto& s : v->asList())
            if (s.isString()) out.push_back(s.asString());
        return out;
    }
    if (v && v->isString()) return v->asString();
    return std::string();
}

BaseUpload::TextOrList textOrList(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v) return std::monostate{};
    if (v->isString()) return v->asString();
    if (v->isList()) {
        std::vector<std::string> out;
        for (const auto& s : v->asList())
            if (s.isString()) out.push_back(s.asString());
        return out;
    }
    return std::monostate{};
}

// The reply's "chunkSize" as a number (a whole-number text too); nothing when absent or not a
// number.
std::optional<double> serviceChunkSize(const Value* v) {
    if (!v) return std::nullopt;
    if (v->isInt()) return static_cast<double>(v->asInt());
    if (v->isDouble()) return std::isfinite(v->asDouble()) ? std::optional(v->asDouble())
                                                           : std::nullopt;
    // A text that is a number too large for 64 bits still says which way it is out of range, so it
    // becomes a huge value of the same sign and clampChunkSize then picks the nearer bound. Other
    // text counts as no size at all.
    if (v->isString()) {
        const std::string& text = v->asString();
        long long n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && end == text.data() + text.size()) return static_cast<double>(n);
        if (ec == std::errc::result_out_of_range) return text.front() == '-' ? -1e300 : 1e300;
    }
    return std::nullopt;
}

// Clamped in floating point first: a huge or negative size never reaches an integer cast.
std::uint64_t clampChunkSize(double wanted, std::uint64_t low, std::uint64_t high) {
    // With bounds of 4 MB and 256 MB, a wanted size of 1e300 gives 256 MB, -5 gives 4 MB, and
    // 5000000.9 gives 5000000 bytes.
    const double bounded =
        std::clamp(std::floor(wanted), static_cast<double>(low), static_cast<double>(high));
    return static_cast<std::uint64_t>(bounded);
}

// A local file's device and inode, which a replacement by rename changes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity(const SourceReader& reader) {
    // Gives an identity only for a plain local file. A reader that follows its file, a file on
    // another kind of file system and a path that cannot be read by stat all give nothing, which
    // checkSourceUnchanged relies on to notice a removed file.
    const auto* file = dynamic_cast<const FileSourceReader*>(&reader);
    if (!file || file->follows() ||
        !dynamic_cast<const LocalFileSystem*>(file->fileSystem().get()))
        return std::nullopt;
    struct stat st {};
    if (::stat(file->path().c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino));
}

} // namespace

// --- settings -------------------------------------------------------------------------------

std::string PushUpload::localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own struct, so threads that format a time at once do not
    // share a buffer.
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::optional<double> readAvailableMemoryGiB() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kib = 0;
    std::string unit;
    // Reads the table as name, number and unit, and stops at the entry wanted. A missing file or
    // an entry that does not fit this pattern ends the loop, and the caller gets nothing instead
    // of a wrong amount.
    while (in >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024.0 / static_cast<double>(PushUpload::ONE_GB);
    return std::nullopt;
}

// Every field starts with its built-in default, which is handed to getEnv as the fallback. The two
// optional numbers are parsed by hand because being unset has a meaning of its own for them.
PushUploadSettings PushUploadSettings::fromEnvironment() {
    PushUploadSettings s;
    s.minChunkSizeMB = getEnv("UPLOAD_MIN_CHUNK_SIZE_MB", s.minChunkSizeMB);
    s.maxChunkSizeMB = getEnv("UPLOAD_MAX_CHUNK_SIZE_MB", s.maxChunkSizeMB);
    s.chunkUploadTimeout = getEnv("UPLOAD_DEFAULT_CHUNK_UPLOAD_TIMEOUT", s.chunkUploadTimeout);
    if (auto raw = getEnvRaw("UPLOAD_CHUNK_SIZE"); raw && !raw->empty()) {
        try {
            std::size_t used = 0;
            long long n = std::stoll(*raw, &used);
            // The whole text must be a number above 0: "8388608" sets an override of that many
            // bytes, while "8M", "0" and "-1" leave the override unset without an error.
            if (used == raw->size() && n > 0) s.chunkSizeOverride = static_cast<std::uint64_t>(n);
        } catch (const std::exception&) {
        }
    }
    s.queueSize = getEnv("UPLOAD_DEFAULT_QUEUE_SIZE", s.queueSize);
    s.memoryUsageRatio = getEnv("UPLOAD_MEMORY_USAGE_RATIO", s.memoryUsageRatio);
    s.minConcurrency = getEnv("UPLOAD_MIN_CONCURRENCY", s.minConcurrency);
    s.maxConcurrentChunks = getEnv("UPLOAD_DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS", s.maxConcurrentChunks);
    s.fallbackConcurrency = getEnv("UPLOAD_FALLBACK_CONCURRENCY", s.fallbackConcurrency);
    s.inflightBudgetMB = getEnv("UPLOAD_DEFAULT_INFLIGHT_BUDGET_MB", s.inflightBudgetMB);
    s.maxRetriesPerChunk = getEnv("UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK", s.maxRetriesPerChunk);
    s.initialRetryDelay =
        getEnv("UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS", s.initialRetryDelay);
    s.retryBackoffFactor = getEnv("UPLOAD_DEFAULT_RETRY_BACKOFF_FACTOR", s.retryBackoffFactor);
    s.retryJitter = getEnv("UPLOAD_DEFAULT_RETRY_JITTER_SECONDS", s.retryJitter);
    s.chunkExecutorTimeout =
        getEnv("UPLOAD_DEFAULT_CHUNK_EXECUTOR_TIMEOUT", s.chunkExecutorTimeout);
    if (auto raw = getEnvRaw("UPLOAD_CONCURRENCY"); raw && !raw->empty()) {
        try {
            std::size_t used = 0;
            long long n = std::stoll(*raw, &used);
            // The same strict reading as for the chunk size: a text with anything after the
            // number, or a number below 1, leaves the concurrency unset.
            if (used == raw->size() && n > 0) s.concurrency = n;
        } catch (const std::exception&) {
        }
    }
    s.debugLogFirstChunks = getEnv("UPLOAD_DEBUG_LOG_FIRST_CHUNKS", s.debugLogFirstChunks);
    // Stores the function and not a reading, so the memory is measured when it is asked for and
    // another source can be put in its place.
    s.availableMemoryGiB = readAvailableMemoryGiB;
    return s;
}

// --- construction ---------------------------------------------------------------------------

DeviceKeyAccess DeviceKeyAccess::signedInDevice() {
    DeviceKeyAccess access;
    // Without an authentication manager both fields stay empty. That does no harm to an
    // unencrypted upload; _initializeUploadRuntime throws only when it has to seal a new content
    // key.
    if (AuthenticationManager* auth = FeatureManager::getInstance().authManager()) {
        access.devicePrivateKey = auth->state().privateKey.value_or("");
        access.crypto = auth->crypto();
    }
    return access;
}

PushUpload::PushUpload(std::string serialNumber, bool e2eeEnabled)
    : BaseUpload(std::move(serialNumber), e2eeEnabled),
      settings_(PushUploadSettings::fromEnvironment()),
      deviceKey_(DeviceKeyAccess::signedInDevice()) {}

PushUpload::PushUpload(std::string serialNumber, bool e2eeEnabled, UploadServices services,
                       PushUploadSettings settings, DeviceKeyAccess deviceKey)
    : BaseUpload(std::move(serialNumber), e2eeEnabled, std::move(services)),
      settings_(std::move(settings)), deviceKey_(std::move(deviceKey)) {}

PushUpload::~PushUpload() = default;

// Depends on pausePercentage_, which execute sets, so the answer fits the last run: null when the
// upload is encrypted or was given a pause point.
std::unique_ptr<BaseUpload> PushUpload::createFallbackStrategy() {
    return createPullFallback(*this, pausePercentage_.has_value());
}

// --- sizes ----------------------------------------------------------------------------------

std::uint64_t PushUpload::_calculateOptimalChunkSize(std::uint64_t fileSize) const {
    struct Step {
        std::uint64_t upTo, chunk;
    };
    static const Step table[] = {{500 * ONE_MB, 4 * ONE_MB},  {2 * ONE_GB, 8 * ONE_MB},
                                 {8 * ONE_GB, 16 * ONE_MB},   {32 * ONE_GB, 32 * ONE_MB},
                                 {128 * ONE_GB, 64 * ONE_MB}, {512 * ONE_GB, 128 * ONE_MB}};
    // The size used above the last step of the table. The steps grow with the file so that the
    // number of chunks stays moderate: 500 MB in chunks of 4 MB makes 125, and 512 GB in chunks of
    // 128 MB makes 4096.
    std::uint64_t chunk = 256 * ONE_MB;
    for (const auto& s : table)
        if (fileSize <= s.upTo) {
            chunk = s.chunk;
            break;
        }
    // The configured bounds win over the table, and the file's size wins over both. A file of 300
    // bytes therefore gets one chunk of 300 bytes even though that is below the minimum. A size of
    // 0 skips the last cap, since a chunk size of 0 could not be divided by.
    chunk = std::clamp<std::uint64_t>(chunk, settings_.minChunkSizeMB * ONE_MB,
                                      settings_.maxChunkSizeMB * ONE_MB);
    if (fileSize > 0 && chunk > fileSize) chunk = fileSize;
    return chunk;
}

std::pair<std::string, std::string> PushUpload::_getUploadMessages(std::uint64_t fileSizeBytes) {
    // Both limits belong to the group above them: exactly 1 GB gets the second pair of messages
    // and exactly 10 GB the third. The first text of the pair is the one execute prints before the
    // transfer.
    const double gib = static_cast<double>(fileSizeBytes) / static_cast<double>(ONE_GB);
    if (gib < 1) return {addonText("Starting upload..."), addonText("Uploading...")};
    if (gib < 10)
        return {formatAddonText("Preparing your {size:.1f} GB file...", fmt::arg("size", gib)),
                addonText("Initializing transfer... Progress will be shown momentarily.")};
    return {formatAddonText("Processing {size:.1f} GB file. The transfer will be handled in "
                            "chunks for stability and speed.",
                            fmt::arg("size", gib)),
            addonText("Reading initial data chunks and starting concurrent uploads...")};
}

// --- tell -----------------------------------------------------------------------------------

ServiceReply PushUpload::tell(const TellArgs& args) {
    // A new tell starts a new upload, so the mark that an earlier resume left about a lost sidecar
    // must not reach this upload's commit.
    sidecarAbandoned_ = false;
    ServiceReply reply = BaseUpload::tell(args);
    // A refused tell ends here with an exception, before any member that describes the upload is
    // changed; the code below may count on a dictionary that reports success.
    if (!reply.body.isDict() || !reply.success) {
        std::string errorMsg = !reply.body.isDict()
                                   ? addonText("Invalid response")
                                   : (reply.message.empty() ? addonText("Unknown error")
                                                            : reply.message);
        throw UploadOperationalException(
            formatAddonText("Upload tell failed: {errorMsg}", fmt::arg("errorMsg", errorMsg)));
    }
    const Dict& body = reply.body.asDict();
    const std::uint64_t size = reader_ ? reader_->size().value_or(0) : 0;
    // An empty text is treated like an absent one, because commit takes any value present here as
    // a target to post to.
    commitEndpoint_ = textOf(body, "commit");
    if (commitEndpoint_ && commitEndpoint_->empty()) commitEndpoint_.reset();
    uploadMethod_ = textOf(body, "method").value_or("POST");

    std::uint64_t chunk = 0;
    const std::optional<double> wanted = serviceChunkSize(body.find("chunkSize"));
    // A size of 0 counts as not given, and the table decides. A negative size does count as given
    // and is raised to the minimum by the clamp.
    const bool serviceSized = wanted && *wanted != 0;
    if (serviceSized)
        chunk = clampChunkSize(*wanted, settings_.minChunkSizeMB * ONE_MB,
                               settings_.maxChunkSizeMB * ONE_MB);
    else
        chunk = _calculateOptimalChunkSize(size);
    const Value* targets = body.find("endpoints");
    const bool perChunkTargets = targets && targets->isList();
    // The override is the decided size, so that the counts, the targets, the resume state and
    // the encryptor all agree on it; a resume then keeps it whatever is set later. A service
    // that sizes the chunks or names a target for each keeps its own size: the targets were
    // counted with it.
    if (settings_.chunkSizeOverride) {
        if (serviceSized || perChunkTargets)
            print(formatAddonText("UPLOAD_CHUNK_SIZE is ignored: the service set this upload's "
                                  "chunk size ({chunkSize} bytes)",
                                  fmt::arg("chunkSize", chunk)));
        else
            chunk = *settings_.chunkSizeOverride;
    }
    chunkSize_ = chunk;
    // Must come after the override, since the number of targets below and the counts kept for the
    // resume state both follow from the final chunk size.
    std::tie(totalChunks_, fileChunks_, sidecarChunks_) = _calculateTotalChunks(size, chunk);

    uploadEndpoints_.clear();
    if (const Value* list = body.find("endpoints"); list && list->isList()) {
        for (const auto& t : list->asList())
            uploadEndpoints_.push_back(t.isString() ? t.asString() : t.toString());
    } else {
        const std::string one = textOf(body, "endpoint").value_or("upload");
        // With a single target the list repeats it once for each chunk, sidecar chunks included,
        // so _postChunk can look up a target by chunk number in both cases.
        uploadEndpoints_.assign(static_cast<std::size_t>(totalChunks_), one);
    }
    return reply;
}

// --- runtime --------------------------------------------------------------------------------

std::uint64_t PushUpload::_initializeUploadRuntime(const std::string& filename, std::uint64_t size,
                                                   ResumeTracker* resumeTracker,
                                                   bool emitEncryptionEvent) {
    // Normally tell or the stored state has set the size. The fallback computes it from the
    // content's size by the same table that tell uses.
    const std::uint64_t chunk = chunkSize_ ? *chunkSize_ : _calculateOptimalChunkSize(size);
    if (settings_.chunkSizeOverride && *settings_.chunkSizeOverride != chunk)
        log().info(fmt::format("UPLOAD_CHUNK_SIZE={} is ignored: this upload was started with "
                               "chunks of {} bytes",
                               *settings_.chunkSizeOverride, chunk));
    // The transport and the encryptor are made once and then kept, so calling this again for the
    // same upload does not change the key or the connection settings.
    if (!api_) {
        std::string base;
        if (auto* plain = dynamic_cast<DefaultAPIHandler*>(services_.apiHandler.get()))
            base = plain->baseUrl();
        if (base.empty() && services_.apiHandler) base = services_.apiHandler->getServerURL();
        api_ = std::make_unique<UploadAPIHandler>(base, chunk);
    }
    // An encrypted upload must use one key and nonce base from its first chunk to its last. A
    // stored pair is therefore preferred, and a new one is made only when the tracker gives none
    // back.
    if (e2eeEnabled_ && !encryptor_) {
        std::optional<std::pair<Bytes, Bytes>> stored;
        if (resumeTracker && deviceKey_.crypto)
            stored = resumeTracker->openContentKey(deviceKey_.devicePrivateKey, *deviceKey_.crypto);
        Bytes key, nonceBase;
        if (stored) {
            std::tie(key, nonceBase) = *stored;
        } else {
            std::tie(key, nonceBase) = E2EEUploadHelper::generateKeys();
            // Listeners get the commitment computed from the key and not the key itself.
            EventService::getInstance().trigger(
                "/e2ee/key/create", Payload{{"keyCommitment", E2EEUploadHelper::getKeyCommitment(key)},
                                            {"mode", "upload"}});
            if (resumeTracker) {
                if (!deviceKey_.crypto)
                    throw RuntimeError("No device key to seal the upload's content key");
                // The sealed key is saved before the encryptor exists, hence before a chunk can be
                // encrypted with it. If the process died with chunks sent and no key stored, a
                // resume could not encrypt the rest with the same key.
                std::lock_guard lock(stateMutex_);
                resumeTracker->storeContentKey(key, nonceBase, deviceKey_.devicePrivateKey,
                                               *deviceKey_.crypto);
                resumeTracker->save();
            }
        }
        encryptor_ = std::make_unique<UploadStreamEncryptor>(
            key, nonceBase, filename, static_cast<std::int64_t>(size), chunk);
        contentKey_ = key;
        if (emitEncryptionEvent)
            EventService::getInstance().trigger(
                "/e2ee/encryption/create",
                Payload{{"fileSize", Value(size)}, {"chunkSize", Value(chunk)}});
        if (resumeTracker) {
            // Gives the encryptor the tags of chunks that an earlier run encrypted, because this
            // run does not encrypt those again. Entries without a usable index or tag are passed
            // over.
            if (const Value* tags = resumeTracker->data().find("e2eeTags"); tags && tags->isList()) {
                std::vector<TagEntry> restored;
                for (const auto& t : tags->asList()) {
                    if (!t.isDict()) continue;
                    auto index = intOf(t.asDict(), "chunkIndex");
                    auto tag = textOf(t.asDict(), "tag");
                    if (index && tag) restored.push_back({static_cast<std::uint64_t>(*index), *tag});
                }
                encryptor_->setTags(std::move(restored));
            }
        }
    }
    return chunk;
}

// --- one chunk ------------------------------------------------------------------------------

Value PushUpload::_postChunk(const std::string& uid, const std::string& t,
                             const std::string& filename, std::uint64_t size, ByteView chunkData,
                             std::int64_t chunkIndex, std::int64_t totalChunks,
                             const std::function<bool()>& keepGoing) {
    // Sends one chunk and always answers with a reply value: failures of the transport, a refused
    // status and standard exceptions all become {"success": false, "message": ...}, so the caller
    // needs only one way to tell failure from success. The steady clock keeps the reported times
    // right when the system clock is changed.
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    auto failed = [](std::string message) {
        return Value(Dict{{"success", false}, {"message", std::move(message)}});
    };
    try {
        // Computed over the bytes as they are sent, so for an encrypted upload it covers whatever
        // the caller passes in as the chunk. It travels as decimal text, the same form the reply's
        // checksum is brought to.
        const std::uint32_t crc = crc32c(chunkData.data(), chunkData.size());
        const std::string checksum = std::to_string(crc);
        // Chunk numbers start at 1 and the list at 0, so with 5 targets the numbers 1 to 5 are
        // valid and chunk 5 uses entry 4. The test has to come before the lookup, which does not
        // check its index.
        if (chunkIndex < 1 || chunkIndex > static_cast<std::int64_t>(uploadEndpoints_.size()))
            return failed(formatAddonText("No upload target for chunk {chunkIndex}",
                                          fmt::arg("chunkIndex", chunkIndex)));
        if (!api_) throw RuntimeError("upload transport not initialised");
        UploadRequest req;
        req.target = uploadEndpoints_[static_cast<std::size_t>(chunkIndex - 1)];
        req.connectTimeout = std::chrono::seconds(settings_.chunkUploadTimeout);
        req.readTimeout = std::chrono::seconds(settings_.chunkUploadTimeout);
        req.keepGoing = keepGoing;
        const std::string_view data(reinterpret_cast<const char*>(chunkData.data()),
                                    chunkData.size());
        // PUT sends the chunk as the raw body and everything about it in headers; any other method
        // is sent as a POST form in which the same facts are fields. The two lists must be kept in
        // step.
        if (asciiLower(uploadMethod_) == "put") {
            req.method = "PUT";
            // The filename is quoted here because header values cannot carry every character a
            // filename may have; the form below sends it as it is.
            Dict headers{{"Content-Type", "application/octet-stream"},
                         {"X-Upload-UID", uid},
                         {"X-Upload-T", t},
                         {"X-Upload-Filename", quoteAll(filename)},
                         {"X-Upload-Size", std::to_string(size)},
                         {"X-Upload-Serial", serialNumber_},
                         {"X-Upload-Chunk-Index", std::to_string(chunkIndex)},
                         {"X-Upload-Total-Chunks", std::to_string(totalChunks)},
                         {"X-Upload-Checksum", checksum}};
            // Runs after the fixed headers are in place and hands back the full set; the loop then
            // reads each value as a text, so whatever is added has to be a text too.
            headers = _addContextToHeaders(std::move(headers));
            for (const auto& [k, v] : headers) req.headers.emplace_back(k, v.asString());
            req.bodyView = data; // the chunk outlives the attempt: no copy of it
        } else {
            req.method = "POST";
            // The form part owns a copy of the chunk, so a POST needs memory for the chunk twice
            // while it is under way. The part's file name is the chunk number.
            req.form.push_back({"file", std::string(data), std::to_string(chunkIndex)});
            Dict fields{{"uid", uid},
                        {"t", t},
                        {"filename", filename},
                        {"size", std::to_string(size)},
                        {"serialNumber", serialNumber_},
                        {"chunkIndex", std::to_string(chunkIndex)},
                        {"totalChunks", std::to_string(totalChunks)},
                        {"checksum", checksum}};
            fields = _addContextToData(std::move(fields));
            for (const auto& [k, v] : fields) req.form.push_back({k, v.asString(), std::nullopt});
        }
        UploadReply reply = api_->send(std::move(req));
        // Taken right after the send, so that the messages below give the time of the request
        // without the handling of its reply.
        const double secs = elapsed();
        using F = UploadReply::Failure;
        switch (reply.failure) {
        case F::None:
            break;
        case F::Timeout:
            return failed(formatAddonText("Timeout for chunk {chunkIndex} after {elapsedTime:.1f}s",
                                          fmt::arg("chunkIndex", chunkIndex),
                                          fmt::arg("elapsedTime", secs)));
        case F::Http:
            return failed(formatAddonText(
                "HTTP error {status_code} for chunk {chunkIndex} after {elapsedTime:.1f}s",
                fmt::arg("status_code", reply.status), fmt::arg("chunkIndex", chunkIndex),
                fmt::arg("elapsedTime", secs)));
        case F::Ssl:
            return failed(formatAddonText(
                "SSL error for chunk {chunkIndex} after {elapsedTime:.1f}s: {error}",
                fmt::arg("chunkIndex", chunkIndex), fmt::arg("elapsedTime", secs),
                fmt::arg("error", reply.error)));
        case F::Connection:
            return failed(formatAddonText(
                "Connection error for chunk {chunkIndex} after {elapsedTime:.1f}s: {error}",
                fmt::arg("chunkIndex", chunkIndex), fmt::arg("elapsedTime", secs),
                fmt::arg("error", reply.error)));
        case F::Protocol:
            return failed(formatAddonText(
                "Protocol error for chunk {chunkIndex} after {elapsedTime:.1f}s: {error}",
                fmt::arg("chunkIndex", chunkIndex), fmt::arg("elapsedTime", secs),
                fmt::arg("error", reply.error)));
        case F::Request:
        // A send stopped through keepGoing is reported like a failed request; the transport's
        // error text tells the two apart.
        case F::Aborted:
            return failed(formatAddonText(
                "Request error for chunk {chunkIndex} after {elapsedTime:.1f}s: {error}",
                fmt::arg("chunkIndex", chunkIndex), fmt::arg("elapsedTime", secs),
                fmt::arg("error", reply.error)));
        case F::Json:
            return failed(formatAddonText(
                "JSON decode error for chunk {chunkIndex} after {elapsedTime:.1f}s: {error}",
                fmt::arg("chunkIndex", chunkIndex), fmt::arg("elapsedTime", secs),
                fmt::arg("error", reply.error)));
        }
        // Runs for each reply that was read, even one that reports failure, so that context sent
        // by the service is taken up before the next request is built.
        _handleResponse(reply.body);
        if (replySucceeded(reply.body)) {
            // Compared only when the service says it accepted the chunk and names a checksum. With
            // 3735928559 sent and 12 returned, the chunk counts as failed despite the success; a
            // reply that names none is passed on unchanged.
            if (const Value* got = reply.body.asDict().find("checksum")) {
                if (checksumText(*got) != checksum)
                    return failed(formatAddonText("Checksum mismatch for chunk {chunkIndex}",
                                                  fmt::arg("chunkIndex", chunkIndex)));
            }
        }
        return reply.body;
    } catch (const std::exception& e) {
        // Query strings are cut from the text because a target's address may carry credentials
        // there, and this message can end up in logs and on the screen.
        return failed(formatAddonText(
            "Unexpected error for chunk {chunkIndex} after {elapsedTime:.1f}s: {error}",
            fmt::arg("chunkIndex", chunkIndex), fmt::arg("elapsedTime", elapsed()),
            fmt::arg("error", withoutQueries(e.what()))));
    }
}

// --- commit and end -------------------------------------------------------------------------

ServiceReply PushUpload::commit(const std::string& uid, const std::string& t,
                                const std::vector<Value>& uploadResponses, const Dict& extra) {
    // Gives a success when the service asked for no commit, so a caller can treat both kinds of
    // service alike.
    if (!commitEndpoint_)
        return ServiceReply::fromBody(Value(
            Dict{{"success", true}, {"message", "No commit endpoint, skipping commit"}}));
    const std::uint64_t size = reader_ ? reader_->size().value_or(0) : 0;
    const std::string filename = reader_ ? reader_->contentName() : std::string();
    // Asked once: the producer waits for its work and then hands over its manifest.
    std::optional<std::string> sidecarInfo;
    if (auto producer = std::dynamic_pointer_cast<SidecarProducer>(sidecarProducer_))
        sidecarInfo = producer->commit();
    else if (sidecarAbandoned_)
        sidecarInfo = _encodeSidecarInfo(Value(Dict{{"manifest", Value(Dict{})}}));
    // The body is built inside the callback, so each call made by the retry helper takes the
    // current context and the encryptor's current data. The sidecar's answer is captured from
    // outside because it is to be asked for once only.
    return _retryApiCall(
        [&]() -> Value {
            Dict body{{"t", t},
                      {"uid", uid},
                      {"size", Value(size)},
                      {"serialNumber", serialNumber_},
                      {"filename", filename},
                      {"uploadResponses", Value(List(uploadResponses.begin(), uploadResponses.end()))}};
            body = _addContextToData(std::move(body));
            // The caller's values are set after the context and may replace it; the sidecar and
            // encryption entries follow and cannot be replaced by either.
            for (const auto& [k, v] : extra) body.set(k, v);
            if (sidecarInfo) body.set("sidecar", *sidecarInfo);
            if (encryptor_) body.set("e2ee", Value(encryptor_->buildCommitData()));
            UploadRequest req;
            req.method = "POST";
            req.target = *commitEndpoint_;
            req.headers = {{"Content-Type", "application/json"}};
            req.body = toJson(Value(body), JSON_COMPACT_UTF8);
            const auto timeout = std::chrono::seconds(
                static_cast<std::int64_t>(services_.settings.commitTimeout));
            req.connectTimeout = timeout;
            req.readTimeout = timeout;
            // Lets a user's interrupt break off a request under way. The check after the send then
            // turns it into an exception, so that it is not taken for a network failure.
            req.keepGoing = [] { return !Interrupt::requested(); };
            // The waits between posts are 3, 6, 12, 24, 30 and 30 seconds, 105 in all, for up to
            // seven posts in one call of this function.
            double delay = 3;
            for (int post = 1;; ++post) {
                UploadReply reply = api_->send(req);
                Interrupt::throwIfRequested();
                // Throws instead of returning a failed reply, which leaves the decision to the
                // retry helper around this function; a reply the service did give is returned
                // below.
                if (reply.failure == UploadReply::Failure::Http)
                    throw HttpStatusError(reply.status, api_->urlFor(req.target));
                if (reply.failure != UploadReply::Failure::None)
                    throw HttpRequestError(HttpErrorKind::Other, api_->urlFor(req.target),
                                           reply.error);
                // The service may answer with success while it is still putting the chunks
                // together. Only a success with the status "committing" is polled again; a
                // failure, another status or none is final.
                const bool committing =
                    replySucceeded(reply.body) && reply.body.asDict().find("status") &&
                    reply.body.asDict().at("status") == Value("committing");
                if (!committing) {
                    _handleResponse(reply.body);
                    return reply.body;
                }
                // Checked before the wait, so the seventh answer ends the call at once. It is
                // returned as a failure because the upload is not finished, and the stored state
                // still allows a resume.
                if (post == 7)
                    return Value(Dict{{"success", false},
                                      {"message", addonText("Commit is still in progress; please "
                                                            "resume the upload again in a moment")}});
                print(formatAddonText(
                    "Upload commit is still in progress, retrying in {delay:.1f} seconds...",
                    fmt::arg("delay", delay)));
                wait(delay);
                delay = std::min(delay * 2, 30.0);
            }
        },
        3);
}

ServiceReply PushUpload::end(const EndArgs& args) {
    // totalChunks, then the transfer checksum when one was kept, then the caller's values.
    EndArgs a = args;
    Dict extra;
    if (const Value* total = args.extra.find("totalChunks")) extra.set("totalChunks", *total);
    if (committedChecksum_) {
        extra.set("checksum", committedChecksum_->checksum);
        extra.set("algorithm", committedChecksum_->algorithm);
    }
    // Values already set are kept, so a caller cannot replace the checksum of this transfer with
    // one of its own under the same name.
    for (const auto& [k, v] : args.extra)
        if (!extra.contains(k)) extra.set(k, v);
    a.extra = std::move(extra);
    return BaseUpload::end(a);
}

// --- resume ---------------------------------------------------------------------------------

Dict PushUpload::resume(const ResumeArgs& a) {
    // Prepares a stored upload without sending a chunk: it loads the state, checks that the
    // request fits it and returns a reply shaped like that of tell, which execute then takes as
    // its "response".
    std::shared_ptr<SourceReader> reader = a.reader;
    if (!reader) {
        SourceReader::BuildOptions options;
        if (a.fileName) options.fileName = *a.fileName;
        SourceReader::BuildPath path;
        if (const auto* one = std::get_if<std::string>(&a.filePath)) path = *one;
        else path = std::get<std::vector<std::string>>(a.filePath);
        reader = SourceReader::build(path, options);
    }
    reader_ = reader;
    const std::uint64_t size = reader->size().value_or(0);
    // The tracker is found by path, size, reader and folder, so the reader must exist first. The
    // expiry is set before load so that it is known when the stored state is read.
    auto tracker = std::make_shared<ResumeTracker>(a.filePath, size, reader, a.folder);
    tracker->setExpirationDays(services_.settings.resumeExpirationDays);
    if (!tracker->load())
        throw ResumeValidationError(formatAddonText("No resume state found for this file: {filePath}",
                                                    fmt::arg("filePath", pathText(a.filePath))),
                                    std::visit([](const auto& p) -> UploadPathArg { return p; },
                                               a.filePath));
    const Dict& d = tracker->data();
    if (a.fileName) {
        // Compared only when the state holds a name; a state without one accepts the name that was
        // asked for.
        auto stored = textOf(d, "fileName");
        if (stored && *stored != *a.fileName)
            throw UploadParameterMismatchError("fileName", *stored, *a.fileName);
    }
    if (!reader->supportsUploadResume())
        throw ResumeNotSupportedError(ResumeNotSupportedError::WholeMessage{addonText(
            "Resuming deflate-compressed folder uploads is not supported. Please use store mode "
            "(default) for resumable folder uploads.")});
    const std::string storedT = textOf(d, "t").value_or("");
    // The retention period was fixed when the upload began, so another one is refused instead of
    // being ignored. When none is requested, the stored one applies.
    if (a.requestedRetention && *a.requestedRetention != storedT)
        throw UploadParameterMismatchError("retention period", storedT, *a.requestedRetention);
    // Clears what an earlier use of this object left behind. A producer comes back only through
    // the context loaded with the state, and the setting that disables sidecars overrules even
    // that.
    sidecarProducer_.reset();
    sidecarSize_ = 0;
    if (const Value* p = tracker->loadContext().find("sidecarProducer")) {
        if (const auto* producer = p->objectAs<std::shared_ptr<UploadSidecarProducer>>())
            sidecarProducer_ = *producer;
    }
    if (services_.settings.disableSidecar) sidecarProducer_.reset();
    if (sidecarProducer_)
        if (auto stored = intOf(d, "sidecarSize")) sidecarSize_ = static_cast<std::uint64_t>(*stored);
    // True when the state announces a sidecar and nothing can deliver it now. commit uses this to
    // send the empty manifest.
    sidecarAbandoned_ = !sidecarProducer_ && intOf(d, "sidecarSize").has_value();
    // Has to run before the counts are read and the reply is built: it lowers the stored total,
    // and both must show the lowered one.
    if (!sidecarProducer_) dropStoredSidecar(*tracker);
    const std::int64_t completed = tracker->getCompletedCount();
    const std::int64_t total = tracker->getTotalChunks();
    print(formatAddonText("Resuming upload: {completed}/{total} chunks already completed",
                          fmt::arg("completed", completed), fmt::arg("total", total)));
    const std::string uid = textOf(d, "uid").value_or("");
    EventService::getInstance().trigger(UploadEvent::uploadResumed,
                                        Payload{{"uploadId", uid},
                                                {"completedChunks", Value(completed)},
                                                {"totalChunks", Value(total)},
                                                {"remainingChunks", Value(total - completed)}});
    // Besides the stored values the reply carries the tracker itself, since execute needs this
    // very object to record further chunks; without it a resumed execute fails at once.
    return Dict{{"success", true},
                {"mode", "resume"},
                {"uid", uid},
                {"retentionPeriod", storedT},
                {"fileName", reader->contentName()},
                {"fileSize", Value(size)},
                {"chunkSize", d.get("chunkSize")},
                {"totalChunks", d.get("totalChunks")},
                {"fileChunks", d.get("fileChunks")},
                {"sidecarSize", d.get("sidecarSize")},
                {"commitEndpoint", d.get("commitEndpoint")},
                {"uploadEndpoints", d.get("uploadEndpoints")},
                {"serverContext", d.get("serverContext")},
                {"uploadMethod", d.get("uploadMethod")},
                {"resumeTracker", Value::object(tracker, "ResumeTracker")}};
}

void PushUpload::checkSourceUnchanged() const {
    if (!reader_) return;
    // Compares device and inode with those taken before the transfer. A file replaced by rename
    // has another inode, and a removed file gives no identity at all, so both differ from the
    // stored pair. Content without an identity skips this test and depends on the tracker's check.
    if (sourceIdentity_ && fileIdentity(*reader_) != sourceIdentity_)
        throw SourceChangedError(formatAddonText("{path} was replaced or removed during the upload",
                                                 fmt::arg("path", reader_->path())));
    if (!tracker_) return;
    bool unchanged = false;
    try {
        // The lock covers only the tracker's check. Its exceptions are turned into
        // SourceChangedError because execute passes that type on, while a general exception would
        // become an ordinary failed result.
        std::lock_guard lock(stateMutex_);
        unchanged = tracker_->_validateFileIntegrity();
    } catch (const std::exception& e) {
        throw SourceChangedError(e.what()); // names the file and what changed
    }
    if (!unchanged)
        throw SourceChangedError(formatAddonText("{path} was replaced or removed during the upload",
                                                 fmt::arg("path", reader_->path())));
}

void PushUpload::dropStoredSidecar(ResumeTracker& tracker) {
    // A hook-fed sidecar is not kept across a resume, and PWK_DISABLE_SIDECAR may have been
    // set since: the sidecar's chunks can never come, so the upload completes without them.
    Dict& d = tracker.data();
    // Content chunks come first and sidecar chunks after them, so removing the sidecar means
    // cutting off the end. A state that holds no count of content chunks is taken to have no
    // sidecar and is left alone, as is one with a count of 0 or less.
    const std::int64_t total = tracker.getTotalChunks();
    const std::int64_t file = intOf(d, "fileChunks").value_or(total);
    if (file >= total || file <= 0) return;
    log().info(fmt::format("Resume without the sidecar: completing with the {} content chunks",
                           file));
    d.set("totalChunks", Value(file));
    // Results are filed under chunk numbers that start at 1. With 8 content chunks out of 10, "8"
    // stays while "9" and "10" go; were they left in, the completed count could reach the total
    // with content still unsent. Keys that are not plain numbers are kept.
    if (Value* results = d.find("results"); results && results->isDict()) {
        Dict kept;
        for (const auto& [index, reply] : results->asDict()) {
            long long n = 0;
            auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
            if (ec != std::errc() || end != index.data() + index.size() || n <= file)
                kept.set(index, reply);
        }
        *results = Value(std::move(kept));
    }
    // In the same example the tags 0 to 7 stay and 8 and 9 go. Entries without a readable index
    // are kept.
    if (Value* tags = d.find("e2eeTags"); tags && tags->isList()) {
        List kept;
        for (const auto& t : tags->asList()) {
            auto i = t.isDict() ? intOf(t.asDict(), "chunkIndex") : std::nullopt;
            if (!i || *i < file) kept.push_back(t); // zero-based
        }
        *tags = Value(std::move(kept));
    }
    // Saved at once, so that another interruption leaves a state whose total and results agree.
    tracker.save();
}

// --- execute --------------------------------------------------------------------------------

ServiceReply PushUpload::resume(const Dict& options) {
    // Translates loose options for the typed resume above. An empty retention text means none was
    // requested, since comparing it with the stored period would refuse the resume.
    ResumeArgs args;
    args.filePath = pathFrom(options.find("filePath"));
    if (auto retention = textOf(options, "requestedRetention"); retention && !retention->empty())
        args.requestedRetention = retention;
    if (const Value* r = options.find("reader"))
        if (const auto* reader = r->objectAs<std::shared_ptr<SourceReader>>()) args.reader = *reader;
    args.fileName = textOf(options, "fileName");
    args.folder = resumeFolder_;
    return ServiceReply::fromBody(Value(resume(args)));
}

namespace {

UploadResult failedUpload(std::string message) {
    UploadResult r;
    r.message = std::move(message);
    return r;
}

} // namespace

// Loads the members that tell would have set from the stored upload, and tells whether there is
// anything left to send: true means every chunk is stored as completed and execute can go straight
// to the commit.
bool PushUpload::adoptStoredUpload(const Dict& o, std::shared_ptr<ResumeTracker> tracker,
                                   const PathArg& filePath) {
    tracker_ = std::move(tracker);
    uploadEndpoints_.clear();
    if (const Value* l = o.find("uploadEndpoints"); l && l->isList())
        for (const auto& e : l->asList()) uploadEndpoints_.push_back(e.isString() ? e.asString() : e.toString());
    commitEndpoint_ = textOf(o, "commitEndpoint");
    if (commitEndpoint_ && commitEndpoint_->empty()) commitEndpoint_.reset();
    // A missing or non-positive size leaves chunkSize_ as it was. The stored one has to win
    // otherwise, because the chunk numbers already completed make sense only with the size they
    // were cut by.
    if (auto c = intOf(o, "chunkSize"); c && *c > 0) chunkSize_ = static_cast<std::uint64_t>(*c);
    uploadMethod_ = textOf(o, "uploadMethod").value_or("POST");
    // Wraps the stored context in the shape of a service reply, so it is taken up by the same code
    // as a live one and goes out with the next requests.
    _handleResponse(Value(Dict{{"context", o.get("serverContext")}}));
    const Dict& d = tracker_->data();
    // The state must hold both halves, and a null key counts as no key.
    const bool storedKey = d.contains("contentKey") && d.contains("nonceBase") &&
                           !d.at("contentKey").isNull();
    // The stored upload decides about encryption. Turning it on is possible because the key is in
    // the state; chunks already sent in the clear cannot be encrypted afterwards, so the opposite
    // case is refused.
    if (storedKey && !e2eeEnabled_) {
        log().info("The interrupted upload was encrypted: encrypting the rest with its key");
        e2eeEnabled_ = true;
    } else if (!storedKey && e2eeEnabled_) {
        throw ResumeValidationError(
            addonText("original upload was not encrypted. Resume without --e2ee flag to "
                      "continue the unencrypted upload"),
            std::visit([](const auto& p) -> UploadPathArg { return p; }, filePath));
    }
    const std::int64_t total = tracker_->getTotalChunks();
    // The test for a total above 0 keeps a state without chunks from passing as finished.
    return total > 0 && tracker_->getCompletedCount() >= total;
}

// Writes the first resume state of a fresh upload. Chunk size and counts are worked out again from
// the size that execute was given, so the state agrees with the members the transfer uses.
void PushUpload::startTracking(const Dict& o, const PathArg& filePath, std::uint64_t size) {
    const std::uint64_t chunk = chunkSize_ ? *chunkSize_ : _calculateOptimalChunkSize(size);
    chunkSize_ = chunk;
    auto [total, file, sidecar] = _calculateTotalChunks(size, chunk);
    totalChunks_ = total;
    fileChunks_ = file;
    sidecarChunks_ = sidecar;
    ResumeTracker::CreateArgs c;
    c.uid = textOf(o, "uid").value_or("");
    c.retentionPeriod = textOf(o, "retentionPeriod").value_or("");
    c.filePath = filePath;
    c.fileSize = size;
    c.chunkSize = chunk;
    c.totalChunks = total;
    c.fileChunks = file;
    // Left unset without a producer: resume reads a stored sidecar size as the sign that a sidecar
    // was announced.
    if (sidecarProducer_) c.sidecarSize = sidecarSize_;
    c.commitEndpoint = commitEndpoint_;
    c.uploadEndpoints = uploadEndpoints_;
    c.uploadMethod = uploadMethod_;
    c.serverContext = serverContext();
    c.reader = reader_;
    c.fileName = textOf(o, "fileName").value_or("");
    tracker_ = std::make_shared<ResumeTracker>(ResumeTracker::create(c, resumeFolder_));
    tracker_->setExpirationDays(services_.settings.resumeExpirationDays);
    // Saved before the first chunk is sent, so an interruption early in the transfer already finds
    // a state to resume from.
    tracker_->save();
}

// Maps the way a transfer stopped to one event and one failed result. An empty return means it ran
// to its end, and execute then still counts the chunks itself.
std::optional<UploadResult> PushUpload::reportUnfinishedTransfer(UploadStatus status,
                                                                 const std::string& uid,
                                                                 std::uint64_t size,
                                                                 std::int64_t completed,
                                                                 std::int64_t replyTotal) {
    auto fail = [&](const char* error, const char* type) {
        EventService::getInstance().trigger(
            UploadEvent::uploadFailed,
            Payload{{"uploadId", uid},
                    {"error", error},
                    {"errorType", type},
                    {"completedChunks", Value(completed)},
                    {"totalChunks", Value(replyTotal)},
                    {"bytesTransferred", 0}});
    };
    switch (status) {
    case UploadStatus::CANCELLED_BY_CHUNK_FAILURE:
        print(addonText("\nUpload was cancelled due to chunk failure!"));
        fail("Upload cancelled due to chunk failure", "ChunkFailure");
        return failedUpload(addonText("Upload cancelled due to chunk failure"));
    case UploadStatus::CANCELLED_BY_USER: {
        // The bytes are estimated from the share of chunks completed: 3 of 4 chunks of a 1000-byte
        // upload give 750. A total of 0 gives 0 and avoids the division.
        EventService::getInstance().trigger(
            UploadEvent::uploadCancelled,
            Payload{{"uploadId", uid},
                    {"completedChunks", Value(completed)},
                    {"totalChunks", Value(replyTotal)},
                    {"bytesTransferred",
                     Value(replyTotal > 0 ? static_cast<std::int64_t>(completed * static_cast<double>(size) /
                                                                      replyTotal)
                                          : 0)},
                    {"canResume", true}});
        UploadResult cancelled = failedUpload(addonText("Upload cancelled by user"));
        // Tells a cancel from a failure, so that the pull fallback is not started against the
        // user's wish.
        cancelled.cancelledByUser = true;
        return cancelled;
    }
    case UploadStatus::TIMEOUT:
        fail("Upload timed out", "Timeout");
        return failedUpload(addonText("Upload timed out"));
    case UploadStatus::ERROR:
        fail("Upload failed due to error", "Error");
        return failedUpload(addonText("Upload failed due to error"));
    case UploadStatus::SUCCESS:
        break;
    }
    return std::nullopt;
}

// Everything after the last chunk, in a fixed order: commit, end, verification, the key for the
// user, and only then the removal of the resume state. Each early return leaves that state in
// place, so a failure at any of these steps can still be resumed.
UploadResult PushUpload::finishUpload(const Dict& o, std::uint64_t size, std::int64_t total,
                                      bool resumeMode,
                                      std::chrono::steady_clock::time_point started) {
    const std::string uid = textOf(o, "uid").value_or("");
    const std::string retention = textOf(o, "retentionPeriod").value_or("");
    const std::string fileName = textOf(o, "fileName").value_or("");
    print("\n[" + localTimestamp() + "] " +
          addonText("All chunks uploaded successfully, waiting for server verification..."));
    if (commitEndpoint_) {
        std::vector<Value> responses;
        {
            // The replies are copied out under the lock, which is released before the commit, as
            // that may wait for minutes.
            std::lock_guard lock(stateMutex_);
            responses = tracker_->getUploadResponses();
        }
        ServiceReply committed = commit(uid, retention, responses);
        if (!committed.success)
            return failedUpload(formatAddonText("Commit failed: {message}",
                                                fmt::arg("message", committed.message)));
    }
    // Has to precede the end request, which sends this checksum along. Without an open session, as
    // on a resume, there is none to send.
    if (checksumSession_ && !checksumSession_->isClosed())
        committedChecksum_ = checksumSession_->commit();

    EndArgs e;
    e.uid = uid;
    e.t = retention;
    e.fileSize = size;
    e.filename = fileName;
    e.alias = textOf(o, "alias");
    e.authUser = textOf(o, "authUser");
    e.authPassword = textOf(o, "authPassword");
    e.pickupCode = textOf(o, "pickupCode");
    e.recipientPublicKey = textOrList(o, "recipientPublicKey");
    e.recipientEmail = textOrList(o, "recipientEmail");
    e.extra.set("totalChunks", std::to_string(total));
    // Numbers and flags are turned into text here, while texts go through unchanged.
    for (const char* key : {"receipt", "receiptConfirm"})
        if (const Value* v = o.find(key)) e.extra.set(key, v->isString() ? *v : Value(v->toString()));
    ServiceReply ended = end(e);
    auto link = ended.text("link");
    // The link is what the user gets from an upload, so a reply without one is a failure whatever
    // else it says.
    if (!link || link->empty())
        return failedUpload(addonText("No upload link received from server"));
    if (!_waitForServerReady(uid, fileName, size))
        return failedUpload(addonText("Server verification failed"));
    // Printed only after the service has verified the upload, so no key is shown for an upload
    // that failed.
    if (encryptor_) {
        if (resumeMode) print(E2EEUploadHelper::formatResumeComplete());
        print(E2EEUploadHelper::formatKeyWarning());
        print(E2EEUploadHelper::formatEncryptionKey(encryptor_->getContentKeyBase64()));
    }
    {
        // From here on the upload can no longer be resumed, which is why this waits until the
        // verification has succeeded.
        std::lock_guard lock(stateMutex_);
        tracker_->cleanup();
    }
    // Measured from the start of execute, so the time spent on commit and verification is included
    // and lowers the average speed: 1000 bytes in 4 seconds are reported as 250.
    const double duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EventService::getInstance().trigger(
        UploadEvent::uploadCompleted,
        Payload{{"uploadId", uid},
                {"link", *link},
                {"bytesTransferred", Value(size)},
                {"duration", duration},
                {"averageSpeed",
                 Value(duration > 0 && size > 0 ? static_cast<std::int64_t>(size / duration) : 0)},
                {"e2eeEnabled", e2eeEnabled_},
                {"encryptionKeyCommitment",
                 encryptor_ ? Value(encryptor_->getKeyCommitment()) : Value()},
                {"retention", retention}});
    UploadResult r;
    r.success = true;
    r.link = *link;
    return r;
}

UploadResult PushUpload::execute(const Dict& given) {
    // The driver hands the reply of tell or resume over as "response"; the other options
    // (path, pause point, the link's terms) join its keys.
    Dict o;
    // A reply that is no dictionary adds nothing, and the check for required values below then
    // ends the run. Options given next to the reply replace its keys of the same name.
    if (const Value* response = given.find("response"); response && response->isDict())
        o = response->asDict();
    for (const auto& [key, value] : given)
        if (key != "response") o.set(key, value);
    try {
        // Cleared first, so that a second run on this object does not inherit the pause point or
        // the checksum of the first.
        pausePercentage_.reset();
        if (const Value* p = o.find("pausePercentage"); p && p->isNumber())
            pausePercentage_ = p->asDouble();
        checksumSession_.reset();
        committedChecksum_.reset();

        const std::string uid = textOf(o, "uid").value_or("");
        const std::string retention = textOf(o, "retentionPeriod").value_or("");
        const std::string fileName = textOf(o, "fileName").value_or("");
        const std::int64_t fileSize = intOf(o, "fileSize").value_or(0);
        const bool resumeMode = textOf(o, "mode").value_or("") == "resume";
        // Empty content is refused here as well, since a size of 0 gives no chunk to send.
        if (uid.empty() || retention.empty() || fileName.empty() || fileSize <= 0)
            return failedUpload(addonText("Missing required upload parameters"));
        const PathArg filePath = pathFrom(o.find("filePath"));
        const std::uint64_t size = static_cast<std::uint64_t>(fileSize);

        EventService::getInstance().trigger(
            UploadEvent::uploadStarting,
            Payload{{"uploadId", uid},
                    {"filePath", pathValue(filePath)},
                    {"fileName", fileName},
                    {"fileSize", Value(size)},
                    {"uploadUrl", o.get("link")},
                    {"strategy", "PushUpload"},
                    {"e2eeEnabled", e2eeEnabled_},
                    {"resumeMode", resumeMode}});
        const auto started = std::chrono::steady_clock::now();

        bool skipTransfer = false;
        if (resumeMode) {
            const Value* t = o.find("resumeTracker");
            // The tracker has to be the object that resume put into its reply; a dictionary
            // rebuilt from text cannot carry it.
            const auto* held = t ? t->objectAs<std::shared_ptr<ResumeTracker>>() : nullptr;
            if (!held || !*held) return failedUpload(addonText("Resume tracker not found in response"));
            skipTransfer = adoptStoredUpload(o, *held, filePath);
        } else {
            startTracking(o, filePath, size);
        }

        // Taken before the first byte is read, so that a replacement at any time during the
        // transfer shows when checkSourceUnchanged compares again.
        sourceIdentity_ = reader_ ? fileIdentity(*reader_) : std::nullopt;
        print(_getUploadMessages(size).first + "\n");
        EventService::getInstance().trigger(
            UploadEvent::uploadStarted,
            Payload{{"uploadId", uid},
                    {"filePath", pathValue(filePath)},
                    {"fileName", fileName},
                    {"totalChunks", Value(chunkSize_ ? _calculateChunks(size, *chunkSize_) : 1)},
                    {"chunkSize", chunkSize_ ? Value(*chunkSize_) : Value()},
                    {"totalSize", Value(size)},
                    {"e2eeEnabled", e2eeEnabled_},
                    {"strategy", "PushUpload"}});

        TransferOutcome outcome;
        if (skipTransfer) {
            // No chunk is left to send, but the commit still needs the transport, and an encrypted
            // upload needs its encryptor for the commit data and for showing the key.
            _initializeUploadRuntime(fileName, size, tracker_.get(), false);
        } else {
            // Only a fresh upload passes all its bytes through this run. A resumed one sees just
            // the rest and could not give a checksum of the whole, so it opens no session.
            if (!resumeMode) checksumSession_.emplace(checksumStore_.begin("upload", e2eeEnabled_));
            outcome = _postFile(uid, retention, tracker_.get(), pausePercentage_, resumeMode);
        }

        const std::int64_t completed = tracker_->getCompletedCount();
        if (auto stopped = reportUnfinishedTransfer(outcome.status, uid, size, completed,
                                                    intOf(o, "totalChunks").value_or(0)))
            return *stopped;

        const std::int64_t total = tracker_->getTotalChunks();
        std::int64_t successful = 0;
        for (const auto& r : outcome.results)
            if (replySucceeded(r)) ++successful;
        // A resumed run goes by the tracker, which also counts the chunks of earlier runs: with 6
        // of 10 done before and 4 sent now it holds 10. A fresh run counts the accepted replies of
        // this transfer.
        const bool complete = resumeMode ? completed == total : (successful == total && total > 0);
        if (!complete)
            return failedUpload(formatAddonText(
                "Upload failed: {successfulChunks}/{totalChunks} chunks successful",
                fmt::arg("successfulChunks", resumeMode ? completed : successful),
                fmt::arg("totalChunks", total)));
        // The last step before anything is made final: chunks read from two versions of a file
        // must not be committed as one upload.
        checkSourceUnchanged();
        return finishUpload(o, size, total, resumeMode, started);
    } catch (const PauseUploadError&) {
        throw;
    } catch (const SourceChangedError&) {
        throw; // no end: the state stays, and nothing is published
    } catch (const ResumeValidationError&) {
        throw;
    } catch (const UserInterrupt&) {
        throw; // the state stays for --resume
    } catch (const std::exception& e) {
        // Any other failure becomes a result instead of an exception, so the caller can go on to
        // the fallback; the text goes to both the log and the result without query strings.
        const std::string text = withoutQueries(e.what());
        log().error(fmt::format("Upload failed: {}", text));
        return failedUpload(text);
    }
}

} // namespace pwk
