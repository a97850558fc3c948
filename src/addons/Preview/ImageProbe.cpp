/*
 * Recognises a picture by its leading bytes and reads its dimensions straight from the header
 * fields, without decoding a pixel. probeImage reads the first 64 bytes and picks a branch by
 * signature; fixed-layout formats are answered there, while JPEG, GIF and TIFF go on reading from
 * the descriptor at offsets found along the way. File reads go through readAt, where a short
 * result stands for both end of file and a read error, so the parsers check sizes before indexing.
 * Results are built by make, which turns a zero dimension into no result. looksLikePlaylist is a
 * separate text check on the same kind of descriptor.
 */
#include "addons/Preview/ImageProbe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace pwk {

namespace {

// A GIF whose first frame needs more than this is not worth a thumbnail.
constexpr std::uint64_t MAX_GIF_PREFIX = 64ull << 20;
// JPEG markers looked at before the frame header; EXIF and ICC segments come first.
constexpr int MAX_JPEG_MARKERS = 4096;

// Bytes at `offset`; fewer at the end of the file.
std::string readAt(int fd, std::uint64_t offset, std::size_t n) {
    // pread may return fewer bytes than asked, so the loop continues until n bytes, end of file or
    // an error. An interrupted call is retried. The final resize drops the unread tail, otherwise
    // callers would take its zero bytes for file content.
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// These readers do no bounds check: the caller must know that the last byte they touch exists.
// Going through uint8_t matters because a plain char of 0xFF may be negative and would smear ones
// over the higher bits.
std::uint32_t be16(std::string_view b, std::size_t at) {
    return (static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
    return le16(b, at) | (static_cast<std::uint8_t>(b[at + 2]) << 16);
}

// Width and height start at zero in several parsers, so a field that was never found ends here as
// no result rather than as an empty picture.
std::optional<ImageProbe> make(ImageFormat format, std::uint64_t w, std::uint64_t h,
                               std::uint64_t bytesPerPixel = 4) {
    if (w == 0 || h == 0) return std::nullopt;
    return ImageProbe{format, w, h, bytesPerPixel, std::nullopt};
}

std::optional<ImageProbe> probeJpeg(int fd) {
    // Starts just past the two-byte start marker and hops from segment to segment, reading ten
    // bytes at each, so large metadata is skipped and not loaded.
    std::uint64_t at = 2;
    for (int n = 0; n < MAX_JPEG_MARKERS; ++n) {
        std::string head = readAt(fd, at, 10);
        if (head.size() < 4) return std::nullopt;
        if (static_cast<std::uint8_t>(head[0]) != 0xFF) return std::nullopt;
        auto marker = static_cast<std::uint8_t>(head[1]);
        if (marker == 0xFF) { // fill byte
            // Moves one byte only, since the next 0xFF may be the real start of a marker.
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            at += 2;
            continue;
        }
        // The length counts its own two bytes, so anything below 2 is malformed.
        std::uint32_t length = be16(head, 2);
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie inside the frame range but are not frame headers; taking one for a
        // frame would read table data as dimensions.
        bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The frame header holds marker, length, one precision byte, then height at 5 and
            // width at 7, so nine bytes are needed.
            if (head.size() < 9) return std::nullopt;
            // Progressive and multi-scan frames keep every coefficient until the last scan.
            bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            return make(ImageFormat::JPEG, be16(head, 7), be16(head, 5), progressive ? 10 : 3);
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt; // data before any frame
        // Two marker bytes plus the length: a segment at 2 with length 16 puts the next marker at
        // 20.
        at += 2 + length;
    }
    return std::nullopt;
}

// The GIF up to its first frame's end, then a trailer. Nothing when it does not parse.
std::optional<ImageProbe> probeGif(int fd, std::string_view head) {
    if (head.size() < 13) return std::nullopt;
    std::uint64_t w = le16(head, 6), h = le16(head, 8);
    std::uint64_t at = 13;
    auto packed = static_cast<std::uint8_t>(head[10]);
    // The low three bits give the colour table size: for 7 it is 3 << 8 = 768 bytes, or 256
    // colours of three bytes. The table is present only when the high bit is set.
    if (packed & 0x80) at += 3ull << ((packed & 7) + 1);
    // Skips data sub-blocks from `at`; false at the file's end or past the bound.
    auto skipBlocks = [&]() {
        for (;;) {
            if (at > MAX_GIF_PREFIX) return false;
            std::string size = readAt(fd, at, 1);
            if (size.empty()) return false;
            // Steps over the size byte and its data, so a block of size 5 moves 6 bytes. A zero
            // size is the terminator, already consumed when the lambda returns true.
            at += 1 + static_cast<std::uint8_t>(size[0]);
            if (size[0] == 0) return true;
        }
    };
    for (;;) {
        std::string kind = readAt(fd, at, 2);
        if (kind.empty()) return std::nullopt;
        auto k = static_cast<std::uint8_t>(kind[0]);
        if (k == 0x21) { // extension: label, then sub-blocks
            at += 2;
            if (!skipBlocks()) return std::nullopt;
        } else if (k == 0x2C) { // image descriptor
            std::string d = readAt(fd, at, 10);
            if (d.size() < 10) return std::nullopt;
            // A frame larger than the screen is decoded at its own size.
            w = std::max<std::uint64_t>(w, le16(d, 1) + le16(d, 5));
            // The frame's position counts too: at top 20 with height 120 on a screen 100 high, the
            // result is 140.
            h = std::max<std::uint64_t>(h, le16(d, 3) + le16(d, 7));
            auto local = static_cast<std::uint8_t>(d[9]);
            at += 10;
            if (local & 0x80) at += 3ull << ((local & 7) + 1);
            at += 1; // LZW minimum code size
            if (!skipBlocks()) return std::nullopt;
            auto probe = make(ImageFormat::GIF, w, h);
            if (!probe) return std::nullopt;
            // By now `at` is just past the frame's last terminator, so this copy takes the header,
            // the colour tables, any extensions before the frame and the frame itself. A shorter
            // read is rejected.
            probe->firstFrame = readAt(fd, 0, static_cast<std::size_t>(at));
            if (probe->firstFrame->size() != at) return std::nullopt;
            probe->firstFrame->push_back('\x3B');
            return probe;
        } else {
            return std::nullopt; // the trailer before any frame, or garbage
        }
    }
}

std::optional<ImageProbe> probeTiff(int fd, std::string_view head) {
    // The first signature byte sets the byte order for every later field; probeImage has already
    // checked the signature and that eight bytes exist.
    bool little = head[0] == 'I';
    auto u16 = [&](std::string_view b, std::size_t at) {
        return little ? le16(b, at) : be16(b, at);
    };
    auto u32 = [&](std::string_view b, std::size_t at) {
        return little ? le32(b, at) : be32(b, at);
    };
    std::uint64_t ifd = u32(head, 4);
    std::string count = readAt(fd, ifd, 2);
    if (count.size() < 2) return std::nullopt;
    // The cap bounds the read at 1024 entries of 12 bytes, 12288 in all, whatever count the file
    // claims.
    std::uint32_t n = std::min<std::uint32_t>(u16(count, 0), 1024);
    std::string entries = readAt(fd, ifd + 2, n * 12ull);
    std::uint64_t w = 0, h = 0;
    for (std::size_t i = 0; i + 12 <= entries.size(); i += 12) {
        std::uint32_t tag = u16(entries, i), type = u16(entries, i + 2);
        // Type 3 is a 16-bit value and type 4 a 32-bit one, both stored in the entry itself. Any
        // other type gives 0, which make rejects if it was a dimension.
        std::uint64_t value = type == 3 ? u16(entries, i + 8) : type == 4 ? u32(entries, i + 8) : 0;
        if (tag == 256) w = value;
        if (tag == 257) h = value;
    }
    return make(ImageFormat::TIFF, w, h);
}

// "P1".."P6": width and height are the first two numbers after the magic, comments skipped.
std::optional<ImageProbe> probePnm(std::string_view head) {
    std::uint64_t numbers[2] = {0, 0};
    std::size_t at = 2;
    // For "P6\n# note\n640 480" the first pass skips the newline and the comment and stops after
    // 640; the second skips the space and reads 480.
    for (auto& number : numbers) {
        for (;;) {
            while (at < head.size() && std::isspace(static_cast<unsigned char>(head[at])))
                ++at;
            if (at < head.size() && head[at] == '#') {
                while (at < head.size() && head[at] != '\n')
                    ++at;
                continue;
            }
            break;
        }
        std::size_t digits = 0;
        while (at < head.size() && std::isdigit(static_cast<unsigned char>(head[at]))) {
            // Nine digits at most keep the value below one billion, so neither the number nor
            // width times height can overflow 64 bits.
            if (++digits > 9) return std::nullopt;
            number = number * 10 + static_cast<std::uint64_t>(head[at++] - '0');
        }
        if (digits == 0) return std::nullopt;
    }
    return make(ImageFormat::PNM, numbers[0], numbers[1]);
}

std::optional<ImageProbe> probeWebp(std::string_view head) {
    // The three layouts below read up to byte 29, so one check covers them all.
    if (head.size() < 30) return std::nullopt;
    std::string_view chunk = head.substr(12, 4);
    if (chunk == "VP8 ")
        return make(ImageFormat::WEBP, le16(head, 26) & 0x3FFF, le16(head, 28) & 0x3FFF);
    if (chunk == "VP8L") {
        // Two 14-bit fields packed together, each holding the size minus one: a stored 639 means
        // 640.
        std::uint32_t bits = le32(head, 21);
        return make(ImageFormat::WEBP, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (chunk == "VP8X")
        return make(ImageFormat::WEBP, le24(head, 24) + 1ull, le24(head, 27) + 1ull);
    return std::nullopt;
}

} // namespace

std::optional<ImageProbe> probeImage(int fd) {
    std::string head = readAt(fd, 0, 64);
    std::string_view b = head;
    // The IHDR chunk has to come first, which is what puts the dimensions at fixed offsets 16 and
    // 20.
    if (b.size() >= 24 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n" && b.substr(12, 4) == "IHDR")
        return make(ImageFormat::PNG, be32(b, 16), be32(b, 20));
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return probeJpeg(fd);
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
        return probeGif(fd, b);
    if (b.size() >= 26 && b.substr(0, 2) == "BM") {
        std::uint32_t dib = le32(b, 14);
        // A 12-byte info header has 16-bit dimensions; larger ones use 32 bits.
        if (dib == 12) return make(ImageFormat::BMP, le16(b, 18), le16(b, 20));
        // A negative height marks rows stored top to bottom, so -480 becomes 480. Widening before
        // the negation keeps the smallest 32-bit value from overflowing.
        auto h = static_cast<std::int32_t>(le32(b, 22));
        return make(ImageFormat::BMP, le32(b, 18),
                    static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h));
    }
    if (b.size() >= 8 && (b.substr(0, 4) == std::string_view("II*\0", 4) ||
                          b.substr(0, 4) == std::string_view("MM\0*", 4)))
        return probeTiff(fd, b);
    if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' &&
        std::isspace(static_cast<unsigned char>(b[2])))
        return probePnm(readAt(fd, 0, 1024));
    // Corners 0 and 639 give 639 - 0 + 1 = 640. The min keeps the unsigned subtraction from
    // wrapping when the corners are reversed; the side then counts as 1.
    if (b.size() >= 12 && b[0] == 0x0A && b[2] == 1) // PCX: the window's corners, inclusive
        return make(ImageFormat::PCX, le16(b, 8) - std::min(le16(b, 8), le16(b, 4)) + 1ull,
                    le16(b, 10) - std::min(le16(b, 10), le16(b, 6)) + 1ull);
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return probeWebp(b);
    return std::nullopt;
}

bool looksLikePlaylist(int fd) {
    std::string head = readAt(fd, 0, 512);
    std::size_t at = 0;
    // A byte order mark and leading blanks are passed over so they cannot hide the signature. Here
    // `at` never exceeds the size, so substr is valid even for an empty file.
    if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    while (at < head.size() && std::isspace(static_cast<unsigned char>(head[at])))
        ++at;
    // Sixteen bytes cover the longest signature, and lowering them makes the match ignore case.
    std::string start = head.substr(at, 16);
    std::transform(start.begin(), start.end(), start.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view sign : {"#extm3u", "ffconcat", "[playlist]", "file ", "v=0", "#ext"})
        if (start.compare(0, sign.size(), sign) == 0) return true;
    return false;
}

} // namespace pwk
