/*
 * Turns upload statuses into fixed text and wraps service replies so that callers can read
 * success, message and text fields without checking the body's type themselves.
 */
#include "addons/Upload/UploadResult.h"

namespace pwk {

const char* uploadStatusValue(UploadStatus status) {
    switch (status) {
    case UploadStatus::SUCCESS: return "success";
    case UploadStatus::CANCELLED_BY_CHUNK_FAILURE: return "cancelled_by_chunk_failure";
    case UploadStatus::CANCELLED_BY_USER: return "cancelled_by_user";
    case UploadStatus::TIMEOUT: return "timeout";
    case UploadStatus::ERROR: return "error";
    }
    // Reached only for a value outside the enumerators; the switch has no default.
    return "error";
}

bool replySucceeded(const Value& body) {
    if (!body.isDict()) return false;
    const Value* s = body.asDict().find("success");
    return s && s->isBool() && s->asBool();
}

ServiceReply ServiceReply::fromBody(Value body) {
    ServiceReply r;
    // success and message are read before the body is moved into the reply below. A body that is
    // not a dictionary gives false and an empty message, but is still kept.
    r.success = replySucceeded(body);
    if (body.isDict()) {
        const Value* m = body.asDict().find("message");
        if (m && m->isString()) r.message = m->asString();
    }
    r.body = std::move(body);
    return r;
}

ServiceReply ServiceReply::failure(const std::string& message) {
    ServiceReply r;
    r.message = message;
    r.body = Value(Dict{{"success", false}, {"message", message}});
    return r;
}

std::optional<std::string> ServiceReply::text(std::string_view key) const {
    if (!body.isDict()) return std::nullopt;
    const Value* v = body.asDict().find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

} // namespace pwk
