#pragma once

// How the folder preview joins a push upload: at "/upload/tell" it offers a folder's
// thumbnail sidecar, at "/upload/resume/save" it writes the producer's state into the resume
// data, and at "/upload/resume/load" it rebuilds the producer of a paused upload. The
// producers are found by upload identifier in a registry that does not keep them alive.
//
//   registerFolderSidecarObservers();   // once, when the preview addon loads

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "addons/Preview/FolderThumbnailSidecarProducer.h"
#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class FolderSidecarRegistry : public Singleton<FolderSidecarRegistry> {
public:
    void add(const std::string& uid, const std::shared_ptr<FolderThumbnailSidecarProducer>& producer);
    void forget(const std::string& uid);
    // Null when none is registered or it is gone.
    std::shared_ptr<FolderThumbnailSidecarProducer> find(const std::string& uid) const;

    // What the producers the observers make are built with (tests put seams here).
    FolderThumbnailSidecarProducer::Options producerOptions() const;
    void setProducerOptions(FolderThumbnailSidecarProducer::Options options);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<FolderThumbnailSidecarProducer>> producers_;
    std::optional<FolderThumbnailSidecarProducer::Options> options_;
};

// The observers (payloads as the upload fires them).
void prepareThumbnailSidecar(const Payload& payload);
void onResumeSave(const Payload& payload);
void onResumeLoad(const Payload& payload);

// Subscribes the three observers; the upload events are registered first when needed.
void registerFolderSidecarObservers();

} // namespace pwk
