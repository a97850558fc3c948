/*
 * Hooks the folder preview into the program through events. Loading registers the sidecar
 * observers, then subscribes to the creation of the download handler class if that event exists.
 * When the event fires, the observer takes the factory from the context's "return" entry and
 * replaces it with one that wraps it.
 */
#include "addons/Preview/PreviewAddon.h"

#include <cstdlib>
#include <mutex>

#include "addons/Features/FeatureManager.h"
#include "addons/Preview/FolderSidecarObservers.h"
#include "addons/Preview/ZipPreviewMixin.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.Preview"); }

bool displayAvailable() {
    // A variable that is set but empty counts as no display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// Puts a factory with the preview routes in place of the one the feature factory made.
void getZipPreviewDownloadHandler(const Payload& p) {
    Value context = p.get("context");
    if (!context.isDict()) return;
    Dict& c = context.asDict();
    const Value* given = c.find("return");
    const DownloadHandlerFactory* factory =
        given ? given->objectAs<DownloadHandlerFactory>() : nullptr;
    // Without a usable factory there is nothing to wrap, so the context is left as it was.
    if (!factory) return;
    // The toolkit loads at the first thumbnail, not with every folder share.
    if (!displayAvailable())
        log().debug("[Preview] No display available, ZIP preview thumbnails will use fallback");
    c.set("return", Value::object(zipPreviewHandlerFactory(*factory)));
}

} // namespace

void loadPreviewAddon() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Registered before the check below, so the sidecar observers do not depend on the
        // features addon.
        registerFolderSidecarObservers();
        EventService& events = EventService::getInstance();
        const std::string& key = FeatureEvent::downloadHandlerClassCreate.key();
        // The event must be registered before the first call: once this returns early, call_once
        // does not run the step again.
        if (!events.isRegistered(key)) {
            log().debug("[Preview] Features addon not available, skipping "
                        "downloadHandlerClassCreate subscription");
            return;
        }
        static ObserverPtr observer = makeObserver(getZipPreviewDownloadHandler);
        events.subscribe(key, observer, EventTiming::AFTER);
    });
}

AddonDescriptor previewAddon() {
    // The required list stays empty because the load step itself tests for the features addon.
    return AddonDescriptor{
        .name = "Preview",
        .required = {},
        .init = {},
        .load = loadPreviewAddon,
        .objects = {},
    };
}

} // namespace pwk
