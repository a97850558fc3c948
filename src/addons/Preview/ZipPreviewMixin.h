#pragma once

// The preview routes of a shared folder, added to every connection's handler: GET /manifest
// (the folder's files), /file?hash= (one file's bytes, with ranges) and /thumb?hash=&w=&h=&fmt=
// (its thumbnail). Files are named by the hash of their archive path, never by the path.
// Under end-to-end encryption every body is encrypted like the content, each under a stream
// identifier of its own.
//
//   handler->addExtension(std::make_shared<ZipPreviewMixin>(thumbs));  // one per connection

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "addons/Preview/ThumbGetter.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"

namespace pwk {

struct ManifestEntry;
class SourceReader;

// The thumbnails of one share. A stream's thumbnail is made once while requests for it wait,
// then kept in a cache of at most CACHE_BYTES (least recently used dropped first) and made again
// when asked for after that. Under encryption each stream may only ever carry one plaintext,
// which the share's tag store holds by digest; the store caps the sizes other than the default
// at MAX_VARIANTS per entry, so a crowd of sizes cannot grow the share's streams without end,
// while the default size of every entry is always served.
class PreviewThumbStore {
public:
    static constexpr std::size_t MAX_VARIANTS = 4;
    static constexpr std::size_t CACHE_BYTES = 32 * 1024 * 1024;

    // The stream's thumbnail; nothing when `capVariants` is set and the entry `hash` already
    // has MAX_VARIANTS other sizes (the default size is never refused).
    std::optional<ThumbResult> getOrMake(const std::string& hash, const std::string& streamId,
                                         bool isDefault, bool capVariants,
                                         const std::function<ThumbResult()>& make);
    std::size_t cachedBytes() const;

private:
    void remember(const std::string& streamId, const ThumbResult& result);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_future<ThumbResult>> making_;
    std::map<std::string, std::set<std::string>> variants_;
    // Most recently used first.
    std::list<std::pair<std::string, ThumbImage>> cache_;
    std::map<std::string, std::list<std::pair<std::string, ThumbImage>>::iterator> cached_;
    std::size_t bytes_ = 0;
};

// What the preview routes of one share build once: the manifest's JSON and the map from entry
// hash to archive path. Built on the first request that needs them; concurrent requests wait
// for that one build.
class PreviewShareState {
public:
    // Absent for a source without a manifest.
    std::shared_ptr<const std::string> manifestJson(const SourceReader& reader,
                                                    const std::string& uid);
    std::shared_ptr<const std::map<std::string, std::string>> hashMap(const SourceReader& reader);

    PreviewThumbStore thumbs;

private:
    std::mutex mutex_;
    bool manifestBuilt_ = false;
    std::pair<const SourceReader*, std::string> manifestFor_{nullptr, {}};
    std::shared_ptr<const std::string> manifest_;
    const SourceReader* hashesFor_ = nullptr;
    std::shared_ptr<const std::map<std::string, std::string>> hashes_;
};

// Thumbnail requests in progress at once in this process (making, or waiting for a slot), from
// PREVIEW_THUMB_QUEUE (default 32); beyond it /thumb answers 503 with Retry-After.
std::size_t thumbQueueLimit();

// w and h of /thumb: whole numbers from 1 to this.
inline constexpr int MAX_THUMB_SIZE = 2048;

// A /thumb size value: absent gives `fallback`; nothing when it is not a whole number in
// 1..MAX_THUMB_SIZE.
std::optional<int> parseThumbSize(const std::optional<std::string>& value, int fallback);
// The stream identifier of one thumbnail request; the page's own request is "thumb/" + hash.
std::string thumbStreamId(const std::string& hash, int width, int height, bool jpeg);

class ZipPreviewMixin : public DownloadHandler::Extension {
public:
    explicit ZipPreviewMixin(std::shared_ptr<PreviewShareState> share) : share_(std::move(share)) {}

    void registerEndpoints(DownloadHandler& handler) override;

    void handleZipManifest(DownloadHandler& handler);
    void handleZipFile(DownloadHandler& handler, const DownloadHandler::Query& query);
    void handleZipThumb(DownloadHandler& handler, const DownloadHandler::Query& query);

private:
    struct UsableEntry {
        std::string arcname;
        std::string path;
        std::uint64_t size = 0;
        std::string mimeType;
        std::shared_ptr<const ManifestEntry> record;
    };
    // The entry behind a hash, when its file still exists.
    std::optional<UsableEntry> usableEntry(DownloadHandler& handler, const std::string& hash);
    // False (and nothing sent) when, under encryption, the stream already carried other bytes.
    bool encryptAndSendData(DownloadHandler& handler, const std::string& data,
                            const std::string& streamId, const std::string& contentType);

    std::shared_ptr<PreviewShareState> share_;
};

// The handler factory with the preview routes in every handler it makes; one thumbnail
// store per factory, that is per share.
DownloadHandlerFactory zipPreviewHandlerFactory(DownloadHandlerFactory base);

} // namespace pwk
