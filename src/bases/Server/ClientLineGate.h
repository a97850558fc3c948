#pragma once

// Bounds the console lines that carry a client's bytes: each is cut to a few hundred
// characters, and at most a few a second get through; the rest are counted and told in one
// line at most once a second.
//
//   static ClientLineGate gate;
//   if (auto lines = gate.admit(text)) for (const auto& line : *lines) print(line);

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

class ClientLineGate {
public:
    static constexpr std::size_t LINE_LIMIT = 200; // characters of client text kept per line

    explicit ClientLineGate(std::size_t perSecond = 10) : perSecond_(perSecond) {}

    // The lines to write now: the summary of those held back since the last one (when a second
    // has passed), then `line` cut to LINE_LIMIT characters. Empty: hold it back.
    std::vector<std::string> admit(std::string_view line);
    // `text` cut to LINE_LIMIT characters (whole UTF-8 sequences), with a note of the rest.
    static std::string cut(std::string_view text);

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    const std::size_t perSecond_;
    Clock::time_point windowStart_{};
    std::size_t inWindow_ = 0;
    std::size_t suppressed_ = 0;
};

} // namespace pwk
