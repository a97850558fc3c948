/*
 * Turns a path or an open descriptor into an encoded thumbnail, stepping down from a picture of
 * the content to a type icon and then to a stock image. make opens the file and lends its
 * descriptor to makeFrom, which picks a getter by media type and falls back through typeIcon and
 * stockImage. Icon lookups are handed to the toolkit's thread, and their result is scaled and
 * encoded on the calling one. The functions at the end wrap the singleton in a PreviewToolkit
 * table, so callers can reach it through function objects.
 */
#include "addons/Preview/ThumbnailMaker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <wx/artprov.h>
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/iconloc.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mimetype.h>
#include <wx/mstream.h>

#include "addons/Preview/PreviewToolkit.h"
#include "addons/Preview/WxRuntimeManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/SettingsGetter.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.Preview"); }

// Compared with an extension that is already lower case and has no dot, and just for types the
// desktop has no icon for.
constexpr std::array<const char*, 7> VIDEO_EXTENSIONS{"mp4", "webm", "ogg", "mov",
                                                      "avi", "mkv",  "m4v"};

std::mutex& stockFolderMutex() {
    static std::mutex m;
    return m;
}
// Read and written under stockFolderMutex(). Both are function statics, so they exist from their
// first use whatever the order of static construction.
std::optional<std::filesystem::path>& stockFolderOverride() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

// "a/B.JPG" gives "jpg" and "x.tar.gz" gives "gz"; "README" and ".profile" give an empty string,
// for which typeIcon finds nothing. The characters pass as unsigned because tolower is undefined
// for negative values.
std::string extensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

} // namespace

ThumbnailMaker::ThumbnailMaker() : stock_(CACHE_SIZE), icons_(CACHE_SIZE) {}

std::filesystem::path ThumbnailMaker::stockFolder() {
    {
        std::lock_guard<std::mutex> guard(stockFolderMutex());
        if (stockFolderOverride()) return *stockFolderOverride();
    }
    // Without settings the folder is relative to the working directory:
    // "static/assets/thumbnails".
    SettingsGetter* settings = SettingsGetter::peek();
    std::filesystem::path root =
        settings ? settings->staticRoot() : std::filesystem::path("static");
    return root / "assets" / "thumbnails";
}

void ThumbnailMaker::setStockFolderForTesting(std::optional<std::filesystem::path> folder) {
    std::lock_guard<std::mutex> guard(stockFolderMutex());
    stockFolderOverride() = std::move(folder);
}

// Kept by name alone, so a name already cached keeps its bytes after setStockFolderForTesting
// changes the folder. A missing file throws before put and is looked for again next time.
ThumbImage ThumbnailMaker::stockImage(const std::string& name) {
    if (auto hit = stock_.get(name)) return *hit;
    std::filesystem::path path = stockFolder() / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RuntimeError(path.string() + " not exists");
    ThumbImage image{std::string(std::istreambuf_iterator<char>(in), {}), "image/png"};
    stock_.put(name, image);
    return image;
}

ThumbResult ThumbnailMaker::typeIcon(const std::string& extension, int width, int height) {
    if (extension.empty()) return std::nullopt;
    // The size belongs to the key because the stored PNG is already scaled: "pdf" at 420 by 320
    // and at 100 by 80 are two entries.
    auto key = std::make_tuple(extension, width, height);
    if (auto hit = icons_.get(key)) return *hit;
    ThumbResult icon = lookUpIcon(extension, width, height);
    if (icon) icons_.put(key, *icon);
    return icon;
}

ThumbResult ThumbnailMaker::lookUpIcon(const std::string& extension, int width, int height) {
    try {
        WxRuntimeManager::ensureInitialized();
        // The desktop calls run where the toolkit allows them; the result is shared, so a
        // late run after a time-out writes into memory that still exists.
        auto result = std::make_shared<std::optional<wxImage>>();
        // Just a flag leaves the toolkit's thread; Video.png itself is read and decoded further
        // down, on the calling thread.
        auto useVideo = std::make_shared<bool>(false);
        bool ran =
            WxRuntimeManager::runOnToolkitThread([extension, width, height, result, useVideo] {
                // Taken inside the work and not around the call, since the work may run on another
                // thread that would then wait for this one.
                std::lock_guard<std::recursive_mutex> guard(WxRuntimeManager::lock());
                wxLogNull quiet;
                wxIcon icon;
                std::unique_ptr<wxFileType> type(
                    wxTheMimeTypesManager->GetFileTypeFromExtension(wxString::FromUTF8(extension)));
                wxIconLocation location;
                // A registered type may have no icon, or name one that cannot be loaded. The icon
                // then stays invalid and the choices below apply: the video picture, then the
                // toolkit's plain file art.
                if (type && type->GetIcon(&location) && location.IsOk())
                    icon.LoadFile(location.GetFileName(), wxBITMAP_TYPE_ANY, width, height);
                if (icon.IsOk()) {
                    wxBitmap bitmap;
                    bitmap.CopyFromIcon(icon);
                    *result = bitmap.ConvertToImage();
                    return;
                }
                if (std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), extension) !=
                    VIDEO_EXTENSIONS.end()) {
                    *useVideo = true;
                    return;
                }
                wxBitmap stock =
                    wxArtProvider::GetBitmap(wxART_NORMAL_FILE, wxART_OTHER, wxSize(width, height));
                if (stock.IsOk()) *result = stock.ConvertToImage();
            });
        // Thrown before the result is read: after a time-out the work may still be writing to it.
        if (!ran) throw TimeoutError("the window's thread did not answer");
        std::optional<wxImage> image;
        {
            std::lock_guard<std::recursive_mutex> guard(WxRuntimeManager::lock());
            if (*useVideo) {
                wxImage video;
                ThumbImage bytes = stockImage("Video.png");
                // The stream reads straight from bytes, which must stay alive until LoadFile is
                // done.
                wxMemoryInputStream in(bytes.data.data(), bytes.data.size());
                wxLogNull quiet;
                if (!video.LoadFile(in, wxBITMAP_TYPE_PNG))
                    throw RuntimeError("Video.png is unreadable");
                image = video;
            } else {
                image = *result;
            }
            if (!image || !image->IsOk()) throw RuntimeError("no icon");
        }
        // The lock is released by now, so a slow encode does not hold up other toolkit work.
        return ImageThumbGetter::getInstance().scaleAndEncodeImage(*image, width, height, "png");
    } catch (const std::exception& e) {
        log().warning("[Thumbnail] Failed to generate icon for extension '{}': {}", extension,
                      e.what());
        return std::nullopt;
    }
}

ThumbResult ThumbnailMaker::make(const std::string& filePath, const std::string& mimeType,
                                 int width, int height, const std::string& fmt,
                                 bool allowFallback) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; it is cleared right
    // after, so reads block as usual. A failed open passes -1 on, and makeFrom then goes to the
    // fallbacks.
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    ThumbResult thumb =
        makeFrom(ThumbSource{filePath, fd}, mimeType, width, height, fmt, allowFallback);
    // makeFrom borrows the descriptor and catches its own failures, so the close belongs here,
    // with the open.
    if (fd >= 0) ::close(fd);
    return thumb;
}

ThumbResult ThumbnailMaker::makeFrom(const ThumbSource& source, const std::string& mimeType,
                                     int width, int height, const std::string& fmt,
                                     bool allowFallback) {
    const std::string& filePath = source.path;
    try {
        // Without a display nothing here can run: the caller falls back.
        WxRuntimeManager::ensureInitialized();
        ThumbResult thumb;
        // An unreadable file gets no picture, only the fallbacks.
        if (source.fd >= 0 && mimeType.rfind("image/", 0) == 0) {
            thumb = ImageThumbGetter::getInstance().getThumbnailOf(source, width, height, fmt);
            // WebP gets a second getter when the general image getter returns nothing.
            if (!thumb && mimeType == "image/webp")
                thumb = WebPThumbGetter::getInstance().getThumbnailOf(source, width, height, fmt);
        } else if (source.fd >= 0 && mimeType.rfind("video/", 0) == 0) {
            thumb = LinuxVideoThumbGetter::getInstance().getThumbnailOf(source, width, height, fmt);
        }
        // A "notes.xyz" of type "text/plain" skips both getters, is tried as the type icon of
        // "xyz" and ends as File.png. If that stock file is missing too, the exception becomes an
        // empty result below.
        if (!thumb && allowFallback) thumb = typeIcon(extensionOf(filePath), width, height);
        if (!thumb && allowFallback) thumb = stockImage("File.png");
        return thumb;
    } catch (const std::exception& e) {
        log().debug("Thumbnail generation failed: {}", e.what());
        return std::nullopt;
    }
}

} // namespace pwk

namespace pwk {

// The lambdas capture nothing and look the singleton up on each call, so building the table
// creates no ThumbnailMaker and starts no toolkit.
PreviewToolkit linkedPreviewToolkit() {
    PreviewToolkit toolkit;
    toolkit.make = [](const std::string& path, const std::string& mimeType, int width, int height,
                      const std::string& fmt, bool allowFallback) {
        return ThumbnailMaker::getInstance().make(path, mimeType, width, height, fmt,
                                                  allowFallback);
    };
    toolkit.makeFrom = [](const ThumbSource& source, const std::string& mimeType, int width,
                          int height, const std::string& fmt, bool allowFallback) {
        return ThumbnailMaker::getInstance().makeFrom(source, mimeType, width, height, fmt,
                                                      allowFallback);
    };
    toolkit.stockImage = [](const std::string& name) {
        return ThumbnailMaker::getInstance().stockImage(name);
    };
    toolkit.ensureInitialized = [] { WxRuntimeManager::ensureInitialized(); };
    return toolkit;
}

void installPreviewToolkit() { setPreviewToolkit(linkedPreviewToolkit()); }

} // namespace pwk

// C linkage gives the symbol an unmangled name and default visibility keeps it exported, so it can
// be looked up by name in a loaded library. The caller owns the table that is filled.
extern "C" __attribute__((visibility("default"))) void
pwkPreviewToolkit(pwk::PreviewToolkit& into) {
    into = pwk::linkedPreviewToolkit();
}
