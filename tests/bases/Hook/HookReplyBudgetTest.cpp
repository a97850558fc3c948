// The budget that relayed hook replies share and the buffers that draw on it: steps granted
// and refused, a wait that another reply's end ends, and pages that leave the process as soon
// as a buffer goes.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bases/Hook/HookReplyBudget.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t MIB = 1024 * 1024;

std::size_t residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

TEST(HookReplyBudget, BuffersGrowByGrantedStepsAndGiveThemBack) {
    HookReplyBudget budget(3 * MIB);
    const std::string piece(MIB / 2, 'a');
    {
        ReplyBuffer first(budget, 4 * MIB);
        ReplyBuffer second(budget, 4 * MIB);
        // The first byte takes a whole step; later bytes within it take nothing more.
        ASSERT_EQ(first.append(piece.data(), 10, 0ms), ReplyBuffer::Append::OK);
        EXPECT_EQ(budget.held(), MIB);
        ASSERT_EQ(first.append(piece.data(), piece.size(), 0ms), ReplyBuffer::Append::OK);
        EXPECT_EQ(budget.held(), MIB);
        ASSERT_EQ(first.append(piece.data(), piece.size(), 0ms), ReplyBuffer::Append::OK);
        EXPECT_EQ(budget.held(), 2 * MIB);
        ASSERT_EQ(second.append(piece.data(), piece.size(), 0ms), ReplyBuffer::Append::OK);
        EXPECT_EQ(budget.held(), 3 * MIB);
        // The budget is spent: nothing is added, what was there stays.
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(second.append(piece.data(), piece.size(), 0ms),
                      i == 0 ? ReplyBuffer::Append::OK : ReplyBuffer::Append::NO_BUDGET);
        EXPECT_EQ(second.size(), MIB);
        EXPECT_EQ(first.size(), MIB + 10);
        EXPECT_EQ(first.view().substr(0, 10), std::string(10, 'a'));
    }
    EXPECT_EQ(budget.held(), 0u);

    // Past its capacity a buffer refuses, whatever the budget.
    ReplyBuffer small(budget, MIB);
    ASSERT_EQ(small.append(piece.data(), piece.size(), 0ms), ReplyBuffer::Append::OK);
    EXPECT_EQ(small.append(piece.data(), piece.size() + 1, 0ms), ReplyBuffer::Append::TOO_LARGE);
    EXPECT_EQ(small.size(), piece.size());
    EXPECT_EQ(budget.held(), MIB);
}

TEST(HookReplyBudget, AWaitingReplyGetsTheRoomAnotherGivesBack) {
    HookReplyBudget budget(2 * MIB);
    auto holder = std::make_unique<ReplyBuffer>(budget, 2 * MIB);
    const std::string full(2 * MIB, 'h');
    ASSERT_EQ(holder->append(full.data(), full.size(), 0ms), ReplyBuffer::Append::OK);

    ReplyBuffer waiting(budget, 2 * MIB);
    EXPECT_EQ(waiting.append("x", 1, 0ms), ReplyBuffer::Append::NO_BUDGET);
    std::jthread release([&] {
        std::this_thread::sleep_for(100ms);
        holder.reset();
    });
    // A hang guard, not a timing: the room comes when the holder goes.
    EXPECT_EQ(waiting.append("x", 1, 60s), ReplyBuffer::Append::OK);
    release.join();
    EXPECT_EQ(budget.held(), MIB);
}

TEST(HookReplyBudget, APageWrittenLeavesTheProcessWithItsBuffer) {
    HookReplyBudget budget(64 * MIB);
    const std::size_t before = residentKiB();
    {
        std::vector<std::unique_ptr<ReplyBuffer>> buffers;
        const std::string block(256 * 1024, 'z');
        for (int i = 0; i < 4; ++i) {
            buffers.push_back(std::make_unique<ReplyBuffer>(budget, 16 * MIB));
            while (buffers.back()->size() < 16 * MIB)
                ASSERT_EQ(buffers.back()->append(block.data(), block.size(), 0ms),
                          ReplyBuffer::Append::OK);
        }
        EXPECT_GE(residentKiB(), before + 60 * 1024) << "the buffers were not written";
        EXPECT_EQ(budget.held(), 64 * MIB);
    }
    EXPECT_LT(residentKiB(), before + 8 * 1024) << "the pages stayed with the process";
    EXPECT_EQ(budget.held(), 0u);
}

TEST(HookReplyBudget, TheSettingGivesWholeMebibytesAndFallsBackOnAnythingElse) {
    const struct {
        std::optional<std::string> value;
        std::size_t bytes;
    } cases[] = {
        {std::nullopt, 64 * MIB},
        {"8", 8 * MIB},
        {"1", MIB},
        {"1048576", 1048576 * MIB},
        {"0", 64 * MIB},
        {"-3", 64 * MIB},
        {"1048577", 64 * MIB},
        {"many", 64 * MIB},
        {"2.5", 64 * MIB},
        {"", 64 * MIB},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("PWK_HOOK_REPLY_BUDGET_MB", c.value);
        EXPECT_EQ(HookReplyBudget::limitFromEnvironment(), c.bytes) << c.value.value_or("unset");
    }
}

} // namespace
} // namespace pwk
