#include "bases/Server/DownloadHandler.h"
#include "bases/Utils/Strings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "bases/Http/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Auth/RecipientAuth.h"
#include "bases/Auth/RecipientChecks.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadPage.h"
#include "bases/Server/Server.h"
#include "bases/Server/StatusRoutes.h"
#include "bases/Server/WebRTCRoutes.h"
#include "bases/Server/Types.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/JsonNlohmann.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.DownloadHandler");
    return l;
}

// One ETag for the whole process, so every reply that carries one carries the same.
const std::string& processEtag() {
    static const std::string etag = randomUuid();
    return etag;
}

std::string httpDate(std::time_t t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string staticMediaType(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"},
        {".txt", "text/plain"},        {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"}, {".webp", "image/webp"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"}, {".map", "application/json"},
    };
    auto it = types.find(asciiLower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// A download-page setting through the settings getter; a process without one (unit tests,
// embedding) reads the replaceable value itself.
std::string pageSetting(Replaceable which) {
    try {
        auto& settings = SettingsGetter::getInstance();
        switch (which) {
            case Replaceable::STATIC_SERVER: return settings.getStaticServer();
            case Replaceable::DOWNLOAD_NOTE: return settings.getDownloadNote();
            case Replaceable::COPYRIGHT: return settings.getCopyright();
            default: break;
        }
    } catch (const std::exception&) {
    }
    return replaceableValue(which);
}

// Clears the per-request pointer to the exchange on every way out.
struct ExchangeScope {
    http::Exchange*& slot;
    ExchangeScope(http::Exchange*& s, http::Exchange& e) : slot(s) { slot = &e; }
    ~ExchangeScope() { slot = nullptr; }
};

}  // namespace

const std::vector<DownloadHandler::UARule>& DownloadHandler::UA_RULES() {
    static const std::vector<UARule> rules = {
        {LandingRule::DIRECT_DOWNLOAD, {{"windowspowershell"}}, "/download"},
        {LandingRule::IN_APP,
         {{"micromessenger"},
          {"line/", "iab"},
          {"telegram-android/"},
          {"mqqbrowser", " qq"},
          {"qqtheme"},
          {"whatsapp"}},
         "/static/index.html"},
        {LandingRule::PREVIEW_BOTS, {{"facebookexternalhit"}, {"line-"}}, "/static/index.html"},
        {LandingRule::BROWSER,
         {{"chrome/"}, {"crios/"}, {"safari/"}, {"firefox/"}, {"fxios"}, {"edg/"}, {"mozilla"}},
         "/static/index.html"},
    };
    return rules;
}

std::string DownloadHandler::landingTarget(const std::optional<std::string>& userAgent) {
    if (!userAgent) return "/download";
    std::string ua = asciiLower(*userAgent);
    for (const auto& rule : UA_RULES()) {
        for (const auto& group : rule.groups) {
            bool all = true;
            for (const auto& token : group) all = all && ua.find(token) != std::string::npos;
            if (all) return rule.target;
        }
    }
    return "/download";
}

DownloadHandler::DownloadHandler(Server& server_) : server(server_), _downloadId(randomUuid()) {}

DownloadHandler::~DownloadHandler() = default;

void DownloadHandler::attachConnection(const http::ConnectionInfo& connection) {
    connection_ = std::make_unique<http::ConnectionInfo>(connection);
    _buildRouteTables();
    _registerAdditionalEndpoints(server);
    _extraHeaders.clear();
    _downloadStartTime.reset();
    _setupConnection();
}

void DownloadHandler::_buildRouteTables() {
    getPathMap["/"] = [this](const Query&) { landing(false); };
    getPathMap[""] = [this](const Query&) { landing(false); };
    headPathMap["/"] = [this] { landing(true); };
    headPathMap[""] = [this] { landing(true); };
    headPathMap["/static/index.html"] = [this] {
        path = "/static/index.html";
        if (!serveStatic()) sendError(404, "File not found");
    };
    getPathMap["/download"] = [this](const Query& q) { downloadRoute(q); };
    getPathMap["/checksum"] = [this](const Query&) { checksumRoute(); };
    getPathMap["/e2ee/manifest"] = [this](const Query&) { e2eeManifestRoute(); };
    getPathMap["/e2ee/tags"] = [this](const Query& q) { e2eeTagsRoute(q); };
    postPathMap["/complete"] = [this](const Dict& body) { completeRoute(body); };
    postPathMap["/e2ee/init"] = [this](const Dict& body) { e2eeInitRoute(body); };
    headPathMap["/download"] = [this] { downloadHeadRoute(); };
    postPathMap["/auth"] = [this](const Dict& body) { authRoute(body); };
    postPathMap["/email/request"] = [this](const Dict& body) { emailRequestRoute(body); };
    getPathMap["/static/index.html"] = [this](const Query& q) { downloadPageRoute(q); };
    for (const char* p : {PROGRESS_SERVICE_WORKER_PATH, CHECKSUM_SCRIPT_PATH, E2EE_SCRIPT_PATH})
        getPathMap[p] = [this](const Query&) { staticScriptRoute(); };
    for (const char* p : {"/offer", "/answer", "/candidate", "/complete"})
        headPathMap[p] = [this] { forbidden(); };
    addStatusRoutes(*this);
    addWebRTCRoutes(*this);
}

void DownloadHandler::_registerAdditionalEndpoints(Server& srv) {
    auto copyOf = [](const auto& map) {
        auto dict = makeDict();
        for (const auto& [key, route] : map) dict->set(key, Value::object(route));
        return dict;
    };
    auto getCopy = copyOf(getPathMap);
    auto postCopy = copyOf(postPathMap);
    auto headCopy = copyOf(headPathMap);
    PWKEvent::serverEndpointsRegister.trigger(Payload{
        {"handler", Value::object(this, "DownloadHandler")},
        {"server", Value::object(&srv, "Server")},
        {"getPathMap", Value(getCopy)},
        {"postPathMap", Value(postCopy)},
        {"headPathMap", Value(headCopy)},
    });
    // Only new paths come back: a built-in route is never replaced or removed.
    auto copyBack = [](auto& map, const Dict& copy) {
        using Route = typename std::decay_t<decltype(map)>::mapped_type;
        for (const auto& [key, value] : copy) {
            if (map.count(key)) continue;
            if (const Route* route = value.template objectAs<Route>()) map[key] = *route;
            else log().warning("Ignoring endpoint '{}': not a route operation", key);
        }
    };
    copyBack(getPathMap, *getCopy);
    copyBack(postPathMap, *postCopy);
    copyBack(headPathMap, *headCopy);
}

std::string DownloadHandler::_transformStaticIndexContent(std::string content,
                                                          const Query& args) {
    DownloadPageData data;
    data.uid = server.uid;
    if (const auto& reader = server.reader) {
        data.fileName = reader->contentName();
        data.fileSize = reader->size();
    }
    if (const auto& auth = server.config.recipientAuth) {
        data.checks = {auth->requiresPickup(), auth->requiresPubkey(), auth->requiresEmail(),
                       auth->challengeCiphertextsBase64(), auth->recipientEmails};
    }
    data.flags = downloadPageFlags(args, server.config.defaultWebRTC);
    data.torEnabled = server.config.torEnabled;
    data.staticServer = pageSetting(Replaceable::STATIC_SERVER);
    data.downloadNote = pageSetting(Replaceable::DOWNLOAD_NOTE);
    data.copyright = pageSetting(Replaceable::COPYRIGHT);
    return fillDownloadPage(std::move(content), data);
}

HTTPAuth DownloadHandler::auth() const {
    return HTTPAuth{server.config.authUser, server.config.authPassword};
}

http::Exchange& DownloadHandler::exchange() {
    if (!exchange_) throw RuntimeError("no request is being answered");
    return *exchange_;
}

std::optional<std::string> DownloadHandler::requestHeader(std::string_view name) const {
    return exchange_ ? exchange_->request().header(name) : std::nullopt;
}

std::optional<std::string> DownloadHandler::_requestHeader(std::string_view name) const {
    return requestHeader(name);
}

std::optional<std::string> DownloadHandler::_clientHost() const {
    if (!connection_ || connection_->clientHost.empty()) return std::nullopt;
    return connection_->clientHost;
}

void DownloadHandler::_sendAuthReply(int status, const http::Headers& headers,
                                     std::string_view body) {
    sendReply(status, "", headers, body, true);
}

// --- parsing helpers ---------------------------------------------------------------------

std::optional<bool> DownloadHandler::parseURLBooleanParam(const std::optional<std::string>& value) {
    if (!value || value->empty()) return false;
    std::string v = asciiLower(*value);
    if (v == "true" || v == "1" || v == "on" || v == "yes") return true;
    if (v == "false" || v == "0" || v == "off" || v == "no") return false;
    return std::nullopt;
}

std::optional<std::string> DownloadHandler::queryValue(const Query& q, const std::string& key) {
    auto it = q.find(key);
    if (it == q.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

DownloadHandler::Query DownloadHandler::parseQuery(std::string_view text) {
    Query out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(pos, amp - pos);
        pos = amp + 1;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;  // no value: a blank one, dropped
        std::string name(piece.substr(0, eq)), value(piece.substr(eq + 1));
        if (value.empty()) continue;
        for (char& c : name)
            if (c == '+') c = ' ';
        for (char& c : value)
            if (c == '+') c = ' ';
        out[replaceInvalidUtf8(percentDecode(name))].push_back(
            replaceInvalidUtf8(percentDecode(value)));
    }
    return out;
}

std::optional<DownloadHandler::Range> DownloadHandler::parseRange(std::string_view value) {
    auto digits = [](std::string_view s, std::uint64_t& out) {
        if (s.empty()) return false;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            auto d = static_cast<std::uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) return false;  // too large to be a position
            v = v * 10 + d;
        }
        out = v;
        return true;
    };
    // The first "bytes=" after which the rest is "N-" or "N-M" up to the end.
    for (std::size_t at = value.find("bytes="); at != std::string_view::npos;
         at = value.find("bytes=", at + 1)) {
        std::string_view rest = value.substr(at + 6);
        std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        Range r;
        if (!digits(rest.substr(0, dash), r.start)) continue;
        std::string_view endText = rest.substr(dash + 1);
        if (!endText.empty()) {
            std::uint64_t end = 0;
            if (!digits(endText, end)) continue;
            if (end < r.start) return std::nullopt;
            r.end = end;
        }
        return r;
    }
    return std::nullopt;
}

std::string DownloadHandler::quote(std::string_view text) { return percentEncode(text, "/"); }

// --- replies ------------------------------------------------------------------------------

http::Headers DownloadHandler::finishingHeaders(bool authChallenge) {
    http::Headers h;
    const std::string& version = publicVersion();
    h.push_back({"Server", "PWK Server/" + version});
    h.push_back({"Last-Modified", http::localTimeText()});
    const auto& reader = server.reader;
    std::optional<std::uint64_t> size = reader ? reader->size() : std::nullopt;
    if (reader && reader->supportsRange() && size) {
        h.push_back({"Accept-Ranges", "bytes"});
        h.push_back({"ETag", processEtag()});
    }
    h.push_back({"PWK-Server", version});
    if (!authChallenge) {
        h.push_back({"PWK-FileName", quote(reader ? reader->contentName() : "")});
        h.push_back({"PWK-FileSize", size ? std::to_string(*size) : "-1"});
    }
    std::string mode = server.config.defaultWebRTC ? "P2P" : "HTTP";
    if (server.config.e2eeEnabled) mode += "+E2EE";
    h.push_back({"PWK-Mode", mode});
    h.push_back({"PWK-DownloadId", _downloadId});
    for (auto& extra : _extraHeaders) h.push_back(std::move(extra));
    _extraHeaders.clear();
    return h;
}

void DownloadHandler::sendReplyHead(int status, std::string_view reason,
                                    const http::Headers& headers) {
    http::Headers all;
    all.reserve(headers.size() + 12);
    all.push_back({"Date", http::localTimeText()});
    all.insert(all.end(), headers.begin(), headers.end());
    auto finish = finishingHeaders(false);
    all.insert(all.end(), finish.begin(), finish.end());
    exchange().sendHead(status, reason, all);
}

void DownloadHandler::sendReply(int status, std::string_view reason, const http::Headers& headers,
                                std::string_view body, bool authChallenge) {
    http::Response r;
    r.status = status;
    r.reason = std::string(reason);
    r.headers.push_back({"Date", http::localTimeText()});
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    auto finish = finishingHeaders(authChallenge);
    r.headers.insert(r.headers.end(), finish.begin(), finish.end());
    r.body = std::string(body);
    exchange().send(r);
}

void DownloadHandler::logErrorReply(int status, std::string_view message) const {
    if (status == 400 || status == 404) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &tm);
    std::string host = connection_ ? connection_->clientHost : "-";
    std::fprintf(stderr, "%s - - [%s] code %d, message %s\n", host.c_str(), when, status,
                 http::escapeForLog(message).c_str());
}

void DownloadHandler::sendError(int status, std::string_view message) {
    std::string phrase(http::standardReason(status));
    std::string reason = message.empty() ? phrase : std::string(message);
    logErrorReply(status, reason);
    std::string body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
                       "<p>Error code: " +
                       std::to_string(status) + "</p>\n<p>Message: " + htmlEscape(reason) +
                       ".</p>\n</body>\n</html>\n";
    exchange().closeConnection();
    bool withBody = status >= 200 && status != 204 && status != 304;
    http::Headers headers{{"Connection", "close"}};
    if (withBody) {
        headers.push_back({"Content-Type", "text/html;charset=utf-8"});
        headers.push_back({"Content-Length", std::to_string(body.size())});
    }
    sendReply(status, phrase, headers, withBody ? std::string_view(body) : std::string_view());
}

void DownloadHandler::sendInternalError(std::string_view context, const std::exception& failure) {
    log().error("{}: {}", context, failure.what());
    sendError(500);
}

void DownloadHandler::_sendBytes(std::string_view payload, std::string_view contentType,
                                 const http::Headers& extraHeaders) {
    http::Headers headers{{"Content-Type", std::string(contentType)},
                          {"Content-Length", std::to_string(payload.size())}};
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    sendReply(200, "", headers, payload);
}

void DownloadHandler::_handle404(const std::optional<std::string>& message) {
    if (message) log().debug("{}", http::escapeForLog(*message));
    sendReply(404, "", {{"Content-Type", "text/html"}, {"Content-Length", "3"}}, "404");
}

void DownloadHandler::forbidden() {
    // An explicit empty body keeps the connection usable for the next request.
    sendReply(403, "", {{"Content-Length", "0"}}, "");
}

DownloadHandler::FileInfo DownloadHandler::_getFileInfo(bool quoteName) const {
    FileInfo info;
    info.reader = server.reader;
    if (!info.reader) return info;
    info.name = quoteName ? quote(info.reader->contentName()) : info.reader->contentName();
    info.size = info.reader->size();
    info.contentType = info.reader->contentType();
    info.path = (fs::path(server.directory) / server.file).string();
    return info;
}

// --- dispatch -------------------------------------------------------------------------------

void DownloadHandler::handle(http::Exchange& ex) {
    ExchangeScope scope(exchange_, ex);
    dispatch();
}

void DownloadHandler::handleBadRequest(http::Exchange& ex, int status, std::string_view message) {
    ExchangeScope scope(exchange_, ex);
    sendError(status, message);
}

void DownloadHandler::connectionClosed() {
    if (!server.stop.load()) return;
    try {
        server.shutdown();
    } catch (const std::exception& e) {
        log().error("Shutdown after the connection ended failed: {}", e.what());
    }
}

void DownloadHandler::dispatch() {
    const auto& request = exchange().request();
    const std::string& method = request.method;
    range.reset();
    rangeHeaderPresent = false;
    query.clear();
    if (method != "GET" && method != "HEAD" && method != "POST") {
        sendError(501, "Unsupported method ('" + method + "')");
        return;
    }
    if (!handleAuthentication()) return;

    std::string_view target = request.target;
    std::size_t q = target.find('?');
    std::string rawPath(target.substr(0, q));
    std::string queryText(q == std::string_view::npos ? "" : target.substr(q + 1));
    bool isForbidden = headPathMap.count(rawPath) > 0;
    std::string prefix = "/" + server.uid;
    path = rawPath.rfind(prefix, 0) == 0 ? rawPath.substr(prefix.size()) : rawPath;
    if (isForbidden) {
        forbidden();
        return;
    }
    query = parseQuery(queryText);
    if (method == "GET") doGet();
    else if (method == "HEAD") doHead();
    else doPost();
}

void DownloadHandler::doGet() {
    if (auto value = requestHeader("Range")) {
        std::string trimmed = *value;
        trimmed.erase(0, trimmed.find_first_not_of(" \t"));
        // A blank value asks for no range, as if the header were absent.
        if (!trimmed.empty()) {
            rangeHeaderPresent = true;
            range = parseRange(trimmed);
            if (!range) log().info("Invalid Range header: {}", http::escapeForLog(*value));
        }
    }
    auto it = getPathMap.find(path);
    if (it != getPathMap.end()) {
        it->second(query);
        return;
    }
    if (!serveStatic()) _handle404("Not Found: " + path);
}

void DownloadHandler::doHead() {
    if (auto it = headPathMap.find(path); it != headPathMap.end()) {
        it->second();
        return;
    }
    if (auto it = getPathMap.find(path); it != getPathMap.end()) {
        it->second(query);  // the exchange drops the body of a HEAD reply
        return;
    }
    if (!serveStatic()) _handle404("Not Found: " + path);
}

void DownloadHandler::doPost() {
    const std::string& raw = exchange().request().body;
    OrderedJson body = OrderedJson::object();
    // Invalid JSON ends the connection without a reply; the server's error hook logs it.
    if (!raw.empty()) body = OrderedJson::parse(raw);

    auto it = postPathMap.find(path);
    if (it == postPathMap.end()) {
        _handle404("Not Found");
        return;
    }
    Value data;
    try {
        data = fromOrderedJson(body);
    } catch (const JsonTooDeepError& e) {
        log().info("POST {} refused: {}", http::escapeForLog(path), e.what());
        sendError(400, "");
        return;
    }
    try {
        if (!data.isDict()) throw TypeError("JSON body is not an object");
        it->second(data.asDict());
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected during POST {}: {}", path, e.what());
        exchange().closeConnection();
    } catch (const std::exception& e) {
        if (exchange().headSent()) throw;
        sendInternalError("POST " + http::escapeForLog(path) + " failed", e);
    }
}

void DownloadHandler::landing(bool head) {
    std::string target = landingTarget(requestHeader("User-Agent"));
    path = target;
    if (head) {
        if (auto it = headPathMap.find(target); it != headPathMap.end()) {
            it->second();
            return;
        }
    }
    if (auto it = getPathMap.find(target); it != getPathMap.end()) {
        it->second(query);
        return;
    }
    log().error("Redirect handler not found for {}", target);
    sendError(500, "Redirect handler not found");
}

namespace {

// The components of a decoded request path under "/static/", normalised; absent for a path
// that is not there, holds a NUL, or climbs above the root.
std::optional<std::vector<std::string>> staticPathParts(const std::string& decoded) {
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= decoded.size()) {
        std::size_t slash = decoded.find('/', pos);
        if (slash == std::string::npos) slash = decoded.size();
        std::string part = decoded.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty() || parts.front() != "static" || decoded.rfind("/static/", 0) != 0)
        return std::nullopt;
    return parts;
}

}  // namespace

bool DownloadHandler::serveStatic(const http::Headers& extraHeaders) {
    // Decode, normalise, and keep to the static folder: nothing outside it is ever opened.
    std::string decoded = percentDecode(path.substr(0, path.find('#')));
    auto staticParts = staticPathParts(decoded);
    if (!staticParts) return false;
    const std::vector<std::string>& parts = *staticParts;
    if (server.staticRoot.empty()) {
        sendError(404, "File not found");
        return true;
    }
    std::error_code ec;
    fs::path root = fs::canonical(server.staticRoot, ec);
    if (ec) {
        sendError(404, "File not found");
        return true;
    }
    fs::path candidate = root;
    for (std::size_t i = 1; i < parts.size(); ++i) candidate /= parts[i];
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    auto inside = [&](const fs::path& p) {
        auto r = root.begin();
        auto c = p.begin();
        for (; r != root.end(); ++r, ++c)
            if (c == p.end() || *r != *c) return false;
        return true;
    };
    if (ec || !inside(resolved)) {
        sendError(404, "File not found");
        return true;
    }

    try {
        if (fs::is_directory(resolved, ec)) {
            const std::string& target = exchange().request().target;
            std::string rawPath = target.substr(0, target.find('?'));
            if (rawPath.empty() || rawPath.back() != '/') {
                std::string location = rawPath + "/";
                if (auto q = target.find('?'); q != std::string::npos) location += target.substr(q);
                sendReply(301, "", {{"Location", location}, {"Content-Length", "0"}}, "");
                return true;
            }
            bool index = false;
            for (const char* name : {"index.html", "index.htm"}) {
                if (fs::is_regular_file(resolved / name, ec)) {
                    resolved /= name;
                    index = true;
                    break;
                }
            }
            if (!index) {
                std::vector<std::string> names;
                for (const auto& entry : fs::directory_iterator(resolved, ec)) {
                    std::string name = entry.path().filename().string();
                    if (entry.is_directory(ec)) name += "/";
                    names.push_back(name);
                }
                std::sort(names.begin(), names.end());
                std::string shown = htmlEscape(replaceInvalidUtf8(percentDecode(rawPath)));
                std::string body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta "
                                   "charset=\"utf-8\">\n<title>Directory listing for " +
                                   shown + "</title>\n</head>\n<body>\n<h1>Directory listing for " +
                                   shown + "</h1>\n<hr>\n<ul>\n";
                for (const auto& name : names)
                    body += "<li><a href=\"" + htmlEscape(quote(name)) + "\">" +
                            htmlEscape(replaceInvalidUtf8(name)) + "</a></li>\n";
                body += "</ul>\n<hr>\n</body>\n</html>\n";
                sendReply(200, "",
                          {{"Content-type", "text/html; charset=utf-8"},
                           {"Content-Length", std::to_string(body.size())}},
                          body);
                return true;
            }
        }
        struct stat st{};
        if (!fs::is_regular_file(resolved, ec) || ::stat(resolved.c_str(), &st) != 0 ||
            (!decoded.empty() && decoded.back() == '/')) {
            sendError(404, "File not found");
            return true;
        }
        std::ifstream in(resolved, std::ios::binary);
        if (!in) {
            sendError(404, "File not found");
            return true;
        }
        http::Headers headers{{"Content-type", staticMediaType(resolved)},
                              {"Content-Length", std::to_string(st.st_size)},
                              {"Last-Modified", httpDate(st.st_mtime)}};
        headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
        sendReplyHead(200, "", headers);
        if (!exchange().headOnly()) {
            std::vector<char> buffer(1 << 20);
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                auto n = static_cast<std::size_t>(in.gcount());
                if (n == 0) break;
                exchange().write(buffer.data(), n);
            }
        }
        exchange().finish();
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected while a static file was served: {}", e.what());
        exchange().closeConnection();
    } catch (const std::exception& e) {
        if (exchange().headSent()) throw;
        sendInternalError("Static file " + http::escapeForLog(path) + " failed", e);
    }
    return true;
}

// --- the download page and its scripts --------------------------------------------------------

void DownloadHandler::downloadPageRoute(const Query& args) {
    if (server.staticRoot.empty()) {
        sendError(404, "File not found");
        return;
    }
    std::string page;
    try {
        // Read on every request: the template may be replaced while the share runs.
        page = _transformStaticIndexContent(readDownloadPageTemplate(server.staticRoot), args);
    } catch (const std::exception& e) {
        sendInternalError("Download page failed", e);
        return;
    }
    // An invalid Range header left `range` empty: the whole page, 200.
    PageReply reply = pageReply(page, range);
    sendReply(reply.status, "", reply.headers, reply.body);
}

void DownloadHandler::staticScriptRoute() {
    std::string setting = pageSetting(Replaceable::STATIC_SERVER);
    if (isRemoteStaticServer(setting)) {
        PageReply reply = relayStaticScript(setting, path);
        if (reply.status >= 400) {
            sendError(reply.status, reply.body);
            return;
        }
        sendReply(reply.status, "", reply.headers, reply.body);
        return;
    }
    if (!serveStatic(staticScriptHeaders(path))) _handle404("Not Found: " + path);
}

}  // namespace pwk
