// GLib's and GStreamer's own messages (warnings of libnice, gupnp, webrtcbin...) go into the
// program's logging at DEBUG instead of straight to the console, where they would mix with the
// program's own lines. GST_DEBUG, when a developer sets it, keeps GStreamer's own output.

#include <cstdlib>
#include <string>

#include <glib.h>
#include <gst/gst.h>

#include "bases/WebRTC/Stack/WebRTCInternal.h"

namespace pwk {

namespace {

Logger& stackLog() {
    static Logger& log = getLogger("bases.WebRTC.stack");
    return log;
}

GLogWriterOutput writeGLibMessage(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer) {
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        if (fields[i].length >= 0) continue; // binary fields carry no text
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    // Debug and info messages stay dropped unless G_MESSAGES_DEBUG asks for them, as GLib does.
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    if (stackLog().isEnabledFor(LogLevel::DEBUG))
        stackLog().debug("{}: {}", domain ? domain : "GLib", message ? message : "");
    return G_LOG_WRITER_HANDLED;
}

void writeGstMessage(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                     const gchar* function, gint line, GObject*, GstDebugMessage* message,
                     gpointer) {
    if (level > GST_LEVEL_WARNING || !stackLog().isEnabledFor(LogLevel::DEBUG)) return;
    const gchar* text = gst_debug_message_get(message);
    std::string name = gst_debug_level_get_name(level); // padded: "WARN   "
    name.erase(name.find_last_not_of(' ') + 1);
    stackLog().debug("{} {} {}:{}:{}: {}", name, gst_debug_category_get_name(category),
                     file ? file : "", line, function ? function : "", text ? text : "");
}

} // namespace

void routeStackLogging() {
    g_log_set_writer_func(writeGLibMessage, nullptr, nullptr);
    if (const char* wanted = std::getenv("GST_DEBUG"); wanted && *wanted) return;
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(writeGstMessage, nullptr, nullptr);
    gst_debug_set_default_threshold(GST_LEVEL_WARNING);
}

} // namespace pwk
