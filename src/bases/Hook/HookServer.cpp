#include "bases/Hook/HookServer.h"

#include <chrono>

#include "bases/Hook/HookEventSerializer.h"
#include "bases/Http/AuthMixin.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {
namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Hook.HookServer");
    return l;
}

std::string errorPage(int status, std::string_view message) {
    return "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
           "<p>Error code: " +
           std::to_string(status) + "</p>\n<p>Message: " + std::string(message) +
           ".</p>\n</body>\n</html>\n";
}

class HookRequestHandler : public http::RequestHandler, public AuthMixin {
public:
    explicit HookRequestHandler(const HookServer& server) : server_(server) {}

    std::string realm() const override { return "Hook Server"; }
    HTTPAuth auth() const override { return HTTPAuth{server_.username(), server_.password()}; }

    void handle(http::Exchange& exchange) override {
        exchange_ = &exchange;
        // One request per connection: an idle client can never hold up stop().
        exchange.closeConnection();
        try {
            if (exchange.request().method != "POST") {
                std::string message = "Unsupported method ('" + exchange.request().method + "')";
                sendText(501, message, "text/html;charset=utf-8", errorPage(501, message));
                return;
            }
            if (!handleAuthentication()) return;
            handlePost();
        } catch (const http::ConnectionError& e) {
            log().info("Hook client disconnected: {}", e.what());
        }
        exchange_ = nullptr;
    }

    void handleBadRequest(http::Exchange& exchange, int status, std::string_view message) override {
        exchange_ = &exchange;
        exchange.closeConnection();
        sendJson(status, Dict{{"error", status == 413 ? std::string("Request body too large")
                                                      : std::string(message)}});
        exchange_ = nullptr;
    }

protected:
    std::optional<std::string> _requestHeader(std::string_view name) const override {
        return exchange_->request().header(name);
    }
    std::optional<std::string> _clientHost() const override {
        const auto& host = exchange_->request().clientHost;
        return host.empty() ? std::nullopt : std::optional<std::string>(host);
    }
    void _sendAuthReply(int status, const http::Headers& headers, std::string_view body) override {
        http::Response r;
        r.status = status;
        r.headers = headers;
        r.body = std::string(body);
        exchange_->send(r);
    }

private:
    void handlePost() {
        const http::Request& request = exchange_->request();
        if (!server_.path().empty() && request.target != server_.path()) {
            log().warning("Hook request for unknown path: {}", http::escapeForLog(request.target));
            sendText(404, "", "", "");
            return;
        }
        auto length = request.header("Content-Length");
        if (!length || length->find_first_not_of("0 \t") == std::string::npos ||
            request.body.empty()) {
            sendJson(400, Dict{{"error", "Empty request body"}});
            return;
        }
        Value payload;
        try {
            if (!isValidUtf8(request.body))
                throw ValueError("Invalid JSON: the body is not valid UTF-8");
            if (jsonNestingDepth(request.body, HookServer::DEPTH_LIMIT) > HookServer::DEPTH_LIMIT)
                throw ValueError("Invalid JSON: nested deeper than " +
                                 std::to_string(HookServer::DEPTH_LIMIT) + " levels");
            payload = parseJson(request.body);
        } catch (const ValueError& e) {
            log().warning("Hook request with invalid JSON: {}", e.what());
            sendJson(400, Dict{{"error", std::string(e.what())}});
            return;
        }
        if (!payload.isDict()) {
            sendJson(400, Dict{{"error", "Event must be a JSON object"}});
            return;
        }
        const Dict& message = payload.asDict();
        Value event = message.get("event");
        if (!event.isString() || event.asString().empty()) {
            sendJson(400, Dict{{"error", "Missing event field"}});
            return;
        }
        Value data = message.get("data");
        if (data.isNull()) data = Value(Dict{});
        if (!data.isDict()) {
            sendJson(400, Dict{{"error", "Event data must be a JSON object"}});
            return;
        }
        std::optional<Dict> reply;
        if (const auto& callback = server_.onEvent()) {
            try {
                reply = callback(event.asString(), data.asDict());
            } catch (const std::exception& e) {
                log().error("Hook event handler failed for {}: {}",
                            http::escapeForLog(event.asString()), e.what());
                sendJson(500, Dict{{"error", std::string("Handler error: ") + e.what()}});
                return;
            }
        }
        sendJson(200, reply ? *reply : Dict{{"status", "ok"}});
    }

    void sendJson(int status, const Dict& body) {
        std::string text =
            HookEventSerializer::toJson(HookEventSerializer::makeJsonSafe(Value(body), "[reply]"));
        sendText(status, "", "application/json", text);
    }

    void sendText(int status, std::string_view reason, std::string_view contentType,
                  const std::string& body) {
        http::Response r;
        r.status = status;
        r.reason = std::string(reason);
        r.headers.push_back({"Server", "PWKHookServer"});
        r.headers.push_back({"Date", http::localTimeText()});
        if (!contentType.empty()) r.headers.push_back({"Content-Type", std::string(contentType)});
        r.headers.push_back({"Content-Length", std::to_string(body.size())});
        r.headers.push_back({"Connection", "close"});
        r.body = body;
        exchange_->send(r);
    }

    const HookServer& server_;
    http::Exchange* exchange_ = nullptr;
};

} // namespace

int jsonNestingDepth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

HookServer::HookServer(std::string host, std::uint16_t port, std::string path,
                       std::optional<std::string> username, std::optional<std::string> password,
                       EventCallback onEvent)
    : host_(std::move(host)), path_(std::move(path)), username_(std::move(username)),
      password_(password ? std::move(password) : std::optional<std::string>(generateToken())),
      onEvent_(std::move(onEvent)) {
    http::ServerOptions options;
    options.bodyLimit = BODY_LIMIT;
    options.idleTimeout = std::chrono::seconds(30);
    core_ = std::make_unique<http::HttpServer>(
        host_, port,
        [this](const http::ConnectionInfo&) { return std::make_unique<HookRequestHandler>(*this); },
        options,
        [](std::exception_ptr error, const http::ConnectionInfo&) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log().error("Hook request failed: {}", e.what());
            } catch (...) {
                log().error("Hook request failed");
            }
        });
}

HookServer::~HookServer() {
    stop();
    if (core_) core_->close();
}

std::uint16_t HookServer::port() const { return core_->port(); }

void HookServer::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_) throw HookError("Server already running");
    running_ = true;
    thread_ = std::jthread([this] {
        try {
            core_->serve();
        } catch (const std::exception& e) {
            log().error("Hook server stopped: {}", e.what());
        }
    });
}

void HookServer::stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_) return;
    core_->stop();
    if (thread_.joinable()) thread_.join();
    // Every request thread ends here, so none can reach the callback after stop().
    core_->close();
    running_ = false;
}

std::string HookServer::getHookURL() const {
    std::string url = "http://";
    if (username_ && password_) url += *username_ + ":" + *password_ + "@";
    return url + host_ + ":" + std::to_string(port()) + path_;
}

std::string HookServer::generateToken() { return hexEncode(randomBytes(16)); }

} // namespace pwk
