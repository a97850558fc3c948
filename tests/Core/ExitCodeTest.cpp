/*
 * Checks how exitCodeForException turns an escaped exception into an exit code and printed text.
 * Each test raises a real exception, catches it as an exception_ptr, passes it on and compares the
 * code with what a PrintCapture collected. The cases cover mapped errors, silent permission
 * errors, a user interrupt and the parser's own outcomes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Core/Application.h"
#include "bases/Bore/Types.h"
#include "bases/CLI/Types.h"
#include "bases/FileSystems/Types.h"
#include "bases/Http/Types.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Tunnel/Types.h"
#include "bases/Utils/Console.h"

namespace pwk {
namespace {

// Everything flushPrint writes while it lives.
class PrintCapture {
public:
    PrintCapture() {
        // The sink holds this object's address, so the capture has to stay in place until its
        // destructor clears the sink.
        setPrintSink([this](std::string_view line) { text_ += line; });
    }
    // Installs an empty sink rather than the previous one, so captures must not be nested: the
    // inner one would end the outer one's recording.
    ~PrintCapture() { setPrintSink({}); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Gives null when raise returns normally. The exception_ptr keeps the exception alive after the
// catch block has ended.
std::exception_ptr thrown(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The what() text starts with "op: " followed by the platform's wording for the code, which is why
// the EROFS case expects only that prefix.
std::system_error errnoError(int code) { return {code, std::generic_category(), "op"}; }

TEST(ExitCode, EachEscapedErrorMapsToItsMessageAndCode) {
    loadKernel();
    const Logger& logger = getLogger("tests.Core.ExitCode");
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void()> raise;
        int code;
        std::string firstLine; // empty: nothing printed
    };
    const std::string oops = "Oops, something went wrong: ";
    // The errno counts for more than the exception type: EPIPE inside a FileSystemError still
    // reads as a lost connection, and EACCES stays silent as a system_error, a filesystem_error or
    // a FileSystemError. EROFS is the counterexample that must be printed. The two JSON cases
    // differ by type alone, so that a damaged local file is not blamed on the server.
    std::vector<Case> cases{
        {"tunnel down", [] { throw TunnelUnavailableError("Cannot fetch tunnel token: x"); }, 1,
         oops + "Tunnel server temporarily unavailable."},
        {"client connection", [] { throw HttpConnectionError("refused"); }, 1,
         oops + "Failed to connect server"},
        {"server socket gone", [] { throw http::ConnectionResetError("reset"); }, 1,
         oops + "Failed to connect server"},
        {"tunnel socket", [] { throw bore::ConnectionError("refused"); }, 1,
         oops + "Failed to connect server"},
        {"system refused", [] { throw errnoError(ECONNREFUSED); }, 1,
         oops + "Failed to connect server"},
        {"file system error with a connection errno",
         [] { throw FileSystemError(EPIPE, "[Errno 32] Broken pipe"); }, 1,
         oops + "Failed to connect server"},
        {"reply not JSON", [] { throw HttpReplyNotJsonError("Expecting value"); }, 1,
         oops + "Server return error"},
        {"local JSON is not a server reply", [] { throw ValueError("invalid JSON in keys.json"); },
         1, oops + "invalid JSON in keys.json"},
        {"EACCES", [] { throw errnoError(EACCES); }, 1, ""},
        {"EPERM", [] { throw errnoError(EPERM); }, 1, ""},
        {"filesystem_error EACCES",
         [] {
             throw fs::filesystem_error("create", fs::path("/k"),
                                        std::error_code(EACCES, std::generic_category()));
         },
         1, ""},
        {"our OS error EACCES",
         [] { throw FileSystemError(EACCES, "[Errno 13] Permission denied: '/k'"); }, 1, ""},
        {"read-only file system is shown", [] { throw errnoError(EROFS); }, 1, oops + "op: "},
        {"any other error", [] { throw RuntimeError("boom"); }, 1, oops + "boom"},
        {"not a std::exception", [] { throw 42; }, 1, oops + "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so text from an earlier case cannot satisfy a later one.
        PrintCapture capture;
        EXPECT_EQ(exitCodeForException(thrown(c.raise), logger), c.code);
        if (c.firstLine.empty()) {
            EXPECT_EQ(capture.text(), "");
        } else {
            // Finding the text at position 0 means the output starts with it; whatever follows,
            // such as the retry advice checked next, is left open.
            EXPECT_EQ(capture.text().rfind(c.firstLine, 0), 0u) << capture.text();
            EXPECT_NE(capture.text().find("Please try again or try later."), std::string::npos);
        }
    }
}

// The table above compares only the start of the tunnel message, so the link further down is
// checked here.
TEST(ExitCode, TunnelMessageNamesTheAlternativeTunnelsPage) {
    PrintCapture capture;
    exitCodeForException(thrown([] { throw TunnelUnavailableError("down"); }),
                         getLogger("tests.Core.ExitCode"));
    EXPECT_NE(capture.text().find(ALTERNATIVE_TUNNELS_URL), std::string::npos);
}

TEST(ExitCode, UserInterruptPrintsTheExitLineFiresTheEventAndGivesZero) {
    loadKernel();
    std::vector<std::string> reasons;
    // The observer writes to a local vector by reference, so it must be unsubscribed before this
    // test returns. The EXPECT in between does not leave the function when it fails, so the
    // unsubscribe is still reached.
    auto observer =
        makeObserver([&](const Payload& p) { reasons.push_back(p.get("reason").asString()); });
    PWKEvent::applicationInterrupted.subscribe(observer);
    PrintCapture capture;
    EXPECT_EQ(exitCodeForException(thrown([] { throw UserInterrupt(); }),
                                   getLogger("tests.Core.ExitCode")),
              0);
    PWKEvent::applicationInterrupted.unsubscribe(observer);
    // Comparing the whole text also proves that no "Oops" line accompanies an interrupt.
    EXPECT_EQ(capture.text(), "\nExiting on user request (Ctrl+C)...\n");
    // Equality with a one-element vector fails both when the event is missing and when it fires
    // twice.
    EXPECT_EQ(reasons, std::vector<std::string>{"user-interrupt"});
}

// A usage error gives 2 and a help request gives 0. One capture spans both calls, so the final
// check shows that neither printed its text here.
TEST(ExitCode, ParserOutcomesKeepTheirCodeAndAreNotMapped) {
    PrintCapture capture;
    EXPECT_EQ(exitCodeForException(thrown([] { throw UsageError("bad", "usage: pwk\n", "pwk"); }),
                                   getLogger("tests.Core.ExitCode")),
              2);
    EXPECT_EQ(exitCodeForException(thrown([] { throw HelpRequested("usage: pwk\n"); }),
                                   getLogger("tests.Core.ExitCode")),
              0);
    EXPECT_EQ(capture.text(), "");
}

} // namespace
} // namespace pwk
