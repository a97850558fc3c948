/*
 * Drives Progress, the bar renderer and the terminal text helpers with a clock set by hand, so
 * that expected lines, rates and redraw counts come out exact. The fixture prepares options for
 * two modes: text lines land in a vector, while bar drawings go to a scratch file that is read
 * back as raw bytes, carriage returns included. Tests move the clock first and call update
 * afterwards, because the time seen during the call decides what is printed. The later tests call
 * the renderer and the width functions directly, without a Progress.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bases/Progress/Progress.h"
#include "bases/Progress/ProgressTestSupport.h"
#include "bases/Progress/Terminal.h"

namespace pwk {
namespace {

constexpr std::int64_t KiB = 1024, MiB = 1024 * 1024;

// The option callbacks capture this, so a Progress must end before the fixture does. Tests keep it
// as a local of the test body, which also leaves the terminal file open while its destructor draws
// the last line.
class ProgressTest : public ::testing::Test {
protected:
    // The translation manager is shared by the whole process, so the language is set again before
    // each test instead of relying on what an earlier one left behind.
    void SetUp() override { test::useLanguage("en", scratch); }

    ProgressOptions textOptions(std::int64_t total) {
        ProgressOptions o;
        o.totalSize = total;
        o.clocks = fake.clocks();
        o.loggerCallback = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }
    // Builds on the text options to keep the logger in place: a bar that fails needs somewhere to
    // report the error and carry on as text. The width is a fixed answer because a scratch file
    // has no columns to ask for.
    ProgressOptions barOptions(std::int64_t total, int columns) {
        ProgressOptions o = textOptions(total);
        o.useBar = true;
        o.fd = terminal.fd();
        o.columns = [columns] { return columns; };
        return o;
    }

    test::TempDir scratch{"pwk-progress"};
    test::FakeClocks fake;
    test::TerminalFile terminal;
    std::vector<std::string> lines;
};

TEST_F(ProgressTest, TextLinesAtEveryFiveMiBAndEveryTwoSeconds) {
    Progress progress(textOptions(10 * MiB));
    // 256 KiB every 0.25 s: lines for 0, 5 MiB and 10 MiB, and whenever 2 s have passed.
    for (int k = 0; k <= 40; ++k) {
        fake.steady = 0.25 * k;
        progress.update(256 * KiB * k);
    }
    // A line printed for a 5 MiB mark also restarts the two-second wait: after the one at 5 s
    // (k=20) the next timed line comes at 7 s (k=28), not at 6 s. Sizes count in thousands, so 7
    // MiB is 7340032 bytes and shows as 7M.
    std::vector<std::string> expected = {
        "Progress: 0 Bytes/10M (0.00%), 0 Bytes/sec", // k=0
        "Progress: 2M/10M (20.00%), 1M/sec",          // k=8, timed
        "Progress: 4M/10M (40.00%), 1M/sec",          // k=16, timed
        "Progress: 5M/10M (50.00%), 1M/sec",          // k=20, 5 MiB
        "Progress: 7M/10M (70.00%), 1M/sec",          // k=28, timed
        "Progress: 9M/10M (90.00%), 1M/sec",          // k=36, timed
        "Progress: 10M/10M (100.00%), 1M/sec",        // k=40, 10 MiB
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ProgressTest, TextLineDetails) {
    // A total of 0 means the size is not known: the line says Unknown and the percentage stays at
    // 0.00 whatever the count.
    Progress progress(textOptions(0));
    fake.steady = 2.0;
    progress.update(1000000, false, "peer 1"); // due by time
    fake.steady = 2.5;
    progress.update(1000001);    // not due
    // The rate runs from the last printed line, not from the last update: 5000 - 1000000 bytes
    // over 0.5 s gives -1990000. The skipped call in between leaves no trace, and the postfix of
    // the first line is not carried over.
    progress.update(5000, true); // forced; the count went down
    fake.steady = 4.5;
    progress.update(5001, true); // half a byte per second
    std::vector<std::string> expected = {
        "Progress: 1M/Unknown (0.00%), 500K/sec, peer 1",
        "Progress: 5K/Unknown (0.00%), -1990000 Bytes/sec", // signed, not "18E"
        "Progress: 5K/Unknown (0.00%), 0 Bytes/sec",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ProgressTest, TranslatedTextLine) {
    test::useLanguage("zh_Hant", scratch);
    Progress progress(textOptions(10 * MiB));
    progress.update(5 * MiB);
    // Back to English before the ASSERT, which leaves the test on failure and would otherwise keep
    // the shared manager on Chinese.
    test::useLanguage("en", scratch);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "進度：5M/10M（50.00%），0 Bytes/秒");
}

TEST_F(ProgressTest, Measurements) {
    Progress progress(textOptions(1000));
    // With nothing moved there is no rate to divide by, so the remaining time is infinite rather
    // than 0, and the formatted speed is a bare 0 without a unit.
    EXPECT_TRUE(std::isinf(progress.getRemainingTime())); // before any byte
    EXPECT_EQ(progress.getSpeed(), 0.0);
    EXPECT_EQ(progress.getFormattedSpeed(), "0/sec");
    fake.steady = 1.0;
    progress.update(250);
    EXPECT_EQ(progress.getPercentage(), 25.0);
    EXPECT_EQ(progress.getElapsedTime(), 1.0);
    // 750 bytes are left at 250 bytes per second, hence 3 s.
    EXPECT_DOUBLE_EQ(progress.getRemainingTime(), 3.0);
    EXPECT_DOUBLE_EQ(progress.getSpeed(), 250.0);
    EXPECT_EQ(progress.getFormattedSpeed(), "250 Bytes/sec");
    Progress unknown(textOptions(0));
    unknown.update(10);
    EXPECT_EQ(unknown.getPercentage(), 0.0);
    EXPECT_TRUE(std::isinf(unknown.getRemainingTime()));
}

// The full layout begins at exactly 80 columns. A total of 0 or below selects the unknown-size
// layout first, whatever the width, which is why 120 and 60 columns give the same result.
TEST_F(ProgressTest, LayoutFollowsTotalAndWidth) {
    struct Case {
        std::int64_t total;
        int columns;
        const char* layout;
    } cases[] = {
        {10 * MiB, 79, BAR_FORMAT_COMPACT}, {10 * MiB, 80, BAR_FORMAT_FULL},
        {10 * MiB, 200, BAR_FORMAT_FULL},   {0, 120, BAR_FORMAT_UNKNOWN_SIZE},
        {-1, 60, BAR_FORMAT_UNKNOWN_SIZE},
    };
    for (const auto& c : cases) {
        Progress progress(barOptions(c.total, c.columns));
        ASSERT_NE(progress.bar(), nullptr);
        EXPECT_EQ(progress.bar()->barFormat(), c.layout) << c.columns;
    }
}

TEST_F(ProgressTest, ReachingTheTotalClosesTheBar) {
    {
        Progress progress(barOptions(10 * MiB, 100));
        fake.steady = 1.0;
        progress.update(5 * MiB);
        EXPECT_NE(progress.bar(), nullptr);
        fake.steady = 2.0;
        progress.update(10 * MiB, false, "done");
        // The bar object is gone as soon as the count reaches the total, so callers must expect a
        // null pointer here. Closing again or repeating the final update must leave the output as
        // it is.
        EXPECT_EQ(progress.bar(), nullptr);
        std::string shown = terminal.contents();
        progress.finishBar();
        progress.update(10 * MiB);
        EXPECT_EQ(terminal.contents(), shown); // nothing more is drawn
        EXPECT_TRUE(lines.empty());            // and no text lines in bar mode
    }
    std::string out = terminal.contents();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // Each redraw begins with a carriage return, so the text after the last one is what a user
    // would finally see.
    std::string last = out.substr(out.rfind('\r') + 1);
    EXPECT_NE(last.find("Progress: 100%|"), std::string::npos) << last;
    EXPECT_NE(last.find("| 10M/10M [00:02<00:00, 5M/sec] done"), std::string::npos) << last;
    EXPECT_EQ(out.find('\n'), out.size() - 1); // one line, redrawn in place
}

// A resumed transfer starts at the bytes the recipient already has: shown in the count, never
// taken for speed (a bar that jumped to 150M in its first moment would show 150G/sec).
TEST_F(ProgressTest, AStartingCountIsShownButNotTakenForSpeed) {
    constexpr std::int64_t MB = 1000 * 1000; // the size texts count in thousands
    {
        ProgressOptions o = textOptions(200 * MB);
        o.initial = 150 * MB;
        Progress progress(o);
        fake.steady = 2.0;
        progress.update(152 * MB);
        // Only the 2 MB above the starting count are taken as moved: 2 MB in 2 s is 1 MB/s, and
        // the 48 MB left need 48 s. Counting all 152 MB would give 76 MB/s.
        EXPECT_DOUBLE_EQ(progress.getRemainingTime(), 48.0); // 1 MB/s over the moved bytes
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Progress: 152M/200M (76.00%), 1M/sec"});

    // The clock goes back to 0 before the second Progress is built, so that its elapsed time
    // starts from 0 and ends at 10 s.
    fake.steady = 0;
    {
        ProgressOptions o = barOptions(200 * MB, 100);
        o.initial = 150 * MB;
        Progress progress(o);
        for (int k = 1; k <= 10; ++k) {
            fake.steady = k;
            progress.update(150 * MB + k * 5 * MB);
        }
    }
    std::string out = terminal.contents();
    ASSERT_FALSE(out.empty());
    // The search starts at index 1 to pass over the carriage return that opens the first drawing
    // and stop at the one that opens the second.
    std::string first = out.substr(0, out.find('\r', 1));
    EXPECT_NE(first.find(" 150M/200M [00:00<?, 0/sec]"), std::string::npos) << first;
    EXPECT_EQ(out.find("G/sec"), std::string::npos) << out;
    std::string last = out.substr(out.rfind('\r') + 1);
    EXPECT_NE(last.find("| 200M/200M [00:10<00:00, 5M/sec]"), std::string::npos) << last;
}

// Leaving the scope ends the line with a newline but keeps the real count: an interrupted transfer
// must not look finished.
TEST_F(ProgressTest, DestructorClosesTheBarWhereTheTransferStopped) {
    {
        Progress progress(barOptions(10 * MiB, 100));
        fake.steady = 1.0;
        progress.update(2 * MiB); // a transfer cut at 20%
    }
    std::string out = terminal.contents();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    std::string last = out.substr(out.rfind('\r') + 1);
    EXPECT_NE(last.find(" 20%|"), std::string::npos) << last;
    EXPECT_NE(last.find("| 2M/10M"), std::string::npos) << last;
    EXPECT_EQ(out.find("100%"), std::string::npos) << out;
}

TEST_F(ProgressTest, WriteGoesAboveTheBar) {
    Progress progress(barOptions(10 * MiB, 100));
    progress.write("Link copied");
    std::string out = terminal.contents();
    // A carriage return and the erase-to-end-of-line sequence remove the bar, the message takes
    // its row, and the bar is drawn again on the next one. Without the erase, the tail of a longer
    // bar would stay behind the message.
    auto at = out.find("\r\x1b[KLink copied\n\r");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("Progress:", at), std::string::npos); // redrawn below the line
    // In text mode the message reaches the logger unchanged, with no progress prefix.
    Progress text(textOptions(10));
    text.write("hello");
    EXPECT_EQ(lines, std::vector<std::string>{"hello"});
}

TEST_F(ProgressTest, DisplayFailureSwitchesToTextLines) {
    Progress progress(barOptions(10 * MiB, 100));
    // Broken only after construction, so that the failure happens during a redraw. The clock then
    // moves 1 s, far enough for the next update to draw and hit the error.
    terminal.breakIt();
    fake.steady = 1.0;
    progress.update(1 * MiB);
    EXPECT_FALSE(progress.usingBar());
    // The failing update yields the error line alone, without a progress line for the same call.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Progress bar error: ", 0), 0u) << lines[0];
    fake.steady = 1.5;
    progress.update(5 * MiB);
    ASSERT_EQ(lines.size(), 2u);
    // The rate still counts from the start of the transfer: 5242880 bytes over 1.5 s is about 3.5
    // million, shown as 3M. Measured from the failed update it would be 4 MiB in 0.5 s, or 8M.
    EXPECT_EQ(lines[1], "Progress: 5M/10M (50.00%), 3M/sec"); // 5 MiB in 1.5 s
}

// The first drawing belongs to construction, so the error is logged and text mode chosen before
// any update.
TEST_F(ProgressTest, UnusableTerminalFromTheStart) {
    terminal.breakIt();
    Progress progress(barOptions(10 * MiB, 100));
    EXPECT_FALSE(progress.usingBar());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Progress bar error: ", 0), 0u);
}

// A layout with a field the renderer does not know costs the caller the custom layout, not the
// bar.
TEST_F(ProgressTest, BadLayoutFallsBackToThePlainBar) {
    ProgressOptions o = barOptions(10 * MiB, 100);
    o.barFormat = "{desc} {nonsense}";
    Progress progress(o);
    ASSERT_NE(progress.bar(), nullptr);
    EXPECT_EQ(progress.bar()->barFormat(), BAR_FORMAT_DEFAULT);
}

TEST_F(ProgressTest, RedrawsAtMostTenTimesASecond) {
    Progress progress(barOptions(100 * MiB, 100));
    auto draws = [&] {
        std::string out = terminal.contents();
        return std::count(out.begin(), out.end(), '\r');
    };
    // The drawing made by the constructor is left out of the count.
    auto before = draws();
    for (int i = 1; i <= 32; ++i) {
        fake.steady = i / 16.0; // two seconds of updates every 62.5 ms
        progress.update(i * 256 * KiB);
    }
    // Draws need 0.1 s between them. An update at 62.5 ms comes too early and the one at 125 ms
    // passes, so every second update draws: 32 / 2 = 16. Sixteenths are exact in binary, so
    // rounding cannot shift the result.
    EXPECT_EQ(draws() - before, 16);
}

struct RenderCase {
    const char* what;
    const char* layout;
    BarSnapshot snapshot;
    int columns;
    const char* expected;
};

TEST_F(ProgressTest, RendersTheLayouts) {
    // In the compact case 99614720 bytes remain at 2000000 per second, about 49.8 s, and the
    // fraction is dropped to show 00:49. In the full case the text takes 56 of the 70 columns,
    // leaving 14 for the bar, of which half are filled. A postfix brings its own leading space,
    // and a rate of 0 or below turns the remaining time into a question mark.
    RenderCase cases[] = {
        {"unknown size",
         BAR_FORMAT_UNKNOWN_SIZE,
         {"Progress", 5 * MiB, {}, 65, 0, ""},
         80,
         "Progress: 5M [01:05, 0/sec]"},
        {"compact",
         BAR_FORMAT_COMPACT,
         {"Progress", 5 * MiB, 100 * MiB, 3723, 2e6, " x"},
         79,
         "Progress:   5% 5M/105M [1:02:03<00:49, 2M/sec] x"},
        {"no total",
         BAR_FORMAT_COMPACT,
         {"P", 5, {}, 0, 0, ""},
         79,
         "P:   0% 5 Bytes/? [00:00<?, 0/sec]"},
        {"rate not above 0",
         BAR_FORMAT_COMPACT,
         {"P", 0, 10, 0, -5, ""},
         79,
         "P:   0% 0 Bytes/10 Bytes [00:00<?, 0/sec]"},
        {"full, half",
         BAR_FORMAT_FULL,
         {"P", 50, 100, 1, 50, ""},
         70,
         "P:  50%|███████       | 50 Bytes/100 Bytes [00:01<00:01, 50 Bytes/sec]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderBar(c.layout, c.snapshot, defaultSizeFormat, c.columns), c.expected)
            << c.what;
    }
}

// Width is counted in terminal columns, not bytes or characters, so the bar must shrink by two for
// each wide character in the description. A count past the total gives a full bar and never a
// longer line.
TEST_F(ProgressTest, FullBarFillsTheWidthInColumns) {
    for (const char* desc : {"Progress", "進度", "下載 café"}) {
        for (int columns : {60, 80, 133}) {
            for (std::int64_t n : {std::int64_t{0}, std::int64_t{33}, std::int64_t{100},
                                   std::int64_t{250}}) { // past the total too
                BarSnapshot s{desc, n, 100, 10, 7, ""};
                std::string line = renderBar(BAR_FORMAT_FULL, s, defaultSizeFormat, columns);
                EXPECT_EQ(displayWidth(line), columns) << desc << " " << columns << " " << n;
                auto open = line.find('|'), close = line.rfind('|');
                std::string bar = line.substr(open + 1, close - open - 1);
                if (n >= 100) {
                    EXPECT_EQ(bar.find(' '), std::string::npos) << line;
                }
                if (n == 0) {
                    EXPECT_EQ(bar.find("█"), std::string::npos) << line;
                }
            }
        }
    }
    // Too narrow for the fields: cut to the width, never wider.
    BarSnapshot s{"進度進度進度", 5, 100, 10, 7, " a long postfix"};
    EXPECT_LE(displayWidth(renderBar(BAR_FORMAT_FULL, s, defaultSizeFormat, 30)), 30);
}

TEST(TerminalTest, MeasuresColumns) {
    EXPECT_EQ(displayWidth("abc"), 3);
    EXPECT_EQ(displayWidth("█▏"), 2);
    EXPECT_EQ(displayWidth("進度"), 4);
    EXPECT_EQ(displayWidth("e\xcc\x81"), 1); // e + combining acute
    EXPECT_EQ(displayWidth("\xff\xfe"), 2);  // invalid bytes, one column each
    // A wide character is never split: the second one would need column 4, so the result stops at
    // width 2, one short of the limit.
    EXPECT_EQ(truncateToWidth("進度abc", 3), "進");
    EXPECT_EQ(truncateToWidth("進度abc", 5), "進度a");
    // Fractions of a second are dropped, not rounded. Hours appear only from 3600 s on and are not
    // padded.
    EXPECT_EQ(formatInterval(59.9), "00:59");
    EXPECT_EQ(formatInterval(3599), "59:59");
    EXPECT_EQ(formatInterval(3600), "1:00:00");
    EXPECT_EQ(formatInterval(36000 + 61), "10:01:01");
}

TEST(TerminalTest, ColumnsFromTheEnvironmentWithoutATerminal) {
    // /dev/null has no window size, which leaves COLUMNS as the source. Zero is no usable width,
    // so it gives 80 just as a missing variable does.
    int fd = ::open("/dev/null", O_WRONLY);
    {
        test::ScopedEnv env("COLUMNS", "123");
        EXPECT_EQ(terminalColumns(fd), 123);
    }
    {
        test::ScopedEnv env("COLUMNS", "0");
        EXPECT_EQ(terminalColumns(fd), 80);
    }
    {
        test::ScopedEnv env("COLUMNS", std::nullopt);
        EXPECT_EQ(terminalColumns(fd), 80);
    }
    ::close(fd);
}

// The call never spells out the word Progress, so the expected text has to come from the language
// set in SetUp.
TEST_F(ProgressTest, CreateProgressBarUsesTheTranslatedDescription) {
    BarOptions o;
    o.fd = terminal.fd();
    o.columns = [] { return 100; };
    o.clock = [this] { return fake.steady; };
    auto bar = createProgressBar(100, {}, {}, o);
    bar->close();
    EXPECT_NE(terminal.contents().find("\rProgress:   0%|"), std::string::npos)
        << terminal.contents();
}

} // namespace
} // namespace pwk
