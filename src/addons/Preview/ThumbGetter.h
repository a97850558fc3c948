#pragma once

// The thumbnail makers: a scaled picture for an image, one frame for a video. Each maker is a
// process-wide singleton and never raises to its caller: a failure is logged and gives
// nothing, after which the caller goes on to its next fallback.
//
//   auto thumb = ImageThumbGetter::getInstance().getThumbnail("/photos/a.jpg", 420, 320, "jpeg");
//   if (thumb) send(thumb->data, thumb->contentType);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Singleton.h"

class wxImage;

namespace pwk {

// Encoded image bytes and their type, "image/jpeg" or "image/png".
struct ThumbImage {
    std::string data;
    std::string contentType;
    bool operator==(const ThumbImage&) const = default;
};
using ThumbResult = std::optional<ThumbImage>;

inline constexpr int DEFAULT_THUMB_WIDTH = 420;
inline constexpr int DEFAULT_THUMB_HEIGHT = 320;
inline constexpr const char* DEFAULT_THUMB_FORMAT = "jpeg";

// "jpeg" or "jpg" in any letter case.
bool isJpegFormat(const std::string& fmt);

// The size a `width` by `height` picture is fitted to within the maximum, keeping its
// proportions and never enlarging it; at least one pixel each way.
std::pair<int, int> fitThumbSize(int width, int height, int maxWidth, int maxHeight);

// Files the makers read: the path names the file in messages and by its extension; an open
// descriptor, when given, is what is read (so a name swapped after its check cannot lead
// elsewhere).
struct ThumbSource {
    std::string path;
    int fd = -1;
};

// The bounds of thumbnail work, read at each use: PREVIEW_DECODE_SLOTS (decodes at once,
// default half the cores, at least 1), PREVIEW_MAX_MEGAPIXELS (larger pictures get the type
// icon, default 100), PREVIEW_DECODE_MEMORY (MB that the decodes at once may hold, default
// 256; a larger picture waits to run alone), PREVIEW_FFMPEG_MEMORY (MB of address space of an
// ffmpeg run, default 512) and PREVIEW_FFMPEG_CPU_SECONDS (its CPU time, default 30).
struct ThumbLimits {
    std::size_t decodeSlots;
    std::uint64_t maxPixels;
    std::uint64_t decodeMemory;
    std::uint64_t ffmpegMemory;
    std::uint64_t ffmpegCpuSeconds;
    static ThumbLimits current();
};

// The ffmpeg demuxer that files with this extension (lower case, no dot) are read with;
// nothing for a type that gets no frame from ffmpeg.
std::optional<std::string> ffmpegDemuxerFor(const std::string& extension);

class ThumbGetter {
public:
    virtual ~ThumbGetter() = default;

    // Starts the toolkit runtime; without a display the makers that need it give nothing.
    void initialize();
    // Fits `img` into the maximum and encodes it: JPEG at quality 85, or PNG.
    ThumbResult scaleAndEncodeImage(wxImage& img, int maxWidth, int maxHeight,
                                    const std::string& fmt);
    virtual ThumbResult getThumbnail(const std::string& fullPath, int maxWidth, int maxHeight,
                                     const std::string& fmt);
};

// Pictures whose header the toolkit's decoders agree with, within the pixel bound, decoded
// a few at a time under a memory budget; an animated GIF gives its first frame.
class ImageThumbGetter : public ThumbGetter, public Singleton<ImageThumbGetter> {
public:
    using ThumbGetter::initialize;
    ThumbResult getThumbnail(const std::string& fullPath, int maxWidth, int maxHeight,
                             const std::string& fmt) override;
    ThumbResult getThumbnailOf(const ThumbSource& source, int maxWidth, int maxHeight,
                               const std::string& fmt);
};

// One frame through the external program `ffmpeg`, each run bounded by PREVIEW_FFMPEG_TIMEOUT
// seconds (default 20) after which it is killed, with at most MAX_RUNS runs at once. It reads
// the one file it is given: the demuxer is pinned to the file's type, only the file protocol
// is allowed, and the file arrives as its open descriptor; a playlist gets no frame. A run is
// bounded in memory and CPU time, dies with this process and ends at once on Ctrl+C.
class FfmpegVideoThumbGetter : public ThumbGetter, public Singleton<FfmpegVideoThumbGetter> {
public:
    static constexpr int MAX_RUNS = 2;
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 20.0;

    using ThumbGetter::initialize;
    ThumbResult getThumbnail(const std::string& fullPath, int maxWidth, int maxHeight,
                             const std::string& fmt) override;
    ThumbResult getThumbnailOf(const ThumbSource& source, int maxWidth, int maxHeight,
                               const std::string& fmt);
    // The frame of a still image (WebP): no seek, which would leave nothing to take.
    ThumbResult getStillFrame(const ThumbSource& source, int maxWidth, int maxHeight,
                              const std::string& fmt);

    // The argument list after the program's path; the input is the descriptor on stdin.
    static std::vector<std::string> arguments(const std::string& demuxer, int maxWidth,
                                              int maxHeight, const std::string& fmt, bool seek);
    static std::chrono::milliseconds timeout();

private:
    ThumbResult run(const ThumbSource& source, int maxWidth, int maxHeight, const std::string& fmt,
                    bool seek);
};

// Linux and every system that is neither Windows nor macOS.
class LinuxVideoThumbGetter : public FfmpegVideoThumbGetter {
public:
    static LinuxVideoThumbGetter& getInstance() {
        static LinuxVideoThumbGetter instance;
        return instance;
    }
};

class WebPThumbGetter : public ThumbGetter, public Singleton<WebPThumbGetter> {
public:
    using ThumbGetter::initialize;
    ThumbResult getThumbnail(const std::string& fullPath, int maxWidth, int maxHeight,
                             const std::string& fmt) override;
    ThumbResult getThumbnailOf(const ThumbSource& source, int maxWidth, int maxHeight,
                               const std::string& fmt);
};

// The video maker of this system.
ThumbGetter& platformVideoThumbGetter();

} // namespace pwk
