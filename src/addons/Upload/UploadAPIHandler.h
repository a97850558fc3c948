#pragma once

// The transport of a push upload's chunk and commit requests: plain (not device-signed)
// requests under the service's base URL, each on an HTTP session of its own with the
// stall-resilient transport mounted, so that no state is shared between the workers that send
// chunks at once. A session whose exchange completed keeps its connection for a later request
// (a new connection per chunk costs a handshake, and the service a new connection); one whose
// attempt failed or was cut short is closed, and every one closes with the handler.
//
//   UploadAPIHandler api(base, chunkSize);
//   UploadRequest r{.method = "PUT", .target = "upload", .body = bytes};
//   r.keepGoing = [&] { return !cancelled; };     // checked at least once a second
//   UploadReply reply = api.send(r);
//   if (reply.failure == UploadReply::Failure::None) use(reply.body);
//
// No `Expect` header is sent: a body goes at once instead of after a wait for "100 Continue".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "bases/Kernel/Value.h"
#include "bases/Net/HttpSession.h"

namespace pwk {

struct UploadRequest {
    std::string method = "PUT";
    std::string target;
    HttpHeaders headers;
    std::string body;
    // Sent in place of `body` without a copy; kept alive by the caller during send.
    std::optional<std::string_view> bodyView;
    // A multipart/form-data body instead of `body` when not empty.
    std::vector<HttpFormPart> form;
    std::chrono::seconds connectTimeout{600};
    // Fails the request when no byte moved for this long.
    std::chrono::seconds readTimeout{600};
    // Returning false aborts the request (failure Aborted).
    std::function<bool()> keepGoing;
};

struct UploadReply {
    enum class Failure { None, Timeout, Http, Ssl, Connection, Protocol, Request, Json, Aborted };
    Failure failure = Failure::None;
    long status = 0;
    std::string error; // the client's or the JSON parser's description
    Value body;        // the parsed reply when failure is None
};

class UploadAPIHandler {
public:
    UploadAPIHandler(std::string baseUrl, std::uint64_t chunkSize);

    // A target beginning "http" as it stands, else the base URL, "/" and the target without
    // its leading "/".
    std::string urlFor(const std::string& target) const;
    // Taken by value: a caller that moves its request in lends the body without a copy.
    UploadReply send(UploadRequest request) const;

    // The failure kind of a client result code and reply status.
    static UploadReply::Failure classify(int clientCode, long status);

    const std::string& baseUrl() const { return baseUrl_; }
    std::uint64_t chunkSize() const { return chunkSize_; }

private:
    std::unique_ptr<HttpSession> takeSession() const;
    void keepSession(std::unique_ptr<HttpSession> session) const;

    std::string baseUrl_;
    std::uint64_t chunkSize_;
    mutable std::mutex sessionsMutex_;
    mutable std::vector<std::unique_ptr<HttpSession>> idleSessions_;
};

} // namespace pwk
