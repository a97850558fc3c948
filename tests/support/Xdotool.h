#pragma once

// The window tests' hands on the X server: finding a program's windows and pressing keys in
// them. Every xdotool call ends after 10 s, so a stuck one fails or is tried again instead of
// hanging the test.
//
//   std::string id = test::waitForWindow(window.pid(), "Parcelwick", 30s);
//   test::pressKeys(id, "alt+s");

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/RunCommand.h"
#include "support/WaitFor.h"

namespace pwk::test {

// The ids of the visible windows of `pid` whose title matches `titlePattern` (a regular
// expression), one per line; empty when there is none.
inline std::string visibleWindows(pid_t pid, const std::string& titlePattern) {
    std::string ids = runShell("timeout 10 xdotool search --all --onlyvisible --pid " +
                               std::to_string(pid) + " --name " + shellQuote(titlePattern) +
                               " 2>/dev/null")
                          .out;
    while (!ids.empty() && (ids.back() == '\n' || ids.back() == ' '))
        ids.pop_back();
    return ids;
}

// The visible window of `pid` titled exactly `title`, waiting up to `limit` for it to appear;
// empty when none came.
inline std::string waitForWindow(pid_t pid, const std::string& title,
                                 std::chrono::milliseconds limit) {
    std::string id;
    waitFor(
        [&] {
            id = visibleWindows(pid, "^" + title + "$");
            return !id.empty();
        },
        limit, std::chrono::milliseconds(50));
    return id;
}

// Focuses `window` and presses `keys` there (xdotool's key names, "alt+s").
inline void pressKeys(const std::string& window, const std::string& keys) {
    runShell("timeout 10 xdotool windowfocus --sync " + window + " key " + keys);
}

} // namespace pwk::test
