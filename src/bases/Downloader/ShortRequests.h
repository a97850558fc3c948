#pragma once

// Owns the short requests of one download on the driver's thread: HEAD, small JSON replies
// (at most MAX_REPLY_SIZE), the content's metadata and the headers every request carries.
//
//   ShortRequests requests;
//   RemoteMetadata meta = requests.metadata(base, ShortRequests::makeHeaders(credentials));
//   ShortRequests::Reply r = requests.send(url, "GET", std::nullopt, headers, 10s);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bases/E2EE/E2EEClient.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/Types.h"

namespace pwk {

struct RemoteMetadata {
    std::int64_t size = 0; // -1: no size
    std::string name;
    HttpHeaders headers;
};

// A request without a reply throws HTTPRequestError; a refusal of the share's checks,
// AccessRefused; another error status, HTTPStatusError.
class ShortRequests {
public:
    static constexpr const char* USER_AGENT =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36";
    // The largest small reply (/checksum, /status, /offer, a candidate) that is read; a longer
    // one fails its request.
    static constexpr std::size_t MAX_REPLY_SIZE = 1024 * 1024;

    struct Reply {
        long status = 0;
        std::string body;
    };

    ShortRequests();

    static HttpHeaders makeHeaders(const std::optional<BasicCredentials>& credentials,
                                   const HttpHeaders& extra = {}, bool userAgent = true);
    HttpHeaders head(const std::string& url, const HttpHeaders& headers);
    // 204 and 404 come back without a body; another status of 400 or more throws.
    Reply send(const std::string& url, const std::string& method,
               const std::optional<std::string>& jsonBody, const HttpHeaders& headers,
               std::chrono::milliseconds timeout);
    RemoteMetadata metadata(const std::string& url, const HttpHeaders& headers,
                            bool isGenericURL = false);
    // Any request on this session's connection (the encryption client's).
    HttpResult perform(const HttpRequest& request) { return session_.perform(request); }

private:
    HttpSession session_;
};

} // namespace pwk
