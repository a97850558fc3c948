// The transfer of a push upload: one producer thread reads the chunks into a fixed pool of
// buffers and queues them; one "UploadWorker" thread per worker encrypts its chunk in place (each
// chunk's nonce comes from its index, so the workers need no common order) and sends it with
// retries; a hashing thread feeds the transfer checksum with the bytes as they go onto the wire,
// in their order; a saver thread writes the resume state, so that no worker waits for the disk;
// the calling thread watches the outcomes, prints progress, applies the pause point and the
// overall time-out.
// Every attempt checks the run's cancellation flag through its progress callback, so that the
// clean-up can join every thread before _postFile returns.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "addons/Upload/BoundedQueue.h"
#include "addons/Upload/ChunkBuffer.h"
#include "addons/Upload/InOrderFeed.h"
#include "addons/Upload/PushUpload.h"
#include "addons/Upload/SidecarProducer.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/E2EE/UploadStreamEncryptor.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Progress/Throttler.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Size.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload.PushUploadTransfer");
    return logger;
}

// One queue item; index 0 is an end marker. The bytes are shared with the hashing thread
// rather than copied for it. Under encryption they are plaintext until a worker seals them.
struct ChunkData {
    std::int64_t chunkIndex = 0;
    std::shared_ptr<ChunkBuffer> data;
    std::int64_t totalChunks = 0;
    bool endMarker() const { return chunkIndex == 0; }
};

// Recorded: a chunk's reply came (the pause point counts these); Sent: a save holds it (the
// progress shows these).
enum class Outcome { Recorded, Sent, GivenUp, End };

std::string failureMessage(const Value& v) {
    if (v.isDict())
        if (const Value* m = v.asDict().find("message");
            m && m->isString() && !m->asString().empty())
            return m->asString();
    return addonText("Unknown error");
}

bool permanent(const Value& v) {
    if (!v.isDict()) return false;
    const Value* p = v.asDict().find("permanent_failure");
    if (p && p->isBool() && p->asBool()) return true;
    return failureMessage(v).find("FAILED PERMANENTLY") != std::string::npos;
}

// The overall time-out of the producer phase ran out.
struct UploadTimedOut : std::exception {};

Value failed(std::string message) {
    return Value(Dict{{"success", false}, {"message", std::move(message)}});
}

} // namespace

struct PushUpload::Run {
    // The hashing window spans every buffer, so handing a chunk to the hashing never waits:
    // only a buffer coming back does.
    Run(std::size_t queueCapacity, std::size_t buffers)
        : bufferLimit(buffers), queue(queueCapacity), toHash(buffers) {}

    // Buffers of chunks that were sent and hashed, read into again: a fresh one costs its
    // pages' first faults. At most bufferLimit exist, whichever stage holds them, each of
    // chunkSize bytes. Declared before the queues, so it outlives the chunks they may still
    // hold.
    std::mutex spareMutex;
    std::condition_variable spareReturned;
    std::vector<ChunkBuffer> spare;
    std::size_t buffers = 0;
    std::size_t bufferLimit = 1;

    // A spare buffer, or a new one while fewer than bufferLimit exist, else the next that comes
    // back; nothing once the run stopped.
    std::optional<ChunkBuffer> takeBuffer() {
        std::unique_lock lock(spareMutex);
        spareReturned.wait(lock,
                           [&] { return cancelled || !spare.empty() || buffers < bufferLimit; });
        if (cancelled) return std::nullopt;
        if (spare.empty()) {
            ++buffers;
            lock.unlock();
            return ChunkBuffer(static_cast<std::size_t>(chunkSize));
        }
        ChunkBuffer b = std::move(spare.back());
        spare.pop_back();
        return b;
    }
    // Shares `bytes`; the buffer comes back here once the worker and the hashing are done.
    std::shared_ptr<ChunkBuffer> share(ChunkBuffer&& bytes) {
        auto giveBack = [this](ChunkBuffer* b) {
            std::unique_ptr<ChunkBuffer> owned(b);
            {
                std::lock_guard lock(spareMutex);
                spare.push_back(std::move(*owned));
            }
            spareReturned.notify_one();
        };
        return std::shared_ptr<ChunkBuffer>(new ChunkBuffer(std::move(bytes)), giveBack);
    }

    std::string uid, t, filename;
    std::uint64_t size = 0, chunkSize = 0;
    std::int64_t totalChunks = 0, fileChunks = 0, workers = 1;
    ResumeTracker* tracker = nullptr;
    std::optional<double> pausePercentage;

    BoundedQueue<ChunkData> queue;
    BoundedQueue<Outcome> progress; // no limit
    std::mutex resultsMutex;
    std::vector<Value> results;

    std::atomic<bool> cancelled{false};
    std::mutex flagMutex;
    std::condition_variable flagChanged;

    // The content's chunks as sent, numbered from 1, for the transfer checksum.
    InOrderFeed<std::shared_ptr<const ChunkBuffer>> toHash;
    bool hashing = false;
    std::exception_ptr hashError; // read after the hashing thread ended

    // Changes of the state (made under the strategy's state mutex before they are counted)
    // and the count a save on disk holds, both under saveMutex.
    std::mutex saveMutex;
    std::condition_variable saveWanted;
    std::uint64_t recorded = 0;
    std::uint64_t saved = 0;
    std::uint64_t failedAt = 0; // the count whose save failed; the saver waits for a newer one
    // Chunks recorded, and those the saver reported to the monitor once a save held them: the
    // progress shows only chunks that a resume would not send again.
    std::uint64_t chunkRecords = 0;
    std::uint64_t reported = 0;
    bool stopSaving = false;

    std::mutex failureMutex;
    std::optional<std::pair<std::int64_t, std::string>> failure;
    std::atomic<bool> producerDone{false};

    // Replies counted toward the pause point, from the chunks a resumed state already holds;
    // under pauseMutex, so that the worker whose reply reaches it stops before its next chunk.
    std::mutex pauseMutex;
    std::int64_t replies = 0;
    // Chunks the state held before any thread of the run started: the progress counts on from
    // here, since a worker may record a chunk before the monitor first looks.
    std::int64_t startedDone = 0;
    std::atomic<bool> pauseReached{false};
    std::int64_t monitorCount = 0;
    // Written under failureMutex, read after the threads ended.
    std::optional<std::string> sourceChanged;
    // Ctrl+C seen by the monitor: the run stops like at a pause, then the interrupt goes on.
    bool interrupted = false;

    void cancel() {
        {
            std::lock_guard lock(flagMutex);
            cancelled = true;
        }
        flagChanged.notify_all();
        toHash.stop();
        // Taken, so a producer between its check and its wait cannot miss the flag.
        { std::lock_guard lock(spareMutex); }
        spareReturned.notify_all();
    }
};

// --- sizing ---------------------------------------------------------------------------------

std::int64_t PushUpload::_adjustConcurrencyForMemory(std::uint64_t chunkSize) const {
    std::optional<double> available =
        settings_.availableMemoryGiB ? settings_.availableMemoryGiB() : std::nullopt;
    if (!available) return settings_.fallbackConcurrency;
    const double chunkGiB =
        static_cast<double>(std::max<std::uint64_t>(chunkSize, 1)) / static_cast<double>(ONE_GB);
    auto n =
        static_cast<std::int64_t>(std::floor(*available * settings_.memoryUsageRatio / chunkGiB));
    return std::clamp(n, settings_.minConcurrency, settings_.maxConcurrentChunks);
}

std::pair<std::int64_t, std::int64_t> PushUpload::workersAndQueue(std::uint64_t chunkSize,
                                                                  std::int64_t totalChunks) const {
    std::int64_t workers = _adjustConcurrencyForMemory(chunkSize);
    workers = std::min(workers, totalChunks);
    const std::uint64_t budget = static_cast<std::uint64_t>(settings_.inflightBudgetMB) * ONE_MB;
    workers = std::min<std::int64_t>(
        workers, std::max<std::int64_t>(
                     1, static_cast<std::int64_t>(budget / std::max<std::uint64_t>(chunkSize, 1))));
    if (settings_.concurrency) workers = *settings_.concurrency;
    workers = std::max<std::int64_t>(workers, 1);
    return {workers, std::max<std::int64_t>(settings_.queueSize, workers + 2)};
}

std::int64_t PushUpload::overallTimeoutSeconds(std::uint64_t size) const {
    const double mib = static_cast<double>(size) / static_cast<double>(ONE_MB);
    return static_cast<std::int64_t>(std::max(300.0, mib * 30)) + settings_.maxRetriesPerChunk * 60;
}

// --- the run --------------------------------------------------------------------------------

PushUpload::TransferOutcome PushUpload::_postFile(const std::string& uid, const std::string& t,
                                                  ResumeTracker* resumeTracker,
                                                  std::optional<double> pausePercentage,
                                                  bool isResumeMode) {
    const std::string filename = reader_->contentName();
    const std::uint64_t size = reader_->size().value_or(0);
    const std::uint64_t chunk = _initializeUploadRuntime(filename, size, resumeTracker, true);

    std::int64_t total = 0, file = 0;
    if (isResumeMode && resumeTracker) {
        total = resumeTracker->getTotalChunks();
        const Value fc = resumeTracker->data().get("fileChunks");
        file = fc.isInt() ? fc.asInt() : total;
    } else {
        std::tie(total, file, std::ignore) = _calculateTotalChunks(size, chunk);
    }
    auto [workers, capacity] = workersAndQueue(chunk, total);

    print("[" + localTimestamp() + "] " + _getUploadMessages(size).second);

    // A chunk per worker, the one being read and two ready or being hashed: enough to keep every
    // worker busy, since a chunk is read far faster than it is sent.
    Run run(static_cast<std::size_t>(capacity), static_cast<std::size_t>(workers + 3));
    run.uid = uid;
    run.t = t;
    run.filename = filename;
    run.size = size;
    run.chunkSize = chunk;
    run.totalChunks = total;
    run.fileChunks = file;
    run.workers = workers;
    run.tracker = resumeTracker;
    run.pausePercentage = pausePercentage;
    if (resumeTracker) {
        std::lock_guard lock(stateMutex_);
        run.startedDone = run.replies = resumeTracker->getCompletedCount();
    }

    // Resumed runs keep no transfer checksum (the earlier run's bytes are not here to hash).
    run.hashing = checksumSession_ && !checksumSession_->isClosed();

    TransferOutcome outcome;
    auto fail = [&](const std::string& what) {
        log().error(fmt::format("Error during upload: {}", what));
        print(formatAddonText("Error during upload: {error}", fmt::arg("error", what)));
        outcome.status = UploadStatus::ERROR;
    };
    std::vector<std::thread> threads;
    std::thread saver, hasher;
    auto stopHelpers = [&] {
        if (saver.joinable()) {
            {
                std::lock_guard lock(run.saveMutex);
                run.stopSaving = true;
            }
            run.saveWanted.notify_all();
            saver.join();
        }
        if (hasher.joinable()) hasher.join();
    };
    try {
        if (run.tracker) saver = std::thread([this, &run] { stateSaver(run); });
        if (run.hashing) hasher = std::thread([this, &run] { checksumHasher(run); });
        threads.emplace_back([this, &run] { chunkProducer(run); });
        for (std::int64_t i = 0; i < workers; ++i)
            threads.emplace_back([this, &run] {
                ::pthread_setname_np(::pthread_self(), "UploadWorker");
                chunkConsumer(run);
            });
    } catch (...) {
        run.cancel();
        for (auto& th : threads)
            th.join();
        stopHelpers();
        throw;
    }

    try {
        progressMonitor(run);
        // Every chunk went out: the hashing thread has the end of the content and finishes the
        // checksum before the clean-up's flag could stop it.
        if (!run.cancelled && hasher.joinable()) hasher.join();
    } catch (const UploadTimedOut&) {
        outcome.status = UploadStatus::TIMEOUT;
    } catch (const std::exception& e) {
        fail(e.what());
        run.cancel();
    }

    cleanUp(run);
    for (auto& th : threads)
        th.join();
    stopHelpers();
    if (run.hashError && outcome.status == UploadStatus::SUCCESS)
        fail(exceptionText(run.hashError, "unknown"));
    if (run.tracker) {
        // Every chunk counted must be on disk before the run reports, pauses or commits.
        try {
            flushState(run);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    {
        std::lock_guard lock(run.resultsMutex);
        outcome.results = run.results;
    }
    if (run.interrupted) throw UserInterrupt();
    if (run.sourceChanged) throw SourceChangedError(*run.sourceChanged);
    if (run.pauseReached) reportPause(run);
    if (run.failure) {
        print(formatAddonText("\nUpload cancelled due to chunk {chunk} failure: {error}",
                              fmt::arg("chunk", run.failure->first),
                              fmt::arg("error", run.failure->second)));
        outcome.status = UploadStatus::CANCELLED_BY_CHUNK_FAILURE;
    }
    return outcome;
}

void PushUpload::cleanUp(Run& run) {
    run.cancel();
    // Consumers end on the flag within one queue wait; attempts in flight abort through their
    // progress callback. The caller joins every thread after this.
}

// --- producer -------------------------------------------------------------------------------

void PushUpload::chunkProducer(Run& run) {
    ::pthread_setname_np(::pthread_self(), "UploadRead");
    std::int64_t index = 1;
    try {
        if (run.tracker) {
            std::lock_guard lock(stateMutex_);
            index = run.totalChunks + 1;
            for (std::int64_t i = 1; i <= run.totalChunks; ++i)
                if (!run.tracker->isDone(i)) {
                    index = i;
                    break;
                }
        }
        const auto offset =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(index - 1) * run.chunkSize);
        if (index <= run.fileChunks) {
            ChunkIterator pass = reader_->iterChunks(run.chunkSize, offset);
            std::optional<ChunkBuffer> piece = run.takeBuffer();
            bool stopped = !piece;
            while (!stopped) {
                piece->setSize(pass->readInto(piece->room()));
                if (piece->empty()) break;
                if (run.cancelled) {
                    print(formatAddonText("Cancellation detected, stopping at chunk {chunk}",
                                          fmt::arg("chunk", index)));
                    stopped = true;
                    break;
                }
                // Every piece has the length the announced size gives it: another length
                // means the source changed, and its bytes must not reach the service.
                const std::uint64_t expected = contentChunkLength(run, index);
                if (piece->size() != expected) {
                    sourceChanged(run, formatAddonText(
                                           "{path} changed while it was read: chunk {chunk} has "
                                           "{got} bytes where {expected} were announced",
                                           fmt::arg("path", reader_->path()),
                                           fmt::arg("chunk", index), fmt::arg("got", piece->size()),
                                           fmt::arg("expected", expected)));
                    stopped = true;
                    break;
                }
                bool done = false;
                if (run.tracker) {
                    std::lock_guard lock(stateMutex_);
                    done = run.tracker->isDone(index);
                }
                if (done) {
                    ++index;
                    continue;
                }
                ChunkData item;
                item.chunkIndex = index;
                item.totalChunks = run.totalChunks;
                // The piece itself goes on (a worker encrypts it in place) and the reader fills
                // a spare one.
                item.data = run.share(std::move(*piece));
                if (index <= settings_.debugLogFirstChunks)
                    log().debug(
                        fmt::format("Queued chunk {} ({} bytes)", index, item.data->size()));
                // Plain bytes go onto the wire as read: hashed from here, in order, once a worker
                // may have them. Sealed ones are hashed by the worker that sealed them.
                std::shared_ptr<const ChunkBuffer> plain =
                    run.hashing && !encryptor_ ? item.data : nullptr;
                bool queued = false;
                while (!queued && !run.cancelled)
                    queued = run.queue.pushFor(std::move(item), std::chrono::seconds(1));
                if (!queued || (plain && !run.toHash.push(static_cast<std::uint64_t>(index),
                                                          std::move(plain)))) {
                    stopped = true;
                    break;
                }
                ++index;
                piece = run.takeBuffer();
                stopped = !piece;
            }
            if (!stopped && !run.cancelled && index <= run.fileChunks)
                sourceChanged(run, formatAddonText(
                                       "{path} changed while it was read: it ended at chunk "
                                       "{chunk} of {chunks}",
                                       fmt::arg("path", reader_->path()), fmt::arg("chunk", index),
                                       fmt::arg("chunks", run.fileChunks)));
        }
        // The sidecar is never in the transfer checksum: the hashing ends after the content's
        // last chunk.
        if (!run.cancelled) _queueSidecarChunks(run);
    } catch (const std::exception& e) {
        log().error(fmt::format("Error in chunk producer: {}", e.what()));
        print(formatAddonText("Error in chunk producer: {error}", fmt::arg("error", e.what())));
        run.cancel();
    }
    for (std::int64_t i = 0; i < run.workers; ++i) {
        if (!run.queue.pushFor(ChunkData{}, std::chrono::seconds(1)) &&
            !run.queue.tryPush(ChunkData{}))
            break;
    }
    run.producerDone = true;
    run.flagChanged.notify_all();
}

std::uint64_t PushUpload::contentChunkLength(const Run& run, std::int64_t index) const {
    if (index < run.fileChunks) return run.chunkSize;
    const std::uint64_t before = static_cast<std::uint64_t>(index - 1) * run.chunkSize;
    return before >= run.size ? 0 : run.size - before;
}

void PushUpload::sourceChanged(Run& run, std::string reason) {
    log().error(reason);
    {
        // The producer and any worker may find it; the first reason is the one reported.
        std::lock_guard lock(run.failureMutex);
        if (!run.sourceChanged) run.sourceChanged = std::move(reason);
    }
    run.cancel();
}

void PushUpload::_queueSidecarChunks(Run& run) {
    auto producer = std::dynamic_pointer_cast<SidecarProducer>(sidecarProducer_);
    if (!producer) return;
    // The last index queued or found done; the sidecar's pieces follow the content's chunks
    // whatever chunk the content's reading started from.
    std::int64_t last = run.fileChunks;
    std::int64_t piece = 0;
    bool stopped = false;
    producer->upload(run.chunkSize, [&](std::string_view bytes) {
        if (run.cancelled) {
            stopped = true;
            return false;
        }
        if (bytes.empty()) return true;
        const std::int64_t index = run.fileChunks + ++piece;
        if (run.tracker) {
            std::lock_guard lock(stateMutex_);
            if (run.tracker->isDone(index)) {
                last = index;
                return true;
            }
        }
        ChunkData item;
        item.chunkIndex = index;
        item.totalChunks = run.totalChunks;
        // Encrypted by a worker at the next indexes of the content's stream; never in the
        // transfer checksum.
        std::optional<ChunkBuffer> buffer = run.takeBuffer();
        if (!buffer) {
            stopped = true;
            return false;
        }
        if (bytes.size() > buffer->capacity())
            throw RuntimeError(fmt::format("A sidecar piece of {} bytes exceeds the chunk size {}",
                                           bytes.size(), buffer->capacity()));
        std::copy(bytes.begin(), bytes.end(), buffer->data());
        buffer->setSize(bytes.size());
        item.data = run.share(std::move(*buffer));
        bool queued = false;
        while (!queued && !run.cancelled)
            queued = run.queue.pushFor(std::move(item), std::chrono::seconds(1));
        if (!queued) {
            stopped = true;
            return false;
        }
        last = index;
        return true;
    });
    // A pause or a failure stopped the sidecar: its remaining chunks are still to come.
    if (stopped || run.cancelled || !run.tracker) return;
    std::unique_lock lock(stateMutex_);
    const std::int64_t total = run.tracker->getTotalChunks();
    // Chunks done in an earlier run stay counted, even when this producer gave fewer pieces.
    for (std::int64_t i = total; i > last; --i)
        if (run.tracker->isDone(i)) {
            last = i;
            break;
        }
    if (last >= total) return;
    log().info(fmt::format("The sidecar came out smaller than announced: {} chunks instead of {}",
                           last, total));
    run.tracker->data().set("totalChunks", Value(last));
    lock.unlock();
    requestSave(run);
}

// --- consumers ------------------------------------------------------------------------------

void PushUpload::chunkConsumer(Run& run) {
    while (!run.cancelled) {
        // Short slices, so that a consumer sees the flag soon after it is set.
        std::optional<ChunkData> item = run.queue.popFor(std::chrono::milliseconds(500));
        if (!item) continue;
        if (item->endMarker() || run.cancelled) {
            run.queue.taskDone();
            return;
        }
        Value result;
        try {
            if (!sealChunk(run, item->chunkIndex, item->data)) {
                run.queue.taskDone();
                return;
            }
            result = sendWithRetries(run, item->chunkIndex, item->data->view(), item->totalChunks);
        } catch (const std::exception& e) {
            result =
                Value(Dict{{"success", false},
                           {"message", formatAddonText("Consumer error for chunk {index}: {error}",
                                                       fmt::arg("index", item->chunkIndex),
                                                       fmt::arg("error", e.what()))},
                           {"permanent_failure", true}});
        }
        {
            std::lock_guard lock(run.resultsMutex);
            run.results.push_back(result);
        }
        if (!replySucceeded(result) && permanent(result)) {
            {
                std::lock_guard lock(run.failureMutex);
                if (!run.failure) run.failure.emplace(item->chunkIndex, failureMessage(result));
            }
            run.cancel();
            run.queue.taskDone();
            return;
        }
        run.queue.taskDone();
    }
}

bool PushUpload::sealChunk(Run& run, std::int64_t index, const std::shared_ptr<ChunkBuffer>& data) {
    if (!encryptor_) return true;
    try {
        encryptor_->encryptChunkInto(data->view(), data->data(),
                                     static_cast<std::uint64_t>(index - 1));
    } catch (const UploadTagMismatchError& e) {
        // A resumed upload whose content changed since the pause: nothing of it may be sent.
        sourceChanged(run, e.what());
        return false;
    }
    if (run.hashing && index <= run.fileChunks &&
        !run.toHash.push(static_cast<std::uint64_t>(index), data))
        return false; // the run stopped
    return true;
}

bool PushUpload::sleepUnlessCancelled(Run& run, double seconds) {
    if (services_.sleeper) {
        services_.sleeper(seconds);
        return !run.cancelled;
    }
    std::unique_lock lock(run.flagMutex);
    run.flagChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return run.cancelled.load(); });
    return !run.cancelled;
}

std::optional<TagEntry> PushUpload::tagFor(std::int64_t index) const {
    if (!encryptor_) return std::nullopt;
    return encryptor_->getTagForChunk(static_cast<std::uint64_t>(index));
}

void PushUpload::recordChunk(Run& run, std::int64_t index, const Value& reply) {
    {
        std::lock_guard lock(stateMutex_);
        std::optional<Value> tag;
        if (auto entry = tagFor(index))
            tag = Value(Dict{{"chunkIndex", Value(entry->chunkIndex)}, {"tag", entry->tag}});
        run.tracker->markDone(index, reply, tag);
    }
    // The worker takes its next chunk at once; the saver reports the chunk once a save holds it,
    // and flushState makes sure of that before the run ends.
    {
        std::lock_guard lock(run.saveMutex);
        ++run.chunkRecords;
    }
    requestSave(run);
}

bool PushUpload::savesCaughtUp(Run& run) {
    std::lock_guard lock(run.saveMutex);
    // After a failed save the run ends and the last save (flushState) decides.
    return run.reported >= run.chunkRecords || run.failedAt >= run.recorded;
}

void PushUpload::requestSave(Run& run) {
    {
        std::lock_guard lock(run.saveMutex);
        ++run.recorded;
    }
    run.saveWanted.notify_one();
}

void PushUpload::stateSaver(Run& run) {
    // One save at a time writes every change counted before it: changes made during a save share
    // the next one (the newest snapshot wins).
    std::unique_lock lock(run.saveMutex);
    while (true) {
        run.saveWanted.wait(lock, [&] {
            return run.stopSaving || (run.recorded > run.saved && run.recorded > run.failedAt);
        });
        if (run.recorded <= run.saved || run.recorded <= run.failedAt) return; // told to stop
        const std::uint64_t upTo = run.recorded;
        const std::uint64_t chunks = run.chunkRecords;
        lock.unlock();
        bool written = true;
        try {
            saveState(run);
        } catch (const std::exception& e) {
            // The next change tries again; the last save before the commit must succeed.
            log().warning(fmt::format("Could not save the upload state: {}", e.what()));
            written = false;
        }
        // Outcomes go out before the count that lets the monitor end, so it sees them all.
        if (written)
            for (std::uint64_t i = run.reported; i < chunks; ++i)
                run.progress.tryPush(Outcome::Sent);
        lock.lock();
        if (written) {
            run.saved = std::max(run.saved, upTo);
            run.reported = std::max(run.reported, chunks);
        } else {
            run.failedAt = upTo;
        }
    }
}

void PushUpload::saveState(Run& run) {
    // The snapshot is taken under the state lock, the slow write outside it, so the producer and
    // the workers go on meanwhile.
    std::string text;
    {
        std::lock_guard lock(stateMutex_);
        text = run.tracker->snapshot();
    }
    run.tracker->writeSnapshot(text);
}

void PushUpload::flushState(Run& run) {
    std::uint64_t upTo;
    {
        std::lock_guard lock(run.saveMutex);
        if (run.saved >= run.recorded) return;
        upTo = run.recorded;
    }
    saveState(run);
    std::lock_guard lock(run.saveMutex);
    run.saved = std::max(run.saved, upTo);
}

void PushUpload::checksumHasher(Run& run) {
    ::pthread_setname_np(::pthread_self(), "UploadHash");
    try {
        for (std::int64_t i = 1; i <= run.fileChunks; ++i) {
            std::optional<std::shared_ptr<const ChunkBuffer>> item = run.toHash.pop();
            if (!item) return; // the run stopped
            checksumSession_->update((*item)->view());
        }
    } catch (...) {
        run.hashError = std::current_exception();
        run.cancel();
    }
}

Value PushUpload::sendWithRetries(Run& run, std::int64_t index, ByteView data,
                                  std::int64_t totalChunks) {
    const std::int64_t maxAttempts = settings_.maxRetriesPerChunk;
    std::int64_t attempt = 0;
    double wait = settings_.initialRetryDelay;
    std::string lastError;
    while (attempt < maxAttempts) {
        if (run.cancelled) {
            print(formatAddonText("Chunk #{chunk}: Upload cancelled before attempt {attempt}",
                                  fmt::arg("chunk", index), fmt::arg("attempt", attempt + 1)));
            run.progress.tryPush(Outcome::GivenUp);
            return failed(formatAddonText("Chunk #{chunk} cancelled before attempt {attempt}",
                                          fmt::arg("chunk", index),
                                          fmt::arg("attempt", attempt + 1)));
        }
        if (attempt > 0) {
            double jitter;
            {
                std::lock_guard lock(randomMutex_);
                std::uniform_real_distribution<double> spread(-settings_.retryJitter,
                                                              settings_.retryJitter);
                jitter = settings_.retryJitter > 0 ? spread(random_) : 0.0;
            }
            const double delay = std::max(0.0, wait + jitter);
            print(formatAddonText(
                "Retrying chunk #{chunk} (attempt {current}/{total}) in {delay:.2f}s...",
                fmt::arg("chunk", index), fmt::arg("current", attempt + 1),
                fmt::arg("total", maxAttempts), fmt::arg("delay", delay)));
            if (!sleepUnlessCancelled(run, delay)) {
                run.progress.tryPush(Outcome::GivenUp);
                return failed(formatAddonText("Chunk #{chunkIndex} cancelled during retry delay",
                                              fmt::arg("chunkIndex", index)));
            }
            wait *= settings_.retryBackoffFactor;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto limit = std::chrono::seconds(settings_.chunkExecutorTimeout);
        bool executorTimedOut = false;
        auto keepGoing = [&] {
            if (run.cancelled) return false;
            if (std::chrono::steady_clock::now() - started > limit) {
                executorTimedOut = true;
                return false;
            }
            return true;
        };
        Value reply =
            _postChunk(run.uid, run.t, run.filename, run.size, data, index, totalChunks, keepGoing);
        if (executorTimedOut) {
            lastError = formatAddonText(
                "Chunk #{chunkIndex} executor timeout after {seconds} seconds",
                fmt::arg("chunkIndex", index), fmt::arg("seconds", settings_.chunkExecutorTimeout));
            ++attempt;
            continue;
        }
        if (run.cancelled && !replySucceeded(reply)) {
            // The stop (a pause, another chunk's failure, Ctrl+C) cut this attempt short.
            run.progress.tryPush(Outcome::GivenUp);
            return failed(formatAddonText("Chunk #{chunk} cancelled during attempt {attempt}",
                                          fmt::arg("chunk", index),
                                          fmt::arg("attempt", attempt + 1)));
        }
        if (replySucceeded(reply)) {
            // Recorded even when the stop came meanwhile: the service holds the chunk, so a
            // resume need not send it again.
            try {
                if (run.tracker) recordChunk(run, index, reply); // the saver reports it as sent
                countTowardPause(run);
                run.progress.tryPush(Outcome::Recorded);
                if (!run.tracker) run.progress.tryPush(Outcome::Sent);
                return reply;
            } catch (const std::exception& e) {
                lastError =
                    formatAddonText("Executor error for chunk #{chunkIndex}: {error}",
                                    fmt::arg("chunkIndex", index), fmt::arg("error", e.what()));
                ++attempt;
                print(lastError);
                log().error(lastError);
                continue;
            }
        }
        lastError = failureMessage(reply);
        ++attempt;
        if (attempt < maxAttempts)
            print(formatAddonText("Chunk #{chunk} attempt {attempt} failed: {message}",
                                  fmt::arg("chunk", index), fmt::arg("attempt", attempt),
                                  fmt::arg("message", lastError)));
        else
            print(formatAddonText("Chunk #{chunk} attempt {attempt} failed (FINAL): {message}",
                                  fmt::arg("chunk", index), fmt::arg("attempt", attempt),
                                  fmt::arg("message", lastError)));
    }
    const std::string text = formatAddonText(
        "Chunk #{chunkIndex} FAILED PERMANENTLY after {maxRetriesPerChunk} attempts. Last error: "
        "{lastError}",
        fmt::arg("chunkIndex", index), fmt::arg("maxRetriesPerChunk", maxAttempts),
        fmt::arg("lastError", lastError));
    print(text);
    run.progress.tryPush(Outcome::GivenUp);
    return Value(Dict{{"success", false}, {"message", text}, {"permanent_failure", true}});
}

// --- monitor --------------------------------------------------------------------------------

void PushUpload::progressMonitor(Run& run) {
    std::int64_t successful = run.startedDone;
    const std::int64_t startingCount = successful;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(overallTimeoutSeconds(run.size));
    Throttler throttle(1.0);
    const double size = static_cast<double>(run.size);
    const double total = static_cast<double>(run.totalChunks);
    const double perChunk = run.totalChunks > 0 ? size / total : size;
    double uploaded = 0;
    bool draining = false;

    auto handle = [&](Outcome o) {
        if (o != Outcome::Sent) return;
        ++successful;
        uploaded = std::min(static_cast<double>(successful) * perChunk, size);
        const double runBytes =
            run.totalChunks > 0 ? static_cast<double>(successful - startingCount) * perChunk : 0;
        const double elapsed = std::max(
            0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const double speed = runBytes / elapsed;
        const double percentage = size > 0 ? uploaded * 100 / size : 100;
        print(formatAddonText(
            "Progress: {successfulChunks}/{totalChunks} chunks. {uploadedSize}/{totalSize} "
            "({percentage:.2f}%), {speed}/sec",
            fmt::arg("successfulChunks", successful), fmt::arg("totalChunks", run.totalChunks),
            fmt::arg("uploadedSize", formatSize(uploaded)), fmt::arg("totalSize", formatSize(size)),
            fmt::arg("percentage", percentage), fmt::arg("speed", formatSize(speed))));
        if (throttle.shouldTrigger())
            EventService::getInstance().trigger(
                UploadEvent::uploadProgress,
                Payload{{"uploadId", run.tracker ? run.tracker->data().get("uid") : Value()},
                        {"completedChunks", Value(successful)},
                        {"totalChunks", Value(run.totalChunks)},
                        {"percentage", percentage},
                        {"bytesTransferred", Value(static_cast<std::int64_t>(uploaded))},
                        {"totalBytes", Value(run.size)},
                        {"speed", Value(static_cast<std::int64_t>(speed))},
                        {"elapsedTime", elapsed},
                        {"estimatedRemaining",
                         speed > 0 ? Value((size - uploaded) / speed) : Value()}});
    };

    while (!run.cancelled) {
        if (Interrupt::requested()) {
            run.interrupted = true;
            run.cancel();
            break;
        }
        if (auto o = run.progress.popFor(std::chrono::milliseconds(250))) {
            handle(*o);
            continue;
        }
        if (!draining) {
            if (run.producerDone) {
                draining = true;
            } else if (std::chrono::steady_clock::now() > deadline) {
                print(formatAddonText(
                    "Upload timed out after {timeout} seconds. Cancelling remaining operations.",
                    fmt::arg("timeout", overallTimeoutSeconds(run.size))));
                run.cancel();
                throw UploadTimedOut();
            }
        }
        if (draining && run.queue.waitAllDoneFor(std::chrono::seconds(0)) &&
            (!run.tracker || savesCaughtUp(run))) {
            while (auto o = run.progress.popFor(std::chrono::seconds(0)))
                handle(*o);
            break;
        }
    }
    run.monitorCount = successful;
}

void PushUpload::countTowardPause(Run& run) {
    if (!run.pausePercentage) return;
    std::lock_guard lock(run.pauseMutex);
    ++run.replies;
    if (run.pauseReached) return;
    // The pause takes effect at the reply, not at its save, and in the worker that had it, so
    // that no worker starts a further chunk however late the monitor looks.
    const double current =
        run.totalChunks > 0
            ? static_cast<double>(run.replies) * 100 / static_cast<double>(run.totalChunks)
            : 0;
    if (current < *run.pausePercentage) return;
    run.pauseReached = true;
    run.cancel();
    print(formatAddonText(
        "Pause requested at {currentPercentage:.1f}%, allowing in-flight chunks to complete...",
        fmt::arg("currentPercentage", current)));
}

void PushUpload::reportPause(Run& run) {
    // Chunks on their way at the pause may have been recorded after the monitor stopped: the
    // figures are those of the saved state, which a resume starts from.
    std::int64_t completed = run.monitorCount;
    if (run.tracker) {
        std::lock_guard lock(stateMutex_);
        completed = run.tracker->getCompletedCount();
    }
    const double size = static_cast<double>(run.size);
    const double total = static_cast<double>(run.totalChunks);
    const double perChunk = run.totalChunks > 0 ? size / total : size;
    const double uploaded = std::min(static_cast<double>(completed) * perChunk, size);
    const double percentage =
        run.totalChunks > 0 ? static_cast<double>(completed) * 100 / total : 0;
    EventService::getInstance().trigger(
        UploadEvent::uploadPaused,
        Payload{{"uploadId", run.uid},
                {"percentage", percentage},
                {"completedChunks", Value(completed)},
                {"totalChunks", Value(run.totalChunks)},
                {"bytesTransferred", Value(static_cast<std::int64_t>(uploaded))}});
    throw PauseUploadError(percentage, completed, run.totalChunks);
}

} // namespace pwk
