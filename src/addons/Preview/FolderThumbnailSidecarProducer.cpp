/*
 * Builds a side stream for a folder upload: a JSON manifest followed by thumbnails, in one
 * temporary file, with an index of byte ranges. tell() writes the manifest, announces an estimated
 * size and starts a thread that appends thumbnails up to that size. upload() and commit() first
 * wait for that thread, then send the file in pieces and return the index. getState() and
 * fromState() carry a producer across a pause. The shared mutex guards index, flags and file path;
 * a separate set tracks temporary files that no resume state names, so they can be deleted.
 */
#include "addons/Preview/FolderThumbnailSidecarProducer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "addons/Preview/PreviewManifest.h"
#include "addons/Preview/ThumbnailGenerator.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/Types.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& log() { return getLogger("addons.Preview.Sidecar"); }

// Paths compared alike whatever their spelling: lexically normal, no trailing separator.
std::string normalised(const std::string& path) {
    // "/a/./b/" becomes "/a/b". The loop stops at one character, so the root "/" survives.
    std::string p = fs::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    // write() may take only part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is repeated; another failure, or no progress, throws.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw RuntimeError(fmt::format("write failed: {}", std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
}

// A half-open range: the end is the first byte after the data, so a neighbour can start at the
// same number.
Value range(std::uint64_t start, std::uint64_t end) {
    return Value(
        List{Value(static_cast<std::int64_t>(start)), Value(static_cast<std::int64_t>(end))});
}

std::optional<std::int64_t> intAt(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v || !v->isInt()) return std::nullopt;
    return v->asInt();
}

std::string textAt(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    return v && v->isString() ? v->asString() : std::string();
}

// Temporary files no resume state names yet: nothing could ever find them again, so they go
// with their producer or, at the latest, when the program ends (which skips destructors).
struct UnclaimedFiles {
    std::mutex mutex;
    std::set<std::string> paths;
};
UnclaimedFiles& unclaimed() {
    // Never freed, because the shutdown observer and late destructors may still need it.
    static auto* files = new UnclaimedFiles();
    return *files;
}

void removeUnclaimedAtShutdown() {
    static std::once_flag subscribed;
    // The first sidecar file of the process subscribes the cleanup; later calls do nothing.
    std::call_once(subscribed, [] {
        auto& service = EventService::getInstance();
        service.registerEvent(PWKEvent::applicationShutdown.key());
        static const ObserverPtr observer = makeObserver([](const Payload&) {
            std::lock_guard lock(unclaimed().mutex);
            for (const auto& path : unclaimed().paths) {
                std::error_code ec;
                fs::remove(path, ec);
            }
            unclaimed().paths.clear();
        });
        service.subscribe(PWKEvent::applicationShutdown.key(), observer);
    });
}

// Once a file is claimed, neither the destructor nor the shutdown cleanup deletes it; a resume
// state or commit() answers for it.
void claim(const std::string& path) {
    std::lock_guard lock(unclaimed().mutex);
    unclaimed().paths.erase(path);
}

} // namespace

FolderThumbnailSidecarProducer::Options FolderThumbnailSidecarProducer::Options::defaults() {
    Options o;
    // A failure here throws out to tell(), which then goes on without thumbnails.
    o.obtainGenerator = [] { ThumbnailGenerator::getInstance().initialize(); };
    // The stop token is not used, so a thumbnail already being made runs to its end before a stop
    // takes effect.
    o.makeThumbnail = [](const std::string& path, const std::string& arcname,
                         const std::string& mimeType,
                         std::stop_token) -> std::optional<std::string> {
        auto made =
            ThumbnailGenerator::getInstance().generateThumbnailData(path, arcname, mimeType);
        if (!made) return std::nullopt;
        return std::move(made->data);
    };
    return o;
}

FolderThumbnailSidecarProducer::FolderThumbnailSidecarProducer(
    std::string uid, std::string folderPath, std::string zipFileName, std::uint64_t zipFileSize,
    std::vector<FileItem> allFiles, std::shared_ptr<SourceReader> reader, Options options)
    : uid_(std::move(uid)), folderPath_(std::move(folderPath)),
      zipFileName_(std::move(zipFileName)), zipFileSize_(zipFileSize),
      allFiles_(std::move(allFiles)), reader_(std::move(reader)), options_(std::move(options)) {}

FolderThumbnailSidecarProducer::~FolderThumbnailSidecarProducer() {
    {
        std::lock_guard lock(threadMutex_);
        if (thread_.joinable()) {
            // The thread works on this object's members, so it must have ended before they are
            // destroyed.
            thread_.request_stop();
            thread_.join();
        }
    }
    // A file that no resume state names (the announcement failed, say) only holds the
    // folder's names for nobody.
    if (tempFilePath_) {
        bool unclaimedFile = false;
        {
            std::lock_guard lock(unclaimed().mutex);
            // Erasing and asking are one step under the lock: only a path still in the set is
            // deleted below, so a file named by a resume state stays.
            unclaimedFile = unclaimed().paths.erase(*tempFilePath_) > 0;
        }
        std::error_code ec;
        if (unclaimedFile) fs::remove(*tempFilePath_, ec);
    }
}

// The announced estimate, not the number of bytes in the file. It is 0 until tell() or fromState()
// sets it.
std::uint64_t FolderThumbnailSidecarProducer::size() const { return estimatedSize_; }

std::optional<std::string> FolderThumbnailSidecarProducer::tempFilePath() const {
    std::lock_guard lock(shared_->mutex);
    return tempFilePath_;
}

std::uint64_t
FolderThumbnailSidecarProducer::estimateFor(const std::optional<std::string>& mimeType) {
    // A typical thumbnail size by kind, plus 200 bytes and a fifth on top. Without an image or
    // video type that is (12288 + 200) * 1.2 = 14985.6, cut to 14985.
    double t = 12288;
    if (mimeType && mimeType->rfind("image/", 0) == 0)
        t = 20480;
    else if (mimeType && mimeType->rfind("video/", 0) == 0)
        t = 25600;
    return static_cast<std::uint64_t>(std::floor((t + 200) * 1.2));
}

// Replaces each byte outside letters, digits, "_" and "-" and keeps at most 64 of them, so a uid
// cannot add a path separator: "a/b c" gives "sidecar_a_b_c_folder_". fromState() recognises its
// own files by the leading "sidecar_", so the two must change together.
std::string FolderThumbnailSidecarProducer::tempFilePrefix(const std::string& uid) {
    std::string safe;
    for (char c : uid) {
        if (safe.size() >= 64) break;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        safe += ok ? c : '_';
    }
    return "sidecar_" + safe + "_folder_";
}

// --- tell -----------------------------------------------------------------------------------

std::string FolderThumbnailSidecarProducer::tell() {
    bool withThumbnails = true;
    try {
        if (options_.obtainGenerator) options_.obtainGenerator();
    } catch (const std::exception& e) {
        log().warning(fmt::format(
            "[Sidecar] Thumbnail generator unavailable, skipping thumbnails: {}", e.what()));
        // The manifest needs no generator, so the sidecar is still offered with the manifest
        // alone.
        withThumbnails = false;
    }

    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    std::string name = (folder / (tempFilePrefix(uid_) + "XXXXXX.bin")).string();
    // Fills in the X characters in `name` itself; the 4 is the length of ".bin", which stays as it
    // is.
    int fd = ::mkstemps(name.data(), 4); // 0600
    if (fd < 0) {
        log().warning(
            fmt::format("[Sidecar] Could not create the sidecar file: {}", std::strerror(errno)));
    } else {
        // Subscribed before the path is recorded, so a recorded file always has its cleanup in
        // place.
        removeUnclaimedAtShutdown();
        {
            std::lock_guard lock(unclaimed().mutex);
            unclaimed().paths.insert(name);
        }
        std::lock_guard lock(shared_->mutex);
        tempFilePath_ = name;
    }

    std::uint64_t written = 0;
    // Stands in the estimate when no manifest gets written.
    std::uint64_t manifestSize = 1024;
    try {
        std::optional<Dict> manifest =
            reader_ ? buildPreviewManifest(*reader_, uid_) : std::nullopt;
        const Value* entries = manifest ? manifest->find("entries") : nullptr;
        if (!entries || !entries->isList() || entries->asList().empty()) {
            log().warning("[Sidecar] No folder manifest for the sidecar");
        } else if (fd >= 0) {
            const std::string json = toJson(Value(*manifest), JSON_COMPACT_ASCII);
            writeAll(fd, json);
            written = json.size();
            // The real length replaces the assumed one. The manifest takes the first bytes of the
            // stream, so the first thumbnail starts at `written`.
            manifestSize = json.size();
            std::lock_guard lock(shared_->mutex);
            shared_->index.set("manifest", range(0, json.size()));
            log().info(fmt::format("[Sidecar] Wrote manifest: {} bytes", json.size()));
        }
    } catch (const std::exception& e) {
        log().warning(fmt::format("[Sidecar] Could not build the folder manifest: {}", e.what()));
    }

    std::uint64_t sum = 0;
    if (withThumbnails) {
        for (const auto& [path, mime] : allFiles_) {
            std::error_code sizeError;
            (void)fs::file_size(path, sizeError);
            // The size itself is not used: the call only tests whether the file can be read. One
            // that cannot adds nothing to the estimate.
            if (sizeError) {
                log().warning(fmt::format("[Sidecar] Cannot read the size of {}: {}", path,
                                          sizeError.message()));
                continue;
            }
            sum += estimateFor(mime);
        }
    }
    // Half as much again is added for the thumbnails. A 1000 byte manifest and two images give
    // 1000 + 1.5 * (2 * 24816) = 75448. The receiver is told this number and the thread is held to
    // it.
    estimatedSize_ =
        manifestSize + static_cast<std::uint64_t>(std::floor(1.5 * static_cast<double>(sum)));
    log().info(fmt::format("[Sidecar] Estimated sidecar size: {} bytes", estimatedSize_));

    if (withThumbnails && fd >= 0) {
        {
            std::lock_guard lock(shared_->mutex);
            // Set before the thread exists. Set inside the thread, it could come too late for a
            // finishGeneration() called at once, which would then stop the work instead of waiting
            // for it.
            shared_->running = true;
        }
        std::lock_guard lock(threadMutex_);
        // The thread takes over the descriptor and closes it when it ends. Offset and limit are
        // passed as copies, so it reads no changing member for them.
        thread_ = std::jthread([this, fd, written, limit = estimatedSize_](std::stop_token stop) {
            generate(stop, fd, written, limit);
        });
        log().info("[Sidecar] Thumbnail generation started");
    } else {
        // No thread will run, so the descriptor is closed here and the stream counts as complete
        // with what it holds.
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(shared_->mutex);
        shared_->generated = true;
        log().info(
            "[Sidecar] Skipping thumbnail generation (wx unavailable), manifest-only sidecar");
    }
    return _encodeSidecarInfo(Value(Dict{{"size", static_cast<std::int64_t>(estimatedSize_)}}));
}

// --- generation -----------------------------------------------------------------------------

void FolderThumbnailSidecarProducer::generate(std::stop_token stop, int fd, std::uint64_t offset,
                                              std::uint64_t limit) {
    // Becomes true only at the end of the try block. A stop or a reached limit also gets there,
    // since the index then lists only whole thumbnails; an exception that leaves the loop does
    // not.
    bool completed = false;
    try {
        std::map<std::string, std::string> arcnames;
        // Links paths on disk to names in the archive. Both sides are normalised so that different
        // spellings meet; for a path that occurs twice the first name is kept.
        for (const auto& entry : previewFileEntries(*reader_))
            if (entry->path) arcnames.emplace(normalised(*entry->path), entry->arcname);
        std::size_t made = 0;
        const std::uint64_t start = offset;
        for (std::size_t i = 0; i < allFiles_.size() && !stop.stop_requested(); ++i) {
            const auto& [path, mime] = allFiles_[i];
            auto found = arcnames.find(normalised(path));
            if (found == arcnames.end()) {
                log().warning(fmt::format("[Sidecar] No arcname found for {}", path));
                continue;
            }
            try {
                std::optional<std::string> thumb =
                    options_.makeThumbnail(path, found->second, mime.value_or(""), stop);
                if (!thumb || thumb->empty()) continue;
                // A stop asked for while the thumbnail was made: what upload reads stays put.
                if (stop.stop_requested()) break;
                // Ends the whole run rather than skipping one file, so the stream never outgrows
                // what was announced. With a limit of 75448 and 70000 bytes written, a thumbnail
                // of 6000 no longer fits.
                if (offset + thumb->size() > limit) {
                    log().warning(fmt::format("[Sidecar] Size limit reached: {} + {} bytes exceed "
                                              "{} at file {} of {}",
                                              offset, thumb->size(), limit, i + 1,
                                              allFiles_.size()));
                    break;
                }
                try {
                    writeAll(fd, *thumb);
                } catch (const std::exception& e) {
                    // Nothing of a partly written thumbnail stays in the stream; the rest of
                    // the files would fail alike.
                    log().warning(
                        fmt::format("[Sidecar] Thumbnail of {} not written: {}", path, e.what()));
                    if (::ftruncate(fd, static_cast<off_t>(offset)) != 0)
                        log().warning("[Sidecar] Could not cut the sidecar file back");
                    break;
                }
                // Locked only after the write, so the index never names bytes that are not in the
                // file yet and slow work does not hold up readers.
                std::lock_guard lock(shared_->mutex);
                Value* thumbs = shared_->index.find("thumb");
                // The section is created with the first thumbnail, so an index without thumbnails
                // has no "thumb" key.
                if (!thumbs) {
                    shared_->index.set("thumb", Value(Dict{{"hash", Value(Dict{})}}));
                    thumbs = shared_->index.find("thumb");
                }
                thumbs->asDict().at("hash").asDict().set(entryHash(found->second),
                                                         range(offset, offset + thumb->size()));
                // The end of this thumbnail is the start of the next; skipped or failed files
                // leave no gap.
                offset += thumb->size();
                ++made;
            } catch (const std::exception& e) {
                // One bad file costs only its own thumbnail; the loop goes on with the next.
                log().warning(fmt::format("[Sidecar] Thumbnail of {} failed: {}", path, e.what()));
            }
        }
        log().info(fmt::format("[Sidecar] Thumbnails written: {} bytes, {} thumbnails",
                               offset - start, made));
        // These ranges come from the reader's entries and do not point into the sidecar stream: an
        // offset of 100 and a length of 50 give 100, 150, "file". Entries without an offset or
        // without data are left out.
        Dict files;
        for (const auto& entry : previewFileEntries(*reader_))
            if (entry->dataOffset && entry->dataLength != 0)
                files.set(entryHash(entry->arcname),
                          Value(List{Value(static_cast<std::int64_t>(*entry->dataOffset)),
                                     Value(static_cast<std::int64_t>(*entry->dataOffset +
                                                                     entry->dataLength)),
                                     Value("file")}));
        std::lock_guard lock(shared_->mutex);
        shared_->index.set("file", Value(Dict{{"hash", Value(std::move(files))}}));
        completed = true;
    } catch (const std::exception& e) {
        log().exception(fmt::format("[Sidecar] Thumbnail generation failed: {}", e.what()));
    }
    ::fsync(fd);
    ::close(fd);
    {
        std::lock_guard lock(shared_->mutex);
        // Both flags change under the mutex before the notification, so a waiter that checks them
        // cannot miss the end.
        shared_->generated = completed;
        shared_->running = false;
    }
    shared_->ended.notify_all();
}

// After this call nobody writes to the file or the index, which upload() and commit() rely on. It
// waits up to generationWait, then asks for a stop and joins. With no thread started, or on a
// second call, it returns at once.
void FolderThumbnailSidecarProducer::finishGeneration() {
    {
        // This lock ends with the block: the thread needs the same mutex to finish, so joining
        // while holding it would deadlock.
        std::unique_lock lock(shared_->mutex);
        if (shared_->running &&
            !shared_->ended.wait_for(lock, std::chrono::duration<double>(options_.generationWait),
                                     [&] { return !shared_->running; }))
            log().warning("[Sidecar] Thumbnail generation still running, stopping it");
    }
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

// --- upload and commit ----------------------------------------------------------------------

void FolderThumbnailSidecarProducer::upload(std::uint64_t chunkSize, const PieceSink& sink) {
    finishGeneration();
    const std::optional<std::string> path = tempFilePath();
    std::error_code ec;
    // A file of no length, an unreadable one and a chunk size of 0 all end here without a call to
    // the sink.
    if (!path || chunkSize == 0 || fs::file_size(*path, ec) == 0 || ec) {
        log().warning("[Sidecar] No sidecar data to upload");
        return;
    }
    std::ifstream in(*path, std::ios::binary);
    std::string piece(static_cast<std::size_t>(chunkSize), '\0');
    while (in) {
        // The last piece may be short: 2500 bytes at a chunk size of 1000 arrive as 1000, 1000 and
        // 500. When the size divides evenly, one more read gets nothing and ends the loop.
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        // A sink that returns false ends the upload. The view is valid only during the call,
        // because the next read overwrites the buffer.
        if (!sink(std::string_view(piece.data(), got))) return;
    }
}

std::string FolderThumbnailSidecarProducer::commit() {
    finishGeneration();
    if (const std::optional<std::string> path = tempFilePath()) {
        // Taken off the list first, since the file is removed right here. A failed removal is only
        // logged, as the index is still good.
        claim(*path);
        std::error_code ec;
        fs::remove(*path, ec);
        if (ec)
            log().warning(fmt::format("[Sidecar] Could not delete {}: {}", *path, ec.message()));
    }
    Dict index;
    {
        std::lock_guard lock(shared_->mutex);
        index = shared_->index;
    }
    // The stream could not be sent in full after a resume, so ranges into it would lead nowhere.
    // The "file" section does not depend on it and stays.
    if (dropRangesIntoStream_) {
        index.erase("manifest");
        index.erase("thumb");
    }
    return _encodeSidecarInfo(Value(Dict{{"manifest", Value(std::move(index))}}));
}

// --- resume state ---------------------------------------------------------------------------

Dict FolderThumbnailSidecarProducer::getState() const {
    // The resume file will name the temporary file: it stays for the resumed upload.
    if (const std::optional<std::string> path = tempFilePath()) claim(*path);
    // Each file becomes a pair of path and type, with null for an unknown type; fromState() reads
    // the same order back.
    List files;
    for (const auto& [path, mime] : allFiles_)
        files.push_back(Value(List{Value(path), mime ? Value(*mime) : Value()}));
    // Taken only now because tempFilePath() above locks the same mutex itself.
    std::lock_guard lock(shared_->mutex);
    return Dict{{"tempFilePath", tempFilePath_ ? Value(*tempFilePath_) : Value()},
                {"sidecarManifest", Value(shared_->index)},
                {"thumbnailsGenerated", shared_->generated},
                {"folderPath", folderPath_},
                {"zipFileName", zipFileName_},
                {"zipFileSize", Value(static_cast<std::int64_t>(zipFileSize_))},
                {"allFiles", Value(std::move(files))},
                {"uid", uid_},
                {"estimatedSize", Value(static_cast<std::int64_t>(estimatedSize_))}};
}

std::shared_ptr<FolderThumbnailSidecarProducer>
FolderThumbnailSidecarProducer::fromState(const Dict& state, std::shared_ptr<SourceReader> reader,
                                          bool sidecarChunksDone, Options options) {
    std::vector<FileItem> files;
    if (const Value* list = state.find("allFiles"); list && list->isList())
        for (const auto& item : list->asList()) {
            // A damaged item is skipped and the others are still restored.
            if (!item.isList() || item.asList().empty() || !item.asList()[0].isString()) continue;
            std::optional<std::string> mime;
            if (item.asList().size() > 1 && item.asList()[1].isString())
                mime = item.asList()[1].asString();
            files.emplace_back(item.asList()[0].asString(), std::move(mime));
        }
    auto p = std::make_shared<FolderThumbnailSidecarProducer>(
        textAt(state, "uid"), textAt(state, "folderPath"), textAt(state, "zipFileName"),
        static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, intAt(state, "zipFileSize").value_or(0))),
        std::move(files), std::move(reader), std::move(options));
    // The saved estimate is kept instead of computed anew, because that size has already been
    // announced. A negative number becomes 0, as the cast would turn it into a huge one.
    p->estimatedSize_ = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, intAt(state, "estimatedSize").value_or(0)));
    // Restored even if the file turns out to be gone: once the sidecar's chunks are sent, its
    // ranges still hold.
    if (const Value* index = state.find("sidecarManifest"); index && index->isDict())
        p->shared_->index = index->asDict();
    const std::string path = textAt(state, "tempFilePath");
    const Value* generated = state.find("thumbnailsGenerated");
    std::error_code ec;
    if (generated && generated->isBool() && generated->asBool() && !path.empty() &&
        fs::is_regular_file(path, ec)) {
        // The path is not put on the unclaimed list, so the file survives this producer too, until
        // commit() removes it.
        p->tempFilePath_ = path;
        p->shared_->generated = true;
        log().info("[Sidecar] Resume: reusing existing temp file " + path);
    } else {
        // An incomplete stream is of no use to anyone: nothing of it is left behind.
        if (!path.empty() && fs::path(path).filename().string().rfind("sidecar_", 0) == 0)
            fs::remove(path, ec);
        // With the sidecar's chunks all sent, the receiver has the bytes and the ranges stay
        // valid. Otherwise commit() has to leave them out.
        p->dropRangesIntoStream_ = !sidecarChunksDone;
        log().info("[Sidecar] Resume: temp file missing or incomplete, will regenerate");
    }
    return p;
}

} // namespace pwk
