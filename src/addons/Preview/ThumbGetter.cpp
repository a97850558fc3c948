#include "addons/Preview/ThumbGetter.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>

#include "addons/Preview/ImageProbe.h"
#include "addons/Preview/WxRuntimeManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/FdCloser.h"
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

// Waits in short steps so that Ctrl+C is seen; false on Ctrl+C or at the deadline.
bool acquireFfmpegSlot(std::chrono::steady_clock::time_point deadline) {
    while (!Interrupt::requested()) {
        auto step =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (ffmpegSlots().try_acquire_until(step)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
}

// The decodes running at once: at most `slots`, and together within the memory budget; a
// decode larger than the budget waits until it can run alone.
class DecodeGate {
public:
    // False on Ctrl+C.
    bool acquire(std::uint64_t bytes, const ThumbLimits& limits) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            bool fits = running_ == 0 ||
                        (running_ < limits.decodeSlots && held_ + bytes <= limits.decodeMemory);
            if (fits) break;
            if (Interrupt::requested()) return false;
            freed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        ++running_;
        held_ += bytes;
        return true;
    }
    void release(std::uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            held_ -= bytes;
        }
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t running_ = 0;
    std::uint64_t held_ = 0;
};

DecodeGate& decodeGate() {
    static auto* gate = new DecodeGate();
    return *gate;
}

std::uint64_t megabytes(const char* name, std::int64_t fallback) {
    std::int64_t v = getEnv(name, fallback);
    return static_cast<std::uint64_t>(v > 0 ? v : fallback) << 20;
}

// A descriptor of our own for a source given by path alone: not following a final link that
// was swapped in is the caller's business; this only keeps FIFOs from blocking.
int openForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

wxBitmapType wxTypeOf(ImageFormat format) {
    switch (format) {
    case ImageFormat::PNG:
        return wxBITMAP_TYPE_PNG;
    case ImageFormat::JPEG:
        return wxBITMAP_TYPE_JPEG;
    case ImageFormat::GIF:
        return wxBITMAP_TYPE_GIF;
    case ImageFormat::BMP:
        return wxBITMAP_TYPE_BMP;
    case ImageFormat::TIFF:
        return wxBITMAP_TYPE_TIFF;
    case ImageFormat::PNM:
        return wxBITMAP_TYPE_PNM;
    case ImageFormat::PCX:
        return wxBITMAP_TYPE_PCX;
    case ImageFormat::WEBP:
        break;
    }
    return wxBITMAP_TYPE_INVALID;
}

} // namespace

ThumbLimits ThumbLimits::current() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::int64_t slots = getEnv("PREVIEW_DECODE_SLOTS", static_cast<std::int64_t>(cores / 2));
    double mp = getEnv("PREVIEW_MAX_MEGAPIXELS", 100.0);
    if (!(mp > 0)) mp = 100.0;
    std::int64_t cpu = getEnv("PREVIEW_FFMPEG_CPU_SECONDS", std::int64_t{30});
    return ThumbLimits{
        static_cast<std::size_t>(std::max<std::int64_t>(1, slots)),
        static_cast<std::uint64_t>(mp * 1e6),
        megabytes("PREVIEW_DECODE_MEMORY", 256),
        megabytes("PREVIEW_FFMPEG_MEMORY", 512),
        static_cast<std::uint64_t>(cpu > 0 ? cpu : 30),
    };
}

std::optional<std::string> ffmpegDemuxerFor(const std::string& extension) {
    // Container demuxers only: playlist and image-sequence demuxers open other files.
    static const std::map<std::string, std::string> demuxers{
        {"mp4", "mov"},     {"m4v", "mov"},      {"mov", "mov"},       {"3gp", "mov"},
        {"3g2", "mov"},     {"mkv", "matroska"}, {"webm", "matroska"}, {"avi", "avi"},
        {"ogv", "ogg"},     {"ogg", "ogg"},      {"flv", "flv"},       {"wmv", "asf"},
        {"asf", "asf"},     {"mpg", "mpeg"},     {"mpeg", "mpeg"},     {"ts", "mpegts"},
        {"m2ts", "mpegts"}, {"mts", "mpegts"},   {"webp", "webp_pipe"}};
    auto it = demuxers.find(extension);
    if (it == demuxers.end()) return std::nullopt;
    return it->second;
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
    FdCloser fd(openForReading(fullPath));
    if (fd.get() < 0) {
        log().debug("[Thumbnail] Failed to load image: {}", fullPath);
        return std::nullopt;
    }
    return getThumbnailOf(ThumbSource{fullPath, fd.get()}, maxWidth, maxHeight, fmt);
}

ThumbResult ImageThumbGetter::getThumbnailOf(const ThumbSource& source, int maxWidth, int maxHeight,
                                             const std::string& fmt) {
    WxRuntimeManager::ensureInitialized();
    ThumbLimits limits = ThumbLimits::current();
    std::optional<ImageProbe> probe = probeImage(source.fd);
    if (!probe || wxTypeOf(probe->format) == wxBITMAP_TYPE_INVALID) {
        log().debug("[Thumbnail] Failed to load image: {}", source.path);
        return std::nullopt;
    }
    if (probe->pixels() > limits.maxPixels) {
        log().debug("[Thumbnail] {} has {}x{} pixels, above the bound", source.path, probe->width,
                    probe->height);
        return std::nullopt;
    }
    std::uint64_t cost = probe->decodeBytes();
    if (!decodeGate().acquire(cost, limits)) return std::nullopt;
    struct Release {
        std::uint64_t cost;
        ~Release() { decodeGate().release(cost); }
    } release{cost};
    wxImage img;
    {
        wxLogNull quiet;
        bool loaded = false;
        if (probe->firstFrame) {
            wxMemoryInputStream in(probe->firstFrame->data(), probe->firstFrame->size());
            loaded = img.LoadFile(in, wxBITMAP_TYPE_GIF);
        } else {
            // A duplicate: the stream closes its own descriptor, the caller's stays open.
            int own = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
            if (own >= 0) {
                ::lseek(own, 0, SEEK_SET);
                wxFileInputStream in(own);
                loaded = in.IsOk() && img.LoadFile(in, wxTypeOf(probe->format));
            }
        }
        if (!loaded || !img.IsOk()) {
            log().debug("[Thumbnail] Failed to load image: {}", source.path);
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

std::vector<std::string> FfmpegVideoThumbGetter::arguments(const std::string& demuxer, int maxWidth,
                                                           int maxHeight, const std::string& fmt,
                                                           bool seek) {
    // One thread each: a frame needs no more, and a thread's stacks and heaps would not fit
    // in the run's address space bound on a machine with many cores.
    std::vector<std::string> args{"-nostdin",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-filter_threads",
                                  "1",
                                  "-threads",
                                  "1",
                                  "-protocol_whitelist",
                                  "file",
                                  "-format_whitelist",
                                  demuxer,
                                  "-f",
                                  demuxer};
    if (seek) args.insert(args.end(), {"-ss", "00:00:00.10"});
    // The descriptor on stdin, by an absolute path of the file protocol: seekable, and no
    // name of the share's can be read as another protocol's address.
    args.insert(args.end(),
                {"-i", "file:/dev/stdin", "-frames:v", "1", "-vf",
                 "scale=" + std::to_string(maxWidth) + ":" + std::to_string(maxHeight) +
                     ":force_original_aspect_ratio=decrease",
                 "-f", "image2pipe", "-vcodec", isJpegFormat(fmt) ? "mjpeg" : "png", "-"});
    return args;
}

ThumbResult FfmpegVideoThumbGetter::getThumbnail(const std::string& fullPath, int maxWidth,
                                                 int maxHeight, const std::string& fmt) {
    FdCloser fd(openForReading(fullPath));
    if (fd.get() < 0) return std::nullopt;
    return run(ThumbSource{fullPath, fd.get()}, maxWidth, maxHeight, fmt, true);
}

ThumbResult FfmpegVideoThumbGetter::getThumbnailOf(const ThumbSource& source, int maxWidth,
                                                   int maxHeight, const std::string& fmt) {
    return run(source, maxWidth, maxHeight, fmt, true);
}

ThumbResult FfmpegVideoThumbGetter::getStillFrame(const ThumbSource& source, int maxWidth,
                                                  int maxHeight, const std::string& fmt) {
    return run(source, maxWidth, maxHeight, fmt, false);
}

ThumbResult FfmpegVideoThumbGetter::run(const ThumbSource& source, int maxWidth, int maxHeight,
                                        const std::string& fmt, bool seek) {
    try {
        std::string extension = lower(std::filesystem::path(source.path).extension().string());
        if (!extension.empty()) extension.erase(0, 1);
        auto demuxer = ffmpegDemuxerFor(extension);
        if (!demuxer) throw ValueError("no container demuxer for '" + extension + "'");
        if (looksLikePlaylist(source.fd)) throw ValueError("the file is a playlist");
        auto program = findExecutable("ffmpeg");
        if (!program) throw NotFoundError("ffmpeg not found");
        ThumbLimits limits = ThumbLimits::current();
        auto limit = timeout();
        auto deadline = std::chrono::steady_clock::now() + limit;
        if (!acquireFfmpegSlot(deadline))
            throw TimeoutError("no free ffmpeg slot within the time limit");
        SlotRelease release;
        ::lseek(source.fd, 0, SEEK_SET);
        ProcessOptions options;
        options.argv = arguments(*demuxer, maxWidth, maxHeight, fmt, seek);
        options.argv.insert(options.argv.begin(), *program);
        options.stdinMode = StdioMode::GIVEN;
        options.stdinFd = source.fd;
        options.stdoutMode = StdioMode::PIPE;
        options.stderrMode = StdioMode::DEVNULL;
        // Its own group, so that a time-out also ends whatever it started.
        options.newProcessGroup = true;
        options.addressSpaceLimit = limits.ffmpegMemory;
        options.cpuSecondsLimit = limits.ffmpegCpuSeconds;
        // This thread waits for the run, so the run's death signal never fires early.
        options.dieWithParent = true;
        options.endAtExit = true;
        ChildProcess child(std::move(options));
        // Read to the end while it runs (a frame is larger than the pipe's buffer), in short
        // steps so that Ctrl+C ends the run at once.
        std::string output;
        std::optional<int> status;
        while (!Interrupt::requested()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto step =
                std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                         std::chrono::milliseconds(100));
            if (!child.atEnd()) {
                output += child.readAll(step);
                continue;
            }
            status = child.wait(step);
            if (status) break;
        }
        if (!status) {
            child.signalGroup(SIGKILL);
            child.kill();
            child.wait(std::chrono::seconds(5));
            if (Interrupt::requested()) throw UserInterrupt();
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
    FdCloser fd(openForReading(fullPath));
    if (fd.get() < 0) return std::nullopt;
    return getThumbnailOf(ThumbSource{fullPath, fd.get()}, maxWidth, maxHeight, fmt);
}

ThumbResult WebPThumbGetter::getThumbnailOf(const ThumbSource& source, int maxWidth, int maxHeight,
                                            const std::string& fmt) {
    // The pixel bound holds here too, although ffmpeg's own memory is bounded as well.
    std::optional<ImageProbe> probe = probeImage(source.fd);
    if (!probe || probe->format != ImageFormat::WEBP ||
        probe->pixels() > ThumbLimits::current().maxPixels)
        return std::nullopt;
    return FfmpegVideoThumbGetter::getInstance().getStillFrame(source, maxWidth, maxHeight, fmt);
}

ThumbGetter& platformVideoThumbGetter() { return LinuxVideoThumbGetter::getInstance(); }

} // namespace pwk
