// The helpers of thumbnail making that need no display or tool: fitting, the /thumb size
// values and stream names, the entry hash, the LRU cache and the per-share thumbnail store.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "addons/Preview/LruCache.h"
#include "addons/Preview/PreviewManifest.h"
#include "addons/Preview/ThumbGetter.h"
#include "addons/Preview/ZipPreviewMixin.h"

namespace pwk {
namespace {

TEST(ThumbFit, KeepsTheProportionsAndNeverEnlarges) {
    struct Case {
        int w, h, maxW, maxH, outW, outH;
    };
    for (const Case& c : {Case{1000, 500, 420, 320, 420, 210}, Case{500, 1000, 420, 320, 160, 320},
                          Case{100, 50, 420, 320, 100, 50}, Case{640, 360, 420, 320, 420, 236},
                          Case{1000, 1000, 420, 320, 320, 320},
                          // landscape whose height, not width, limits it
                          Case{800, 700, 420, 320, 365, 320},
                          // so thin that the plain formula gives no pixel at all
                          Case{5000, 1, 420, 320, 420, 1}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(fitThumbSize(c.w, c.h, c.maxW, c.maxH), std::make_pair(c.outW, c.outH));
    }
}

TEST(ThumbQuery, SizesAreWholeNumbersFromOneTo2048) {
    struct Case {
        std::optional<std::string> value;
        std::optional<int> parsed;
    };
    for (const Case& c :
         {Case{std::nullopt, 420}, Case{"1", 1}, Case{"2048", 2048}, Case{"420", 420},
          Case{"0", std::nullopt}, Case{"-5", std::nullopt}, Case{"99999", std::nullopt},
          Case{"2049", std::nullopt}, Case{"abc", std::nullopt}, Case{" +4_20 ", std::nullopt},
          Case{"12px", std::nullopt}, Case{"1e3", std::nullopt}, Case{"4.5", std::nullopt},
          Case{"99999999999999999999", std::nullopt}}) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        EXPECT_EQ(parseThumbSize(c.value, 420), c.parsed);
    }
    EXPECT_TRUE(isJpegFormat("JPG"));
    EXPECT_TRUE(isJpegFormat("jpeg"));
    EXPECT_FALSE(isJpegFormat("png"));
    EXPECT_FALSE(isJpegFormat("jpe"));
}

TEST(ThumbQuery, EveryParameterSetHasItsOwnStreamAndThePagesIsThePlainOne) {
    const std::string h(64, 'a');
    EXPECT_EQ(thumbStreamId(h, 420, 320, true), "thumb/" + h);
    EXPECT_EQ(thumbStreamId(h, 100, 320, true), "thumb/" + h + "/100x320/jpeg");
    EXPECT_EQ(thumbStreamId(h, 420, 320, false), "thumb/" + h + "/420x320/png");
    EXPECT_NE(thumbStreamId(h, 420, 32, true), thumbStreamId(h, 42, 320, true));
}

TEST(PreviewManifest, EntryHashIsTheWhole32ByteBlake2b) {
    EXPECT_EQ(entryHash("a.txt"),
              "6289aa9c5beee27c908fc61e4bf6d5210d4d2e27d68a7cb0652343ffe5090813");
    EXPECT_EQ(previewMimeType("x/photo.JPG"), "image/jpeg");
    EXPECT_EQ(previewMimeType("noext"), "application/octet-stream");
}

TEST(LruCache, DropsTheLeastRecentlyUsedEntry) {
    LruCache<int, std::string> cache(3);
    cache.put(1, "a");
    cache.put(2, "b");
    cache.put(3, "c");
    ASSERT_EQ(cache.get(1), "a"); // 1 is now the most recent
    cache.put(4, "d");
    EXPECT_EQ(cache.get(2), std::nullopt);
    EXPECT_EQ(cache.get(1), "a");
    EXPECT_EQ(cache.get(3), "c");
    EXPECT_EQ(cache.get(4), "d");
    cache.put(3, "c2");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get(3), "c2");
}

TEST(PreviewThumbStore, MakesEachStreamOnceEvenWhenAskedAtOnce) {
    PreviewThumbStore store;
    std::atomic<int> made{0};
    auto make = [&]() -> ThumbResult {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ThumbImage{"image-" + std::to_string(made.load()), "image/png"};
    };
    std::vector<std::thread> threads;
    std::vector<std::optional<ThumbResult>> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = store.getOrMake("thumb/x", make); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 1);
    for (const auto& g : got) {
        ASSERT_TRUE(g && *g);
        EXPECT_EQ((*g)->data, "image-1");
    }
    // A failure is kept too: the stream's answer does not change within the share.
    EXPECT_FALSE(*store.getOrMake("thumb/y", [] { return ThumbResult(); }));
    EXPECT_EQ(made.load(), 1);
}

TEST(PreviewThumbStore, RefusesNewStreamsOnceFull) {
    PreviewThumbStore store;
    for (std::size_t i = 0; i < PreviewThumbStore::MAX_STREAMS; ++i)
        ASSERT_TRUE(store.getOrMake("s" + std::to_string(i), [] {
            return ThumbImage{"x", "image/png"};
        }));
    EXPECT_EQ(store.getOrMake("one more",
                              [] {
                                  return ThumbImage{"x", "image/png"};
                              }),
              std::nullopt);
    // Streams it holds are still answered.
    EXPECT_TRUE(store.getOrMake("s0", [] { return ThumbResult(); }));
}

TEST(FfmpegArguments, VideosSeekAndStillImagesDoNot) {
    auto video = FfmpegVideoThumbGetter::arguments("/v/a.mp4", 420, 320, "JPG", true);
    EXPECT_EQ(video,
              (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-ss",
                                        "00:00:00.10", "-i", "/v/a.mp4", "-frames:v", "1", "-vf",
                                        "scale=420:320:force_original_aspect_ratio=decrease", "-f",
                                        "image2pipe", "-vcodec", "mjpeg", "-"}));
    auto still = FfmpegVideoThumbGetter::arguments("/v/a.webp", 100, 50, "png", false);
    EXPECT_EQ(std::find(still.begin(), still.end(), "-ss"), still.end());
    EXPECT_EQ(still[still.size() - 2], "png");
}

} // namespace
} // namespace pwk
