#pragma once

// The push upload: the content itself goes to the service in chunks, several at once, with
// retries; then the chunks are committed, the upload ended and its validation awaited. No
// sharing server and no tunnel run. A resume state on disk lets a paused or broken upload go
// on with `resume`.
//
//   PushUpload push(serialNumber, e2ee);
//   ServiceReply told = push.tell(args);                 // or: Dict r = push.resume({...});
//   Dict options = told.body.asDict();                   // the reply's keys, plus:
//   options.set("filePath", path);                       // "pausePercentage", "alias", ...
//   UploadResult result = push.execute(options);         // PauseUploadError on a pause
//
// The transfer (_postFile) runs one producer thread (read, encrypt, checksum, queue) and one
// "UploadWorker" thread per worker; the progress monitor runs on the calling thread. Every
// thread it starts has ended when _postFile returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "addons/Upload/BaseUpload.h"
#include "addons/Upload/ResumeTracker.h"
#include "addons/Upload/UploadAPIHandler.h"
#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/E2EE/Types.h"
#include "bases/crypto/Types.h"

namespace pwk {

class ChunkBuffer;
class CryptoInterface;
class UploadStreamEncryptor;

// The settings of the push upload and its transfer, read once from the environment.
struct PushUploadSettings {
    std::int64_t minChunkSizeMB = 1;             // UPLOAD_MIN_CHUNK_SIZE_MB
    std::int64_t maxChunkSizeMB = 256;           // UPLOAD_MAX_CHUNK_SIZE_MB
    std::int64_t chunkUploadTimeout = 600;       // UPLOAD_DEFAULT_CHUNK_UPLOAD_TIMEOUT
    std::optional<std::uint64_t> chunkSizeOverride; // UPLOAD_CHUNK_SIZE
    std::int64_t queueSize = 3;                  // UPLOAD_DEFAULT_QUEUE_SIZE
    double memoryUsageRatio = 0.5;               // UPLOAD_MEMORY_USAGE_RATIO
    std::int64_t minConcurrency = 2;             // UPLOAD_MIN_CONCURRENCY
    std::int64_t maxConcurrentChunks = 8;        // UPLOAD_DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS
    std::int64_t fallbackConcurrency = 4;        // UPLOAD_FALLBACK_CONCURRENCY
    std::int64_t inflightBudgetMB = 384;         // UPLOAD_DEFAULT_INFLIGHT_BUDGET_MB
    std::int64_t maxRetriesPerChunk = 5;         // UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK
    double initialRetryDelay = 1;                // UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS
    double retryBackoffFactor = 2;               // UPLOAD_DEFAULT_RETRY_BACKOFF_FACTOR
    double retryJitter = 0.5;                    // UPLOAD_DEFAULT_RETRY_JITTER_SECONDS
    std::int64_t chunkExecutorTimeout = 3600;    // UPLOAD_DEFAULT_CHUNK_EXECUTOR_TIMEOUT
    std::optional<std::int64_t> concurrency;     // UPLOAD_CONCURRENCY
    std::int64_t debugLogFirstChunks = 5;        // UPLOAD_DEBUG_LOG_FIRST_CHUNKS
    // The machine's available memory in GiB, or nothing when it cannot be read.
    std::function<std::optional<double>()> availableMemoryGiB;

    static PushUploadSettings fromEnvironment();
};

// MemAvailable of /proc/meminfo in GiB; nothing when it is missing.
std::optional<double> readAvailableMemoryGiB();

// Where the content key of an encrypted upload is sealed: the signed-in device's private key.
struct DeviceKeyAccess {
    std::string devicePrivateKey;
    std::shared_ptr<CryptoInterface> crypto;

    // The device the feature manager signed in (empty when none is).
    static DeviceKeyAccess signedInDevice();
};

class PushUpload : public BaseUpload {
public:
    static constexpr std::uint64_t ONE_MB = 1048576;
    static constexpr std::uint64_t ONE_GB = 1073741824;

    // The service clients, the settings and the device key of the signed-in device.
    PushUpload(std::string serialNumber, bool e2eeEnabled);
    PushUpload(std::string serialNumber, bool e2eeEnabled, UploadServices services,
               PushUploadSettings settings, DeviceKeyAccess deviceKey = {});
    ~PushUpload() override;

    std::string strategyName() const override { return "PushUpload"; }
    std::string mode() const override { return "push"; }

    ServiceReply tell(const TellArgs& args) override;
    UploadResult execute(const Dict& options) override;
    ServiceReply end(const EndArgs& args) override;
    std::unique_ptr<BaseUpload> createFallbackStrategy() override;

    struct ResumeArgs {
        PathArg filePath;
        std::optional<std::string> requestedRetention;
        std::shared_ptr<SourceReader> reader;
        std::optional<std::string> fileName;
        // The resume folder (tests); absent: the default.
        std::optional<std::filesystem::path> folder;
    };
    // The execute-ready reply of a stored upload (mode "resume").
    Dict resume(const ResumeArgs& args);
    // The driver's form: filePath, requestedRetention, reader, fileName; the reply's body is
    // the execute-ready dictionary.
    ServiceReply resume(const Dict& options) override;

    // The commit; {success false, message} when it failed.
    ServiceReply commit(const std::string& uid, const std::string& t,
                        const std::vector<Value>& uploadResponses, const Dict& extra = {});

    // One attempt at one chunk: the service's reply or {success false, message}.
    Value _postChunk(const std::string& uid, const std::string& t, const std::string& filename,
                     std::uint64_t size, ByteView chunkData, std::int64_t chunkIndex,
                     std::int64_t totalChunks, const std::function<bool()>& keepGoing = {});

    // The transfer's chunk size; makes the transport and the encryptor.
    std::uint64_t _initializeUploadRuntime(const std::string& filename, std::uint64_t size,
                                           ResumeTracker* resumeTracker = nullptr,
                                           bool emitEncryptionEvent = true);

    std::uint64_t _calculateOptimalChunkSize(std::uint64_t fileSize) const;
    // (first, second) size messages.
    static std::pair<std::string, std::string> _getUploadMessages(std::uint64_t fileSizeBytes);
    std::int64_t _adjustConcurrencyForMemory(std::uint64_t chunkSize) const;
    // max(300, MiB × 30) + attempts × 60.
    std::int64_t overallTimeoutSeconds(std::uint64_t size) const;
    // Worker count and queue capacity of a run.
    std::pair<std::int64_t, std::int64_t> workersAndQueue(std::uint64_t chunkSize,
                                                          std::int64_t totalChunks) const;

    struct TransferOutcome {
        std::vector<Value> results;
        UploadStatus status = UploadStatus::SUCCESS;
    };
    // The transfer; PauseUploadError passes on once every thread it started has ended.
    TransferOutcome _postFile(const std::string& uid, const std::string& t,
                              ResumeTracker* resumeTracker,
                              std::optional<double> pausePercentage, bool isResumeMode);

    // What tell and resume decided.
    std::optional<std::uint64_t> chunkSize() const { return chunkSize_; }
    const std::vector<std::string>& uploadEndpoints() const { return uploadEndpoints_; }
    const std::string& uploadMethod() const { return uploadMethod_; }
    const std::optional<std::string>& commitEndpoint() const { return commitEndpoint_; }
    const PushUploadSettings& pushSettings() const { return settings_; }
    UploadStreamEncryptor* encryptor() const { return encryptor_.get(); }
    TransferChecksumStore& checksumStore() { return checksumStore_; }
    // The resume state of the current upload (between execute's start and its end).
    ResumeTracker* resumeTracker() const { return tracker_.get(); }
    // The folder of new resume states (tests); absent: the default.
    void setResumeFolder(std::optional<std::filesystem::path> folder) {
        resumeFolder_ = std::move(folder);
    }

private:
    // The local time as the upload's progress lines show it.
    static std::string localTimestamp();

    // execute's stages. A resume takes the stored upload's targets, chunk size and key (true
    // when every chunk is already done); a new upload makes and saves its resume state.
    bool adoptStoredUpload(const Dict& options, std::shared_ptr<ResumeTracker> tracker,
                           const PathArg& filePath);
    void startTracking(const Dict& options, const PathArg& filePath, std::uint64_t size);
    // A transfer that did not end in success: its event and result; nothing on success.
    std::optional<UploadResult> reportUnfinishedTransfer(UploadStatus status, const std::string& uid,
                                                         std::uint64_t size, std::int64_t completed,
                                                         std::int64_t replyTotal);
    // Commit, end, the link and the server's check, the key block, the state removed.
    UploadResult finishUpload(const Dict& options, std::uint64_t size, std::int64_t total,
                              bool resumeMode, std::chrono::steady_clock::time_point started);

    struct Run;
    void chunkProducer(Run& run);
    // The sidecar's pieces after the content's, indexes fileChunks + 1 on; lowers the state's
    // total when the sidecar came out smaller than counted.
    void _queueSidecarChunks(Run& run);
    // At a resume without a producer, forget the stored sidecar's chunks (see resume).
    void dropStoredSidecar(ResumeTracker& tracker);
    void chunkConsumer(Run& run);
    // Under encryption: encrypts the chunk in place and hands a content chunk to the hashing.
    // False when the run stopped or the chunk may not be sent.
    bool sealChunk(Run& run, std::int64_t index, const std::shared_ptr<ChunkBuffer>& data);
    Value sendWithRetries(Run& run, std::int64_t index, ByteView data, std::int64_t totalChunks);
    // Records a sent chunk and asks the saver for a save; returns without waiting for the disk.
    void recordChunk(Run& run, std::int64_t index, const Value& reply);
    // Counts a change of the state that the next save must hold.
    void requestSave(Run& run);
    // The saver thread: writes the newest snapshot whenever records wait, until told to stop.
    void stateSaver(Run& run);
    // Writes one snapshot holding every record counted before it.
    void saveState(Run& run);
    // Every chunk recorded was reported after its save, or a save failed.
    bool savesCaughtUp(Run& run);
    // After the saver ended: a save holds every record, or this throws.
    void flushState(Run& run);
    // The hashing thread: feeds the transfer checksum with the content's chunks in order.
    void checksumHasher(Run& run);
    // The length the announced size gives content chunk `index`.
    std::uint64_t contentChunkLength(const Run& run, std::int64_t index) const;
    // Stops the run: the source no longer matches what was announced.
    void sourceChanged(Run& run, std::string reason);
    // SourceChangedError unless the source still is what the upload announced and read.
    void checkSourceUnchanged() const;
    // Counts a chunk's reply toward the pause point and stops the run when it is reached.
    void countTowardPause(Run& run);
    // The pause's event and PauseUploadError, with the saved state's figures.
    [[noreturn]] void reportPause(Run& run);
    void progressMonitor(Run& run);
    void cleanUp(Run& run);
    bool sleepUnlessCancelled(Run& run, double seconds);
    std::optional<TagEntry> tagFor(std::int64_t index) const;

    PushUploadSettings settings_;
    DeviceKeyAccess deviceKey_;
    std::optional<std::uint64_t> chunkSize_;
    std::vector<std::string> uploadEndpoints_;
    std::string uploadMethod_ = "POST";
    std::optional<std::string> commitEndpoint_;
    std::int64_t totalChunks_ = 0, fileChunks_ = 0, sidecarChunks_ = 0;
    // A resumed upload whose sidecar was announced but has no producer now: the commit says
    // so with an empty manifest.
    bool sidecarAbandoned_ = false;
    std::unique_ptr<UploadAPIHandler> api_;
    std::unique_ptr<UploadStreamEncryptor> encryptor_;
    Bytes contentKey_;
    TransferChecksumStore checksumStore_;
    std::optional<TransferChecksumSession> checksumSession_;
    std::optional<ChecksumRecord> committedChecksum_;
    std::optional<double> pausePercentage_;
    std::shared_ptr<ResumeTracker> tracker_;
    std::optional<std::filesystem::path> resumeFolder_;
    // The single source file's device and inode when the transfer began.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> sourceIdentity_;
    // Guards the tracker's records and saves and the encryptor's tags against each other.
    mutable std::mutex stateMutex_;
    std::mt19937_64 random_{std::random_device{}()};
    std::mutex randomMutex_;
};

} // namespace pwk
