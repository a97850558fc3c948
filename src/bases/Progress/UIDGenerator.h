#pragma once

// Share identifiers: UID_LEN characters of letters and digits, each drawn uniformly from a
// cryptographically secure source. The identifier class hook may replace the generator with a
// subclass that overrides generate().

#include <cstddef>
#include <string>
#include <string_view>

namespace pwk {

class UIDGenerator {
public:
    static constexpr std::size_t UID_LEN = 8;
    static constexpr std::string_view ALPHABET =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

    virtual ~UIDGenerator() = default;

    // A new identifier; throws RuntimeError when the system has no randomness to give.
    virtual std::string generate();
};

} // namespace pwk
