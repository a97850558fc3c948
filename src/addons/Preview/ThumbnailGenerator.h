#pragma once

// Thumbnails made ahead of an upload: one 420 by 320 JPEG request per folder entry.
//
//   auto made = ThumbnailGenerator::getInstance().generateThumbnailData(path, "a/b.jpg",
//                                                                       "image/jpeg");
//   if (made) append(made->data); // made->index: {"thumb": {"hash": {<entry hash>: null}}}

#include <optional>
#include <string>

#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class ThumbnailGenerator : public Singleton<ThumbnailGenerator> {
public:
    struct Generated {
        std::string data;
        Dict index;
    };

    void initialize();
    // Nothing when no image came; never raises.
    std::optional<Generated> generateThumbnailData(const std::string& filePath,
                                                   const std::string& fileName,
                                                   const std::string& mimeType,
                                                   bool allowFallback = true);
};

} // namespace pwk
