// The queue between the upload's producer and its workers.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "addons/Upload/BoundedQueue.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// A producer offers a chunk again and again while the workers are busy: the offers that find
// no room must leave the chunk's bytes with the producer, or a later offer queues an empty one.
TEST(BoundedQueue, AnOfferThatFindsNoRoomKeepsTheItemForTheNextOffer) {
    BoundedQueue<std::string> q(1);
    ASSERT_TRUE(q.pushFor(std::string("first"), 0s));
    std::string chunk(1000, 'x');
    EXPECT_FALSE(q.pushFor(std::move(chunk), 10ms));
    EXPECT_FALSE(q.tryPush(std::move(chunk)));
    EXPECT_EQ(chunk, std::string(1000, 'x'));

    EXPECT_EQ(q.popFor(0s), std::optional<std::string>("first"));
    EXPECT_TRUE(q.pushFor(std::move(chunk), 0s));
    EXPECT_EQ(q.popFor(0s), std::optional<std::string>(std::string(1000, 'x')));
    q.taskDone();
    q.taskDone();
    EXPECT_TRUE(q.waitAllDoneFor(0s));
}

} // namespace
} // namespace pwk
