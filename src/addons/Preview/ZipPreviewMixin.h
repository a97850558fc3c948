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
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "addons/Preview/ThumbGetter.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"

namespace pwk {

struct ManifestEntry;

// The thumbnails of one share, made once per stream identifier and then sent again as they
// are: under encryption a stream's nonces may only ever cover one plaintext. Holds at most
// MAX_STREAMS thumbnails and MAX_BYTES bytes.
class PreviewThumbStore {
public:
    static constexpr std::size_t MAX_STREAMS = 1024;
    static constexpr std::size_t MAX_BYTES = 64 * 1024 * 1024;

    // The stream's thumbnail, made by `make` on its first request (later requests wait for
    // it); nothing when the store is full and the stream is new.
    std::optional<ThumbResult> getOrMake(const std::string& streamId,
                                         const std::function<ThumbResult()>& make);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_future<ThumbResult>> streams_;
    std::size_t bytes_ = 0;
};

// w and h of /thumb: whole numbers from 1 to this.
inline constexpr int MAX_THUMB_SIZE = 2048;

// A /thumb size value: absent gives `fallback`; nothing when it is not a whole number in
// 1..MAX_THUMB_SIZE.
std::optional<int> parseThumbSize(const std::optional<std::string>& value, int fallback);
// The stream identifier of one thumbnail request; the page's own request is "thumb/" + hash.
std::string thumbStreamId(const std::string& hash, int width, int height, bool jpeg);

class ZipPreviewMixin : public DownloadHandler::Extension {
public:
    explicit ZipPreviewMixin(std::shared_ptr<PreviewThumbStore> thumbs)
        : thumbs_(std::move(thumbs)) {}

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
    };
    // The entry behind a hash, when its file still exists.
    std::optional<UsableEntry> usableEntry(DownloadHandler& handler, const std::string& hash);
    void encryptAndSendData(DownloadHandler& handler, const std::string& data,
                            const std::string& streamId, const std::string& contentType);

    std::shared_ptr<PreviewThumbStore> thumbs_;
    // Built on the connection's first lookup.
    std::optional<std::map<std::string, std::string>> hashToArcname_;
};

// The handler factory with the preview routes in every handler it makes; one thumbnail
// store per factory, that is per share.
DownloadHandlerFactory zipPreviewHandlerFactory(DownloadHandlerFactory base);

} // namespace pwk
