/*
 * Runs the addon's one-time setup and hands out the settings it read, with the descriptor's load
 * step going through the same call. Concurrent first callers wait until the setup ends; if it
 * throws, the next call runs it again from the start.
 */
#include "addons/Upload/UploadAddon.h"

#include <mutex>
#include <string>

#include "addons/Upload/HookSidecarProducer.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/Hook/HookEventSerializer.h"

namespace pwk {

const UploadSettings& UploadAddon::load() {
    static std::once_flag once;
    static UploadSettings settings;
    std::call_once(once, [] {
        settings = UploadSettings::fromEnvironment();
        UploadEvent::registerAll();
        registerHookSidecarReplyHandler();
        for (const auto& entry : UploadEvent::catalogue()) {
            // Events without dropped keys get no extractor from here.
            if (UploadEvent::hookDroppedKeys(entry.key).empty()) continue;
            // The extractor keeps its own copy of the key, since it outlives this loop.
            const std::string key = entry.key;
            HookEventSerializer::registerExtractor(key, [key](const Payload& payload) {
                return UploadEvent::extractForHook(key, payload);
            });
        }
    });
    return settings;
}

AddonDescriptor uploadAddon() {
    return AddonDescriptor{
        .name = "Upload",
        .required = {UploadAddon::ADDONS_REQUIRED},
        .init = {},
        .load = [] { UploadAddon::load(); },
        .objects = {},
    };
}

} // namespace pwk
