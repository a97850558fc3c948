/*
 * Checks what the user sees and what the log receives when an error goes through sendException,
 * and how flushPrint behaves on real pipes. The error cases build a Captured, which routes printed
 * text and stderr log lines into two strings, then send an error and compare the printed block
 * byte for byte. Sinks, translator and support address are set through free functions and outlast
 * the call that sets them, so a case has to put them back before the next one runs.
 */
#include "bases/Utils/Console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"

namespace pwk {
namespace {

// Captures flushPrint's output and the log's stderr stream for one test.
struct Captured {
    std::string printed;
    std::string logged;
    // A console on the root for the test: a normal run's loggers print nothing without one.
    std::shared_ptr<StreamHandler> console = std::make_shared<StreamHandler>();
    // Both sinks hold this object's address, so a Captured has to stay where it was built and
    // outlive every print and log call made during the test.
    Captured() {
        setPrintSink([this](std::string_view line) { printed += line; });
        setLogStreamSink(LogStream::STDERR, [this](std::string_view line) { logged += line; });
        // With only the message in the format, no time or level text mixes into the logged string.
        console->setFormatter(LogFormatter("%(message)s"));
        rootLogger().addHandler(console);
        setSupportUrlProvider([] { return std::string("https://support.example/help"); });
    }
    // Empty functions take the sinks away before the strings they write to are destroyed.
    // RAISE_EXCEPTION is dropped here too, so a case may set it after building a Captured and
    // leave it.
    ~Captured() {
        rootLogger().removeHandler(console);
        setPrintSink({});
        setLogStreamSink(LogStream::STDERR, {});
        setSupportUrlProvider({});
        unsetenv("RAISE_EXCEPTION");
    }
};

const char* BLOCK_TAIL =
    "Please try again or try later.\n\nIf you still get the same problem, please contact us at "
    "https://support.example/help.\nWe will fix the problem as soon as possible.\n\n";

TEST(ConsoleTest, ErrorBlockBytes) {
    Logger& log = getLogger("tests.Utils.Console");
    struct Case {
        std::optional<std::string> action;
        std::optional<std::string> prefix;
        const char* firstLines;
    };
    const Case cases[] = {
        {std::nullopt, std::string(DEFAULT_ERROR_PREFIX), "Oops, something went wrong: boom\n"},
        {std::nullopt, std::nullopt, "boom\n"},
        {std::nullopt, std::string(), "boom\n"},
        {std::string("Check the path."), std::string("Failed"), "Failed: boom\nCheck the path.\n"},
    };
    for (const auto& c : cases) {
        Captured cap;
        sendException(log, "boom", c.action, c.prefix);
        std::string expected = c.firstLines;
        // A given action replaces the first sentence of the tail, so that sentence is cut off by
        // its length and the rest, beginning with the blank line, must follow unchanged.
        if (c.action) {
            expected += std::string(BLOCK_TAIL)
                            .substr(std::string("Please try again or try later.\n").size());
        } else {
            expected += BLOCK_TAIL;
        }
        EXPECT_EQ(cap.printed, expected);
        EXPECT_NE(cap.logged.find("boom"), std::string::npos);
    }
    {
        Captured cap;
        sendException(log, ValueError("boom"));
        EXPECT_EQ(cap.printed, std::string("Oops, something went wrong: boom\n") + BLOCK_TAIL);
    }
}

TEST(ConsoleTest, EmptyMessageLogsTheIncorrectArgumentLine) {
    Logger& log = getLogger("tests.Utils.Console");
    Captured cap;
    sendException(log, "");
    // An empty message has no first line at all, not even the prefix: the block starts directly
    // with the tail.
    EXPECT_EQ(cap.printed, BLOCK_TAIL);
    EXPECT_NE(cap.logged.find("Incorrect argument: errorPrefix='Oops, something went wrong' e=''"),
              std::string::npos)
        << cap.logged;
}

TEST(ConsoleTest, RaiseExceptionSwitch) {
    Logger& log = getLogger("tests.Utils.Console");
    {
        Captured cap;
        setenv("RAISE_EXCEPTION", "True", 1);
        // A message text is printed and never raised.
        EXPECT_NO_THROW(sendException(log, "boom"));
        EXPECT_EQ(cap.printed, std::string("Oops, something went wrong: boom\n") + BLOCK_TAIL);
    }
    {
        Captured cap;
        setenv("RAISE_EXCEPTION", "True", 1);
        // The exception being handled comes back with its own type.
        EXPECT_THROW(
            {
                try {
                    throw NotFoundError("missing");
                } catch (const std::exception& e) {
                    sendException(log, e);
                }
            },
            NotFoundError);
        EXPECT_EQ(cap.printed, std::string("Oops, something went wrong: missing\n") + BLOCK_TAIL);
    }
    {
        Captured cap;
        // Only the exact text "True" turns raising on; in lower case the exception is just
        // printed.
        setenv("RAISE_EXCEPTION", "true", 1);
        EXPECT_NO_THROW(sendException(log, ValueError("x")));
    }
}

TEST(ConsoleTest, FlushPrintSurvivesAClosedPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the whole
    // test program. Ignored, it turns into a failed write that flushPrint has to bear.
    auto old = signal(SIGPIPE, SIG_IGN);
    setPrintSink(fdPrintSink(fds[1]));
    flushPrint("nobody reads this");
    setPrintSink({});
    signal(SIGPIPE, old);
    ::close(fds[1]);

    ASSERT_EQ(pipe(fds), 0);
    setPrintSink(fdPrintSink(fds[1]));
    flushPrint("caf\xc3\xa9 one");
    flushPrint("");
    setPrintSink({});
    ::close(fds[1]);
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    // Each flushPrint adds one newline, so the empty text gives a bare one. A failed read returns
    // -1, which max turns into 0 before it becomes an unsigned length.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              "caf\xc3\xa9 one\n\n");
}

TEST(ConsoleTest, TranslatorIsUsedForTheFixedLines) {
    Logger& log = getLogger("tests.Utils.Console");
    Captured cap;
    // The brackets show where each translated piece begins and ends, newlines included; the prefix
    // and message stay outside them. Captured doesn't reset the translator, so the test does so
    // itself.
    setTranslator([](std::string_view m) { return "<" + std::string(m) + ">"; });
    sendException(log, "boom");
    setTranslator({});
    EXPECT_EQ(cap.printed,
              "Oops, something went wrong: boom\n<Please try again or try later.>\n<\nIf you still "
              "get the same problem, please contact us at https://support.example/help.>\n<We "
              "will fix the problem as soon as possible.\n>\n");
}

} // namespace
} // namespace pwk
