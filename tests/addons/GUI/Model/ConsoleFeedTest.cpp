// The console's hand-over from the reader thread: however much a worker writes, one update
// waits at a time, it holds at most the console's last lines, and the record of shown lines
// says exactly how much to cut from the front.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "addons/GUI/Model/ConsoleFeed.h"

namespace pwk::gui {
namespace {

// The end is excluded, so numbered(0, 3) and numbered(3, 5) join up without a gap or a repeat.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i)
        lines.push_back("line " + std::to_string(i));
    return lines;
}

TEST(ConsoleFeed, OneUpdateWaitsAtATimeAndTakesEverythingPending) {
    // The first argument is the number of lines kept, the second hides progress lines from the
    // text.
    ConsoleFeed feed(100, true);
    EXPECT_FALSE(feed.claimPost()) << "nothing to show yet";
    feed.add(numbered(0, 3));
    // A successful claim obliges the caller to post one update. Further claims fail until take()
    // has run, and lines added meanwhile travel with that same update.
    EXPECT_TRUE(feed.claimPost());
    feed.add(numbered(3, 5));
    EXPECT_FALSE(feed.claimPost()) << "a second update while one waits";
    ConsoleUpdate update = feed.take();
    EXPECT_EQ(update.lines, numbered(0, 5));
    EXPECT_FALSE(update.replace);
    EXPECT_FALSE(update.progress);
    EXPECT_FALSE(feed.claimPost()) << "taken: nothing left";
    feed.add({"later"});
    EXPECT_TRUE(feed.claimPost());
    EXPECT_EQ(feed.take().lines, std::vector<std::string>{"later"});
}

TEST(ConsoleFeed, ProgressLinesGiveTheLastValueAndShowOnlyWhenAsked) {
    for (bool hide : {true, false}) {
        SCOPED_TRACE(hide);
        ConsoleFeed feed(100, hide);
        // The last progress line wins and its value is capped: 250 becomes 100. The final entry
        // has the marker in mid-line, so it is ordinary text and neither sets the progress nor
        // gets hidden.
        feed.add({"GUI progress: 10", "text", "GUI progress: 250", "x GUI progress: 5"});
        ASSERT_TRUE(feed.claimPost());
        ConsoleUpdate update = feed.take();
        EXPECT_EQ(update.progress, 100);
        std::vector<std::string> shown{"text", "x GUI progress: 5"};
        if (!hide) shown = {"GUI progress: 10", "text", "GUI progress: 250", "x GUI progress: 5"};
        EXPECT_EQ(update.lines, shown);
        // A progress line alone is worth an update too.
        feed.add({"GUI progress: 42"});
        ASSERT_TRUE(feed.claimPost());
        EXPECT_EQ(feed.take().progress, 42);
    }
}

TEST(ConsoleFeed, AFloodKeepsOnlyTheLastLinesAndSaysTheConsoleMustBeReplaced) {
    ConsoleFeed feed(1000, true);
    for (int batch = 0; batch < 2000; ++batch)
        feed.add(numbered(batch * 512, (batch + 1) * 512));
    ConsoleUpdate update = feed.take();
    EXPECT_TRUE(update.replace);
    ASSERT_EQ(update.lines.size(), 1000u);
    EXPECT_EQ(update.lines.front(), "line " + std::to_string(2000 * 512 - 1000));
    EXPECT_EQ(update.lines.back(), "line " + std::to_string(2000 * 512 - 1));
    // Fewer than the console keeps: appended, nothing replaced.
    feed.add(numbered(0, 10));
    EXPECT_FALSE(feed.take().replace);
}

TEST(ConsoleFeed, LongLinesAreBoundedByBytesToo) {
    // The line limit is far above the 1000 lines added, so only the byte bound can drop anything
    // here.
    ConsoleFeed feed(100000, true);
    const std::string wide(64 * 1024, 'w');
    for (int i = 0; i < 1000; ++i) // 64 MiB in all
        feed.add({wide + std::to_string(i)});
    ConsoleUpdate update = feed.take();
    EXPECT_TRUE(update.replace);
    std::size_t bytes = 0;
    // The extra byte is the newline each line takes up in the console.
    for (const auto& line : update.lines)
        bytes += line.size() + 1;
    EXPECT_LE(bytes, MAX_CONSOLE_BYTES);
    // Guards against meeting the bound by throwing away nearly everything.
    EXPECT_GT(update.lines.size(), 1u);
    EXPECT_EQ(update.lines.back(), wide + "999");
}

TEST(ConsoleFeed, ReaderAndConsoleThreadsLoseNoLastLine) {
    // Batches of 100 exceed the 50 lines kept, so losing older lines is expected; only the arrival
    // of the very last one is promised.
    ConsoleFeed feed(50, true);
    std::atomic<bool> done{false};
    // Touched by this thread alone, so unlike the flag these two need no atomic.
    std::string last;
    int updates = 0;
    std::thread reader([&] {
        for (int i = 0; i < 20000; i += 100)
            feed.add(numbered(i, i + 100));
        done = true;
    });
    // While the reader runs, the short circuit skips the claim and the loop simply polls take(),
    // which may return nothing. Once the flag is set, every add has finished, and the claim tells
    // whether a final batch is still pending.
    while (!done || feed.claimPost()) {
        ConsoleUpdate update = feed.take();
        if (!update.lines.empty()) {
            last = update.lines.back();
            ++updates;
        }
    }
    reader.join();
    ConsoleUpdate rest = feed.take();
    if (!rest.lines.empty()) last = rest.lines.back();
    EXPECT_EQ(last, "line 19999");
    EXPECT_GT(updates, 0);
}

TEST(ConsoleLines, CutsTheOldestLinesByTheirCharacters) {
    // Each pair is characters, then bytes. The return value counts characters to cut from the
    // front, with one more per line for its newline: dropping {5, 5} gives 6.
    ConsoleLines shown(3);
    // Characters as the text control counts them, bytes as UTF-8 holds them.
    EXPECT_EQ(shown.append({{5, 5}, {2, 8}}), 0u);
    EXPECT_EQ(shown.size(), 2u);
    // Two more: the first line and its newline go.
    EXPECT_EQ(shown.append({{1, 1}, {4, 4}}), 6u);
    EXPECT_EQ(shown.size(), 3u);
    // Four at once: everything before the last three.
    EXPECT_EQ(shown.append({{1, 1}, {1, 1}, {1, 1}, {1, 1}}),
              (2 + 1) + (1 + 1) + (4 + 1) + (1 + 1));
    EXPECT_EQ(shown.size(), 3u);
    shown.clear();
    EXPECT_EQ(shown.size(), 0u);
    // Nothing from before clear() may be counted, or the caller would cut text that is no longer
    // there.
    EXPECT_EQ(shown.append({{9, 9}}), 0u);
}

TEST(ConsoleLines, KeepsWithinTheByteBoundWhateverTheLineCount) {
    ConsoleLines shown(1000000);
    const std::size_t wide = 1024 * 1024;
    std::size_t cut = 0;
    for (int i = 0; i < 20; ++i)
        cut += shown.append({{wide, wide}});
    EXPECT_LE(shown.size() * (wide + 1), MAX_CONSOLE_BYTES);
    // Each line is either still held or was cut exactly once, so the total cut is the 20 lines
    // added minus those remaining, newlines included.
    EXPECT_EQ(cut, (20 - shown.size()) * (wide + 1));
}

TEST(ConsoleLineLimit, TheSettingIsANumberWithinBounds) {
    // Numbers outside the range are pulled to the nearest bound, even one too long for any integer
    // type. Text that is not a plain number, including a sign or an exponent, falls back to the
    // default instead; surrounding spaces are ignored.
    const std::pair<std::optional<std::string>, std::size_t> cases[] = {
        {std::nullopt, DEFAULT_CONSOLE_LINES},
        {"", DEFAULT_CONSOLE_LINES},
        {"2000", 2000},
        {" 300 ", 300},
        {"5", MIN_CONSOLE_LINES},
        {"0", MIN_CONSOLE_LINES},
        {"99999999", MAX_CONSOLE_LINES},
        {"999999999999999999999999", MAX_CONSOLE_LINES},
        {"-1", DEFAULT_CONSOLE_LINES},
        {"1e4", DEFAULT_CONSOLE_LINES},
        {"many", DEFAULT_CONSOLE_LINES},
    };
    for (const auto& [setting, lines] : cases)
        EXPECT_EQ(consoleLineLimit(setting), lines) << setting.value_or("<none>");
}

} // namespace
} // namespace pwk::gui
