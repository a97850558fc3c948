/*
 * Keeps one process-wide record of whether the window's current share can still be offered as an
 * upload, and of the single upload chosen for the next run. activate() stores the path and arms
 * the offer; a completed download or takeOffer() disarms it. An accepted offer goes into the
 * pending slot, which is emptied in one of two ways: consumePendingUpload() takes it in-process,
 * or takeWorkerEnvironment() turns it into text that the worker's own consumePendingUpload()
 * decodes. The two flags are atomic so they can be read without the mutex, which guards everything
 * else.
 */
#include "addons/GUI/P2PUploadController.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "addons/GUI/InProcessController.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.P2PUploadController");
    return logger;
}

struct OfferState {
    // Cleared from server, WebRTC and hook threads.
    std::atomic<bool> active{false};
    std::atomic<bool> uploadsAvailable{false};
    std::mutex mutex; // file, pending, observer, account check
    std::string file;
    std::function<bool()> signedIn;
    std::optional<PendingUpload> pending;
    ObserverPtr completed;
};

// Allocated once and not destroyed, so threads that still run while the process exits can touch
// it.
OfferState& state() {
    static auto* s = new OfferState();
    return *s;
}

} // namespace

// A missing, null or empty "upload" arms the offer, while "3 days" or a value that is not a string
// does not. A missing or empty tunnel type rules it out before "upload" is looked at.
bool P2PUploadController::armsOffer(const Dict& linkData) {
    const Value* tunnel = linkData.find("tunnelType");
    if (!tunnel || !tunnel->isString() || tunnel->asString().empty() ||
        tunnel->asString() == "vfs")
        return false;
    const Value* upload = linkData.find("upload");
    if (!upload || upload->isNull()) return true;
    return upload->isString() && upload->asString().empty();
}

std::string P2PUploadController::sharedPath(const Value& file) {
    if (file.isString()) return file.asString();
    if (file.isList())
        for (const Value& item : file.asList())
            if (item.isString() && !item.asString().empty()) return item.asString();
    return "";
}

void P2PUploadController::activate(const std::string& filePath) {
    OfferState& s = state();
    ObserverPtr subscribe;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.file = filePath;
        // The stored observer doubles as the mark that subscription was done, so later calls only
        // replace the file.
        if (!s.completed) {
            s.completed = makeObserver([](const Payload&) { P2PUploadController::disarm(); });
            subscribe = s.completed;
        }
    }
    // Set after the file is stored, so whoever sees the offer armed finds this path or a newer
    // one. Subscribing below runs with the mutex released.
    s.active = true;
    if (subscribe) {
        PWKEvent::downloadCompleted.subscribe(subscribe);
        PWKEvent::webrtcTransferCompleted.subscribe(subscribe);
    }
}

void P2PUploadController::disarm() { state().active = false; }

bool P2PUploadController::armed() { return state().active.load(); }

std::optional<std::string> P2PUploadController::takeOffer() {
    OfferState& s = state();
    // The exchange lets one caller win: a second takeOffer(), or one arriving after disarm(), sees
    // false and gets nothing.
    if (!s.active.exchange(false)) return std::nullopt;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.file;
}

void P2PUploadController::setUploadsAvailable(bool available) {
    state().uploadsAvailable = available;
}

void P2PUploadController::setAccountCheck(std::function<bool()> signedIn) {
    OfferState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.signedIn = std::move(signedIn);
}

bool P2PUploadController::accountSignedIn() {
    OfferState& s = state();
    // The check is copied out and called without the mutex, which is not recursive, so it may be
    // slow or call back into this class without blocking or deadlocking.
    std::function<bool()> check;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        check = s.signedIn;
    }
    if (!check) return true;
    // A check that throws counts as not signed in, so uploadsAvailable() turns false rather than
    // passing the error on.
    try {
        return check();
    } catch (const std::exception& e) {
        log().debug("No account answer for the upload offers: {}", e.what());
        return false;
    }
}

bool P2PUploadController::uploadsAvailable() {
    return state().uploadsAvailable.load() && accountSignedIn();
}

void P2PUploadController::schedulePendingUpload(const std::string& filePath,
                                                const std::string& retention) {
    OfferState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // There is one slot: a newer choice replaces one that was not yet taken.
    s.pending = PendingUpload{filePath, retention};
}

bool P2PUploadController::hasPendingUpload() {
    OfferState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pending.has_value();
}

std::optional<PendingUpload> P2PUploadController::consumePendingUpload() {
    if (!InProcessController::installed()) {
        // A worker process: what the window handed to this run alone.
        auto text = getEnvRaw(ENV_KEY);
        // The variable is removed before decoding, so a second call finds nothing even if the text
        // was malformed, and processes started later do not inherit it.
        if (!text) return std::nullopt;
        ::unsetenv(ENV_KEY);
        auto pending = decode(*text);
        if (!pending) log().warning("PWK_P2P_UPLOAD holds no pending upload");
        return pending;
    }
    OfferState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto pending = std::move(s.pending);
    // Moving out of an optional leaves it engaged with an emptied value; without the reset
    // hasPendingUpload() would stay true.
    s.pending.reset();
    return pending;
}

std::optional<std::string> P2PUploadController::takeWorkerEnvironment() {
    OfferState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.pending) return std::nullopt;
    std::string text = encode(*s.pending);
    s.pending.reset();
    return text;
}

std::string P2PUploadController::encode(const PendingUpload& pending) {
    Dict d{{"filePath", Value(pending.filePath)}, {"retention", Value(pending.retention)}};
    return toJson(d, JSON_COMPACT_ASCII);
}

// Only a non-empty "filePath" is required. {"filePath":"/a"} gives "/a" with the default "3 days";
// malformed JSON or a non-object gives nothing instead of throwing.
std::optional<PendingUpload> P2PUploadController::decode(const std::string& text) {
    try {
        Value v = parseJson(text);
        if (!v.isDict()) return std::nullopt;
        const Dict& d = v.asDict();
        const Value* file = d.find("filePath");
        const Value* retention = d.find("retention");
        if (!file || !file->isString() || file->asString().empty()) return std::nullopt;
        PendingUpload pending{file->asString(), DEFAULT_RETENTION};
        if (retention && retention->isString() && !retention->asString().empty())
            pending.retention = retention->asString();
        return pending;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace pwk
