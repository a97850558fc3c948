/*
 * Sorts lines into windows of at least one second per gate: the first perSecond_ are cut and
 * returned, later ones are only counted, and that count comes out ahead of the first line of the
 * next window.
 */
#include "bases/Server/ClientLineGate.h"

#include "bases/I18n/I18nManager.h"

namespace pwk {

std::string ClientLineGate::cut(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t count = 0; count < LINE_LIMIT && end < text.size(); ++count) {
        ++end;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so "é" (C3 A9) counts once and is
        // not split.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    if (end >= text.size()) return std::string(text);
    return std::string(text.substr(0, end)) + " [cut: " + std::to_string(text.size() - end) +
           " more bytes]";
}

std::vector<std::string> ClientLineGate::admit(std::string_view line) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        if (suppressed_ > 0)
            out.push_back(formatTranslation("... {count} similar lines suppressed",
                                            fmt::arg("count", suppressed_)));
        windowStart_ = now;
        inWindow_ = 0;
        suppressed_ = 0;
    }
    if (inWindow_ >= perSecond_) {
        ++suppressed_;
        return out;
    }
    ++inWindow_;
    out.push_back(cut(line));
    return out;
}

} // namespace pwk
