#pragma once

// The offer to move a peer-to-peer share to the server when it is stopped before anyone
// downloaded it: the armed state of the window's share, and the pending upload the next run
// takes.
//
//   if (P2PUploadController::armsOffer(data)) P2PUploadController::activate(path);
//   if (auto file = P2PUploadController::takeOffer()) { ask; schedulePendingUpload(*file); }
//   auto pending = P2PUploadController::consumePendingUpload();   // in the next run
//
// In-process runs take the pending upload from memory. In worker-process mode the window keeps
// it in memory too and hands it to the next worker alone, as PWK_P2P_UPLOAD in that worker's
// environment (takeWorkerEnvironment); the worker takes it from its own environment.

#include <functional>
#include <optional>
#include <string>

#include "addons/GUI/GUISeams.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class P2PUploadController {
public:
    static constexpr const char* DEFAULT_RETENTION = "3 days";
    static constexpr const char* ENV_KEY = "PWK_P2P_UPLOAD";

    // Whether an announced link is served peer to peer by this run: a tunnel type other than
    // "vfs", and no upload retention.
    static bool armsOffer(const Dict& linkData);
    // The first path of a share's "file" value (a path or a list of them); "" when none.
    static std::string sharedPath(const Value& file);

    // Arms the offer for `filePath`; the first call also subscribes this process's observer of
    // completed downloads, which disarms it.
    static void activate(const std::string& filePath);
    // A download completed: no offer for this share.
    static void disarm();
    static bool armed();
    // Disarms and gives the armed share's file; nothing when the offer is not armed.
    static std::optional<std::string> takeOffer();

    // Whether this build can upload at all; tests force it on.
    static void setUploadsAvailable(bool available);
    // Who tells whether an account is signed in now (an upload fails without one).
    static void setAccountCheck(std::function<bool()> signedIn);
    // The check's answer; true where none is set (tests of the window alone).
    static bool accountSignedIn();
    // The build uploads and an account is signed in.
    static bool uploadsAvailable();

    static void schedulePendingUpload(const std::string& filePath,
                                      const std::string& retention = DEFAULT_RETENTION);
    static bool hasPendingUpload();
    // The pending upload, removed; in a worker process, from its own environment.
    static std::optional<PendingUpload> consumePendingUpload();
    // The window of worker-process mode: the pending upload as PWK_P2P_UPLOAD's value, removed.
    static std::optional<std::string> takeWorkerEnvironment();

    static std::string encode(const PendingUpload& pending);
    static std::optional<PendingUpload> decode(const std::string& text);
};

} // namespace pwk
