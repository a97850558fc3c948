/*
 * Measures text in terminal columns and writes it to a file descriptor. Both width functions walk
 * the UTF-8 text with `decode` and look each code point up in the range tables, so measuring and
 * cutting agree on each character. `terminalColumns` supplies the width to fit into. `writeAll`
 * takes no lock itself; callers that share the terminal hold `terminalWriteLock` around it.
 */
#include "bases/Progress/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bases/Kernel/Errors.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

// Both ends belong to the range.
struct Range {
    char32_t first, last;
};

// Wide (W) and fullwidth (F) blocks of the East Asian Width property, coarse but covering the
// scripts and symbols a description or file name uses.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18AFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Combining marks, zero-width characters and variation selectors.
constexpr Range ZERO[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Scans the whole table, so the entries need no particular order; N is deduced from the array.
template <std::size_t N> bool inRanges(const Range (&ranges)[N], char32_t c) {
    for (const auto& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

// Code points in neither table count one column, and so do control characters other than NUL.
int codePointWidth(char32_t c) {
    if (c == 0 || inRanges(ZERO, c)) return 0;
    return inRanges(WIDE, c) ? 2 : 1;
}

// Decodes one code point at `pos` and moves past it; a byte that does not start a valid
// sequence is taken alone, as one column.
char32_t decode(std::string_view s, std::size_t& pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    // The high bits of the first byte tell how many bytes follow: 110 means one, 1110 two, 11110
    // three. The value 4 marks a byte that can't start a sequence, such as a stray continuation
    // byte.
    std::size_t extra = b < 0x80           ? 0
                        : (b >> 5) == 0x6  ? 1
                        : (b >> 4) == 0xE  ? 2
                        : (b >> 3) == 0x1E ? 3
                                           : 4;
    if (extra == 0) {
        ++pos;
        return b;
    }
    // The second test catches a sequence cut off by the end of the text, before the loop below
    // could read past it.
    if (extra == 4 || pos + extra >= s.size()) {
        ++pos;
        return U'?';
    }
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for one, two or three
    // following bytes. E4 B8 AD gives 4, then 0x138, then 0x4E2D, a wide character.
    char32_t c = b & (0x3F >> extra);
    for (std::size_t i = 1; i <= extra; ++i) {
        auto cont = static_cast<unsigned char>(s[pos + i]);
        if ((cont & 0xC0) != 0x80) {
            // Only the first byte is skipped, so the byte that broke the sequence is decoded
            // afresh and may start a valid character.
            ++pos;
            return U'?';
        }
        c = (c << 6) | (cont & 0x3F);
    }
    pos += extra + 1;
    return c;
}

} // namespace

int displayWidth(std::string_view utf8) {
    int width = 0;
    for (std::size_t pos = 0; pos < utf8.size();)
        width += codePointWidth(decode(utf8, pos));
    return width;
}

// `pos` moves only after a character is known to fit. Two wide characters cut to 3 columns leave
// one, 2 columns wide. Combining marks after the last fitting character add no width and so stay
// with it.
std::string truncateToWidth(std::string_view utf8, int columns) {
    int width = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        std::size_t next = pos;
        int w = codePointWidth(decode(utf8, next));
        if (width + w > columns) break;
        width += w;
        pos = next;
    }
    return std::string(utf8.substr(0, pos));
}

int terminalColumns(int fd) {
    winsize size{};
    // The call fails when `fd` is not a terminal, for example a file or a pipe.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    std::int64_t columns = getEnv("COLUMNS", std::int64_t{0});
    // The upper limit keeps absurd values out and the cast to int in range.
    if (columns > 0 && columns < 100000) return static_cast<int>(columns);
    return 80;
}

std::mutex& terminalWriteLock() {
    // Never deleted, so the mutex still exists when a bar is closed by a static destructor at
    // exit.
    static auto* lock = new std::mutex();
    return *lock;
}

// write() may accept only part of the text, so the loop drops what was taken and goes on with the
// rest. A signal that interrupts the call before anything is written leads to a retry, not an
// error.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("terminal write failed: ") + std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace pwk
