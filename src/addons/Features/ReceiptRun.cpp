/*
 * Turns share and download events into receipt notices handed to a ReceiptSender. A run subscribes
 * in its constructor: link creation fills the shared State, completions queue one notice per
 * download id and open one confirmation, and the confirm route spends an open confirmation and
 * raises an event that queues the reply. The State's mutex guards what these handlers change and
 * is released before a notice is queued or an event is triggered. ReceiptService owns the current
 * run, and destroying that run unsubscribes its observers before the queue is drained.
 */
#include "addons/Features/ReceiptRun.h"

#include <utility>

#include "addons/Features/FeatureManager.h"
#include "bases/Auth/RecipientAuth.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.Features.Receipts"); }

Value addressList(const std::vector<std::string>& emails) {
    List list;
    for (const auto& e : emails)
        list.emplace_back(e);
    return Value(std::move(list));
}

// Takes strings as they are and converts other values with toString(), so an id that isn't a
// string can still serve as a key.
std::string text(const Value& v) { return v.isString() ? v.asString() : v.toString(); }

std::string trimmed(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

} // namespace

// The last part has no comma, so the end of the string stands in for one; start then becomes size
// + 1 and ends the loop. For " a, ,b" the parts are "a", "" and "b", and the result is "a" and
// "b". An empty value or "," gives an empty list.
std::vector<std::string> splitReceiptAddresses(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string part = trimmed(std::string_view(value).substr(start, comma - start));
        if (!part.empty()) out.push_back(std::move(part));
        start = comma + 1;
    }
    return out;
}

// Repairs the encoding first, because the byte patterns below assume valid UTF-8. Filtering comes
// before the length cut, so removed bytes don't count towards the limit.
std::string cleanReceiptReply(const std::string& raw, std::size_t limit) {
    // No control of a terminal or a mail client (C0, DEL, C1) and no bidi override or isolate
    // that would reorder what the sender reads.
    std::string valid = replaceInvalidUtf8(trimmed(raw));
    std::string clean;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        auto c = static_cast<unsigned char>(valid[i]);
        // Drops line breaks and tabs inside the reply as well, so it ends up as a single line.
        if (c < 0x20 || c == 0x7F) continue;
        // Reads ahead without running past the end: a missing byte reads as 0, which matches none
        // of the ranges below.
        auto next = [&](std::size_t k) {
            return i + k < valid.size() ? static_cast<unsigned char>(valid[i + k]) : 0;
        };
        // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. The extra increment skips the
        // second byte, and the loop's own skips the first.
        if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            ++i;
            continue;
        }
        // Covers U+202A to U+202E (E2 80 AA to AE) and U+2066 to U+2069 (E2 81 A6 to A9). Other
        // characters starting with E2, such as typographic quotes, are kept.
        if (c == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                          (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9))) {
            i += 2;
            continue;
        }
        clean += static_cast<char>(c);
    }
    if (clean.size() > limit) {
        // Byte clean[cut] is the first one dropped, so it must not be a continuation byte. With
        // limit 4 and "abc" plus a two-byte character, clean[4] is a continuation byte, cut moves
        // back to 3 and "abc" remains.
        std::size_t cut = limit;
        // Back to the start of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80)
            --cut;
        clean.resize(cut);
    }
    // Trims again, since removing characters or cutting can leave whitespace at either end.
    return trimmed(clean);
}

// ReceiptRun ---------------------------------------------------------------------------------

ReceiptRun::ReceiptRun(ReceiptPlan plan, DictPtr args) : state_(std::make_shared<State>()) {
    state_->plan = std::move(plan);
    state_->args = std::move(args);
    const ReceiptPlan& p = state_->plan;
    bool notices = !p.noticeEmails.empty();
    bool confirms = p.confirmMessage.has_value() && !p.confirmEmails.empty();
    // A plan with nobody to write to leaves the sender null and nothing subscribed. drain() checks
    // for that null, so such a run can still be destroyed normally.
    if (!notices && !confirms) return;
    state_->sender = std::make_unique<ReceiptSender>(p.language);
    // Each observer copies this shared pointer, so the State outlives the run for as long as a
    // handler still holds it.
    std::shared_ptr<State> state = state_;

    // Records what later notices say about the share. A completion handled before this event would
    // carry an empty link and file name and the mode "none".
    subscribe(PWKEvent::shareLinkCreate, [state](const Payload& payload) {
        Value fileName;
        if (const auto* r = payload.get("reader").objectAs<std::shared_ptr<SourceReader>>();
            r && *r)
            fileName = (*r)->contentName();
        // The checks as the share runs them: a mode inferred from the options included.
        std::string mode = "none";
        if (const auto* auth =
                payload.get("recipientAuth").objectAs<std::shared_ptr<const RecipientAuth>>();
            auth && *auth)
            mode = (*auth)->modeText();
        else if (state->args && state->args->get("recipientAuth").isString())
            mode = state->args->get("recipientAuth").asString();
        Value identity;
        // The identity is filled only for mode "email"; for other modes it stays an empty Value.
        if (mode == "email" && state->args) identity = state->args->get("recipientEmail");
        std::lock_guard<std::mutex> guard(state->mutex);
        state->link = payload.get("link");
        state->fileName = fileName;
        state->authMode = mode;
        state->identity = identity.isString() ? identity : Value();
    });
    auto completion = [state](const Payload& payload) {
        std::string type = text(payload.get("connectionType", Value("http")));
        Value info = payload.get("clientInfo");
        // A WebRTC transfer's notice names no client, whichever of its two events comes first.
        if (type == "webrtc" || !info.isDict()) info = Value(Dict{});
        onCompletion(*state, text(payload.get("downloadId")), type, info);
    };
    // Both events can report the same download. They share one handler, and the id check in
    // onCompletion lets only the first of them through.
    subscribe(PWKEvent::receiptCreated, completion);
    subscribe(PWKEvent::downloadCompleted, completion);
    subscribe(PWKEvent::webrtcTransferCompleted, [state](const Payload& payload) {
        onCompletion(*state, text(payload.get("peerId")), "webrtc", Value(Dict{}));
    });
    // Without a confirmation request the route is never added, and the reply observer below isn't
    // subscribed either.
    if (!confirms) return;
    subscribe(PWKEvent::serverEndpointsRegister, [state](const Payload& payload) {
        const auto* handler = payload.get("handler").objectAs<DownloadHandler*>();
        Value routes = payload.get("postPathMap");
        if (!handler || !*handler || !routes.isDict()) return;
        DownloadHandler* h = *handler;
        routes.asDict().set("/receipt/confirm",
                            Value::object(DownloadHandler::PostRoute([state, h](const Dict& body) {
                                // Only for a request under the share's identifier, and
                                // from a recipient past the share's checks: a stranger's
                                // word must not take the recipient's confirmation.
                                if (!h->underIdentifier()) {
                                    h->_handle404("Not Found");
                                    return;
                                }
                                if (!h->_checkRecipient()) return;
                                confirm(*state, *h, body);
                            })));
    });
    // Queues the reply for the confirmation addresses. Dereferencing confirmMessage is valid
    // because this point is reached only when the plan has one.
    subscribe(FeatureEvent::receiptConfirmReceived, [state](const Payload& payload) {
        Dict notice;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            notice = Dict{{"emails", addressList(state->plan.confirmEmails)},
                          {"link", state->link},
                          {"fileName", state->fileName},
                          {"clientInfo", payload.get("clientInfo")},
                          {"senderMessage", *state->plan.confirmMessage},
                          {"receiverMessage", payload.get("receiverMessage")}};
        }
        state->sender->enqueue(std::move(notice));
    });
}

// Unsubscribes before draining, so the run's observers stop adding notices while the queue
// empties. Exceptions are swallowed for each subscription separately: a destructor must not throw,
// and one failure must not leave the rest subscribed.
ReceiptRun::~ReceiptRun() {
    for (auto& [event, observer] : subscriptions_) {
        try {
            event->unsubscribe(observer);
        } catch (...) {
        }
    }
    drain();
}

void ReceiptRun::drain() {
    if (state_->sender) state_->sender->drain();
}

// Keeps the event's address for the later unsubscribe, so the event passed in must outlive the
// run.
void ReceiptRun::subscribe(const Event& event, Observer fn) {
    ObserverPtr observer = makeObserver(std::move(fn));
    event.subscribe(observer);
    subscriptions_.emplace_back(&event, std::move(observer));
}

void ReceiptRun::onCompletion(State& state, const std::string& downloadId,
                              const std::string& connectionType, const Value& clientInfo) {
    if (downloadId.empty()) return;
    Dict notice;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        // insert() reports whether the id is new, so testing and marking happen in one step under
        // the lock. A repeated id neither queues a second notice nor opens a second confirmation.
        if (!state.notified.insert(downloadId).second) return;
        // Counted before the address check, so a download opens a confirmation even if no plain
        // notice is to be sent.
        ++state.confirmsOpen;
        if (state.plan.noticeEmails.empty()) return;
        notice = Dict{{"emails", addressList(state.plan.noticeEmails)},
                      {"link", state.link},
                      {"fileName", state.fileName},
                      {"downloadId", downloadId},
                      {"connectionType", connectionType},
                      {"clientInfo", clientInfo},
                      {"recipientAuthMode", state.authMode},
                      {"recipientIdentity", state.identity}};
    }
    state.sender->enqueue(std::move(notice));
}

// Spends one completed download per confirmation. The counter isn't tied to an id: after two
// downloads two confirmations are forwarded, and a third is only logged. The requester gets "OK"
// either way.
void ReceiptRun::confirm(State& state, DownloadHandler& handler, const Dict& body) {
    bool allowed = false;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.confirmsOpen > 0) {
            --state.confirmsOpen;
            allowed = true;
        }
    }
    if (allowed) {
        Value message = body.get("message");
        std::string reply = cleanReceiptReply(message.isString() ? message.asString() : "");
        // Triggered after the lock is released, because the observer for this event locks the same
        // non-recursive mutex and would deadlock if called on this thread while it was held.
        FeatureEvent::receiptConfirmReceived.trigger(
            Payload{{"receiverMessage", reply}, {"clientInfo", Value(handler.clientInfo())}});
    } else {
        logger().debug("Receipt confirmation without a completed download: not forwarded");
    }
    handler._sendBytes("OK", "text/plain");
}

// ReceiptService -----------------------------------------------------------------------------

void ReceiptService::replace(std::unique_ptr<ReceiptRun> run) {
    // Declared outside the locked block so that the old run is destroyed at the end of the
    // function, after the mutex is free. Draining can take a while and would otherwise block other
    // callers.
    std::unique_ptr<ReceiptRun> previous;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        previous = std::move(current_);
        current_ = std::move(run);
    }
    // Ends outside the lock: its queued notices go out first.
}

// Moving the pointer out leaves current_ null, so a repeated call finds nothing to end and does
// nothing.
void ReceiptService::finish() {
    std::unique_ptr<ReceiptRun> previous;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        previous = std::move(current_);
    }
}

} // namespace pwk
