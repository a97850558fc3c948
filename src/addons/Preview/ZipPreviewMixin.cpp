/*
 * Serves the preview of a share through three routes: a JSON manifest, single members and their
 * thumbnails. A request names a member by hash, which usableEntry resolves through the map in
 * PreviewShareState; the handlers of one factory share that state and its thumbnail cache.
 * Manifest and thumbnails are whole byte strings sent by encryptAndSendData, which ties a stream
 * name to one plaintext. Members are streamed by sendMemberBody and go through the download limit
 * and the start and post actions. Each route checks share access before anything else.
 */
#include "addons/Preview/ZipPreviewMixin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>

#include "addons/Preview/PreviewManifest.h"
#include "addons/Preview/PreviewToolkit.h"
#include "bases/Checksum/Blake2.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/E2EE/EncryptionMetaStorage.h"
#include "bases/Http/HttpServer.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/FolderScan.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/WholeChunks.h"
#include "bases/Server/Server.h"
#include "bases/Server/Types.h"
#include "bases/Settings/Settings.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.Preview"); }

using Query = DownloadHandler::Query;

// Sizes and offsets are unsigned in this code, while the chunk reader and the encryptor are given
// signed ones.
std::int64_t asOffset(std::uint64_t v) { return static_cast<std::int64_t>(v); }

} // namespace

// PreviewThumbStore -------------------------------------------------------------------------

std::optional<ThumbResult> PreviewThumbStore::getOrMake(const std::string& hash,
                                                        const std::string& streamId, bool isDefault,
                                                        bool capVariants,
                                                        const std::function<ThumbResult()>& make) {
    // An outer nullopt from this method means the size was refused by the cap, an inner one that
    // making failed. The promise matters just to the call that ends up making the image.
    std::promise<ThumbResult> promise;
    std::shared_future<ThumbResult> made;
    bool mine = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (auto hit = cached_.find(streamId); hit != cached_.end()) {
            // Marks the entry as most recently used. splice moves the node without copying it, so
            // the iterator held in cached_ stays valid.
            cache_.splice(cache_.begin(), cache_, hit->second);
            return ThumbResult(hit->second->second);
        }
        // Another request is making this very image: take its future and wait, so that the decode
        // runs once.
        if (auto it = making_.find(streamId); it != making_.end()) {
            made = it->second;
        } else {
            if (!isDefault && capVariants) {
                std::set<std::string>& sizes = variants_[hash];
                // The cap counts distinct stream names per hash. A name already counted passes
                // again, and the default size stays outside the count.
                if (!sizes.count(streamId) && sizes.size() >= MAX_VARIANTS) return std::nullopt;
                sizes.insert(streamId);
            }
            made = promise.get_future().share();
            making_.emplace(streamId, made);
            mine = true;
        }
    }
    // The wait is done without the mutex, so requests for other images go on meanwhile.
    if (!mine) return made.get();
    ThumbResult result;
    try {
        result = make();
    } catch (const std::exception& e) {
        log().debug("[ZIP Thumb] Thumbnail failed: {}", e.what());
    }
    {
        // Leaving making_ and entering the cache happen under one lock, so no request can fall
        // between the two and make a kept image again. Calls already waiting hold their own copy
        // of the future and do not need the map entry.
        std::lock_guard<std::mutex> guard(mutex_);
        making_.erase(streamId);
        // A failure reaches the calls waiting now but is not kept, so the next request tries
        // again.
        if (result) remember(streamId, result);
    }
    promise.set_value(result);
    return result;
}

// Runs with mutex_ held by getOrMake. The name is not in the cache yet, as a hit would have
// returned earlier and making_ lets one maker in per name.
void PreviewThumbStore::remember(const std::string& streamId, const ThumbResult& result) {
    // An image above a quarter of the budget is handed out but not kept. The same bound means the
    // loop below can never drop the entry just added.
    if (result->data.size() > CACHE_BYTES / 4) return;
    cache_.emplace_front(streamId, *result);
    cached_[streamId] = cache_.begin();
    bytes_ += result->data.size();
    while (bytes_ > CACHE_BYTES && !cache_.empty()) {
        bytes_ -= cache_.back().second.data.size();
        // The map entry goes first because its key is read from the list node that the next line
        // destroys.
        cached_.erase(cache_.back().first);
        cache_.pop_back();
    }
}

std::size_t PreviewThumbStore::cachedBytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

// PreviewShareState --------------------------------------------------------------------------

std::shared_ptr<const std::string> PreviewShareState::manifestJson(const SourceReader& reader,
                                                                   const std::string& uid) {
    // Held through the build, so simultaneous first requests wait for one manifest and do not each
    // build their own.
    std::lock_guard<std::mutex> guard(mutex_);
    // A factory reused for another server starts over.
    if (manifestFor_ != std::make_pair(&reader, uid)) {
        manifestBuilt_ = false;
        manifest_.reset();
        manifestFor_ = {&reader, uid};
    }
    // A flag of its own, since a null manifest is a valid answer that must be remembered too. If
    // the build throws, the flag stays false and the next request builds again.
    if (!manifestBuilt_) {
        std::optional<Dict> manifest = buildPreviewManifest(reader, uid);
        if (manifest) {
            log().info("[ZIP Manifest] {} entries of {}", manifest->at("count").asInt(),
                       reader.contentName());
            manifest_ = std::make_shared<const std::string>(toJson(*manifest, JSON_SPACED_ASCII));
        }
        manifestBuilt_ = true;
    }
    return manifest_;
}

std::shared_ptr<const std::map<std::string, std::string>>
PreviewShareState::hashMap(const SourceReader& reader) {
    // The map is not changed once it is handed out, and the caller shares its ownership, so it can
    // be used after the lock is gone even if another reader's map takes its place here.
    std::lock_guard<std::mutex> guard(mutex_);
    if (hashesFor_ != &reader) {
        hashes_.reset();
        hashesFor_ = &reader;
    }
    if (!hashes_) {
        auto map = std::make_shared<std::map<std::string, std::string>>();
        // Should two names give the same hash, emplace keeps the first one.
        for (const auto& entry : previewFileEntries(reader))
            map->emplace(entryHash(entry->arcname), entry->arcname);
        log().debug("[ZIP File] Hash map of {} entries", map->size());
        hashes_ = std::move(map);
    }
    return hashes_;
}

std::size_t thumbQueueLimit() {
    std::int64_t n = getEnv("PREVIEW_THUMB_QUEUE", std::int64_t{32});
    // Zero and negative settings count as unset: -5 gives 32, not a huge unsigned number.
    return static_cast<std::size_t>(n > 0 ? n : 32);
}

// Query values -------------------------------------------------------------------------------

std::optional<int> parseThumbSize(const std::optional<std::string>& value, int fallback) {
    // An absent value is fine and gives the fallback, whereas a malformed one gives nothing, so
    // the route can answer 400.
    if (!value) return fallback;
    int n = 0;
    const char* first = value->data();
    const char* last = first + value->size();
    auto [end, error] = std::from_chars(first, last, n);
    // The whole text must be one number: "420" passes, while "", "420px", " 420", "+420" and "0"
    // do not. A number too large for an int is reported by from_chars as an error.
    if (error != std::errc() || end != last || n < 1 || n > MAX_THUMB_SIZE) return std::nullopt;
    return n;
}

// Under encryption the name stands for one plaintext, so whatever changes the bytes must be part
// of it. Hash "ab" at the default size as JPEG gives "thumb/ab"; at 100 by 80 as PNG it gives
// "thumb/ab/100x80/png".
std::string thumbStreamId(const std::string& hash, int width, int height, bool jpeg) {
    if (width == DEFAULT_THUMB_WIDTH && height == DEFAULT_THUMB_HEIGHT && jpeg)
        return "thumb/" + hash;
    return "thumb/" + hash + "/" + std::to_string(width) + "x" + std::to_string(height) + "/" +
           (jpeg ? "jpeg" : "png");
}

// Routes -------------------------------------------------------------------------------------

void ZipPreviewMixin::registerEndpoints(DownloadHandler& handler) {
    // The routes keep raw pointers to the handler and this mixin. Both must live as long as the
    // map; the factory below gives the mixin to the handler for that.
    DownloadHandler* h = &handler;
    handler.getPathMap.emplace("/manifest", [this, h](const Query&) { handleZipManifest(*h); });
    handler.getPathMap.emplace("/file", [this, h](const Query& q) { handleZipFile(*h, q); });
    handler.getPathMap.emplace("/thumb", [this, h](const Query& q) { handleZipThumb(*h, q); });
}

// Resolves a hash to a member that exists on disk, or to nothing for whatever reason, which the
// routes answer with one 404. The hash is just a key into the map of scanned names and never
// becomes part of a path.
std::optional<ZipPreviewMixin::UsableEntry> ZipPreviewMixin::usableEntry(DownloadHandler& handler,
                                                                         const std::string& hash) {
    const auto& reader = handler.server.reader();
    if (!reader) return std::nullopt;
    auto hashes = share_->hashMap(*reader);
    if (!reader->supportFileAccess()) return std::nullopt;
    auto it = hashes->find(hash);
    if (it == hashes->end()) return std::nullopt;
    std::shared_ptr<const ManifestEntry> entry;
    try {
        // A reader that throws for this name is treated like an unknown hash, not as a server
        // error.
        entry = reader->getManifestEntry(it->second);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!entry || !entry->path) return std::nullopt;
    std::error_code ec;
    // The overload with an error code returns false for a file that has vanished, where the other
    // one would throw.
    if (!std::filesystem::is_regular_file(*entry->path, ec)) return std::nullopt;
    return UsableEntry{it->second, *entry->path, entry->size, previewMimeType(it->second), entry};
}

namespace {

// The entry's file opened the way the archive reads it: not through a link put in its place,
// the same file as at the scan, unchanged in size and time. -1 (with the reason logged) else.
int openUnchanged(const ManifestEntry& entry, const std::string& path) {
    // O_NONBLOCK keeps a FIFO put in the file's place from hanging the open; it is cleared once
    // the checks have passed.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // A member listed through a link has to be followed again, so links are refused just where the
    // scan saw none.
    if (entry.identity && !entry.identity->viaLink) flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        log().warning("[ZIP Thumb] Cannot open {}: {}", path, std::strerror(errno));
        return -1;
    }
    struct ::stat st {};
    std::optional<std::string> change;
    // The checks look at the open descriptor, not at the path, so what is verified is what will be
    // read even if the path changes afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        change = "Not a regular file: " + path;
    } else if (entry.identity && (static_cast<std::uint64_t>(st.st_dev) != entry.identity->device ||
                                  static_cast<std::uint64_t>(st.st_ino) != entry.identity->inode)) {
        change = "File replaced since it was listed: " + path;
    } else {
        // Seconds and nanoseconds become one number: 5 s and 500000000 ns give 5.5.
        Stat now;
        now.size = static_cast<std::uint64_t>(st.st_size);
        now.mtime =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
        change = changeAgainst(entry, now);
    }
    if (change) {
        log().warning("[ZIP Thumb] {}", *change);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// Thumbnail requests admitted at once; see thumbQueueLimit().
std::atomic<std::size_t>& thumbsInProgress() {
    // One counter for the whole process, so the limit is shared by all shares and handlers in it.
    static std::atomic<std::size_t> n{0};
    return n;
}

} // namespace

// False means nothing has been sent, so the caller can still answer with an error.
bool ZipPreviewMixin::encryptAndSendData(DownloadHandler& handler, const std::string& data,
                                         const std::string& streamId,
                                         const std::string& contentType) {
    E2EEManager* e2ee =
        handler.server.config().e2eeEnabled ? handler.server.e2eeManager() : nullptr;
    if (!e2ee) {
        handler._sendBytes(data, contentType, {{"Cache-Control", "no-cache"}});
        return true;
    }
    // The stream's nonces may only ever cover this one plaintext.
    std::string digest =
        blake2bHex(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 32);
    // The same bytes under the same name may be sent again. A thumbnail dropped from the cache and
    // made anew therefore has to come out identical, or it is refused here.
    if (!e2ee->encryptionMetaStorage()->claimStream(streamId, digest)) {
        log().warning("[ZIP] Stream {} already carried other bytes", streamId);
        return false;
    }
    StreamEncryptor encryptor =
        e2ee->createEncryptor(streamId, static_cast<std::int64_t>(data.size()), 0, true, streamId);
    std::string sealed(data.size(), '\0');
    std::size_t chunk = e2ee->chunkSize();
    // Ten bytes with a chunk of 4 are sealed as 4, 4 and 2, each at its own offset. Empty data
    // skips the loop and sends an empty body.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::size_t n = std::min(chunk, data.size() - at);
        encryptor.encryptChunkInto(
            ByteView(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n),
            reinterpret_cast<std::uint8_t*>(sealed.data()) + at);
    }
    handler._sendBytes(sealed, contentType, {{"Cache-Control", "no-cache"}});
    return true;
}

// A share without a manifest gets 404. A manifest that differs from the one already sent under
// this stream name gets 500, as its bytes may not go out under the same nonces.
void ZipPreviewMixin::handleZipManifest(DownloadHandler& handler) {
    if (!handler._requireShareAccess()) return;
    try {
        const auto& reader = handler.server.reader();
        auto manifest = reader ? share_->manifestJson(*reader, handler.server.uid()) : nullptr;
        if (!manifest) {
            handler.sendError(404, "Manifest not available for this file type");
            return;
        }
        if (!encryptAndSendData(handler, *manifest, "manifest", "application/json; charset=utf-8"))
            handler.sendError(500, "Manifest changed");
    } catch (const std::exception& e) {
        handler.sendInternalError("[ZIP Manifest] Manifest failed", e);
    }
}

namespace {

// The bytes `start` to `end` (inclusive) of the archive member, sealed chunk by chunk under
// encryption, and the reply's end.
void sendMemberBody(DownloadHandler& handler, SourceReader& reader, const std::string& arcname,
                    E2EEManager* e2ee, const std::string& hash, std::uint64_t start,
                    std::uint64_t end, std::uint64_t size) {
    std::size_t chunk = e2ee ? e2ee->chunkSize() : static_cast<std::size_t>(transferChunkSize());
    // Both offsets are inclusive, as in a Range header.
    ChunkIterator pass = reader.iterFileChunks(arcname, chunk, asOffset(start), asOffset(end));
    Bytes piece;
    if (e2ee) {
        // Sealing starts at the number of the first chunk sent: with a chunk of 4, start 8 gives
        // chunk 2. The division is exact because handleZipFile has refused unaligned starts.
        StreamEncryptor encryptor =
            e2ee->createEncryptor(arcname, asOffset(size), start / chunk, true, hash);
        WholeChunks chunks(*pass, chunk);
        while (chunks.nextInto(piece)) {
            // Sealed in place, so the buffer holds what goes out and is then used for the next
            // piece.
            encryptor.encryptChunkInto(piece, piece.data());
            handler.exchange().write(piece.data(), piece.size());
        }
    } else {
        while (pass->nextInto(piece))
            handler.exchange().write(piece.data(), piece.size());
    }
    handler.exchange().finish();
}

} // namespace

// Sends one member, whole or in part. The checks that can still end in an error reply come before
// the head, and the download is counted after the body.
void ZipPreviewMixin::handleZipFile(DownloadHandler& handler, const Query& query) {
    if (!handler._requireShareAccess()) return;
    auto hash = DownloadHandler::queryValue(query, "hash");
    if (!hash) {
        handler.sendError(400, "Missing 'hash' parameter");
        return;
    }
    // Decides how a failure is reported: before the head an error reply is possible, after it the
    // connection can just be cut.
    bool headSent = false;
    std::optional<Server::DownloadPlace> place;
    bool registered = false;
    // The start actions' traces leave the stores on every way out.
    struct Unregister {
        DownloadHandler& handler;
        // A reference, so the destructor sees the value at the way out. It runs after the catch
        // block, which lets the exception actions still find their traces.
        const bool& registered;
        ~Unregister() {
            if (!registered) return;
            handler.server.httpDownloadCompletionStore().unregister(handler.downloadId());
            handler.server.downloadProgressStore().unregister(handler.downloadId());
        }
    } unregister{handler, registered};
    auto finishDownload = [&](std::uint64_t size) { handler.handlePostDownloadActions(size); };
    try {
        auto entry = usableEntry(handler, *hash);
        if (!entry) {
            log().warning("[ZIP File] No usable entry for hash {}", *hash);
            handler.sendError(404, "File not found");
            return;
        }
        E2EEManager* e2ee =
            handler.server.config().e2eeEnabled ? handler.server.e2eeManager() : nullptr;
        std::uint64_t size = entry->size;
        std::uint64_t start = 0;
        // Inclusive end. For an empty member it is 0 as well, but nothing is read then, as the
        // route returns before the body.
        std::uint64_t end = size ? size - 1 : 0;
        int status = 200;
        http::Headers headers{{"Content-Type", entry->mimeType}};
        // The finishing headers carry it already when the share's content takes ranges.
        const auto& reader = handler.server.reader();
        if (!(reader->supportsRange() && reader->size()))
            headers.push_back({"Accept-Ranges", "bytes"});
        headers.push_back(
            {"Content-Disposition", "inline; filename=" + DownloadHandler::quote(entry->arcname)});
        if (handler.range) {
            start = handler.range->start;
            // Also catches each range on an empty member, which keeps size - 1 below from wrapping
            // around.
            if (start >= size) {
                handler.sendError(416, "Range start beyond file size");
                return;
            }
            // An open or overlong end is cut to the last byte: with size 10, both "5-" and "5-99"
            // give 5 to 9.
            end =
                (handler.range->end && *handler.range->end < size) ? *handler.range->end : size - 1;
            if (e2ee) {
                std::size_t chunk = e2ee->chunkSize();
                // Chunks are sealed whole, so a range must cover whole ones; just the last may be
                // short. With a chunk of 4 and size 10, 4-7 and 8-9 pass, while 4-6 and 2-7 get
                // 416.
                bool aligned = start % chunk == 0 && ((end + 1) % chunk == 0 || end == size - 1);
                if (!aligned) {
                    handler.sendError(416, "Range not aligned to the encryption chunks");
                    return;
                }
            }
            status = 206;
            headers.push_back({"Content-Length", std::to_string(end - start + 1)});
            headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(end) + "/" +
                                                    std::to_string(size)});
        } else {
            headers.push_back({"Content-Length", std::to_string(size)});
        }
        // A member fetched is a download like the content's own: it takes a place in the
        // download limit, runs the start and post actions and counts once it reached the
        // member's last byte. Parts of it under one `dl` share the place.
        if (!handler.exchange().headOnly()) {
            auto dl = DownloadHandler::queryValue(query, "dl");
            // Requests with the same hash and `dl` give the same key; without `dl` no key is
            // passed. A HEAD request never gets here and takes no place.
            place = handler._takeDownloadPlace(dl ? std::optional("file:" + *hash + ":" + *dl)
                                                  : std::nullopt);
            // Without a place the route ends here and adds no reply of its own.
            if (!place) return;
            handler.setDownloadStartTime(wallClockSeconds());
            // Set before the start actions, so that whatever they registered is removed even when
            // they throw halfway.
            registered = true;
            try {
                handler.handleStartDownloadActions(size);
            } catch (const PermissionError& e) {
                // Just a PermissionError becomes 403. Other exceptions reach the outer handler,
                // which can still send an internal error because no head has gone out.
                log().info("[ZIP File] Download refused: {}", e.what());
                handler.sendReply(403, "", {{"Content-Length", "0"}}, "");
                return;
            }
        }
        handler.sendReplyHead(status, "", headers);
        headSent = true;
        // An empty file has no bytes to read.
        if (size == 0 || !place) {
            // No place at this point means a HEAD request, which got its headers and does not
            // count as a download.
            if (place) finishDownload(size);
            return;
        }
        sendMemberBody(handler, *reader, entry->arcname, e2ee, *hash, start, end, size);
        // A part counts when it includes the last byte: of 10 bytes, 5-9 finishes the download and
        // 0-4 does not.
        if (end + 1 >= size) finishDownload(size);
    } catch (const std::exception& e) {
        if (!headSent) {
            handler.sendInternalError("[ZIP File] File failed", e);
            return;
        }
        // The reply is cut short: the connection goes, so the client sees it incomplete.
        log().warning("[ZIP File] Sending failed: {}", e.what());
        handler.exchange().closeConnection();
        if (registered) handler.handleDownloadExceptionActions(std::current_exception());
    }
}

// Answers with a cached or newly made thumbnail. The parameters and the entry are checked before
// the queue is entered, so a bad request takes up no slot.
void ZipPreviewMixin::handleZipThumb(DownloadHandler& handler, const Query& query) {
    if (!handler._requireShareAccess()) return;
    auto hash = DownloadHandler::queryValue(query, "hash");
    if (!hash) {
        handler.sendError(400, "Missing 'hash' parameter");
        return;
    }
    auto width = parseThumbSize(DownloadHandler::queryValue(query, "w"), DEFAULT_THUMB_WIDTH);
    auto height = parseThumbSize(DownloadHandler::queryValue(query, "h"), DEFAULT_THUMB_HEIGHT);
    if (!width || !height) {
        handler.sendError(400, "w and h must be whole numbers from 1 to 2048");
        return;
    }
    // A format that isJpegFormat does not accept is served as PNG and not refused.
    bool jpeg =
        isJpegFormat(DownloadHandler::queryValue(query, "fmt").value_or(DEFAULT_THUMB_FORMAT));
    try {
        auto entry = usableEntry(handler, *hash);
        if (!entry) {
            log().warning("[ZIP Thumb] No usable entry for hash {}", *hash);
            handler.sendError(404, "File not found");
            return;
        }
        // Beyond the queue a request costs no more than this answer; the page's own few
        // requests at a time never get here.
        if (thumbsInProgress().fetch_add(1) >= thumbQueueLimit()) {
            // fetch_add returns the count before this request: with a limit of 32, the values 0 to
            // 31 are let in and 32 is turned away. The slot is given back by hand because the
            // guard below does not exist yet.
            thumbsInProgress().fetch_sub(1);
            log().debug("[ZIP Thumb] Queue full, hash {} asked to come back", *hash);
            const std::string body = "Too many thumbnail requests, try again shortly\n";
            handler.sendReply(503, "Service Unavailable",
                              {{"Retry-After", "2"},
                               {"Content-Type", "text/plain; charset=utf-8"},
                               {"Content-Length", std::to_string(body.size())},
                               {"Cache-Control", "no-cache"}},
                              body);
            return;
        }
        // Gives the slot back on each later way out, exceptions included.
        struct Leave {
            ~Leave() { thumbsInProgress().fetch_sub(1); }
        } leave;
        // The picture is made from this descriptor, so a file swapped after the check cannot be
        // the one that is decoded.
        int fd = openUnchanged(*entry->record, entry->path);
        if (fd < 0) {
            handler.sendError(404, "File not found");
            return;
        }
        // Declared after the slot's guard and so destroyed before it: the descriptor is closed
        // while the request still counts.
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } close{fd};
        bool e2ee = handler.server.config().e2eeEnabled;
        std::string streamId = thumbStreamId(*hash, *width, *height, jpeg);
        // Taken from the name itself, so thumbStreamId alone decides what counts as the default.
        bool isDefault = streamId == "thumb/" + *hash;
        // Called by getOrMake before it returns, or not at all when the image is cached or being
        // made elsewhere. Capturing the locals by reference is fine for that reason.
        auto make = [&]() -> ThumbResult {
            const PreviewToolkit& toolkit = previewToolkit();
            ThumbResult thumb = toolkit.makeFrom(ThumbSource{entry->path, fd}, entry->mimeType,
                                                 *width, *height, jpeg ? "jpeg" : "png", true);
            if (thumb) return thumb;
            try {
                // Last resort when even the fallbacks of makeFrom gave nothing. The stock image
                // brings its own content type, so the reply stays correct although JPEG may have
                // been asked for.
                return toolkit.stockImage("Thumb.png");
            } catch (const std::exception& e) {
                log().warning("[ZIP Thumb] {}", e.what());
                return std::nullopt;
            }
        };
        std::optional<ThumbResult> thumb;
        {
            // Waiting for a decode or ffmpeg slot holds none of the share's workers.
            http::UncountedWait uncounted(handler.exchange());
            // The cap on sizes applies just under encryption, where each new size is one more
            // stream name to be claimed.
            thumb = share_->thumbs.getOrMake(*hash, streamId, isDefault, e2ee, make);
        }
        // Three refusals end in the same 404: the size cap (outer empty), no image (inner empty)
        // and a stream name that already carried other bytes.
        if (!thumb || !*thumb ||
            !encryptAndSendData(handler, (*thumb)->data, streamId, (*thumb)->contentType)) {
            log().warning("[ZIP Thumb] No thumbnail for hash {}", *hash);
            handler.sendError(404, "Thumbnail not available");
            return;
        }
    } catch (const std::exception& e) {
        handler.sendInternalError("[ZIP Thumb] Thumbnail failed", e);
    }
}

// The state is created once per factory and captured by it, so the manifest, hash map and
// thumbnails outlive single handlers and are shared between them.
DownloadHandlerFactory zipPreviewHandlerFactory(DownloadHandlerFactory base) {
    auto share = std::make_shared<PreviewShareState>();
    return [base = std::move(base), share](Server& server) {
        // An empty base gives a plain DownloadHandler; otherwise the routes are added to whatever
        // handler the base makes.
        std::unique_ptr<DownloadHandler> handler =
            base ? base(server) : std::make_unique<DownloadHandler>(server);
        handler->addExtension(std::make_shared<ZipPreviewMixin>(share));
        return handler;
    };
}

} // namespace pwk
