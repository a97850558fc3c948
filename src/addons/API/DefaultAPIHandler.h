#pragma once

// The plain service API client: JSON requests under the service base URL, the disk cache of
// chosen GET replies, and the form post that first scrapes a forgery token.
//
//   DefaultAPIHandler api;                                   // on SERVER
//   Value v = api.get("version?format=json", {}, Dict{{"namespace", Value()},
//                                                      {"cacheTTL", Value(3600)}});
//   api.post("user/login", Value(Dict{{"email", Value(e)}}), {},
//            Dict{{"namespace", Value()}, {"csrf", Value(true)}});
//
// Named options (the Dict): "namespace" (text; null for none; "api" when absent), "headers"
// (a dict), "timeout" (seconds; absent: serviceRequestTimeout()), "cacheTTL" (get only,
// seconds), "csrf" (post only), "onProgress" (a Value::object of ApiProgressFn: called at least
// once a second while a request runs; false ends it with HttpRequestError, kind Aborted). An
// error status raises HttpStatusError (its text names the URL without its query); no reply at
// all, a reply over serviceReplyLimit() or past its time raises HttpRequestError; a body that is
// not JSON raises ValueError.
// No log line or error text holds a query, a credential header, a cookie or a forgery token.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "addons/API/APIServer.h"
#include "bases/Kernel/Value.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/Types.h"
#include "bases/Settings/APIHandlerBase.h"

namespace pwk {

// The first `name="csrfmiddlewaretoken" value="TOKEN"` of a page: at least one character up to
// the next quote, on one line.
std::optional<std::string> findCSRFToken(std::string_view page);

using ApiProgressFn = std::function<bool()>;

// Every reply of the service is held whole and parsed, so it has a size bound and a time bound,
// read at each request: PWK_SERVICE_REPLY_LIMIT in bytes (default 4 MiB, at least 1 KiB), and
// PWK_SERVICE_TIMEOUT in seconds for a request whose caller names no time-out (default 30).
inline constexpr std::size_t DEFAULT_SERVICE_REPLY_LIMIT = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds DEFAULT_SERVICE_TIMEOUT{30};
std::size_t serviceReplyLimit();
std::chrono::milliseconds serviceRequestTimeout();

// Each request of the log-in, of a bound device's authorization and of the account record may
// take PWK_ACCOUNT_TIMEOUT seconds (default 10), read at each request: tests against a
// stand-in on a loaded machine give them longer.
inline constexpr std::chrono::seconds DEFAULT_ACCOUNT_TIMEOUT{10};
double accountRequestSeconds();

// One request's parts as the handler's callers give them.
struct APIRequest {
    Value params;        // a dict of query parameters, or null
    Value data;          // a dict (sent form-encoded) or a text, or null
    Value json;          // sent as a JSON body when not null
    HttpHeaders headers; // merged over the handler's own
    std::optional<double> timeoutSeconds;
    ApiProgressFn onProgress;
};

class DefaultAPIHandler : public APIHandlerBase {
public:
    using APIHandlerBase::get;
    using APIHandlerBase::post;
    using APIHandlerBase::put;

    // An empty base URL means SERVER.
    explicit DefaultAPIHandler(std::string baseUrl = {});

    Value get(const std::string& endpoint, const Value& params, const Dict& options) override;
    Value post(const std::string& endpoint, const Value& data, const Value& json,
               const Dict& options) override;
    Value put(const std::string& endpoint, const Value& data, const Dict& options) override;
    // SERVER, whatever base URL this handler was built with.
    std::string getServerURL() const override;

    // The one place that sends a request: `method` "get", "post" or "put"; `session` absent
    // means a fresh connection.
    virtual Value handle(const std::string& method, const std::string& endpoint,
                         const std::optional<std::string>& ns, HttpSession* session,
                         const APIRequest& request);

    // baseUrl + "/" + [namespace "/"] + endpoint (one leading "/" dropped), or without baseUrl.
    std::string buildURL(const std::string& endpoint,
                         const std::optional<std::string>& ns = std::string(DEFAULT_NAMESPACE),
                         bool withBaseURL = true) const;

    const std::string& baseUrl() const { return baseUrl_; }

protected:
    // The named options' request parts, with `params`, `data` and `json` given apart.
    static APIRequest requestFrom(const Dict& options, Value params, Value data, Value json);
    // The "namespace" option: absent gives "api", null or "" none.
    static std::optional<std::string> namespaceFrom(const Dict& options);

private:
    Value cachedGet(const std::string& endpoint, const std::optional<std::string>& ns,
                    const APIRequest& request, double ttlSeconds);
    Value postWithCSRF(const std::string& endpoint, const std::optional<std::string>& ns,
                       APIRequest request);

    std::string baseUrl_;
};

} // namespace pwk
