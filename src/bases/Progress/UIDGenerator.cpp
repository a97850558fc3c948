#include "bases/Progress/UIDGenerator.h"

#include <array>

#include "bases/Kernel/Errors.h"
#include "bases/crypto/Digest.h"

namespace pwk {

std::string UIDGenerator::generate() {
    // 248 is the largest multiple of 62 below 256: bytes from 248 up are rejected, so every
    // symbol is equally likely.
    constexpr unsigned LIMIT = 256 - 256 % ALPHABET.size();
    std::string id;
    id.reserve(UID_LEN);
    std::array<std::uint8_t, 32> pool{};
    while (id.size() < UID_LEN) {
        fillRandom(pool.data(), pool.size());
        for (unsigned char byte : pool) {
            if (byte >= LIMIT) continue;
            id += ALPHABET[byte % ALPHABET.size()];
            if (id.size() == UID_LEN) break;
        }
    }
    return id;
}

} // namespace pwk
