/*
 * Builds the exceptions for failed requests, passing each URL through urlWithoutQuery before it
 * enters the message or is stored.
 */
#include "bases/Net/HttpStatusError.h"

#include <utility>

namespace pwk {

std::string urlWithoutQuery(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

HttpStatusError::HttpStatusError(long status, std::string_view url, std::string body,
                                 HttpHeaders headers)
    : RuntimeError("HTTP error " + std::to_string(status) + " for " + urlWithoutQuery(url)),
      status(status), url_(urlWithoutQuery(url)), body_(std::move(body)),
      headers_(std::move(headers)) {}

HttpStatusError::HttpStatusError(const HttpResponse& response, std::string_view url)
    : HttpStatusError(response.status, url, response.body, response.headers) {}

HttpRequestError::HttpRequestError(HttpErrorKind kind, std::string_view url,
                                   const std::string& reason)
    : RuntimeError("Request to " + urlWithoutQuery(url) + " failed: " + reason), kind(kind) {}

} // namespace pwk
