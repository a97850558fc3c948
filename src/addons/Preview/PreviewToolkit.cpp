/*
 * Keeps one process-wide table of thumbnail functions behind a mutex. The first request fills it
 * from the toolkit module, or with functions that fail when the module gives no entry; a table put
 * in place earlier is used instead.
 */
#include "addons/Preview/PreviewToolkit.h"

#include <mutex>

#include "bases/Kernel/Errors.h"
#include "bases/Settings/ToolkitModule.h"

namespace pwk {

namespace {

struct ToolkitState {
    std::mutex mutex;
    bool ready = false;
    PreviewToolkit toolkit;
};

ToolkitState& toolkitState() {
    // Never deleted, so the table and its mutex outlast static destruction at exit.
    static auto* state = new ToolkitState();
    return *state;
}

PreviewToolkit unavailable(const std::string& why) {
    PreviewToolkit none;
    none.make = [](const std::string&, const std::string&, int, int, const std::string&,
                   bool) -> ThumbResult { return std::nullopt; };
    none.makeFrom = [](const ThumbSource&, const std::string&, int, int, const std::string&,
                       bool) -> ThumbResult { return std::nullopt; };
    // Holds its own copy of `why`: the caller's string is gone when this runs.
    none.stockImage = [why](const std::string&) -> ThumbImage {
        throw RuntimeError("No thumbnail toolkit: " + why);
    };
    none.ensureInitialized = [why] { throw RuntimeError("No thumbnail toolkit: " + why); };
    return none;
}

} // namespace

bool isJpegFormat(const std::string& fmt) {
    std::string f = fmt;
    // ASCII letters only, whatever the locale: "JPG" becomes "jpg".
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f == "jpeg" || f == "jpg";
}

const PreviewToolkit& previewToolkit() {
    ToolkitState& s = toolkitState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ready) {
        std::string why;
        auto entry =
            reinterpret_cast<PreviewToolkitEntry>(toolkitModuleEntry(PREVIEW_TOOLKIT_ENTRY, &why));
        if (entry) {
            entry(s.toolkit);
        } else {
            s.toolkit = unavailable(why);
        }
        // Set after either outcome, so a failed load is not retried; if the entry throws, the next
        // call tries again.
        s.ready = true;
    }
    return s.toolkit;
}

void setPreviewToolkit(PreviewToolkit toolkit) {
    ToolkitState& s = toolkitState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.toolkit = std::move(toolkit);
    s.ready = true;
}

} // namespace pwk
