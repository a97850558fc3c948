#pragma once

// What a picture will cost to decode, read from its header before any decoder sees it: the
// format (by its magic bytes, so the decoder picked is the one whose header was read), the
// dimensions, and the bytes a decode holds. A GIF is cut to its first frame, since the
// toolkit's decoder would hold every frame of an animation at once.
//
//   auto probe = probeImage(fd);     // nothing: not a picture this program decodes
//   if (probe && probe->pixels() <= maxPixels) decode(probe->format, ...);

#include <cstdint>
#include <optional>
#include <string>

namespace pwk {

enum class ImageFormat { PNG, JPEG, GIF, BMP, TIFF, PNM, PCX, WEBP };

struct ImageProbe {
    ImageFormat format = ImageFormat::PNG;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // Bytes per pixel the decoder holds (a progressive JPEG also keeps its coefficients).
    std::uint64_t bytesPerPixel = 4;
    // GIF: the file up to the end of its first frame, with a trailer after it.
    std::optional<std::string> firstFrame;

    std::uint64_t pixels() const { return width * height; }
    std::uint64_t decodeBytes() const { return pixels() * bytesPerPixel; }
};

// Reads the header of the open file `fd` (with pread; the offset is left alone). Nothing for
// an unknown format or a header that does not hold together.
std::optional<ImageProbe> probeImage(int fd);

// The file starts like a playlist or a list of other files (HLS, concat, M3U, PLS, SDP), which
// a media demuxer would follow out of the shared folder.
bool looksLikePlaylist(int fd);

} // namespace pwk
