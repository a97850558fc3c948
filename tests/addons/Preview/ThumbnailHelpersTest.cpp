// The helpers of thumbnail making that need no display or tool: fitting, the /thumb size
// values and stream names, the entry hash, the LRU cache, the per-share thumbnail store, the
// ffmpeg argument list and demuxers, and the picture headers read before any decode.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "addons/Preview/ImageProbe.h"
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
    // An absent value gives the default passed in, while a value that is present but malformed
    // gives nullopt, so a caller can tell the two apart. The twenty nines exceed what 64 bits hold
    // and must be refused rather than wrap into the range.
    for (const Case& c :
         {Case{std::nullopt, 420}, Case{"1", 1}, Case{"2048", 2048}, Case{"420", 420},
          Case{"0", std::nullopt}, Case{"-5", std::nullopt}, Case{"99999", std::nullopt},
          Case{"2049", std::nullopt}, Case{"abc", std::nullopt}, Case{" +4_20 ", std::nullopt},
          Case{"12px", std::nullopt}, Case{"1e3", std::nullopt}, Case{"4.5", std::nullopt},
          Case{"99999999999999999999", std::nullopt}}) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        EXPECT_EQ(parseThumbSize(c.value, 420), c.parsed);
    }
    // Letter case does not matter, but the whole word must match: "jpe" is not taken as a short
    // form.
    EXPECT_TRUE(isJpegFormat("JPG"));
    EXPECT_TRUE(isJpegFormat("jpeg"));
    EXPECT_FALSE(isJpegFormat("png"));
    EXPECT_FALSE(isJpegFormat("jpe"));
}

TEST(ThumbQuery, EveryParameterSetHasItsOwnStreamAndThePagesIsThePlainOne) {
    const std::string h(64, 'a');
    // The id is the key under which the store keeps a picture, so two parameter sets sharing one
    // would be answered with each other's image. Changing either the size or the format away from
    // 420x320 JPEG brings in the suffix.
    EXPECT_EQ(thumbStreamId(h, 420, 320, true), "thumb/" + h);
    EXPECT_EQ(thumbStreamId(h, 100, 320, true), "thumb/" + h + "/100x320/jpeg");
    EXPECT_EQ(thumbStreamId(h, 420, 320, false), "thumb/" + h + "/420x320/png");
    EXPECT_NE(thumbStreamId(h, 420, 32, true), thumbStreamId(h, 42, 320, true));
}

TEST(PreviewManifest, EntryHashIsTheWhole32ByteBlake2b) {
    // A fixed digest pins both the algorithm and its length: 64 hex digits are 32 bytes. Comparing
    // two calls of entryHash with each other would not notice a change.
    EXPECT_EQ(entryHash("a.txt"),
              "6289aa9c5beee27c908fc61e4bf6d5210d4d2e27d68a7cb0652343ffe5090813");
    // The extension is matched whatever its case, and a name without one falls back to the general
    // binary type.
    EXPECT_EQ(previewMimeType("x/photo.JPG"), "image/jpeg");
    EXPECT_EQ(previewMimeType("noext"), "application/octet-stream");
}

TEST(LruCache, DropsTheLeastRecentlyUsedEntry) {
    LruCache<int, std::string> cache(3);
    cache.put(1, "a");
    cache.put(2, "b");
    cache.put(3, "c");
    ASSERT_EQ(cache.get(1), "a"); // 1 is now the most recent
    // The cache is full with 1, 2 and 3. The get above moved 1 to the front, which leaves 2 as the
    // oldest, so this put drops 2 and not 1.
    cache.put(4, "d");
    EXPECT_EQ(cache.get(2), std::nullopt);
    EXPECT_EQ(cache.get(1), "a");
    EXPECT_EQ(cache.get(3), "c");
    EXPECT_EQ(cache.get(4), "d");
    // Putting a key that is already there replaces its value in place; it must not count as a
    // fourth entry and push another one out.
    cache.put(3, "c2");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get(3), "c2");
}

TEST(PreviewThumbStore, MakesEachStreamOnceEvenWhenAskedAtOnce) {
    PreviewThumbStore store;
    std::atomic<int> made{0};
    // The pause keeps the first making under way long enough for the other threads to arrive
    // during it. The counter goes into the image data, so a second making would show up as
    // "image-2" as well as in the count.
    auto make = [&]() -> ThumbResult {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ThumbImage{"image-" + std::to_string(made.load()), "image/png"};
    };
    // The result slots exist before any thread starts and each thread writes its own, so they need
    // no lock. The index is captured by value because the loop goes on changing it.
    std::vector<std::thread> threads;
    std::vector<std::optional<ThumbResult>> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back(
            [&, i] { got[i] = store.getOrMake("x", "thumb/x", true, true, make); });
    // The results may be read only after every thread has been joined.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 1);
    for (const auto& g : got) {
        // There are two levels to check: the outer optional is empty when the store refuses a
        // request, the inner result when the making failed.
        ASSERT_TRUE(g && *g);
        EXPECT_EQ((*g)->data, "image-1");
    }
    // A failure is not kept: the next request tries again.
    EXPECT_FALSE(*store.getOrMake("y", "thumb/y", true, true, [] { return ThumbResult(); }));
    // The maker runs here for the second time in this test, hence "image-2": the failed attempt
    // just before used another maker and left nothing behind under "thumb/y".
    EXPECT_EQ((*store.getOrMake("y", "thumb/y", true, true, make))->data, "image-2");
}

TEST(PreviewThumbStore, EveryDefaultIsServedWhileOtherSizesAreCappedPerEntry) {
    PreviewThumbStore store;
    // The returned maker outlives this call, so it holds the byte count by value; a reference to
    // the parameter would dangle.
    auto image = [](std::size_t bytes) {
        return [bytes] { return ThumbResult(ThumbImage{std::string(bytes, 'x'), "image/png"}); };
    };
    // Far more entries than any fixed count of streams, with bodies beyond the cache.
    for (int i = 0; i < 3000; ++i) {
        std::string hash = "h" + std::to_string(i);
        // 3000 bodies of 20000 bytes are 60 million bytes in all. The first flag marks the default
        // size and the second an encrypted share; a default must be answered however many came
        // before it.
        ASSERT_TRUE(store.getOrMake(hash, "thumb/" + hash, true, true, image(20000))) << i;
    }
    // Running out of room drops kept bodies instead of refusing new requests.
    EXPECT_LE(store.cachedBytes(), PreviewThumbStore::CACHE_BYTES);
    // Ten-byte bodies use up the allowance of h0 by number of streams, with hardly any bytes, so
    // the refusal that follows comes from the count.
    for (std::size_t v = 0; v < PreviewThumbStore::MAX_VARIANTS; ++v)
        ASSERT_TRUE(store.getOrMake("h0", "thumb/h0/" + std::to_string(v), false, true, image(10)));
    // An empty outer optional means refused without an image, which differs from a making that was
    // tried and failed.
    EXPECT_EQ(store.getOrMake("h0", "thumb/h0/more", false, true, image(10)), std::nullopt);
    // The sizes it took are still answered, another entry has its own allowance, the default
    // is never refused, and without encryption nothing is capped.
    EXPECT_TRUE(store.getOrMake("h0", "thumb/h0/0", false, true, image(10)));
    EXPECT_TRUE(store.getOrMake("h1", "thumb/h1/0", false, true, image(10)));
    EXPECT_TRUE(store.getOrMake("h0", "thumb/h0", true, true, image(10)));
    // The very id refused above is answered once the encryption flag is false.
    EXPECT_TRUE(store.getOrMake("h0", "thumb/h0/more", false, false, image(10)));
}

TEST(FfmpegArguments, TheDemuxerIsPinnedAndOnlyTheGivenFileIsRead) {
    auto video = FfmpegVideoThumbGetter::arguments("mov", 420, 320, "JPG", true);
    // The whole list is compared because position carries meaning to ffmpeg: options before "-i"
    // apply to the input and those after it to the output. The first "-f" therefore fixes how the
    // input is read, and the second how the picture is written to the pipe. The seek also stands
    // before "-i", so it acts on the input.
    EXPECT_EQ(video, (std::vector<std::string>{"-nostdin",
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
                                               "mov",
                                               "-f",
                                               "mov",
                                               "-ss",
                                               "00:00:00.10",
                                               "-i",
                                               "file:/dev/stdin",
                                               "-frames:v",
                                               "1",
                                               "-vf",
                                               "scale=420:320:force_original_aspect_ratio=decrease",
                                               "-f",
                                               "image2pipe",
                                               "-vcodec",
                                               "mjpeg",
                                               "-"}));
    // With the last flag false there is no seek, since a still picture has no later moment to go
    // to. The codec is the last item but one, just before the "-" that stands for standard output.
    auto still = FfmpegVideoThumbGetter::arguments("webp_pipe", 100, 50, "png", false);
    EXPECT_EQ(std::find(still.begin(), still.end(), "-ss"), still.end());
    EXPECT_EQ(still[still.size() - 2], "png");

    struct Case {
        const char* extension;
        std::optional<std::string> demuxer;
    };
    // An extension that is not known gives nullopt, not a guess left to ffmpeg. Several extensions
    // may share one demuxer, as mkv and webm do.
    for (const Case& c :
         {Case{"mp4", "mov"}, Case{"mkv", "matroska"}, Case{"webm", "matroska"},
          Case{"ts", "mpegts"}, Case{"webp", "webp_pipe"},
          // playlists, lists of files and image sequences never reach ffmpeg
          Case{"m3u8", std::nullopt}, Case{"m3u", std::nullopt}, Case{"txt", std::nullopt},
          Case{"ffconcat", std::nullopt}, Case{"png", std::nullopt}, Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(ffmpegDemuxerFor(c.extension), c.demuxer);
    }
}

// An in-memory file holding `bytes`.
int memoryFile(const std::string& bytes) {
    // The caller owns the descriptor and must close it. After the write its offset stands at the
    // end, so the functions under test have to read from the start of the file and not from the
    // current position. The checks are EXPECT ones because ASSERT cannot be used in a function
    // that returns a value.
    int fd = ::memfd_create("probe", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// The braces build the string from single characters, so zero bytes are kept: be32(13) is 00 00 00
// 0D.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// Higher bits are dropped, so the value must fit in 16 bits: 7000 is 0x1B58 and becomes 58 1B.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

TEST(ImageProbe, DimensionsComeFromTheHeaderOfEachFormat) {
    // Literals with zero bytes are given their length, as a plain literal would end at the first
    // zero.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(16000) +
                            be32(16000) + std::string("\x08\x02\0\0\0", 5);
    // A JPEG with an APP1 segment before its progressive frame header.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE1\x00\x06"
                                         "Exif",
                                         10) +
                             std::string("\xFF\xC2\x00\x11\x08", 5) + "\x0F\xA0" + "\x17\x70" +
                             std::string(12, '\0');
    // A negative height in a BMP means that the rows run from top to bottom; the size reported
    // must still be 4000.
    const std::string bmp = "BM" + std::string(12, '\0') + le32(40) + le32(6000) +
                            le32(static_cast<std::uint32_t>(-4000)) + std::string(8, '\0');
    // The directory at offset 8 has two entries, tag 256 for the width and 257 for the height. One
    // is stored as a 16-bit value and the other as a 32-bit one, so both types must be understood.
    const std::string tiff = std::string("II*\0", 4) + le32(8) + le16(2) + le16(256) + le16(3) +
                             le32(1) + le16(7000) + le16(0) + le16(257) + le16(4) + le32(1) +
                             le32(5000) + std::string(4, '\0');
    const std::string pnm = "P6\n# made by hand\n3000 2000\n255\n";
    // This header stores each side less one in three bytes, low byte first: 7F 3E 00 is 15999, so
    // the side is 16000.
    const std::string webp = "RIFF" + le32(100) + "WEBPVP8X" + le32(10) + std::string(4, '\0') +
                             std::string("\x7F\x3E\x00\x7F\x3E\x00", 6) + std::string(4, '\0');
    struct Case {
        std::string name, bytes;
        std::optional<ImageFormat> format;
        std::uint64_t w = 0, h = 0, bytesPerPixel = 0;
    };
    // The progressive JPEG is the one case here that is charged ten bytes a pixel instead of four.
    // The cut PNG ends after 20 bytes, which is just past the width, so its height is missing and
    // there must be no result.
    for (const Case& c : {Case{"png", png, ImageFormat::PNG, 16000, 16000, 4},
                          Case{"jpeg", jpeg, ImageFormat::JPEG, 6000, 4000, 10},
                          Case{"bmp", bmp, ImageFormat::BMP, 6000, 4000, 4},
                          Case{"tiff", tiff, ImageFormat::TIFF, 7000, 5000, 4},
                          Case{"pnm", pnm, ImageFormat::PNM, 3000, 2000, 4},
                          Case{"webp", webp, ImageFormat::WEBP, 16000, 16000, 4},
                          Case{"text", "just some words, no picture", std::nullopt},
                          Case{"cut png", png.substr(0, 20), std::nullopt},
                          Case{"jpeg without a frame", "\xFF\xD8\xFF\xD9", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        int fd = memoryFile(c.bytes);
        auto probe = probeImage(fd);
        ::close(fd);
        ASSERT_EQ(probe.has_value(), c.format.has_value());
        if (!probe) continue;
        EXPECT_EQ(probe->format, *c.format);
        EXPECT_EQ(probe->width, c.w);
        EXPECT_EQ(probe->height, c.h);
        EXPECT_EQ(probe->bytesPerPixel, c.bytesPerPixel);
    }
}

TEST(ImageProbe, AnAnimatedGifIsCutAfterItsFirstFrame) {
    // The flag byte 0x80 announces a colour table of two entries, three bytes each, which are the
    // six bytes that follow.
    const std::string screen = std::string("GIF89a", 6) + le16(100) + le16(50) +
                               std::string("\x80\0\0", 3) + std::string(6, '\x11'); // two colours
    const std::string control = std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);
    // The first frame reaches past the screen; later frames claim far more and never count.
    const std::string first = std::string("\x2C", 1) + le16(0) + le16(0) + le16(120) + le16(60) +
                              std::string("\0\x02\x02\x4C\x01\0", 6);
    const std::string later = std::string("\x2C", 1) + le16(0) + le16(0) + le16(65000) +
                              le16(65000) + std::string("\0\x02\x02\x4C\x01\0", 6);
    std::string gif = screen + control + first;
    // The cut file is everything up to the end of the first frame plus the closing byte 0x3B, so
    // that it is a complete GIF by itself.
    const std::string expected = gif + "\x3B";
    for (int i = 0; i < 50; ++i)
        gif += control + later;
    gif += "\x3B";
    int fd = memoryFile(gif);
    auto probe = probeImage(fd);
    ::close(fd);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->format, ImageFormat::GIF);
    // The size is that of the frame, 120x60, as it exceeds the 100x50 screen in both directions.
    EXPECT_EQ(probe->width, 120u);
    EXPECT_EQ(probe->height, 60u);
    ASSERT_TRUE(probe->firstFrame);
    EXPECT_EQ(*probe->firstFrame, expected);

    // Twelve bytes of the frame end right after the length of a data block that promises two more
    // bytes.
    int cut = memoryFile(screen + control + first.substr(0, 12)); // data never ends
    EXPECT_FALSE(probeImage(cut));
    ::close(cut);
}

TEST(ImageProbe, PlaylistsAreToldFromMedia) {
    struct Case {
        std::string bytes;
        bool playlist;
    };
    // A byte order mark and blanks before the first word must not hide a playlist. An empty file
    // is not one.
    for (const Case& c :
         {Case{"#EXTM3U\n#EXT-X-VERSION:3\nseg.ts\n", true}, Case{"\xEF\xBB\xBF  #EXTM3U\n", true},
          Case{"ffconcat version 1.0\nfile /etc/a.mp4\n", true},
          Case{"file '/srv/other.mp4'\n", true}, Case{"[playlist]\nFile1=x\n", true},
          Case{std::string("\0\0\0\x20"
                           "ftypisom",
                           12),
               false},
          Case{"\x1A\x45\xDF\xA3", false}, Case{"", false}}) {
        SCOPED_TRACE(c.bytes);
        int fd = memoryFile(c.bytes);
        EXPECT_EQ(looksLikePlaylist(fd), c.playlist);
        ::close(fd);
    }
}

} // namespace
} // namespace pwk
