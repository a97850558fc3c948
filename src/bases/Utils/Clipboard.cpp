/*
 * Hands a text to the session's clipboard tool through a child's standard input and judges the
 * outcome by its exit status. The command is picked again on each call from the platform and the
 * display variables; then the text is written, the pipe closed and the exit awaited, in that
 * order. Every failure along the way becomes an exception that ends in the debug log, so a caller
 * cannot tell success from failure.
 */
#include "bases/Utils/Clipboard.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Process.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("bases.Utils.Clipboard"); }

// The tool's command, in order of preference for this session.
std::vector<std::string> clipboardCommand() {
#if defined(__APPLE__)
    return {"pbcopy"};
#else
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    if (x11 && *x11) {
        if (findExecutable("xclip")) return {"xclip", "-selection", "clipboard"};
        if (findExecutable("xsel")) return {"xsel", "--clipboard", "--input"};
    }
    // Also reached with an X11 display set when neither X11 tool is installed; with both displays
    // set, xclip and xsel come first.
    if (wayland && *wayland && findExecutable("wl-copy")) return {"wl-copy"};
    if (!(x11 && *x11) && !(wayland && *wayland)) throw RuntimeError("no display to copy to");
    throw RuntimeError("no clipboard tool found (xclip, xsel or wl-copy)");
#endif
}

} // namespace

void copy2Clipboard(const std::string& text, bool silent) {
    if (text.empty()) return;
    try {
        ProcessOptions o;
        o.argv = clipboardCommand();
        o.stdinMode = StdioMode::PIPE;
        o.stdoutMode = StdioMode::DEVNULL;
        o.stderrMode = StdioMode::DEVNULL;
#if defined(__APPLE__)
        const char* path = std::getenv("PATH");
        // An unset PATH gives a null pointer, which must not reach the string; the child then gets
        // "/usr/bin:" alone.
        o.envChanges.emplace_back("PATH", std::string("/usr/bin:") + (path ? path : ""));
#endif
        ChildProcess tool(std::move(o));
        bool written = tool.writeStdin(text);
        // End of input tells the tool that the text is complete; with the pipe still open, the
        // wait below would run out.
        tool.closeStdin();
        // The tools read all input, take the selection and then leave a background copy that
        // serves it; the first process ending with 0 means the text was taken.
        auto status = tool.wait(std::chrono::seconds(5));
        if (!status) {
            tool.detach();
            throw RuntimeError("the clipboard tool did not finish in time");
        }
        // A failed write counts even with status 0, since the tool may have taken only part of the
        // text.
        if (!written || *status != 0)
            throw RuntimeError("the clipboard tool failed with status " + std::to_string(*status));
        if (!silent) flushPrint(translateText("The link has been copied to the clipboard."));
    } catch (const std::exception& e) {
        logger().debug("Clipboard error: {}", e.what());
    } catch (...) {
        logger().debug("Clipboard error: unknown");
    }
}

} // namespace pwk
