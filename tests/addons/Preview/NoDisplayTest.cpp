// The thumbnail makers in a process without a display: the toolkit refuses to start with its
// own text, every thumbnail is absent (the route then falls back), and stock images come from
// the static folder or fail naming the missing file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "addons/Preview/ThumbnailMaker.h"
#include "addons/Preview/WxRuntimeManager.h"
#include "bases/Kernel/Errors.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

TEST(NoDisplay, TheToolkitRefusesAndNoThumbnailIsMade) {
    test::ScopedEnv env({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    for (int attempt = 0; attempt < 2; ++attempt) { // the refusal is remembered, not retried
        try {
            WxRuntimeManager::ensureInitialized();
            FAIL() << "started without a display";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Display not available for wx: ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_FALSE(WxRuntimeManager::available());
    test::TempDir dir("pwk-preview");
    std::string picture = dir.write("a.png", "not really a picture");
    EXPECT_EQ(ThumbnailMaker::getInstance().make(picture, "image/png"), std::nullopt);
    EXPECT_EQ(ThumbnailMaker::getInstance().make(dir.write("b.txt", "text"), "text/plain"),
              std::nullopt);
}

TEST(StockImages, ComeFromTheStaticFolderOrNameTheMissingFile) {
    test::TempDir dir("pwk-preview-stock");
    ThumbnailMaker::setStockFolderForTesting(dir.path());
    ThumbnailMaker maker;
    dir.write("File.png", "png bytes");
    ThumbImage file = maker.stockImage("File.png");
    EXPECT_EQ(file, (ThumbImage{"png bytes", "image/png"}));
    std::filesystem::remove(dir.path() / "File.png");
    EXPECT_EQ(maker.stockImage("File.png"), file) << "kept after the first read";
    try {
        maker.stockImage("Thumb.png");
        ADD_FAILURE() << "a missing stock image was read";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), (dir.path() / "Thumb.png").string() + " not exists");
    }
    ThumbnailMaker::setStockFolderForTesting(std::nullopt);
}

} // namespace
} // namespace pwk
