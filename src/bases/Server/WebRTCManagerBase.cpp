/*
 * Gives the manager base its behaviour without any peers: operations run inline on the caller's
 * thread, the signalling steps throw the refusal from refusalReason(), and candidate lookups fail
 * for whatever peer id is given.
 */
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Server/Types.h"

namespace pwk {

namespace {
Logger& log() {
    static Logger& l = getLogger("bases.Server.WebRTC");
    return l;
}
} // namespace

Value WebRTCManagerBase::runAsync(std::function<Value()> operation, bool wait,
                                  std::chrono::milliseconds timeout, const std::string& name) {
    (void)timeout;
    // A waiting caller gets the operation's own exception, which is how a refused offer reaches
    // "/offer" as a WebRTCDisabledError. Without waiting, the failure stops at the log and a null
    // Value comes back.
    if (wait) return operation();
    try {
        operation();
    } catch (const std::exception& e) {
        log().info("{} refused: {}", name, e.what());
    }
    return Value();
}

std::string WebRTCManagerBase::refusalReason() const {
    return _("WebRTC connections are disabled by server policy");
}

Dict WebRTCManagerBase::createOffer(const WebRTCOfferRequest&) {
    throw WebRTCDisabledError(refusalReason());
}

std::string WebRTCManagerBase::setAnswer(const Dict&) {
    throw WebRTCDisabledError(refusalReason());
}

std::string WebRTCManagerBase::addCandidate(const Dict&) {
    throw WebRTCDisabledError(refusalReason());
}

std::optional<Dict> WebRTCManagerBase::getCandidates(const std::string& peerId) {
    throw ValueError("Unknown peerId: " + peerId);
}

} // namespace pwk
