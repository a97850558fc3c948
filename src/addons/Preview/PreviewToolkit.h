#pragma once

// The thumbnail makers as the share's routes and the upload's sidecar call them. The makers
// draw with the widget toolkit, so they live in the toolkit module (bases/Settings/
// ToolkitModule.h), loaded at the first thumbnail; a program linked with them (the tests)
// installs them itself.
//
//   installPreviewToolkit();                 // linked with the makers: use them directly
//   ThumbResult t = previewToolkit().makeFrom(source, "image/png", 420, 320, "jpeg", true);

#include <functional>
#include <string>

#include "addons/Preview/ThumbGetter.h"

namespace pwk {

struct PreviewToolkit {
    // ThumbnailMaker::make, makeFrom and stockImage; WxRuntimeManager::ensureInitialized.
    std::function<ThumbResult(const std::string& path, const std::string& mimeType, int width,
                              int height, const std::string& fmt, bool allowFallback)>
        make;
    std::function<ThumbResult(const ThumbSource& source, const std::string& mimeType, int width,
                              int height, const std::string& fmt, bool allowFallback)>
        makeFrom;
    std::function<ThumbImage(const std::string& name)> stockImage;
    std::function<void()> ensureInitialized;
};

// The installed makers, else those of the toolkit module (loaded once). Without either, each
// step fails as the makers do without a display: make and makeFrom give nothing, stockImage
// and ensureInitialized raise RuntimeError with the loader's reason.
const PreviewToolkit& previewToolkit();

// Puts `toolkit` in place of the module's (before the first thumbnail).
void setPreviewToolkit(PreviewToolkit toolkit);

// The makers this program is linked with (addons/Preview/ThumbnailMaker.h), and those put in
// place; the toolkit module's entry gives the same table.
PreviewToolkit linkedPreviewToolkit();
void installPreviewToolkit();

// The module's entry: fills `into` with the makers.
inline constexpr const char* PREVIEW_TOOLKIT_ENTRY = "pwkPreviewToolkit";
using PreviewToolkitEntry = void (*)(PreviewToolkit& into);

} // namespace pwk
