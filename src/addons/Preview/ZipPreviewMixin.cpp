#include "addons/Preview/ZipPreviewMixin.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "addons/Preview/PreviewManifest.h"
#include "addons/Preview/ThumbnailMaker.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/WholeChunks.h"
#include "bases/Server/Server.h"
#include "bases/Server/Types.h"
#include "bases/Settings/Settings.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.Preview"); }

using Query = DownloadHandler::Query;

std::int64_t asOffset(std::uint64_t v) { return static_cast<std::int64_t>(v); }

} // namespace

// PreviewThumbStore -------------------------------------------------------------------------

std::optional<ThumbResult> PreviewThumbStore::getOrMake(const std::string& streamId,
                                                        const std::function<ThumbResult()>& make) {
    std::promise<ThumbResult> promise;
    std::shared_future<ThumbResult> made;
    bool mine = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = streams_.find(streamId);
        if (it != streams_.end()) {
            made = it->second;
        } else {
            if (streams_.size() >= MAX_STREAMS || bytes_ >= MAX_BYTES) return std::nullopt;
            made = promise.get_future().share();
            streams_.emplace(streamId, made);
            mine = true;
        }
    }
    if (mine) {
        ThumbResult result;
        try {
            result = make();
        } catch (const std::exception& e) {
            log().debug("[ZIP Thumb] Thumbnail failed: {}", e.what());
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (result) bytes_ += result->data.size();
        }
        promise.set_value(std::move(result));
    }
    return made.get();
}

// Query values -------------------------------------------------------------------------------

std::optional<int> parseThumbSize(const std::optional<std::string>& value, int fallback) {
    if (!value) return fallback;
    int n = 0;
    const char* first = value->data();
    const char* last = first + value->size();
    auto [end, error] = std::from_chars(first, last, n);
    if (error != std::errc() || end != last || n < 1 || n > MAX_THUMB_SIZE) return std::nullopt;
    return n;
}

std::string thumbStreamId(const std::string& hash, int width, int height, bool jpeg) {
    if (width == DEFAULT_THUMB_WIDTH && height == DEFAULT_THUMB_HEIGHT && jpeg)
        return "thumb/" + hash;
    return "thumb/" + hash + "/" + std::to_string(width) + "x" + std::to_string(height) + "/" +
           (jpeg ? "jpeg" : "png");
}

// Routes -------------------------------------------------------------------------------------

void ZipPreviewMixin::registerEndpoints(DownloadHandler& handler) {
    DownloadHandler* h = &handler;
    handler.getPathMap.emplace("/manifest", [this, h](const Query&) { handleZipManifest(*h); });
    handler.getPathMap.emplace("/file", [this, h](const Query& q) { handleZipFile(*h, q); });
    handler.getPathMap.emplace("/thumb", [this, h](const Query& q) { handleZipThumb(*h, q); });
    hashToArcname_.reset();
}

std::optional<ZipPreviewMixin::UsableEntry> ZipPreviewMixin::usableEntry(DownloadHandler& handler,
                                                                         const std::string& hash) {
    const auto& reader = handler.server.reader();
    if (!reader) return std::nullopt;
    if (!hashToArcname_) {
        hashToArcname_.emplace();
        for (const auto& entry : previewFileEntries(*reader))
            hashToArcname_->emplace(entryHash(entry->arcname), entry->arcname);
        log().debug("[ZIP File] Hash map of {} entries", hashToArcname_->size());
    }
    if (!reader->supportFileAccess()) return std::nullopt;
    auto it = hashToArcname_->find(hash);
    if (it == hashToArcname_->end()) return std::nullopt;
    std::shared_ptr<const ManifestEntry> entry;
    try {
        entry = reader->getManifestEntry(it->second);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!entry || !entry->path) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*entry->path, ec)) return std::nullopt;
    return UsableEntry{it->second, *entry->path, entry->size, previewMimeType(it->second)};
}

void ZipPreviewMixin::encryptAndSendData(DownloadHandler& handler, const std::string& data,
                                         const std::string& streamId,
                                         const std::string& contentType) {
    E2EEManager* e2ee =
        handler.server.config().e2eeEnabled ? handler.server.e2eeManager() : nullptr;
    if (!e2ee) {
        handler._sendBytes(data, contentType, {{"Cache-Control", "no-cache"}});
        return;
    }
    StreamEncryptor encryptor =
        e2ee->createEncryptor(streamId, static_cast<std::int64_t>(data.size()), 0, true, streamId);
    std::string sealed(data.size(), '\0');
    std::size_t chunk = e2ee->chunkSize();
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::size_t n = std::min(chunk, data.size() - at);
        encryptor.encryptChunkInto(
            ByteView(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n),
            reinterpret_cast<std::uint8_t*>(sealed.data()) + at);
    }
    handler._sendBytes(sealed, contentType, {{"Cache-Control", "no-cache"}});
}

void ZipPreviewMixin::handleZipManifest(DownloadHandler& handler) {
    if (!handler._requireShareAccess()) return;
    try {
        const auto& reader = handler.server.reader();
        std::optional<Dict> manifest =
            reader ? buildPreviewManifest(*reader, handler.server.uid()) : std::nullopt;
        if (!manifest) {
            handler.sendError(404, "Manifest not available for this file type");
            return;
        }
        log().info("[ZIP Manifest] {} entries of {}", manifest->at("count").asInt(),
                   reader->contentName());
        encryptAndSendData(handler, toJson(*manifest, JSON_SPACED_ASCII), "manifest",
                           "application/json; charset=utf-8");
    } catch (const std::exception& e) {
        handler.sendInternalError("[ZIP Manifest] Manifest failed", e);
    }
}

void ZipPreviewMixin::handleZipFile(DownloadHandler& handler, const Query& query) {
    if (!handler._requireShareAccess()) return;
    auto hash = DownloadHandler::queryValue(query, "hash");
    if (!hash) {
        handler.sendError(400, "Missing 'hash' parameter");
        return;
    }
    bool headSent = false;
    std::optional<Server::DownloadPlace> place;
    bool registered = false;
    // The start actions' traces leave the stores on every way out.
    struct Unregister {
        DownloadHandler& handler;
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
            if (start >= size) {
                handler.sendError(416, "Range start beyond file size");
                return;
            }
            end =
                (handler.range->end && *handler.range->end < size) ? *handler.range->end : size - 1;
            if (e2ee) {
                std::size_t chunk = e2ee->chunkSize();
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
            place = handler._takeDownloadPlace(dl ? std::optional("file:" + *hash + ":" + *dl)
                                                  : std::nullopt);
            if (!place) return;
            handler.setDownloadStartTime(wallClockSeconds());
            registered = true;
            try {
                handler.handleStartDownloadActions(size);
            } catch (const PermissionError& e) {
                log().info("[ZIP File] Download refused: {}", e.what());
                handler.sendReply(403, "", {{"Content-Length", "0"}}, "");
                return;
            }
        }
        handler.sendReplyHead(status, "", headers);
        headSent = true;
        // An empty file has no bytes to read.
        if (size == 0 || !place) {
            if (place) finishDownload(size);
            return;
        }
        std::size_t chunk =
            e2ee ? e2ee->chunkSize() : static_cast<std::size_t>(transferChunkSize());
        ChunkIterator pass =
            reader->iterFileChunks(entry->arcname, chunk, asOffset(start), asOffset(end));
        Bytes piece;
        if (e2ee) {
            StreamEncryptor encryptor =
                e2ee->createEncryptor(entry->arcname, asOffset(size), start / chunk, true, *hash);
            WholeChunks chunks(*pass, chunk);
            while (chunks.nextInto(piece)) {
                encryptor.encryptChunkInto(piece, piece.data());
                handler.exchange().write(piece.data(), piece.size());
            }
        } else {
            while (pass->nextInto(piece))
                handler.exchange().write(piece.data(), piece.size());
        }
        handler.exchange().finish();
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
    bool jpeg =
        isJpegFormat(DownloadHandler::queryValue(query, "fmt").value_or(DEFAULT_THUMB_FORMAT));
    try {
        auto entry = usableEntry(handler, *hash);
        if (!entry) {
            log().warning("[ZIP Thumb] No usable entry for hash {}", *hash);
            handler.sendError(404, "File not found");
            return;
        }
        std::string streamId = thumbStreamId(*hash, *width, *height, jpeg);
        auto make = [&]() -> ThumbResult {
            ThumbResult thumb = ThumbnailMaker::getInstance().make(
                entry->path, entry->mimeType, *width, *height, jpeg ? "jpeg" : "png", true);
            if (thumb) return thumb;
            try {
                return ThumbnailMaker::getInstance().stockImage("Thumb.png");
            } catch (const std::exception& e) {
                log().warning("[ZIP Thumb] {}", e.what());
                return std::nullopt;
            }
        };
        std::optional<ThumbResult> thumb = thumbs_->getOrMake(streamId, make);
        // A full store only matters where a stream's nonces must not cover a second image.
        if (!thumb && !handler.server.config().e2eeEnabled) thumb = make();
        if (!thumb || !*thumb) {
            log().warning("[ZIP Thumb] No thumbnail for hash {}", *hash);
            handler.sendError(404, "Thumbnail not available");
            return;
        }
        encryptAndSendData(handler, (*thumb)->data, streamId, (*thumb)->contentType);
    } catch (const std::exception& e) {
        handler.sendInternalError("[ZIP Thumb] Thumbnail failed", e);
    }
}

DownloadHandlerFactory zipPreviewHandlerFactory(DownloadHandlerFactory base) {
    auto thumbs = std::make_shared<PreviewThumbStore>();
    return [base = std::move(base), thumbs](Server& server) {
        std::unique_ptr<DownloadHandler> handler =
            base ? base(server) : std::make_unique<DownloadHandler>(server);
        handler->addExtension(std::make_shared<ZipPreviewMixin>(thumbs));
        return handler;
    };
}

} // namespace pwk
