#include "addons/Preview/ThumbGetter.h"

#include <csignal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <semaphore>

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "addons/Preview/WxRuntimeManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Process.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.Preview"); }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The slots of the ffmpeg runs; a request that finds none free within the run limit gets
// nothing rather than waiting behind stuck runs.
std::counting_semaphore<FfmpegVideoThumbGetter::MAX_RUNS>& ffmpegSlots() {
    static std::counting_semaphore<FfmpegVideoThumbGetter::MAX_RUNS> slots(
        FfmpegVideoThumbGetter::MAX_RUNS);
    return slots;
}

struct SlotRelease {
    ~SlotRelease() { ffmpegSlots().release(); }
};

} // namespace

bool isJpegFormat(const std::string& fmt) {
    std::string f = lower(fmt);
    return f == "jpeg" || f == "jpg";
}

std::pair<int, int> fitThumbSize(int width, int height, int maxWidth, int maxHeight) {
    double w = width, h = height;
    double r = w / h;
    double tw, th;
    if (width > height) {
        tw = std::min(maxWidth, width);
        th = std::trunc(tw / r);
        if (th > maxHeight) {
            th = maxHeight;
            tw = std::trunc(th * r);
        }
    } else {
        th = std::min(maxHeight, height);
        tw = std::trunc(th * r);
        if (tw > maxWidth) {
            tw = maxWidth;
            th = std::trunc(tw / r);
        }
    }
    // A very long, thin picture would round to no pixels at all.
    return {std::max(1, static_cast<int>(tw)), std::max(1, static_cast<int>(th))};
}

void ThumbGetter::initialize() {
    try {
        WxRuntimeManager::ensureInitialized();
    } catch (const RuntimeError& e) {
        log().debug("[Thumbnail] {}", e.what());
    }
}

// The image work below runs on the caller's own wxImage objects, which the toolkit lets
// threads use side by side (unlike its bitmaps and desktop calls, which stay under the lock):
// connections decode and scale at the same time instead of one after another.
ThumbResult ThumbGetter::scaleAndEncodeImage(wxImage& img, int maxWidth, int maxHeight,
                                             const std::string& fmt) {
    try {
        if (!img.IsOk() || img.GetWidth() <= 0 || img.GetHeight() <= 0)
            throw RuntimeError("invalid image");
        auto [tw, th] = fitThumbSize(img.GetWidth(), img.GetHeight(), maxWidth, maxHeight);
        wxImage scaled = img.Scale(tw, th, wxIMAGE_QUALITY_HIGH);
        bool jpeg = isJpegFormat(fmt);
        if (jpeg) {
            // JPEG has no transparency: transparent parts go on white.
            if (scaled.HasAlpha() || scaled.HasMask()) {
                wxImage flat(tw, th);
                flat.SetRGB(wxRect(0, 0, tw, th), 255, 255, 255);
                flat.Paste(scaled, 0, 0, wxIMAGE_ALPHA_BLEND_COMPOSE);
                scaled = flat;
            }
            scaled.SetOption(wxIMAGE_OPTION_QUALITY, 85);
        }
        wxLogNull quiet;
        wxMemoryOutputStream out;
        if (!scaled.SaveFile(out, jpeg ? wxBITMAP_TYPE_JPEG : wxBITMAP_TYPE_PNG))
            throw RuntimeError("the encoder failed");
        std::string data(out.GetSize(), '\0');
        out.CopyTo(data.data(), data.size());
        return ThumbImage{std::move(data), jpeg ? "image/jpeg" : "image/png"};
    } catch (const std::exception& e) {
        log().warning("[Thumbnail] Image scaling/encoding failed: {}", e.what());
        return std::nullopt;
    }
}

ThumbResult ThumbGetter::getThumbnail(const std::string&, int, int, const std::string&) {
    throw NotImplementedError("ThumbGetter.getThumbnail must be implemented in subclasses");
}

ThumbResult ImageThumbGetter::getThumbnail(const std::string& fullPath, int maxWidth, int maxHeight,
                                           const std::string& fmt) {
    WxRuntimeManager::ensureInitialized();
    wxImage img;
    {
        wxLogNull quiet;
        if (!img.LoadFile(wxString::FromUTF8(fullPath.c_str()), wxBITMAP_TYPE_ANY) || !img.IsOk()) {
            log().debug("[Thumbnail] Failed to load image: {}", fullPath);
            return std::nullopt;
        }
    }
    return scaleAndEncodeImage(img, maxWidth, maxHeight, fmt);
}

std::chrono::milliseconds FfmpegVideoThumbGetter::timeout() {
    double seconds = getEnv("PREVIEW_FFMPEG_TIMEOUT", DEFAULT_TIMEOUT_SECONDS);
    if (!(seconds > 0)) seconds = DEFAULT_TIMEOUT_SECONDS;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

std::vector<std::string> FfmpegVideoThumbGetter::arguments(const std::string& absolutePath,
                                                           int maxWidth, int maxHeight,
                                                           const std::string& fmt, bool seek) {
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error"};
    if (seek) args.insert(args.end(), {"-ss", "00:00:00.10"});
    args.insert(args.end(),
                {"-i", absolutePath, "-frames:v", "1", "-vf",
                 "scale=" + std::to_string(maxWidth) + ":" + std::to_string(maxHeight) +
                     ":force_original_aspect_ratio=decrease",
                 "-f", "image2pipe", "-vcodec", isJpegFormat(fmt) ? "mjpeg" : "png", "-"});
    return args;
}

ThumbResult FfmpegVideoThumbGetter::getThumbnail(const std::string& fullPath, int maxWidth,
                                                 int maxHeight, const std::string& fmt) {
    return run(fullPath, maxWidth, maxHeight, fmt, true);
}

ThumbResult FfmpegVideoThumbGetter::getStillFrame(const std::string& fullPath, int maxWidth,
                                                  int maxHeight, const std::string& fmt) {
    return run(fullPath, maxWidth, maxHeight, fmt, false);
}

ThumbResult FfmpegVideoThumbGetter::run(const std::string& fullPath, int maxWidth, int maxHeight,
                                        const std::string& fmt, bool seek) {
    try {
        auto program = findExecutable("ffmpeg");
        if (!program) throw NotFoundError("ffmpeg not found");
        auto limit = timeout();
        auto deadline = std::chrono::steady_clock::now() + limit;
        if (!ffmpegSlots().try_acquire_until(deadline))
            throw TimeoutError("no free ffmpeg slot within the time limit");
        SlotRelease release;
        // A relative path would be read as an ffmpeg protocol address ("pipe:0.mp4").
        std::string absolute = std::filesystem::absolute(fullPath).lexically_normal().string();
        ProcessOptions options;
        options.argv = arguments(absolute, maxWidth, maxHeight, fmt, seek);
        options.argv.insert(options.argv.begin(), *program);
        options.stdinMode = StdioMode::DEVNULL;
        options.stdoutMode = StdioMode::PIPE;
        options.stderrMode = StdioMode::DEVNULL;
        // Its own group, so that a time-out also ends whatever it started.
        options.newProcessGroup = true;
        ChildProcess child(std::move(options));
        auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero()));
        };
        // Read to the end while it runs: a frame is larger than the pipe's buffer.
        std::string output = child.readAll(left());
        std::optional<int> status = child.atEnd() ? child.wait(left()) : std::nullopt;
        if (!status) {
            child.signalGroup(SIGKILL);
            child.kill();
            child.wait(std::chrono::seconds(5));
            throw TimeoutError("ffmpeg did not finish within " + std::to_string(limit.count()) +
                               " ms");
        }
        if (*status != 0) throw RuntimeError("ffmpeg exited with " + std::to_string(*status));
        if (output.empty()) throw RuntimeError("ffmpeg gave no image");
        return ThumbImage{std::move(output), isJpegFormat(fmt) ? "image/jpeg" : "image/png"};
    } catch (const std::exception& e) {
        log().debug("[Thumbnail] FFmpeg video thumbnail failed: {}", e.what());
        return std::nullopt;
    }
}

ThumbResult WebPThumbGetter::getThumbnail(const std::string& fullPath, int maxWidth, int maxHeight,
                                          const std::string& fmt) {
    return FfmpegVideoThumbGetter::getInstance().getStillFrame(fullPath, maxWidth, maxHeight, fmt);
}

ThumbGetter& platformVideoThumbGetter() { return LinuxVideoThumbGetter::getInstance(); }

} // namespace pwk
