#pragma once

// The thumbnail of one file, whatever it is: the image or video maker by media type, then the
// desktop's icon for the file's type, then the stock "File.png". Type icons and stock images
// are kept in two caches of CACHE_SIZE entries each (least recently used dropped first;
// failures are not kept).
//
//   ThumbResult t = ThumbnailMaker::getInstance().make(path, "image/png", 420, 320, "jpeg");

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "addons/Preview/LruCache.h"
#include "addons/Preview/ThumbGetter.h"
#include "bases/Kernel/Singleton.h"

namespace pwk {

class ThumbnailMaker : public Singleton<ThumbnailMaker> {
public:
    static constexpr std::size_t CACHE_SIZE = 128;

    ThumbnailMaker();

    // Never raises; nothing when no step gave an image.
    ThumbResult make(const std::string& filePath, const std::string& mimeType,
                     int width = DEFAULT_THUMB_WIDTH, int height = DEFAULT_THUMB_HEIGHT,
                     const std::string& fmt = DEFAULT_THUMB_FORMAT, bool allowFallback = true);
    // The same for a file the caller has opened (and checked): its descriptor is what is read.
    ThumbResult makeFrom(const ThumbSource& source, const std::string& mimeType,
                         int width = DEFAULT_THUMB_WIDTH, int height = DEFAULT_THUMB_HEIGHT,
                         const std::string& fmt = DEFAULT_THUMB_FORMAT, bool allowFallback = true);

    // The type icon of an extension (lower case, no dot) fitted into the size, as PNG.
    ThumbResult typeIcon(const std::string& extension, int width, int height);
    // A stock image of "assets/thumbnails" under the static folder; RuntimeError
    // "{path} not exists" when it is missing.
    ThumbImage stockImage(const std::string& name);

    // Where the stock images are read from (the static folder's, unless a test set another).
    static std::filesystem::path stockFolder();
    static void setStockFolderForTesting(std::optional<std::filesystem::path> folder);

    std::size_t iconCacheSize() const { return icons_.size(); }

private:
    ThumbResult lookUpIcon(const std::string& extension, int width, int height);

    LruCache<std::string, ThumbImage> stock_;
    LruCache<std::tuple<std::string, int, int>, ThumbImage> icons_;
};

} // namespace pwk
