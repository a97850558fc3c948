#include "bases/Hook/HookEndpointRouter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "bases/E2EE/E2EEManager.h"
#include "bases/Hook/HookEventSerializer.h"
#include "bases/Hook/HookReplyBudget.h"
#include "bases/Http/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/ClientLineGate.h"
#include "bases/Server/Server.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {
namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Hook.HookEndpointRouter");
    return l;
}

constexpr std::chrono::seconds FORWARD_TIMEOUT{10};
// A relayed reply larger than this is answered 502: a hook host must not fill the share's
// memory.
constexpr std::size_t RELAYED_REPLY_LIMIT = 16 * 1024 * 1024;
// How long a reply waits for room in the budget that every relayed reply shares before it is
// answered 503: long enough for a burst of small replies to pass, short enough that a flood
// of endless ones does not pile up.
constexpr std::chrono::seconds BUDGET_WAIT{2};
// A failed registration is asked again at most this often.
constexpr std::chrono::seconds REGISTRATION_RETRY{30};

std::string trim(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(begin, end - begin + 1);
}

bool isBlocked(const std::vector<std::string>& blocked, std::string_view name) {
    return std::any_of(blocked.begin(), blocked.end(),
                       [&](const std::string& b) { return http::headerNameEquals(b, name); });
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// What a recipient brings for the share's own checks never goes to the hook host: its
// password, its session cookie and every recipient-check header.
bool isRecipientSecret(std::string_view name) {
    return http::headerNameEquals(name, "Authorization") || http::headerNameEquals(name, "Cookie") ||
           (name.size() >= 6 && http::headerNameEquals(name.substr(0, 6), "X-PWK-"));
}

struct ForwardCall {
    DownloadHandler& handler;
    Server& server;
    const HookClient& client;
    const HookRoute& route;
    std::string method;
    const DownloadHandler::Query* query = nullptr;
    const Dict* body = nullptr;
};

std::string forwardURL(const ForwardCall& call) {
    const HookURL& hook = call.client.hookURL();
    std::string host = hook.host.find(':') != std::string::npos ? "[" + hook.host + "]" : hook.host;
    int defaultPort = hook.scheme == "https" ? 443 : 80;
    std::string url = hook.scheme + "://" + host;
    if (hook.port != defaultPort) url += ":" + std::to_string(hook.port);
    url += call.route.path;
    std::string query;
    if (call.query) {
        for (const auto& [name, values] : *call.query) {
            for (const auto& value : values) {
                if (!query.empty()) query += '&';
                query += percentEncode(name, "", true) + "=" + percentEncode(value, "", true);
            }
        }
    }
    if (!query.empty()) url += "?" + query;
    return url;
}

HttpRequest forwardRequest(const ForwardCall& call) {
    HttpRequest request;
    request.method = call.method;
    request.url = forwardURL(call);
    auto authorization = call.client.authorization();
    bool hasContentType = false;
    for (const auto& h : call.handler.exchange().request().headers) {
        if (isBlocked(HookEndpointRouter::blockedRequestHeaders(), h.name)) continue;
        if (http::headerNameEquals(h.name, "Accept-Encoding")) continue;
        if (isRecipientSecret(h.name)) continue;
        hasContentType = hasContentType || http::headerNameEquals(h.name, "Content-Type");
        request.headers.emplace_back(h.name, h.value);
    }
    request.headers.emplace_back("Accept-Encoding", "identity");
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    if (call.body) {
        request.body = HookEventSerializer::toJson(
            HookEventSerializer::makeJsonSafe(Value(*call.body), "[" + call.route.path + "]"));
        if (!hasContentType) request.headers.emplace_back("Content-Type", "application/json");
    }
    request.timeout = FORWARD_TIMEOUT;
    request.followRedirects = false;
    // Relayed as it came, with its own Content-Encoding: unpacking it here would let a small
    // compressed reply fill the share's memory.
    request.decodeContent = false;
    return request;
}

// Writes the head, then the body straight from the reply's buffer (no copy of it).
void sendBody(const ForwardCall& call, int status, const http::Headers& headers,
              std::string_view body) {
    call.handler.sendReplyHead(status, "", headers);
    http::Exchange& exchange = call.handler.exchange();
    if (!body.empty()) exchange.write(body);
    exchange.finish();
}

void sendEncrypted(const ForwardCall& call, const HttpResponse& reply, ReplyBuffer* body) {
    E2EEManager& manager = *call.server.e2eeManager();
    if (auto encoding = reply.header("Content-Encoding");
        encoding && !encoding->empty() && !asciiEqualsIgnoreCase(*encoding, "identity")) {
        // The recipient would decrypt packed bytes it has no word of.
        log().warning("Hook endpoint reply for an encrypted route is content-encoded ({}); "
                      "not relayed",
                      http::escapeForLog(*encoding));
        call.handler.sendError(502, "Hook endpoint request failed");
        return;
    }
    std::string id = HookEndpointRouter::streamId(
        call.route.path, call.query ? *call.query : DownloadHandler::Query{});
    const std::string_view plain = body ? body->view() : std::string_view();
    auto digest = sha256(asBytes(plain));
    std::string digestText(digest.begin(), digest.end());
    if (!manager.encryptionMetaStorage()->claimStream(id, digestText)) {
        // Same key and nonces for other bytes would expose both bodies and allow forged tags.
        log().error("Hook endpoint reply for stream '{}' differs from the one encrypted first; "
                    "not encrypted again",
                    http::escapeForLog(id));
        call.handler.sendError(502, "Hook endpoint request failed");
        return;
    }
    StreamEncryptor encryptor =
        manager.createEncryptor(id, static_cast<std::int64_t>(plain.size()), 0, true, id);
    // In place: the ciphertext is as long as the plain text (the tags travel apart).
    std::size_t chunk = manager.chunkSize();
    for (std::size_t pos = 0; pos < plain.size(); pos += chunk) {
        std::size_t n = std::min(chunk, plain.size() - pos);
        auto* bytes = reinterpret_cast<std::uint8_t*>(body->data() + pos);
        encryptor.encryptChunkInto(ByteView(bytes, n), bytes);
    }
    std::string contentType = reply.header("Content-Type").value_or("application/octet-stream");
    if (hasLineBreak(contentType)) contentType = "application/octet-stream";
    sendBody(call, 200,
             {{"Content-Type", contentType},
              {"Content-Length", std::to_string(plain.size())},
              {"Cache-Control", "no-cache"}},
             plain);
}

void sendRelayed(const ForwardCall& call, const HttpResponse& reply, const ReplyBuffer* body) {
    long status = reply.status;
    bool noBody = call.method == "HEAD" || status == 204 || status == 304 || !body;
    std::string_view bytes = noBody ? std::string_view() : body->view();
    http::Headers headers;
    for (const auto& [name, value] : reply.headers) {
        if (isBlocked(HookEndpointRouter::BLOCKED_RESPONSE_HEADERS(), name)) continue;
        if (hasLineBreak(name) || hasLineBreak(value)) continue;
        headers.push_back({name, value});
    }
    headers.push_back({"Content-Length", std::to_string(bytes.size())});
    sendBody(call, static_cast<int>(status), headers, bytes);
}

// Relays in flight; the last one to end hands the allocator's free memory back to the
// system (the reply buffers are unmapped anyway, the transfer's own allocations are not).
std::atomic<int> relaysInFlight{0};

struct RelayInFlight {
    RelayInFlight() { ++relaysInFlight; }
    ~RelayInFlight() {
        if (--relaysInFlight == 0) ::malloc_trim(0);
    }
    RelayInFlight(const RelayInFlight&) = delete;
    RelayInFlight& operator=(const RelayInFlight&) = delete;
};

std::optional<std::uint64_t> declaredLength(const HttpResponse& head) {
    auto text = head.header("Content-Length");
    if (!text || text->empty() || text->size() > 19 ||
        text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(*text);
}

void warnBusy(const ForwardCall& call, std::size_t budget) {
    static ClientLineGate gate(1);
    for (const auto& line :
         gate.admit("Hook endpoint replies hold the whole budget of " + std::to_string(budget) +
                    " bytes; " + http::escapeForLog(call.route.path) + " answered 503"))
        log().warning("{}", line);
}

void proxyRequest(const ForwardCall& call) {
    RelayInFlight inFlight;
    try {
        HttpSession session;
        session.setNoProxy(true);
        HttpRequest request = forwardRequest(call);
        HookReplyBudget& budget = HookReplyBudget::shared();
        const std::size_t capacity = std::min(RELAYED_REPLY_LIMIT, budget.limit());
        std::optional<ReplyBuffer> body;
        auto outcome = ReplyBuffer::Append::OK;
        request.onHeaders = [&](const HttpResponse& head) {
            // A reply that says it is too large is refused before its first byte.
            auto length = declaredLength(head);
            if (length && *length > capacity) outcome = ReplyBuffer::Append::TOO_LARGE;
            return outcome == ReplyBuffer::Append::OK;
        };
        request.onData = [&](const char* data, std::size_t size) {
            if (!body) body.emplace(budget, capacity);
            outcome = body->append(data, size, BUDGET_WAIT);
            return outcome == ReplyBuffer::Append::OK;
        };
        HttpResult result = session.perform(request);
        if (outcome == ReplyBuffer::Append::TOO_LARGE) {
            body.reset();
            log().warning("Hook endpoint reply for {} is larger than {} bytes; not relayed",
                          http::escapeForLog(call.route.path), capacity);
            call.handler.sendError(502, "Hook endpoint reply too large");
            return;
        }
        if (outcome == ReplyBuffer::Append::NO_BUDGET) {
            body.reset();
            warnBusy(call, budget.limit());
            call.handler.sendError(503, "Hook endpoint replies are busy");
            return;
        }
        if (!result) {
            body.reset();
            log().warning("Hook endpoint request failed: {}", result.message);
            call.handler.sendError(502, "Hook endpoint request failed: " + result.message);
            return;
        }
        bool encrypt = call.route.encryptResponse && call.method != "HEAD" &&
                       result.response.status == 200 && call.server.e2eeManager() &&
                       call.server.config().e2eeEnabled;
        if (encrypt)
            sendEncrypted(call, result.response, body ? &*body : nullptr);
        else
            sendRelayed(call, result.response, body ? &*body : nullptr);
    } catch (const http::ConnectionError&) {
        throw;
    } catch (const std::exception& e) {
        log().exception("Hook endpoint request failed: {}", e.what());
        if (!call.handler.exchange().headSent())
            call.handler.sendError(502, "Hook endpoint request failed");
    }
}

} // namespace

const std::vector<std::string>& HookEndpointRouter::blockedRequestHeaders() {
    // The connection's own headers (hop-by-hop) stay on this side, credentials for a proxy
    // included.
    static const std::vector<std::string> names{
        "Host", "Connection",          "Content-Length", "Transfer-Encoding", "Keep-Alive",
        "TE",   "Proxy-Authorization", "Proxy-Connection", "Upgrade",         "Trailer"};
    return names;
}

const std::vector<std::string>& HookEndpointRouter::BLOCKED_RESPONSE_HEADERS() {
    // Content-Encoding goes on with the body, which is relayed as it came.
    static const std::vector<std::string> names{"Date", "Server", "Connection", "Content-Length",
                                                "Transfer-Encoding"};
    return names;
}

std::optional<HookRoute> HookEndpointRouter::normalizeRoute(const Value& entry) {
    if (!entry.isDict()) return std::nullopt;
    const Dict& d = entry.asDict();
    const Value* method = d.find("method");
    const Value* path = d.find("path");
    if (!method || !method->isString() || !path || !path->isString()) return std::nullopt;
    HookRoute route;
    route.method = trim(method->asString());
    for (char& c : route.method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    route.path = trim(path->asString());
    if (route.method != "GET" && route.method != "HEAD" && route.method != "POST")
        return std::nullopt;
    if (!route.path.starts_with("/") || route.path.find_first_of("?*") != std::string::npos)
        return std::nullopt;
    // Only a JSON true switches encryption on: the text "false" must not.
    const Value* encrypt = d.find("encryptResponse");
    route.encryptResponse = encrypt && encrypt->isBool() && encrypt->asBool();
    return route;
}

Dict HookEndpointRouter::registrationContext(const Server& server) {
    const auto& config = server.config();
    Value fileName, fileSize;
    if (server.reader()) {
        fileName = server.reader()->contentName();
        if (auto size = server.reader()->size()) fileSize = *size;
    }
    return Dict{{"uid", server.uid()},
                {"domain", server.domain()},
                {"port", static_cast<int>(server.port())},
                {"authEnabled", config.authPassword && !config.authPassword->empty()},
                {"defaultWebRTC", config.defaultWebRTC},
                {"e2eeEnabled", config.e2eeEnabled},
                {"torEnabled", config.torEnabled},
                {"fileName", fileName},
                {"fileSize", fileSize}};
}

std::string HookEndpointRouter::streamId(const std::string& routePath,
                                         const DownloadHandler::Query& query) {
    std::string id = routePath.substr(std::min(routePath.find_first_not_of('/'), routePath.size()));
    if (auto it = query.find("hash");
        it != query.end() && !it->second.empty() && !it->second.front().empty())
        id += "/" + it->second.front();
    return id;
}

namespace {

// The routes each share's hook receiver named, asked once per share (a failure again after
// REGISTRATION_RETRY), so a slow receiver does not sit on every connection's set-up.
class Registrations {
public:
    static Registrations& instance() {
        static auto* r = new Registrations();
        return *r;
    }

    std::optional<List> routesFor(const Server& server, const HookClient& client) {
        std::string key = server.uid() + "\n" + std::to_string(server.port()) + "\n" +
                          client.hookURL().host + ":" + std::to_string(client.hookURL().port);
        std::unique_lock lock(mutex_);
        Entry& e = entries_[key];
        for (;;) {
            if (e.routes) return e.routes;
            if (!e.asking) {
                auto now = std::chrono::steady_clock::now();
                if (e.failedAt && now - *e.failedAt < REGISTRATION_RETRY) return std::nullopt;
                break;
            }
            cv_.wait(lock); // another connection is asking; its answer serves this one too
        }
        e.asking = true;
        lock.unlock();
        std::optional<List> routes;
        try {
            routes = client.registerServerEndpoints(HookEndpointRouter::registrationContext(server),
                                                    5.0);
        } catch (const std::exception& ex) {
            log().warning("Hook endpoint registration failed: {}", ex.what());
        }
        lock.lock();
        Entry& done = entries_[key];
        done.asking = false;
        done.routes = routes;
        if (!routes) done.failedAt = std::chrono::steady_clock::now();
        cv_.notify_all();
        return routes;
    }

private:
    struct Entry {
        std::optional<List> routes;
        bool asking = false;
        std::optional<std::chrono::steady_clock::time_point> failedAt;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Entry> entries_;
};

} // namespace

void HookEndpointRouter::registerForHandler(DownloadHandler& handler, Server& server,
                                            const HookClient& hookClient, Dict& getPathMap,
                                            Dict& postPathMap, Dict& headPathMap) {
    std::optional<List> asked = Registrations::instance().routesFor(server, hookClient);
    if (!asked) return;
    const List& entries = *asked;
    auto client = std::make_shared<const HookClient>(hookClient);
    DownloadHandler* h = &handler;
    Server* s = &server;
    for (const auto& entry : entries) {
        auto normalized = normalizeRoute(entry);
        if (!normalized) {
            log().warning("Ignored invalid hook endpoint route: {}",
                          HookEventSerializer::toJson(entry));
            continue;
        }
        auto route = std::make_shared<const HookRoute>(*normalized);
        auto head = DownloadHandler::HeadRoute([h, s, client, route] {
            proxyRequest(ForwardCall{*h, *s, *client, *route, "HEAD"});
        });
        if (route->method == "GET") {
            getPathMap.set(route->path,
                           Value::object(DownloadHandler::GetRoute(
                               [h, s, client, route](const DownloadHandler::Query& q) {
                                   // A HEAD request that falls back on the GET route.
                                   std::string method = h->exchange().headOnly() ? "HEAD" : "GET";
                                   proxyRequest(ForwardCall{*h, *s, *client, *route, method, &q});
                               })));
            headPathMap.set(route->path, Value::object(head));
        } else if (route->method == "POST") {
            postPathMap.set(
                route->path,
                Value::object(DownloadHandler::PostRoute([h, s, client, route](const Dict& body) {
                    proxyRequest(ForwardCall{*h, *s, *client, *route, "POST", nullptr, &body});
                })));
        } else {
            headPathMap.set(route->path, Value::object(head));
        }
    }
}

void registerHookEndpointsForHandler(DownloadHandler& handler, Server& server,
                                     const HookClient& hookClient, Dict& getPathMap,
                                     Dict& postPathMap, Dict& headPathMap) {
    HookEndpointRouter::registerForHandler(handler, server, hookClient, getPathMap, postPathMap,
                                           headPathMap);
}

void registerHookEndpointsForPayload(const HookClient& hookClient, const Payload& payload) {
    auto* handler = payload.get("handler").objectAs<DownloadHandler*>();
    auto* server = payload.get("server").objectAs<Server*>();
    Value get = payload.get("getPathMap"), post = payload.get("postPathMap"),
          head = payload.get("headPathMap");
    if (!handler || !*handler || !server || !*server || !get.isDict() || !post.isDict() ||
        !head.isDict()) {
        log().warning("Hook endpoint registration failed: the event carries no route tables");
        return;
    }
    registerHookEndpointsForHandler(**handler, **server, hookClient, get.asDict(), post.asDict(),
                                    head.asDict());
}

} // namespace pwk
