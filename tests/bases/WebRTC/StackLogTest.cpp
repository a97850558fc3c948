// GLib's and GStreamer's own messages reach the program's logging at DEBUG, never the console.

#include <gtest/gtest.h>

#include <glib.h>
#include <gst/gst.h>

#include <string>

#include "bases/WebRTC/WebRTCStack.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

// Sends messages through the real GLib and GStreamer calls while stderr is captured, then checks
// both sides: the console stayed empty and the captured log holds the expected lines and no others
// that were filtered.
TEST(WebRTCStackLog, GLibAndGStreamerMessagesGoToTheDebugLogAndNotToTheConsole) {
    if (auto why = webRTCStackUnavailable()) GTEST_SKIP() << *why; // also sets the stack up
    testing::CaptureLog log("bases.WebRTC.stack");
    GstDebugCategory* category = _gst_debug_category_new("pwktest", 0, "test category");
    ::testing::internal::CaptureStderr();
    g_log("gupnp-context", G_LOG_LEVEL_WARNING, "Failed to map port %d", 1900);
    g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "%s", "assertion 'G_IS_OBJECT' failed");
    g_log("libnice", G_LOG_LEVEL_DEBUG, "%s", "a debug line nobody asked for");
    gst_debug_log(category, GST_LEVEL_WARNING, "webrtc.c", "check", 7, nullptr, "late %s",
                  "candidate");
    gst_debug_log(category, GST_LEVEL_INFO, "webrtc.c", "check", 8, nullptr, "%s", "chatter");
    // Ends the capture before any check runs, so that failure output from the checks is not
    // swallowed.
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "");

    const auto messages = log.messages();
    // Looks for a substring, so whatever else a logged line carries does not matter.
    auto has = [&](const std::string& needle) {
        for (const auto& m : messages)
            if (m.find(needle) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("gupnp-context: Failed to map port 1900"));
    EXPECT_TRUE(has("GLib-GObject: assertion 'G_IS_OBJECT' failed"));
    EXPECT_TRUE(has("WARN pwktest webrtc.c:7:check: late candidate"))
        << ::testing::PrintToString(messages);
    // GLib's debug lines stay dropped without G_MESSAGES_DEBUG; GStreamer's below warnings too.
    EXPECT_FALSE(has("a debug line nobody asked for"));
    // This message uses the same category as the warning, so only its lower level can be what
    // keeps it out.
    EXPECT_FALSE(has("chatter"));
}

} // namespace
} // namespace pwk
