/*
 * Signs each get, post and put before handing it to the plain handler. The body is first fixed as
 * text; signedOptions then hashes it, signs the method, path, time and hash with the device key,
 * and puts the resulting headers into the caller's options. The base class sends that same text.
 * Since handle is virtual, the base methods come back to the override here, cached gets included,
 * and it turns statuses 400, 401 and 403 into authentication errors.
 */
#include "addons/API/DeviceAPIHandler.h"

#include <ctime>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/Types.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/Checksum/Blake2.h"
#include "bases/crypto/Types.h"

namespace pwk {

namespace {

// The reply's "message", "Request failed" without one, "HTTP {status} error" for a body that
// is not JSON; and the reply itself as the error's response.
std::pair<std::string, Value> errorMessage(const HttpStatusError& e) {
    std::optional<Value> reply = tryParseJson(e.body());
    if (!reply) return {"HTTP " + std::to_string(e.status) + " error", Value(e.body())};
    if (reply->isDict()) {
        Value message = reply->asDict().get("message");
        if (message.isString()) return {message.asString(), *reply};
        // A message of another type, such as a list, is turned into text; a null one counts as
        // absent.
        if (!message.isNull()) return {message.toString(), *reply};
    }
    return {"Request failed", *reply};
}

// The form or text that a signed request sends, as the bytes that are hashed.
std::string bodyText(const Value& data, const Value& json) {
    // This JSON is compact, whereas handle writes JSON with spaces. The text must therefore travel
    // on as data: serializing the value again would send bytes that differ from the hashed ones.
    if (!json.isNull()) return toJson(json, JSON_COMPACT_ASCII);
    if (data.isString()) return data.asString();
    if (data.isDict()) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& [name, value] : data.asDict())
            fields.emplace_back(name, value.isString() ? value.asString() : value.toString());
        return formEncode(fields);
    }
    return {};
}

} // namespace

std::string signedBodyHash(std::string_view body) {
    // A body of exactly 256 bytes is hashed whole. At 257 the two ends cover indexes 0 to 127 and
    // 129 to 256, so they never overlap.
    if (body.size() <= 256) return blake2bHex(asBytes(body));
    std::string ends = std::string(body.substr(0, 128)) + std::string(body.substr(body.size() - 128));
    return blake2bHex(asBytes(ends));
}

std::string signedMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                          std::string_view body) {
    // For GET, "/api/upload" and time 1700000000 the lines are "GET /api/upload", "1700000000" and
    // 128 hex digits; an empty body is hashed too, so the third line is always there.
    return std::string(method) + " " + std::string(path) + "\n" + std::to_string(timestamp) +
           "\n" + signedBodyHash(body);
}

DeviceAPIHandler::DeviceAPIHandler(std::string baseUrl, std::string sessionToken,
                                   std::string deviceId, std::string privateKey,
                                   std::shared_ptr<CryptoInterface> crypto,
                                   std::int64_t serverTime)
    : DefaultAPIHandler(std::move(baseUrl)), sessionToken_(std::move(sessionToken)),
      deviceId_(std::move(deviceId)), privateKey_(std::move(privateKey)),
      crypto_(std::move(crypto)), serverTime_(serverTime) {
    // The members are tested, not the parameters, which have been moved from by now.
    if (sessionToken_.empty() || deviceId_.empty() || privateKey_.empty() || !crypto_ ||
        serverTime_ == 0)
        throw RuntimeError(MISSING_CREDENTIALS);
}

Dict DeviceAPIHandler::signedOptions(const std::string& method, const std::string& endpoint,
                                     const Dict& options, std::string_view body) const {
    // Host and query are left out: endpoint "upload?x=1" in the default namespace is signed as
    // "/api/upload".
    std::string path = urlWithoutQuery(buildURL(endpoint, namespaceFrom(options), false));
    // The time is read once because the signed text and the X-PWK-Timestamp header must agree; a
    // second read could fall into the next second.
    std::int64_t timestamp = static_cast<std::int64_t>(std::time(nullptr));
    std::string signature =
        crypto_->signMessage(signedMessage(method, path, timestamp, body), privateKey_);
    const Value* own = options.find("headers");
    const Dict* callers = own && own->isDict() ? &own->asDict() : nullptr;
    // Letter case is ignored, as in the header merge of handle, so a caller's "authorization" also
    // displaces the "Authorization" set below.
    auto callerNames = [&](const std::string& name) {
        if (!callers) return false;
        for (const auto& item : *callers)
            if (asciiEqualsIgnoreCase(item.first, name)) return true;
        return false;
    };
    Dict headers;
    for (auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Authorization", "Bearer " + sessionToken_},
             {"X-PWK-Timestamp", std::to_string(timestamp)},
             {"X-PWK-Signature", signature},
             {"Content-Type", "application/json"}}) {
        if (!callerNames(name)) headers.set(name, Value(value));
    }
    if (callers) {
        for (const auto& [name, value] : *callers)
            headers.set(name, value);
    }
    // The other options are kept. The namespace has to be, since the base method builds the sent
    // URL from it and the signed path came from the same value.
    Dict merged = options;
    merged.set("headers", Value(std::move(headers)));
    return merged;
}

Value DeviceAPIHandler::get(const std::string& endpoint, const Value& params,
                            const Dict& options) {
    return DefaultAPIHandler::get(endpoint, params, signedOptions("GET", endpoint, options, {}));
}

Value DeviceAPIHandler::post(const std::string& endpoint, const Value& data, const Value& json,
                             const Dict& options) {
    // The bytes that are hashed are the bytes sent.
    std::string body = bodyText(data, json);
    Dict signedOpts = signedOptions("POST", endpoint, options, body);
    // An empty text is passed on as null data, which matches the hash taken over zero bytes.
    if (body.empty()) return DefaultAPIHandler::post(endpoint, Value(), Value(), signedOpts);
    return DefaultAPIHandler::post(endpoint, Value(body), Value(), signedOpts);
}

Value DeviceAPIHandler::put(const std::string& endpoint, const Value& data, const Dict& options) {
    std::string body = bodyText(data, Value());
    Dict signedOpts = signedOptions("PUT", endpoint, options, body);
    return DefaultAPIHandler::put(endpoint, body.empty() ? Value() : Value(body), signedOpts);
}

Value DeviceAPIHandler::handle(const std::string& method, const std::string& endpoint,
                               const std::optional<std::string>& ns, HttpSession* session,
                               const APIRequest& request) {
    try {
        return DefaultAPIHandler::handle(method, endpoint, ns, session, request);
    } catch (const HttpStatusError& e) {
        // Other statuses, 404 or 500 for instance, leave as the original HttpStatusError; 400 is
        // grouped with 401 as unauthenticated.
        if (e.status != 400 && e.status != 401 && e.status != 403) throw;
        auto [message, reply] = errorMessage(e);
        int status = static_cast<int>(e.status);
        if (status == 403) throw UnauthorizedError(message, status, reply);
        throw UnauthenticatedError(message, status, reply);
    }
}

} // namespace pwk
