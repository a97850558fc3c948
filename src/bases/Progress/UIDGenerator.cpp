#include "bases/Progress/UIDGenerator.h"

#include <openssl/rand.h>

#include <array>

#include "bases/Kernel/Errors.h"

namespace pwk {

std::string UIDGenerator::generate() {
    // 248 is the largest multiple of 62 below 256: bytes from 248 up are rejected, so every
    // symbol is equally likely.
    constexpr unsigned LIMIT = 256 - 256 % ALPHABET.size();
    std::string id;
    id.reserve(UID_LEN);
    std::array<unsigned char, 32> pool{};
    while (id.size() < UID_LEN) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            throw RuntimeError("No secure random source available");
        }
        for (unsigned char byte : pool) {
            if (byte >= LIMIT) continue;
            id += ALPHABET[byte % ALPHABET.size()];
            if (id.size() == UID_LEN) break;
        }
    }
    return id;
}

} // namespace pwk
