#include "bases/Hook/HookClient.h"

#include <cctype>
#include <chrono>

#include "bases/Hook/HookEventSerializer.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"

namespace pwk {
namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Hook.HookClient");
    return l;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isSchemeText(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

std::string stripInvalidJsonPrefix(const std::string& message) {
    constexpr std::string_view prefix = "Invalid JSON: ";
    return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

} // namespace

HookURL HookClient::parseHookURL(const std::string& hookURL) {
    if (hookURL.empty()) throw ValueError("Hook URL cannot be empty");
    HookURL out;
    out.url = hookURL;
    std::string rest = hookURL;
    if (auto colon = hookURL.find(':');
        colon != std::string::npos && isSchemeText(std::string_view(hookURL).substr(0, colon))) {
        out.scheme = lower(hookURL.substr(0, colon));
        rest = hookURL.substr(colon + 1);
    }
    if (out.scheme != "http" && out.scheme != "https")
        throw ValueError("Invalid scheme '" + out.scheme +
                         "' (expected http or https): " + hookURL);
    std::string authority;
    if (rest.starts_with("//")) {
        auto end = rest.find_first_of("/?#", 2);
        authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest = end == std::string::npos ? "" : rest.substr(end);
    }
    std::string hostPort = authority;
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        std::string info = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        auto sep = info.find(':');
        out.username = percentDecode(info.substr(0, sep));
        if (sep != std::string::npos) out.password = percentDecode(info.substr(sep + 1));
    }
    std::string portText;
    if (hostPort.starts_with("[")) {
        auto close = hostPort.find(']');
        out.host = hostPort.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':')
            portText = hostPort.substr(close + 2);
    } else {
        auto colon = hostPort.rfind(':');
        out.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) portText = hostPort.substr(colon + 1);
    }
    out.host = lower(out.host);
    if (out.host.empty()) throw ValueError("Missing hostname in URL: " + hookURL);
    out.port = out.scheme == "https" ? 443 : 80;
    if (!portText.empty()) {
        bool digits = portText.size() <= 5;
        for (char c : portText)
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (!digits)
            throw ValueError("Port could not be cast to integer value as '" + portText + "'");
        out.port = std::stoi(portText);
        if (out.port > 65535) throw ValueError("Port out of range 0-65535");
    }
    std::string path = rest.substr(0, rest.find_first_of("?#"));
    out.path = path.empty() ? "/" : path;
    return out;
}

HookClient::HookClient(const std::string& hookURL) : url_(parseHookURL(hookURL)) {
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    std::string query;
    if (auto q = hookURL.find('?'); q != std::string::npos)
        query = hookURL.substr(q, hookURL.find('#', q) - q);
    target_ = url_.scheme + "://" + host + ":" + std::to_string(url_.port) + url_.path + query;
}

std::optional<std::string> HookClient::authorization() const {
    if (!url_.hasCredentials()) return std::nullopt;
    return "Basic " + base64Encode(*url_.username + ":" + *url_.password);
}

void HookClient::sendEvent(const std::string& eventName, const Payload& eventData) {
    sendEvent(eventName, eventData, 10.0, false);
}

std::optional<Dict> HookClient::sendEvent(const std::string& eventName, const Payload& eventData,
                                          double timeout, bool expectResponse) const {
    HttpRequest request;
    request.method = "POST";
    request.url = target_;
    request.body =
        HookEventSerializer::toJson(Value(HookEventSerializer::serialize(eventName, eventData)));
    request.headers = {{"Content-Type", "application/json"},
                       // Large bodies would otherwise wait a second for "100 Continue".
                       {"Expect", ""}};
    if (auto auth = authorization()) request.headers.emplace_back("Authorization", *auth);
    request.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    HttpSession session;
    session.setNoProxy(true);
    HttpResult result = session.perform(request);
    if (!result) {
        log().error("Failed to send hook payload: {}", result.message);
        throw HookError("Request failed: " + result.message);
    }
    long status = result.response.status;
    if (status == 401) throw HookAuthError("Authentication failed");
    if (status != 200)
        throw HookRefusedError("Server returned status " + std::to_string(status) + ": " +
                                   result.response.body,
                               status);
    if (!expectResponse) return std::nullopt;
    Value reply;
    try {
        reply = parseJson(result.response.body);
    } catch (const ValueError& e) {
        throw HookError("Hook response is not valid JSON: " + stripInvalidJsonPrefix(e.what()));
    }
    if (!reply.isDict()) throw HookError("Hook response must be a JSON object");
    return reply.asDict();
}

List HookClient::registerServerEndpoints(const Dict& serverContext, double timeout) const {
    Dict reply = *sendEvent(EVENT_ENDPOINTS_REGISTER, serverContext, timeout, true);
    const Value* routes = reply.find("routes");
    if (!routes || routes->isNull()) {
        if (const Value* data = reply.find("data"); data && data->isDict())
            routes = data->asDict().find("routes");
    }
    if (!routes || routes->isNull()) return {};
    if (!routes->isList()) throw HookError("Hook endpoint routes must be a list");
    return routes->asList();
}

Dict HookClient::dispatchServerRequest(const Dict& requestData, double timeout) const {
    return *sendEvent(EVENT_ENDPOINT_REQUEST, requestData, timeout, true);
}

} // namespace pwk
