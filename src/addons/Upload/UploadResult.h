#pragma once

// What an upload gives back: the service's replies (ServiceReply), the outcome of one push
// transfer (UploadStatus) and of one upload attempt (UploadResult).

#include <optional>
#include <string>

#include "bases/Kernel/Value.h"

namespace pwk {

enum class UploadStatus { SUCCESS, CANCELLED_BY_CHUNK_FAILURE, CANCELLED_BY_USER, TIMEOUT, ERROR };

// "success", "cancelled_by_chunk_failure", "cancelled_by_user", "timeout", "error".
const char* uploadStatusValue(UploadStatus status);

// True when a service reply's "success" is the JSON true (1 or "true" do not count).
bool replySucceeded(const Value& body);

// One reply of the service: `success` as replySucceeded gives it for the body; `message` its
// "message" text; `body` the reply as received, or {"success": false, "message"} for a request
// that failed.
struct ServiceReply {
    bool success = false;
    std::string message;
    Value body;

    static ServiceReply fromBody(Value body);
    static ServiceReply failure(const std::string& message);
    // The body's text under `key`, when it is one.
    std::optional<std::string> text(std::string_view key) const;
};

struct UploadResult {
    bool success = false;
    std::optional<std::string> link;
    Value requestHandler; // the pull strategy's handler class, else null
    std::optional<std::string> message;
    bool cancelledByUser = false; // the user stopped it: it keeps its resume state, no fallback
};

} // namespace pwk
