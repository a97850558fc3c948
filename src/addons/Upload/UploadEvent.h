#pragma once

// The upload events: their keys, the payload keys each carries (in this order), and what the
// hook channel forwards of them.
//
//   EventService::getInstance().trigger(UploadEvent::uploadTell, Payload{...});
//   Payload forwarded = UploadEvent::extractForHook(UploadEvent::uploadProgress, payload);

#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Value.h"

namespace pwk {

struct UploadEvent {
    static constexpr const char* uploadTell = "/upload/tell";
    static constexpr const char* uploadStarting = "/upload/start";
    static constexpr const char* uploadStarted = "/upload/create";
    static constexpr const char* uploadProgress = "/upload/progress";
    static constexpr const char* uploadPaused = "/upload/pause";
    static constexpr const char* uploadResumed = "/upload/resume";
    static constexpr const char* uploadCompleted = "/upload/complete";
    static constexpr const char* uploadFailed = "/upload/fail";
    static constexpr const char* uploadCancelled = "/upload/cancel";
    static constexpr const char* resumeSave = "/upload/resume/save";
    static constexpr const char* resumeLoad = "/upload/resume/load";

    struct Entry {
        const char* key;
        const char* attribute;
        std::vector<const char*> payloadKeys;
    };
    // Every event, in catalogue order.
    static const std::vector<Entry>& catalogue();
    // Registers every key with the event service.
    static void registerAll();

    // The keys the hook channel drops from an event's payload (they carry objects).
    static const std::vector<const char*>& hookDroppedKeys(std::string_view key);
    // `payload` without those keys, in its own order.
    static Payload extractForHook(std::string_view key, const Payload& payload);
};

} // namespace pwk
