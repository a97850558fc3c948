/*
 * Checks how a byte stream is cut into NUL-ended JSON frames and how a challenge is answered.
 * Bytes go in through feed() in pieces of any size; next() hands out finished frames one per call,
 * in arrival order, and gives an empty result while the rest still waits for its NUL. In the
 * reader tests the order of calls matters, since one FrameReader carries its state from one call
 * to the next.
 */
#include <gtest/gtest.h>

#include "bases/Bore/Authenticator.h"
#include "bases/Bore/FrameReader.h"
#include "bases/Bore/Types.h"
#include "bases/Kernel/Errors.h"

namespace pwk::bore {
namespace {

// Needs a length of at least 2, as `length - 2` is unsigned and wraps around below that.
std::string frameOf(std::size_t length) {
    // A JSON string of exactly `length` bytes.
    return "\"" + std::string(length - 2, 'a') + "\"";
}

TEST(FrameReaderTest, AcceptsUpTo256BytesAndDropsLongerFramesWithTheirNul) {
    FrameReader reader;
    // 256 is the last length accepted, both quotes included, and 257 the first refused. The short
    // third frame shows that reading resumes right after the NUL of the refused one.
    std::string data = frameOf(256) + '\0' + frameOf(257) + '\0' + "{\"Hello\":1}" + '\0';
    reader.feed(data.data(), data.size());
    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->oversized);
    EXPECT_EQ(first->text, frameOf(256));
    auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->oversized);
    EXPECT_EQ(second->errorText(), "Frame exceeded MAX_FRAME_LENGTH: 257");
    auto third = reader.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->text, "{\"Hello\":1}");
    EXPECT_FALSE(reader.next());
}

TEST(FrameReaderTest, JoinsSplitFramesAndKeepsCoalescedOnesInOrder) {
    FrameReader reader;
    std::string data =
        std::string("{\"Connection\":\"a\"}") + '\0' + "\"Heartbeat\"" + '\0' + "{\"Conn";
    reader.feed(data.data(), data.size());
    EXPECT_EQ(reader.next()->text, "{\"Connection\":\"a\"}");
    EXPECT_EQ(reader.next()->text, "\"Heartbeat\"");
    EXPECT_FALSE(reader.next());
    std::string rest = std::string("ection\":\"b\"}") + '\0' + "tail";
    reader.feed(rest.data(), rest.size());
    EXPECT_EQ(reader.next()->text, "{\"Connection\":\"b\"}");
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.takeRemainder(), "tail");
}

TEST(FrameReaderTest, BoundsTheBufferWhileNoNulArrives) {
    FrameReader reader;
    std::string chunk(1000, 'x');
    for (int i = 0; i < 50; ++i) {
        reader.feed(chunk.data(), chunk.size());
        EXPECT_FALSE(reader.next());
        EXPECT_TRUE(reader.takeRemainder().size() <= MAX_FRAME_LENGTH);
    }
    // The NUL of the long frame comes only here. The frame must still be reported as oversized,
    // although takeRemainder() ran after each chunk, so that call may not make the reader forget
    // the overflow.
    std::string end = std::string("xx") + '\0' + "\"Heartbeat\"" + '\0';
    reader.feed(end.data(), end.size());
    auto refused = reader.next();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->oversized);
    EXPECT_EQ(reader.next()->text, "\"Heartbeat\"");
}

TEST(AuthenticatorTest, AnswersChallengesAsTheServerExpects) {
    const char* challenge = "8f9c1b7e-3a2d-4c5b-9e6f-1a2b3c4d5e6f";
    EXPECT_EQ(Authenticator("test-token").answer(challenge),
              "1e37da463bc152282dbe21b069a4a88db3390d803ff96bb8edfa0ac87a4f27e9");
    EXPECT_EQ(Authenticator("test-token-2").answer(challenge),
              "5420a637bd73da4e1daf6f4a757a8ef5bbacb0c0e70546ad087c35aad8518a26");
    // Case and hyphens do not count: the answer depends on the value of the UUID, not on its
    // spelling.
    EXPECT_EQ(Authenticator("test-token").answer("8F9C1B7E3A2D4C5B9E6F1A2B3C4D5E6F"),
              Authenticator("test-token").answer(challenge));
    try {
        Authenticator("t").answer("not-a-uuid");
        FAIL() << "a malformed challenge was answered";
    } catch (const ValueError& e) {
        // With position 0, rfind() can match only at the start, so this tests for a prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid UUID format in challenge: ", 0), 0u);
    }
}

} // namespace
} // namespace pwk::bore
