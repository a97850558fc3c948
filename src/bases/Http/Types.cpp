/*
 * Makes outside text fit for one log line and formats the current local time. Both time functions
 * take their clock reading from localNow(), which splits it into calendar fields and microseconds;
 * they differ in the separator and in whether the fraction is kept.
 */
#include "bases/Http/Types.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace pwk::http {

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto u = static_cast<unsigned char>(c);
        // C1 controls (U+0080 to U+009F, such as the terminal's CSI) as escapes, like C0.
        if (u == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", next);
                out += buf;
                // Steps over the second byte as well, which would otherwise be copied out alone as
                // broken UTF-8.
                ++i;
                continue;
            }
        }
        switch (c) {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        // Doubling the backslash keeps a typed "\n" (two characters) distinct from an escaped real
        // newline.
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            // Other bytes from 0x80 up pass unchanged, so accented letters stay readable.
            out.push_back(c);
        }
    }
    return out;
}

namespace {

std::tm localNow(long& micros) {
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    std::time_t secs = static_cast<std::time_t>(us.count() / 1'000'000);
    micros = static_cast<long>(us.count() % 1'000'000);
    // Division truncates toward zero, so a clock before 1970 gives a negative remainder: -1
    // microsecond yields 0 seconds and -1, corrected here to second -1 and 999999.
    if (micros < 0) {
        micros += 1'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

} // namespace

std::string localIsoTimestamp() {
    long micros = 0;
    std::tm tm = localNow(micros);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06ld", micros);
        out += buf;
    }
    return out;
}

std::string localTimeText() {
    long micros = 0;
    std::tm tm = localNow(micros);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace pwk::http
