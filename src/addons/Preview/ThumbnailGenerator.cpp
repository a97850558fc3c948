/*
 * Turns one file into thumbnail bytes of the default size and format, with an index that ties them
 * to the hash of the file's name. The makers come from the shared toolkit table; an empty result
 * or a standard exception gives the caller nothing.
 */
#include "addons/Preview/ThumbnailGenerator.h"

#include "addons/Preview/PreviewManifest.h"
#include "addons/Preview/PreviewToolkit.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {
Logger& log() { return getLogger("addons.Preview"); }
} // namespace

void ThumbnailGenerator::initialize() {
    // Not caught here: without a toolkit the caller gets its RuntimeError.
    previewToolkit().ensureInitialized();
    log().debug("[ThumbnailGenerator] Using wx runtime");
}

std::optional<ThumbnailGenerator::Generated>
ThumbnailGenerator::generateThumbnailData(const std::string& filePath, const std::string& fileName,
                                          const std::string& mimeType, bool allowFallback) {
    try {
        ThumbResult thumb =
            previewToolkit().make(filePath, mimeType, DEFAULT_THUMB_WIDTH, DEFAULT_THUMB_HEIGHT,
                                  DEFAULT_THUMB_FORMAT, allowFallback);
        if (!thumb) return std::nullopt;
        Dict hashes;
        // The hash is the key, so "a.jpg" gives {"thumb": {"hash": {entryHash("a.jpg"):
        // Value()}}}.
        hashes.set(entryHash(fileName), Value());
        Dict index;
        index.set("thumb", Value(Dict{{"hash", Value(hashes)}}));
        return Generated{std::move(thumb->data), std::move(index)};
    } catch (const std::exception& e) {
        log().exception(fmt::format("[Thumbnail] Error generating thumbnail data for {}: {}",
                                    fileName, e.what()));
        return std::nullopt;
    }
}

} // namespace pwk
