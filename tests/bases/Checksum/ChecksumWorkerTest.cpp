// The background hasher must give the digest of exactly the bytes handed over, in order,
// whatever the piece sizes and however far the hashing lags behind the sender.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bases/Checksum/ChecksumWorker.h"
#include "bases/Kernel/Errors.h"
#include "bases/crypto/Digest.h"

namespace pwk {
namespace {

TEST(ChecksumWorker, DigestEqualsHashingInOrderForAnyPieceSizesAndDepths) {
    Bytes data = randomBytes(1024 * 1024 + 11);
    std::string expected = blake2bHex(data);
    for (std::size_t depth : {1u, 2u, 5u}) {
        for (std::size_t pieceSize : {13u, 4096u, 262144u, 1048577u}) {
            TransferChecksumStore store;
            TransferChecksumSession session = store.begin("http");
            ChecksumWorker worker(session, depth);
            Bytes piece;
            for (std::size_t at = 0; at < data.size(); at += pieceSize) {
                std::size_t n = std::min(pieceSize, data.size() - at);
                // The reader fills whatever buffer came back; a longer buffer than `n` must
                // contribute only its first n bytes.
                piece.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + n));
                piece.push_back(0xEE);
                worker.submit(piece, n);
            }
            worker.drain();
            ChecksumRecord record = session.commit();
            EXPECT_EQ(record.checksum, expected) << "depth " << depth << " piece " << pieceSize;
            EXPECT_EQ(record.size, data.size());
        }
    }
}

TEST(ChecksumWorker, HandsBackSpareBuffersWithTheirCapacity) {
    TransferChecksumStore store;
    TransferChecksumSession session = store.begin("http");
    ChecksumWorker worker(session, 2);
    Bytes piece(65536, 1);
    worker.submit(piece, piece.size());
    worker.drain();
    Bytes second(100, 2);
    worker.submit(second, second.size()); // takes back the first buffer, drained above
    EXPECT_GE(second.capacity(), 65536u);
    worker.drain();
    EXPECT_EQ(session.size(), 65536u + 100u);
}

TEST(ChecksumWorker, AHashingErrorReachesTheSender) {
    TransferChecksumStore store;
    TransferChecksumSession session = store.begin("http");
    session.abort(); // every update now throws
    ChecksumWorker worker(session);
    Bytes piece(10, 1);
    worker.submit(piece, 10);
    EXPECT_THROW(worker.drain(), RuntimeError);
    piece.assign(10, 1);
    EXPECT_THROW(worker.submit(piece, 10), RuntimeError);
}

TEST(ChecksumWorker, DestroyingWithPiecesPendingReturnsPromptly) {
    TransferChecksumStore store;
    TransferChecksumSession session = store.begin("http");
    auto started = std::chrono::steady_clock::now();
    {
        ChecksumWorker worker(session, 4);
        for (int i = 0; i < 4; ++i) {
            Bytes piece(8 * 1024 * 1024, static_cast<std::uint8_t>(i));
            worker.submit(piece, piece.size());
        }
    } // the sender gave up: the pieces not yet hashed are dropped
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_LE(session.size(), 32u * 1024 * 1024);
}

} // namespace
} // namespace pwk
