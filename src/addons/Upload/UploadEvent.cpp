/*
 * Keeps a fixed table of upload events and decides which payload entries go on to hooks.
 * registerAll walks the table and hands its keys to the event service; extractForHook asks
 * hookDroppedKeys for the names to leave out and copies the rest into a new payload. The table and
 * the drop lists are separate data, so a new event that carries objects needs an entry in both.
 * They are function-local statics, which lets callers keep references to them.
 */
#include "addons/Upload/UploadEvent.h"

#include <algorithm>

#include "bases/Kernel/EventService.h"

namespace pwk {

const std::vector<UploadEvent::Entry>& UploadEvent::catalogue() {
    static const std::vector<Entry> entries = {
        {uploadTell, "uploadTell",
         {"uid", "filePath", "fileName", "fileSize", "retention", "reader", "context"}},
        {uploadStarting, "uploadStarting",
         {"uploadId", "filePath", "fileName", "fileSize", "uploadUrl", "strategy", "e2eeEnabled",
          "resumeMode"}},
        {uploadStarted, "uploadStarted",
         {"uploadId", "filePath", "fileName", "totalChunks", "chunkSize", "totalSize",
          "e2eeEnabled", "strategy"}},
        {uploadProgress, "uploadProgress",
         {"uploadId", "completedChunks", "totalChunks", "percentage", "bytesTransferred",
          "totalBytes", "speed", "elapsedTime", "estimatedRemaining"}},
        {uploadPaused, "uploadPaused",
         {"uploadId", "percentage", "completedChunks", "totalChunks", "bytesTransferred"}},
        {uploadResumed, "uploadResumed",
         {"uploadId", "completedChunks", "totalChunks", "remainingChunks"}},
        {uploadCompleted, "uploadCompleted",
         {"uploadId", "link", "bytesTransferred", "duration", "averageSpeed", "e2eeEnabled",
          "encryptionKeyCommitment", "retention"}},
        {uploadFailed, "uploadFailed",
         {"uploadId", "error", "errorType", "completedChunks", "totalChunks",
          "bytesTransferred"}},
        {uploadCancelled, "uploadCancelled",
         {"uploadId", "completedChunks", "totalChunks", "bytesTransferred", "canResume"}},
        {resumeSave, "resumeSave", {"tracker"}},
        {resumeLoad, "resumeLoad", {"tracker", "context"}},
    };
    return entries;
}

void UploadEvent::registerAll() {
    EventService& service = EventService::getInstance();
    // Passes on just the key; the attribute and payload key names take no part in registration.
    for (const Entry& e : catalogue()) service.registerEvent(e.key);
}

const std::vector<const char*>& UploadEvent::hookDroppedKeys(std::string_view key) {
    static const std::vector<const char*> none;
    static const std::vector<const char*> start = {"reader", "uploadMethod"};
    static const std::vector<const char*> progress = {"progressObj", "uploadMethod", "reader"};
    static const std::vector<const char*> complete = {"uploadMethod", "reader", "response"};
    static const std::vector<const char*> fail = {"exception", "uploadMethod"};
    static const std::vector<const char*> tell = {"reader", "context"};
    // Compares by content rather than by pointer, so a key built at run time matches too. A key
    // without a list, such as "/upload/pause", gets the empty one and its payload passes whole.
    if (key == uploadStarting || key == uploadStarted) return start;
    if (key == uploadProgress) return progress;
    if (key == uploadCompleted) return complete;
    if (key == uploadFailed) return fail;
    if (key == uploadTell) return tell;
    return none;
}

Payload UploadEvent::extractForHook(std::string_view key, const Payload& payload) {
    const auto& dropped = hookDroppedKeys(key);
    Payload out;
    // Listed names that the payload lacks have no effect. For "/upload/tell", a payload of uid,
    // reader and context comes out as uid alone.
    for (const auto& [k, v] : payload) {
        if (std::find_if(dropped.begin(), dropped.end(),
                         [&](const char* d) { return k == d; }) == dropped.end())
            out.set(k, v);
    }
    return out;
}

} // namespace pwk
