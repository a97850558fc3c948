/*
 * Connects the share's HTTP signalling requests to the WebRTC manager. An offer passes the
 * recipient check, takes a place in the download limit and is turned into a request that the
 * manager answers on its loop. The peer id in that reply is what the browser then polls candidates
 * with. Answers wait for the loop as offers do, while posted candidates are only queued. Refusals
 * and failures of an offer become plain text replies, whereas the POST routes let exceptions pass
 * to their caller.
 */
#include "bases/Server/WebRTCRoutes.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "bases/Http/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Size.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.WebRTCRoutes");
    return l;
}

constexpr auto SIGNALLING_WAIT = std::chrono::seconds(15);
constexpr std::int64_t DEFAULT_STALL_AFTER = 50000;

// Content-Length counts the bytes of the UTF-8 text, not its characters, so translated refusal
// texts are sent whole.
void sendText(DownloadHandler& h, int status, const std::string& text) {
    h.sendReply(status, "",
                {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Content-Length", std::to_string(text.size())}},
                text);
}

void sendJson(DownloadHandler& h, const Dict& body) {
    h._sendBytes(toJson(Value(body), JSON_SPACED_UTF8), "application/json; charset=utf-8");
}

// Only the exact text "True" turns the fault options on; "true" or "1" leaves them off.
bool faultInjectionOn() {
    auto v = getEnvRaw("PWK_FAULT_INJECTION");
    return v && *v == "True";
}

// The /offer route's fault options; true when the request was answered.
bool injectOfferFaults(DownloadHandler& h, const DownloadHandler::Query& q) {
    if (!faultInjectionOn()) return false;
    // An absent or unreadable flag counts as false. The ICE failure is the only option that
    // answers the request here, so the caller must stop on true to avoid a second reply.
    if (DownloadHandler::parseURLBooleanParam(
            DownloadHandler::queryValue(q, "simulate-ice-failure"))
            .value_or(false)) {
        log().warning("Fault injection: simulating an ICE connection failure");
        sendText(h, 500, "Simulated ICE connection failure for testing");
        return true;
    }
    if (DownloadHandler::parseURLBooleanParam(DownloadHandler::queryValue(q, "simulate-stall"))
            .value_or(false)) {
        std::int64_t stallAfter = DEFAULT_STALL_AFTER;
        if (auto raw = DownloadHandler::queryValue(q, "stall-after")) {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
            // The whole text must be a positive number to replace the default: "2000" gives 2000,
            // while "0", "-5" and "20x" keep 50000.
            if (ec == std::errc() && end == raw->data() + raw->size() && v > 0) stallAfter = v;
        }
        log().warning("Fault injection: simulate-stall requested (stall-after={})", stallAfter);
    }
    return false;
}

// The order matters: the recipient check comes before a place is taken, so a refused recipient
// never uses up the download limit. The manager pointer is dereferenced unchecked, so the server
// must have its manager before this route is called.
void offerRoute(DownloadHandler& h, const DownloadHandler::Query& q) {
    if (!h._checkRecipient()) return;
    // The peer's place in the download limit: held by its send task, given back when the
    // peer goes, after its download was counted. A content request under the same "dl" (the
    // recipient's fallback to HTTP) shares it.
    std::optional<std::string> dl = DownloadHandler::queryValue(q, "dl");
    // A query with dl=abc asks for the place under the key "dl:abc"; without "dl" there is no key
    // to share the place by.
    auto place = h._takeDownloadPlace(dl ? std::optional("dl:" + *dl) : std::nullopt);
    if (!place) return;
    if (injectOfferFaults(h, q)) return;
    Server& server = h.server;
    WebRTCOfferRequest request;
    // Copies of the request share this one object through the shared pointer, so the place is held
    // until the last copy is gone, including the copy inside a task that is still queued.
    request.downloadPlace = std::make_shared<Server::DownloadPlace>(std::move(*place));
    request.offset = offerOffset(q);
    if (request.offset != 0) log().info("Resume requested from offset: {}", request.offset);
    request.reader = server.reader();
    // Stays absent when there is no reader or the reader cannot tell its size.
    request.fileSize = server.reader() ? server.reader()->size() : std::nullopt;
    request.sizeFormatter = [](double v) { return formatSize(v); };
    request.browserHint = browserHint(h.requestHeader("User-Agent"));
    if (server.config().e2eeEnabled) request.e2eeManager = server.e2eeManager();
    // The task below refers to the manager instead of copying it, so the manager has to outlive
    // the tasks handed to its loop.
    WebRTCManagerBase& manager = *server.webRTC();
    try {
        // The request is copied into the task: after a time-out the loop still runs it.
        Value offer =
            manager.runAsync([&manager, request] { return Value(manager.createOffer(request)); },
                             true, SIGNALLING_WAIT, "createOffer");
        const Dict& body = offer.asDict();
        PWKEvent::webrtcOfferReceived.trigger(Payload{{"peerId", body.get("peerId")},
                                                      {"sessionId", Value()},
                                                      {"timestamp", http::localIsoTimestamp()}});
        sendJson(h, body);
    } catch (const WebRTCDisabledError& e) {
        log().info("WebRTC offer rejected by policy: {}", e.reason);
        // A policy refusal is an expected result, so it is answered 403 and logged as info. This
        // handler and the next must stand before the general one, which would turn both cases into
        // a 500.
        sendText(h, 403, e.reason);
    } catch (const http::ConnectionError&) {
        throw; // the client left; nothing more to say
    } catch (const std::exception& e) {
        // A time-out of the wait also ends here and is answered 500.
        log().error("WebRTC offer failed: {}", e.what());
        sendText(h, 500, e.what());
    }
}

// Calls the manager directly on the request's thread, which getCandidates allows, so a poll never
// waits for the loop. Each poll delivers at most one candidate; the browser repeats it to get the
// rest.
void candidatePollRoute(DownloadHandler& h, const DownloadHandler::Query& q) {
    auto peer = DownloadHandler::queryValue(q, "peer");
    if (!peer || peer->empty()) {
        log().debug("Missing peer parameter");
        h._handle404();
        return;
    }
    std::optional<Dict> candidate;
    try {
        candidate = h.server.webRTC()->getCandidates(*peer);
    } catch (const ValueError&) {
        // An unknown peer gets the same 404 as a missing parameter.
        log().debug("Unknown peer");
        h._handle404();
        return;
    } catch (const std::exception& e) {
        sendText(h, 500, e.what());
        return;
    }
    if (!candidate) {
        // 204 tells the browser that the peer exists but has nothing queued at the moment, unlike
        // the 404 for an unknown peer.
        h.sendReply(204, "", {}, "");
        return;
    }
    sendJson(h, *candidate);
}

// Blocks until the manager has handled the answer. Nothing is caught here, so a refusal or
// time-out reaches the code that called the route. A result that is not a string is reported as
// "skip".
void answerRoute(DownloadHandler& h, const Dict& body) {
    WebRTCManagerBase& manager = *h.server.webRTC();
    Value result = manager.runAsync([&manager, body] { return Value(manager.setAnswer(body)); },
                                    true, SIGNALLING_WAIT, "setAnswer");
    h._sendBytes(result.isString() ? result.asString() : "skip");
}

void candidatePostRoute(DownloadHandler& h, const Dict& body) {
    WebRTCManagerBase& manager = *h.server.webRTC();
    // The body is copied into the task because the task may run after this request has ended. "OK"
    // therefore only confirms the handover; a candidate that fails later shows up in the manager's
    // log under "addCandidate".
    manager.runAsync([&manager, body] { return Value(manager.addCandidate(body)); }, false,
                     SIGNALLING_WAIT, "addCandidate");
    h._sendBytes("OK");
}

} // namespace

std::string browserHint(const std::optional<std::string>& userAgent) {
    if (!userAgent) return "unknown";
    std::string ua = *userAgent;
    std::transform(ua.begin(), ua.end(), ua.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](const char* word) { return ua.find(word) != std::string::npos; };
    if (has("firefox")) return "firefox";
    // Chrome's User-Agent also contains "Safari", so this test has to come before the one for
    // Safari.
    if (has("chrome")) return "chrome";
    if (has("edge")) return "edge";
    if (has("safari")) return "safari";
    return "unknown";
}

std::int64_t offerOffset(const std::map<std::string, std::vector<std::string>>& query) {
    auto raw = DownloadHandler::queryValue(query, "offset");
    if (!raw) return 0;
    std::string text = *raw;
    // Outer blanks and one leading plus sign are dropped because from_chars accepts neither: "
    // +1024 " becomes "1024" and gives 1024. Text of blanks alone ends up empty.
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Trailing characters or a value too large for 64 bits give 0, so "12kb" starts from the
    // beginning and not at 12.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return v;
}

// The stored functions refer to the handler that holds them, so it must stay at the same address
// for as long as its path maps are used.
void addWebRTCRoutes(DownloadHandler& h) {
    h.getPathMap["/offer"] = [&h](const DownloadHandler::Query& q) { offerRoute(h, q); };
    h.getPathMap["/candidate"] = [&h](const DownloadHandler::Query& q) {
        candidatePollRoute(h, q);
    };
    h.postPathMap["/answer"] = [&h](const Dict& body) { answerRoute(h, body); };
    h.postPathMap["/candidate"] = [&h](const Dict& body) { candidatePostRoute(h, body); };
}

} // namespace pwk
