/*
 * Ties thumbnail sidecar producers to the life of an upload through three event observers. The
 * tell observer builds a producer from the folder's files and puts it into the event's context,
 * whose value owns it; the registry keeps only a weak reference under the upload's uid. The save
 * observer finds the producer by that uid and stores its state in the tracker's data, and the load
 * observer turns such a state back into a producer, placed and registered the same way. Errors
 * while building, saving or restoring are logged, so the upload goes on without a sidecar.
 */
#include "addons/Preview/FolderSidecarObservers.h"

#include <fmt/format.h>

#include "addons/Preview/PreviewManifest.h"
#include "addons/Upload/ResumeTracker.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/Types.h"
#include "bases/Stub/MimeTypes.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.Preview.Sidecar"); }

std::string textOf(const Value& v) { return v.isString() ? v.asString() : std::string(); }

// Every chunk after the content's recorded as sent.
bool sidecarChunksDone(const ResumeTracker& tracker) {
    // Chunks count from 1, the content's first. With fileChunks 10 and a total of 12, chunks 11
    // and 12 are checked. Without an integer fileChunks the loop has nothing to check and the
    // answer is true.
    const std::int64_t total = tracker.getTotalChunks();
    const Value fc = tracker.data().get("fileChunks");
    const std::int64_t file = fc.isInt() ? fc.asInt() : total;
    for (std::int64_t i = file + 1; i <= total; ++i)
        if (!tracker.isDone(i)) return false;
    return true;
}

// A null size counts as no sidecar, just like a missing key.
bool hasSidecarSize(const Dict& data) {
    const Value* s = data.find("sidecarSize");
    return s && !s->isNull();
}

} // namespace

// --- registry -------------------------------------------------------------------------------

void FolderSidecarRegistry::add(const std::string& uid,
                                const std::shared_ptr<FolderThumbnailSidecarProducer>& producer) {
    std::lock_guard lock(mutex_);
    // A second producer for the same uid replaces the first.
    producers_[uid] = producer;
}

void FolderSidecarRegistry::forget(const std::string& uid) {
    std::lock_guard lock(mutex_);
    producers_.erase(uid);
}

std::shared_ptr<FolderThumbnailSidecarProducer> FolderSidecarRegistry::find(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    auto it = producers_.find(uid);
    // The caller shares ownership of what it gets, so the producer cannot vanish while in use. An
    // expired entry stays in the map until it is forgotten or replaced.
    return it == producers_.end() ? nullptr : it->second.lock();
}

FolderThumbnailSidecarProducer::Options FolderSidecarRegistry::producerOptions() const {
    std::lock_guard lock(mutex_);
    return options_ ? *options_ : FolderThumbnailSidecarProducer::Options::defaults();
}

void FolderSidecarRegistry::setProducerOptions(FolderThumbnailSidecarProducer::Options options) {
    std::lock_guard lock(mutex_);
    options_ = std::move(options);
}

// --- observers ------------------------------------------------------------------------------

void prepareThumbnailSidecar(const Payload& p) {
    const std::string uid = textOf(p.get("uid"));
    auto& registry = FolderSidecarRegistry::getInstance();
    try {
        const auto* held = p.get("reader").objectAs<std::shared_ptr<SourceReader>>();
        auto* const* context = p.get("context").objectAs<Dict*>();
        // The context is a pointer to the sender's own dictionary, so what is set there reaches
        // the sender.
        if (!held || !*held || !context || !*context) return;
        const std::shared_ptr<SourceReader>& reader = *held;
        std::vector<FolderThumbnailSidecarProducer::FileItem> files;
        if (reader->supportManifest())
            for (const auto& entry : previewFileEntries(*reader)) {
                // Without a path on disk there is no file to make a thumbnail from.
                if (!entry->path) continue;
                std::string mime = previewMimeType(entry->arcname);
                // The default type says nothing about the content, so it is passed on as no type;
                // the size estimate then uses its general figure.
                files.emplace_back(*entry->path, mime == MimeTypes::DEFAULT_TYPE
                                                     ? std::nullopt
                                                     : std::optional<std::string>(mime));
            }
        if (files.empty()) {
            // Otherwise a producer from an earlier tell with this uid could still be found when
            // the resume data is saved.
            registry.forget(uid);
            return;
        }
        const Value path = p.get("filePath");
        const Value size = p.get("fileSize");
        auto producer = std::make_shared<FolderThumbnailSidecarProducer>(
            uid, path.isString() ? path.asString() : reader->directory(), textOf(p.get("fileName")),
            size.isInt() && size.asInt() > 0 ? static_cast<std::uint64_t>(size.asInt()) : 0,
            std::move(files), reader, registry.producerOptions());
        (*context)->set("sidecarProducer",
                        Value::object(std::shared_ptr<UploadSidecarProducer>(producer)));
        // The registry does not keep the producer alive; the value just put into the context does.
        registry.add(uid, producer);
    } catch (const std::exception& e) {
        registry.forget(uid);
        log().exception(fmt::format("[Sidecar] Error preparing thumbnail sidecar: {}", e.what()));
    }
}

void onResumeSave(const Payload& p) {
    auto* const* held = p.get("tracker").objectAs<ResumeTracker*>();
    if (!held || !*held) return;
    Dict& data = (*held)->data();
    if (!hasSidecarSize(data)) {
        // A state without a sidecar size belongs to no announced sidecar, and onResumeLoad would
        // ignore it anyway.
        if (data.erase("sidecar")) log().debug("[Sidecar] Removed a stale sidecar state");
        return;
    }
    auto producer = FolderSidecarRegistry::getInstance().find(textOf(data.get("uid")));
    // With the producer gone, a state saved earlier stays in the data untouched.
    if (!producer) return;
    try {
        // getState() also claims the temporary file, which from then on outlives both the producer
        // and the program.
        data.set("sidecar", Value(producer->getState()));
    } catch (const std::exception& e) {
        log().warning(fmt::format("[Sidecar] Could not save the sidecar state: {}", e.what()));
    }
}

void onResumeLoad(const Payload& p) {
    auto* const* held = p.get("tracker").objectAs<ResumeTracker*>();
    auto* const* context = p.get("context").objectAs<Dict*>();
    if (!held || !*held || !context || !*context) return;
    ResumeTracker& tracker = **held;
    const Dict& data = tracker.data();
    const Value* state = data.find("sidecar");
    if (!state || !state->isDict() || !hasSidecarSize(data)) {
        log().debug("[Sidecar] No sidecar state to resume");
        return;
    }
    try {
        auto registry = &FolderSidecarRegistry::getInstance();
        auto producer = FolderThumbnailSidecarProducer::fromState(
            state->asDict(), tracker.reader(), sidecarChunksDone(tracker), registry->producerOptions());
        // The tracker's uid comes first because onResumeSave looks the producer up by it; the
        // producer's own uid is the fallback.
        std::string uid = textOf(data.get("uid"));
        if (uid.empty()) uid = producer->uid();
        (*context)->set("sidecarProducer",
                        Value::object(std::shared_ptr<UploadSidecarProducer>(producer)));
        registry->add(uid, producer);
    } catch (const std::exception& e) {
        log().exception(fmt::format("[Sidecar] Error restoring the sidecar: {}", e.what()));
    }
}

void registerFolderSidecarObservers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The events have to be registered before anything subscribes to them.
        UploadEvent::registerAll();
        EventService& events = EventService::getInstance();
        static ObserverPtr tell = makeObserver(prepareThumbnailSidecar);
        static ObserverPtr save = makeObserver(onResumeSave);
        static ObserverPtr load = makeObserver(onResumeLoad);
        // First among the tell's observers: the hook reply handler adds its producer only
        // when none is there.
        events.subscribe(UploadEvent::uploadTell, tell, EventTiming::AFTER, 0);
        events.subscribe(UploadEvent::resumeSave, save);
        events.subscribe(UploadEvent::resumeLoad, load);
    });
}

} // namespace pwk
