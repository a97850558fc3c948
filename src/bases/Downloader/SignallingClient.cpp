/*
 * Sends the signalling requests of a receiving peer over a session of its own. get and postJSON
 * fill in what differs, such as the address, body and time-out, and perform adds what the requests
 * share before sending them. A reply of any status is returned for the caller to judge; a request
 * without a reply throws.
 */
#include "bases/Downloader/SignallingClient.h"

#include "bases/Downloader/ShortRequests.h"
#include "bases/Downloader/Types.h"

namespace pwk {

SignallingClient::SignallingClient(std::string baseURL, HttpHeaders headers,
                                   std::function<bool()> keepGoing)
    : baseURL_(std::move(baseURL)), headers_(std::move(headers)), keepGoing_(std::move(keepGoing)) {
    session_.setUserAgent(ShortRequests::USER_AGENT);
}

std::string SignallingClient::url(const std::string& path, const URLParameters& parameters) const {
    return buildDownloadURL(baseURL_, path, false, parameters);
}

SignallingClient::Reply SignallingClient::perform(HttpRequest& request) {
    // Replaces the whole header list, so it has to come before the Content-Type is appended.
    request.headers = headers_;
    request.protocols = "http,https";
    request.maxBodySize = ShortRequests::MAX_REPLY_SIZE;
    if (keepGoing_) request.onProgress = keepGoing_;
    // A POST with an empty body still carries the type; a request from get has no body and goes
    // without it.
    if (!request.body.empty() || request.method == "POST")
        request.headers.emplace_back("Content-Type", "application/json");
    HttpResult r = session_.perform(request);
    if (!r) throw HTTPRequestError(r.message);
    return {r.response.status, std::move(r.response.body), std::move(r.response.headers)};
}

SignallingClient::Reply SignallingClient::get(const std::string& path,
                                              const URLParameters& parameters,
                                              std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url(path, parameters);
    request.timeout = timeout;
    return perform(request);
}

SignallingClient::Reply SignallingClient::postJSON(const std::string& path, const std::string& body,
                                                   std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = url(path);
    request.body = body;
    request.timeout = timeout;
    return perform(request);
}

} // namespace pwk
