// Throughput of the encrypted stream paths on 256 KiB chunks: HTTP-mode encryption with tag
// storage, WebRTC frames, HTTP-mode decryption, and the BLAKE2b transfer checksum.

#include <chrono>
#include <cstdio>
#include <functional>

#include "bases/Checksum/Blake2.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/crypto/Digest.h"

using namespace pwk;

namespace {

constexpr std::size_t CHUNK = 262144;
constexpr std::size_t CHUNKS = 2048; // 512 MiB per run

// The rate comes from the constants and not from a count, so each body must process CHUNK * CHUNKS
// bytes: 512 MiB in 0.25 s prints 2048 MiB/s.
void report(const char* what, const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s %8.1f MiB/s\n", what, double(CHUNK) * CHUNKS / secs / (1 << 20));
}

} // namespace

int main() {
    registerCryptoBackends();
    E2EEManager manager(CHUNK);
    Bytes plain = randomBytes(CHUNK);
    Bytes out(CHUNK);
    // Supplies the content key and nonce base that the decryption run below needs; the encryptors
    // there use the same file name.
    auto context = *manager.getContext("bench.bin", std::int64_t(CHUNK * CHUNKS));

    report("HTTP encrypt (in place)", [&] {
        StreamEncryptor enc = manager.createEncryptor("bench.bin", std::int64_t(CHUNK * CHUNKS));
        for (std::size_t i = 0; i < CHUNKS; ++i)
            enc.encryptChunkInto(plain, out.data());
    });
    report("WebRTC frames", [&] {
        WebRTCStreamEncryptor enc =
            manager.createWebRTCEncryptor("bench.bin", std::int64_t(CHUNK * CHUNKS));
        for (std::size_t i = 0; i < CHUNKS; ++i)
            enc.processChunk(plain);
    });
    report("HTTP decrypt (stream)", [&] {
        // A body of 64 chunks is 16 MiB, and 2048 / 64 = 32 passes over it make up the 512 MiB
        // that report assumes. CHUNKS must therefore stay a multiple of 64.
        Bytes body(CHUNK * 64);
        StreamEncryptor enc = manager.createEncryptor("bench.bin", std::int64_t(body.size()));
        for (std::size_t at = 0; at < body.size(); at += CHUNK)
            enc.encryptChunkInto(plain, body.data() + at);
        for (std::size_t pass = 0; pass < CHUNKS / 64; ++pass) {
            // Each pass starts again at the first byte of the body, so it needs a fresh decryptor.
            // The tags come from the manager through the callback, and reads of 65536 bytes make
            // the decryptor assemble each chunk from four pieces.
            HTTPStreamDecryptor dec(
                context.contentKey, context.nonceBase, "bench.bin", std::int64_t(body.size()),
                CHUNK,
                [&](std::uint64_t s, std::size_t n) { return manager.getTags("global", s, n); });
            // Network-sized reads, as a download delivers them.
            for (std::size_t at = 0; at < body.size(); at += 65536)
                dec.processChunk(ByteView(body).subspan(at, 65536));
            dec.flush();
        }
    });
    report("BLAKE2b-512 checksum", [&] {
        Blake2bHasher h;
        for (std::size_t i = 0; i < CHUNKS; ++i)
            h.update(plain);
        // The digest is discarded, but asking for it keeps the final hashing step inside the
        // measured time.
        h.hexDigest();
    });
    return 0;
}
