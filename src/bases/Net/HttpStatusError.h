#pragma once

// A reply with an error status (400 and above), or no reply, as a request's caller raises it.
//
//   if (r.response.status >= 400) throw HttpStatusError(r.response, request.url);
//   catch (const HttpStatusError& e) { e.status; e.body(); e.url(); }
//
// The text and `url()` name the address without its query and fragment: query values (tokens,
// passwords, e-mail addresses) never reach a console, a log or an error report this way.

#include <string>
#include <string_view>

#include "bases/Kernel/Errors.h"
#include "bases/Net/Types.h"

namespace pwk {

// `url` without "?query" and "#fragment".
std::string urlWithoutQuery(std::string_view url);

class HttpStatusError : public RuntimeError {
public:
    // Text: "HTTP error {status} for {url without query}".
    HttpStatusError(long status, std::string_view url, std::string body = {},
                    HttpHeaders headers = {});
    HttpStatusError(const HttpResponse& response, std::string_view url);

    const std::string& url() const { return url_; }
    const std::string& body() const { return body_; }
    const HttpHeaders& headers() const { return headers_; }

    long status;

private:
    std::string url_;
    std::string body_;
    HttpHeaders headers_;
};

// A request that got no reply at all (refused, unresolved, timed out, broken). The text names
// the URL without its query: "Request to {url} failed: {reason}".
class HttpRequestError : public RuntimeError {
public:
    HttpRequestError(HttpErrorKind kind, std::string_view url, const std::string& reason);
    HttpErrorKind kind;
};

} // namespace pwk
