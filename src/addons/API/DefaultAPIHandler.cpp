/*
 * Sends requests to the service and parses the JSON replies. The get, post and put methods turn
 * the caller's options into an APIRequest and a namespace and end in handle, the virtual step that
 * builds the URL, headers and body, performs the request and throws on transport errors and on
 * statuses from 400 up. A get with a numeric cacheTTL looks in the cache before it calls handle. A
 * post with csrf first loads the page in a cookie session, then sends the form through that same
 * session. Time and size limits are read from the settings at each request.
 */
#include "addons/API/DefaultAPIHandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "addons/API/APICache.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Settings/Browser.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.API"); }

constexpr std::string_view CSRF_PREFIX = "name=\"csrfmiddlewaretoken\" value=\"";

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, so a char must pass through
    // unsigned char first.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::pair<std::string, std::string>> formFields(const Dict& form) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : form)
        fields.emplace_back(name, value.isString() ? value.asString() : value.toString());
    return fields;
}

// Whole milliseconds, rounded up so that a short time-out never becomes none.
std::chrono::milliseconds inMilliseconds(double seconds) {
    // For 0.0004 seconds the product is 0.4 and ceil makes it 1 ms, where the cast alone would
    // give 0.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// The caller's time-out, else the setting's.
std::chrono::milliseconds requestTimeout(const APIRequest& request) {
    // A time-out of zero or below counts as not given and falls through to the setting.
    if (request.timeoutSeconds && *request.timeoutSeconds > 0)
        return inMilliseconds(*request.timeoutSeconds);
    return serviceRequestTimeout();
}

// A time-out setting in seconds; its default unless it is above 0 and at most a day.
double timeoutSetting(const char* name, std::chrono::seconds fallback) {
    const auto byDefault = static_cast<double>(fallback.count());
    double seconds = getEnv(name, byDefault);
    // NaN fails the comparison and so gives the default as well. The upper bound of 86400 seconds
    // keeps the later multiplication and integer cast in range.
    return seconds > 0 && seconds <= 24 * 3600 ? seconds : byDefault;
}

} // namespace

std::size_t serviceReplyLimit() {
    std::int64_t limit =
        getEnv("PWK_SERVICE_REPLY_LIMIT", static_cast<std::int64_t>(DEFAULT_SERVICE_REPLY_LIMIT));
    // A limit below 1024 yields the default, not 1024. The test comes before the cast because a
    // negative number would turn into a huge size_t.
    return limit >= 1024 ? static_cast<std::size_t>(limit) : DEFAULT_SERVICE_REPLY_LIMIT;
}

std::chrono::milliseconds serviceRequestTimeout() {
    return inMilliseconds(timeoutSetting("PWK_SERVICE_TIMEOUT", DEFAULT_SERVICE_TIMEOUT));
}

double accountRequestSeconds() {
    return timeoutSetting("PWK_ACCOUNT_TIMEOUT", DEFAULT_ACCOUNT_TIMEOUT);
}

std::optional<std::string> findCSRFToken(std::string_view page) {
    // A candidate that fails a check is skipped and the search resumes one character past its
    // start, so a valid field further down the page is still found.
    for (auto pos = page.find(CSRF_PREFIX); pos != std::string_view::npos;
         pos = page.find(CSRF_PREFIX, pos + 1)) {
        std::size_t start = pos + CSRF_PREFIX.size();
        // When the page ends right after the prefix, start equals page.size(), so the bound must
        // be tested before the index is used.
        if (start >= page.size() || page[start] == '\n') continue;
        std::size_t close = page.find('"', start + 1);
        if (close == std::string_view::npos) continue;
        if (page.substr(start, close - start).find('\n') != std::string_view::npos) continue;
        return std::string(page.substr(start, close - start));
    }
    return std::nullopt;
}

// An empty URL is resolved once, here. If the server is settled anew later, getServerURL returns
// the new value while buildURL keeps using the base stored now.
DefaultAPIHandler::DefaultAPIHandler(std::string baseUrl)
    : baseUrl_(baseUrl.empty() ? apiServer() : std::move(baseUrl)) {}

std::string DefaultAPIHandler::getServerURL() const { return apiServer(); }

std::string DefaultAPIHandler::buildURL(const std::string& endpoint,
                                        const std::optional<std::string>& ns,
                                        bool withBaseURL) const {
    std::string_view e = endpoint;
    if (!e.empty() && e.front() == '/') e.remove_prefix(1);
    std::string path = ns && !ns->empty() ? *ns + "/" + std::string(e) : std::string(e);
    return (withBaseURL ? baseUrl_ : std::string()) + "/" + path;
}

std::optional<std::string> DefaultAPIHandler::namespaceFrom(const Dict& options) {
    const Value* ns = options.find("namespace");
    // Absent and null differ here: only a missing option selects the default, while a present one
    // that is not a non-empty text, a number for instance, means no namespace.
    if (!ns) return std::string(DEFAULT_NAMESPACE);
    if (ns->isString() && !ns->asString().empty()) return ns->asString();
    return std::nullopt;
}

APIRequest DefaultAPIHandler::requestFrom(const Dict& options, Value params, Value data,
                                          Value json) {
    // Aggregate initialization follows the declaration order of APIRequest, so a field added or
    // moved there must be matched here.
    APIRequest r{std::move(params), std::move(data), std::move(json), {}, std::nullopt, {}};
    if (const Value* headers = options.find("headers"); headers && headers->isDict()) {
        for (const auto& [name, value] : headers->asDict())
            r.headers.emplace_back(name, value.isString() ? value.asString() : value.toString());
    }
    if (const Value* timeout = options.find("timeout"); timeout && timeout->isNumber())
        r.timeoutSeconds = timeout->asDouble();
    if (const Value* progress = options.find("onProgress")) {
        if (const auto* fn = progress->objectAs<ApiProgressFn>()) r.onProgress = *fn;
    }
    return r;
}

Value DefaultAPIHandler::get(const std::string& endpoint, const Value& params,
                             const Dict& options) {
    APIRequest request = requestFrom(options, params, Value(), Value());
    std::optional<std::string> ns = namespaceFrom(options);
    // A cacheTTL that is not a number is ignored and the request goes straight to the service.
    if (const Value* ttl = options.find("cacheTTL"); ttl && ttl->isNumber())
        return cachedGet(endpoint, ns, request, ttl->asDouble());
    return handle("get", endpoint, ns, nullptr, request);
}

Value DefaultAPIHandler::post(const std::string& endpoint, const Value& data, const Value& json,
                              const Dict& options) {
    APIRequest request = requestFrom(options, Value(), data, json);
    std::optional<std::string> ns = namespaceFrom(options);
    if (options.get("csrf").truthy()) return postWithCSRF(endpoint, ns, std::move(request));
    return handle("post", endpoint, ns, nullptr, request);
}

Value DefaultAPIHandler::put(const std::string& endpoint, const Value& data, const Dict& options) {
    return handle("put", endpoint, namespaceFrom(options), nullptr,
                  requestFrom(options, Value(), data, Value()));
}

Value DefaultAPIHandler::handle(const std::string& method, const std::string& endpoint,
                                const std::optional<std::string>& ns, HttpSession* session,
                                const APIRequest& request) {
    std::string url = buildURL(endpoint, ns);
    HttpRequest req;
    req.method = upper(method);
    req.url = url;
    // An endpoint may carry a query of its own, as "version?format=json" does; the parameters are
    // then joined with "&" instead of a second "?".
    if (request.params.isDict() && !request.params.asDict().empty())
        req.url += (url.find('?') == std::string::npos ? "?" : "&") +
                   encodeQueryParams(request.params.asDict(), false);
    // Only web addresses, whatever an endpoint or a redirect names.
    req.protocols = "http,https";
    // The first match decides the body: JSON wins over data, a dict is form-encoded, and a text
    // goes out unchanged without a Content-Type being added. DeviceAPIHandler depends on the text
    // case to send exactly the bytes it hashed.
    if (!request.json.isNull()) {
        req.body = toJson(request.json, JSON_SPACED_ASCII);
        req.headers.emplace_back("Content-Type", "application/json");
    } else if (request.data.isDict()) {
        req.body = formEncode(formFields(request.data.asDict()));
        req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    } else if (request.data.isString()) {
        req.body = request.data.asString();
    }
    for (const auto& [name, value] : request.headers) {
        // A caller's header displaces an earlier one of the same name in any letter case, so the
        // request holds each name once and the last value given wins.
        auto same = [&](const auto& h) { return asciiEqualsIgnoreCase(h.first, name); };
        req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(), same),
                          req.headers.end());
        req.headers.emplace_back(name, value);
    }
    req.timeout = requestTimeout(request);
    req.maxBodySize = serviceReplyLimit();
    // A post goes once: on a reused connection that the service closed, libcurl would send it
    // again (and a login form would mail a second code).
    req.freshConnection = req.method != "GET";
    req.onProgress = request.onProgress;

    HttpResult result;
    // postWithCSRF passes its session so that cookies from the page load go along with the form; a
    // null session is replaced by a local one that lives for this single request.
    if (session) {
        result = session->perform(req);
    } else {
        HttpSession fresh;
        result = fresh.perform(req);
    }
    if (!result.ok()) {
        logger().debug("API {} {} failed: {}", req.method, urlWithoutQuery(url), result.message);
        throw HttpRequestError(result.error, url, result.message);
    }
    logger().debug("API {} {} -> {}", req.method, urlWithoutQuery(url), result.response.status);
    // This comes before the parse, so an error page that is not JSON still surfaces as
    // HttpStatusError, the type that DeviceAPIHandler::handle maps to its own errors.
    if (result.response.status >= 400) throw HttpStatusError(result.response, url);
    return parseJson(result.response.body);
}

Value DefaultAPIHandler::cachedGet(const std::string& endpoint,
                                   const std::optional<std::string>& ns,
                                   const APIRequest& request, double ttlSeconds) {
    const Dict noParams;
    const Dict& params = request.params.isDict() ? request.params.asDict() : noParams;
    std::string key = APICache::key(buildURL(endpoint, ns), params);
    APICache* cache = nullptr;
    try {
        // Failing to obtain the cache costs only the caching: the pointer stays null, and both the
        // lookup and the write below are skipped.
        cache = &APICache::process();
    } catch (const std::exception& e) {
        logger().debug(std::string("API cache read failed: ") + e.what());
    }
    if (cache) {
        if (auto hit = cache->read(key, endpoint)) return *hit;
    }
    // A failed request throws here, so only the parsed reply of a successful one reaches the
    // cache.
    Value reply = handle("get", endpoint, ns, nullptr, request);
    if (cache) cache->write(key, reply, ttlSeconds);
    return reply;
}

Value DefaultAPIHandler::postWithCSRF(const std::string& endpoint,
                                      const std::optional<std::string>& ns, APIRequest request) {
    std::string url = buildURL(endpoint, ns);
    HttpSession session;
    // Cookies must be on before the page is fetched, so that those set along with the token are
    // sent back with the form.
    session.enableCookies();
    HttpRequest page;
    page.url = url;
    page.protocols = "http,https";
    page.timeout = requestTimeout(request);
    page.maxBodySize = serviceReplyLimit();
    page.onProgress = request.onProgress;
    HttpResult fetched = session.perform(page);
    if (!fetched.ok()) throw HttpRequestError(fetched.error, url, fetched.message);

    std::optional<std::string> token = findCSRFToken(fetched.response.body);
    if (!token) {
        logger().warning("Unable to find CSRF token in " + urlWithoutQuery(url));
        // Without a token the post still goes out, with its data unchanged and outside the cookie
        // session, and the service's answer decides.
        return handle("post", endpoint, ns, nullptr, request);
    }
    Dict form = request.data.isDict() ? request.data.asDict() : Dict();
    form.set("csrfmiddlewaretoken", Value(*token));
    request.data = Value(std::move(form));
    // The Referer names the page that the token came from, as a browser does when it submits a
    // form.
    request.headers.emplace_back("Referer", url);
    return handle("post", endpoint, ns, &session, request);
}

} // namespace pwk
