/*
 * Answers the requests of one connection. attachConnection() fills the route tables; handle() then
 * runs dispatch(), which checks and authenticates a request, takes the identifier off its path and
 * passes it to a table entry or a static file. Replies leave through sendReply() or
 * sendReplyHead(), which add the common headers. Path, query, range and contentShown_ are members
 * that describe the current request, so a handler can work on one exchange at a time. Extensions
 * wrap the page text and the download actions.
 */
#include "bases/Server/DownloadHandler.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Http/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/ClientLineGate.h"
#include "bases/Server/DownloadPage.h"
#include "bases/Server/E2EERoutes.h"
#include "bases/Server/Server.h"
#include "bases/Server/StaticFileServer.h"
#include "bases/Server/StatusRoutes.h"
#include "bases/Server/Types.h"
#include "bases/Server/WebRTCRoutes.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/Utils/Strings.h"

namespace pwk {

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

// Clears the per-request pointer to the exchange on every way out.
struct ExchangeScope {
    // Refers to the handler's exchange_ member. The destructor sets it to null rather than to its
    // former value, so scopes on one handler must not nest.
    http::Exchange*& slot;
    ExchangeScope(http::Exchange*& s, http::Exchange& e) : slot(s) { slot = &e; }
    ~ExchangeScope() { slot = nullptr; }
};

} // namespace

// Order decides, since the first rule with a match wins. A group matches when all its tokens occur
// in the user agent, and one matching group is enough for the rule. PowerShell and many in-app
// browsers also send "Mozilla", so they have to stand before BROWSER or they would be taken for
// ordinary browsers. Tokens must be lower case, as landingTarget() lowers the text it searches.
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
            for (const auto& token : group)
                all = all && ua.find(token) != std::string::npos;
            if (all) return rule.target;
        }
    }
    // A client such as "curl/8.5.0" matches no token and gets the download itself, as does one
    // that sends no user agent.
    return "/download";
}

DownloadHandler::DownloadHandler(Server& server_) : server(server_), _downloadId(randomUuid()) {}

DownloadHandler::~DownloadHandler() = default;

void DownloadHandler::addExtension(std::shared_ptr<Extension> extension) {
    if (extension) extensions_.push_back(std::move(extension));
}

// Runs the extensions around the handler's own step, the last added outermost. With A and B added
// in that order, B runs first, its next() runs A, and A's next() runs own(). An extension that
// does not call next() leaves out everything further in, and its return value stands. The closures
// refer to locals of this call, so next() must not be kept for later.
template <class R, class Step, class Own>
R DownloadHandler::runChain(const Step& step, const Own& own) {
    std::function<R(std::size_t)> at = [&](std::size_t i) -> R {
        if (i == 0) return own();
        return step(*extensions_[i - 1], [&] { return at(i - 1); });
    };
    return at(extensions_.size());
}

// The same nesting as runChain(), written out because the text travels inwards: what an extension
// hands to next() is what the one added before it receives, and the own step fills in whatever
// text reaches it.
std::string DownloadHandler::transformStaticIndexContent(std::string content, const Query& args) {
    std::function<std::string(std::size_t, std::string)> at = [&](std::size_t i, std::string text) {
        if (i == 0) return _transformStaticIndexContent(std::move(text), args);
        return extensions_[i - 1]->transformPage(*this, std::move(text), args,
                                                 [&](std::string next) { return at(i - 1, next); });
    };
    return at(extensions_.size(), std::move(content));
}

std::pair<std::string, std::string>
DownloadHandler::buildDownloadCompleteResponse(const Dict& data) {
    using Reply = std::pair<std::string, std::string>;
    return runChain<Reply>(
        [&](Extension& e, const Extension::CompleteNext& next) {
            return e.completeResponse(*this, data, next);
        },
        [&] { return _buildDownloadCompleteResponse(data); });
}

void DownloadHandler::handleStartDownloadActions(std::optional<std::uint64_t> size) {
    runChain<void>(
        [&](Extension& e, const Extension::Next& next) { e.startActions(*this, size, next); },
        [&] { _handleStartDownloadActions(size); });
}

void DownloadHandler::handlePostDownloadActions(std::optional<std::uint64_t> size) {
    runChain<void>(
        [&](Extension& e, const Extension::Next& next) { e.postActions(*this, size, next); },
        [&] { _handlePostDownloadActions(size); });
}

void DownloadHandler::handleDownloadExceptionActions(std::exception_ptr error) {
    runChain<void>(
        [&](Extension& e, const Extension::Next& next) { e.exceptionActions(*this, error, next); },
        [&] { _handleDownloadExceptionActions(error); });
}

void DownloadHandler::attachConnection(const http::ConnectionInfo& connection) {
    connection_ = std::make_unique<http::ConnectionInfo>(connection);
    // The built-in routes have to be in place first, because _registerAdditionalEndpoints()
    // recognises a new path by its absence from the tables. Extensions come last and work on the
    // handler itself, not on copies.
    _buildRouteTables();
    _registerAdditionalEndpoints(server);
    for (const auto& extension : extensions_)
        extension->registerEndpoints(*this);
    _extraHeaders.clear();
    _downloadStartTime.reset();
    _setupConnection();
}

void DownloadHandler::_buildRouteTables() {
    // Both forms are needed: with the identifier "abc", "/abc/" leaves "/" and "/abc" leaves an
    // empty path.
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
    postPathMap["/complete"] = [this](const Dict& body) { completeRoute(body); };
    headPathMap["/download"] = [this] { downloadHeadRoute(); };
    postPathMap["/auth"] = [this](const Dict& body) { authRoute(body); };
    postPathMap["/email/request"] = [this](const Dict& body) { emailRequestRoute(body); };
    // The keys of headPathMap have a second use: dispatch() refuses a request of any method whose
    // path is one of them without the identifier. Entering a path here therefore also closes its
    // bare form to GET and POST.
    for (const char* p : {"/offer", "/answer", "/candidate", "/complete"})
        headPathMap[p] = [this] { forbidden(); };
    addDownloadPageRoutes(*this);
    addE2EERoutes(*this);
    addStatusRoutes(*this);
    addWebRTCRoutes(*this);
}

void DownloadHandler::_registerAdditionalEndpoints(Server& srv) {
    // Listeners receive dictionaries with copies of the routes, so replacing or removing an entry
    // there does not change the handler's own tables.
    auto copyOf = [](const auto& map) {
        auto dict = makeDict();
        for (const auto& [key, route] : map)
            dict->set(key, Value::object(route));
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
            // A value that does not hold this table's own route type is skipped with a warning,
            // and the remaining entries are still taken over.
            if (const Route* route = value.template objectAs<Route>())
                map[key] = *route;
            else
                log().warning("Ignoring endpoint '{}': not a route operation", key);
        }
    };
    copyBack(getPathMap, *getCopy);
    copyBack(postPathMap, *postCopy);
    copyBack(headPathMap, *headCopy);
}

std::string DownloadHandler::_transformStaticIndexContent(std::string content, const Query& args) {
    DownloadPageData data = downloadPageData(server, args);
    // Unlike in the chains, the extensions run in the order they were added, so a later one sees
    // and can change what earlier ones filled in.
    for (const auto& extension : extensions_)
        extension->fillPageData(*this, data);
    return fillDownloadPage(std::move(content), data);
}

HTTPAuth DownloadHandler::auth() const {
    return HTTPAuth{server.config().authUser, server.config().authPassword};
}

http::Exchange& DownloadHandler::exchange() {
    if (!exchange_) throw RuntimeError("no request is being answered");
    return *exchange_;
}

// Outside a request this gives nothing, whereas exchange() throws.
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
    // The last argument marks the reply as an authentication challenge, which keeps the content's
    // name and size out of its headers.
    sendReply(status, "", headers, body, true);
}

// Has three outcomes: a missing or empty value counts as false, a known word gives its meaning,
// and anything else, such as "maybe", gives nothing, so a caller can tell a bad value from a plain
// false.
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

// Repeated names collect their values in order, and pieces without a value vanish: "a=1&b=&c&a=2"
// gives only a, with "1" and "2".
DownloadHandler::Query DownloadHandler::parseQuery(std::string_view text) {
    Query out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(pos, amp - pos);
        pos = amp + 1;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue; // no value: a blank one, dropped
        std::string name(piece.substr(0, eq)), value(piece.substr(eq + 1));
        if (value.empty()) continue;
        // Plus signs are turned into spaces before percent-decoding; the other way round, an
        // encoded plus ("%2B") would end up as a space too.
        for (char& c : name)
            if (c == '+') c = ' ';
        for (char& c : value)
            if (c == '+') c = ' ';
        out[replaceInvalidUtf8(percentDecode(name))].push_back(
            replaceInvalidUtf8(percentDecode(value)));
    }
    return out;
}

// "bytes=100-199" gives 100 and 199, and "bytes=100-" gives 100 with an open end. The numbers are
// not compared with the content's size here, so that is left to whoever uses the range.
std::optional<DownloadHandler::Range> DownloadHandler::parseRange(std::string_view value) {
    // The first "bytes=" after which the rest is "N-" or "N-M" up to the end.
    for (std::size_t at = value.find("bytes="); at != std::string_view::npos;
         at = value.find("bytes=", at + 1)) {
        std::string_view rest = value.substr(at + 6);
        std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        auto start = parseDigits(rest.substr(0, dash));
        if (!start) continue;
        Range r{*start, std::nullopt};
        std::string_view endText = rest.substr(dash + 1);
        if (!endText.empty()) {
            auto end = parseDigits(endText);
            if (!end) continue;
            // A backwards range such as "bytes=200-100" ends the search at once, while text that
            // cannot be read only moves it on to the next "bytes=".
            if (*end < r.start) return std::nullopt;
            r.end = end;
        }
        return r;
    }
    return std::nullopt;
}

std::string DownloadHandler::quote(std::string_view text) { return percentEncode(text, "/"); }

// Collects the headers that end every reply built here. It empties _extraHeaders on the way, so it
// must be called once per reply: queued headers go out with the next reply and no other.
http::Headers DownloadHandler::finishingHeaders(bool authChallenge) {
    http::Headers h;
    const std::string& version = publicVersion();
    h.push_back({"Server", "PWK Server/" + version});
    h.push_back({"Last-Modified", http::localTimeText()});
    const auto& reader = server.reader();
    std::optional<std::uint64_t> size = reader ? reader->size() : std::nullopt;
    // Resuming is offered only when the reader can start in the middle and the total size is
    // known.
    if (reader && reader->supportsRange() && size) {
        h.push_back({"Accept-Ranges", "bytes"});
        h.push_back({"ETag", processEtag()});
    }
    h.push_back({"PWK-Server", version});
    // Name and size appear only after dispatch() or a later step has set contentShown_, and not on
    // a challenge. An unknown size is sent as "-1".
    if (!authChallenge && contentShown_) {
        h.push_back({"PWK-FileName", quote(reader ? reader->contentName() : "")});
        h.push_back({"PWK-FileSize", size ? std::to_string(*size) : "-1"});
    }
    std::string mode = server.config().defaultWebRTC ? "P2P" : "HTTP";
    if (server.config().e2eeEnabled) mode += "+E2EE";
    h.push_back({"PWK-Mode", mode});
    h.push_back({"PWK-DownloadId", _downloadId});
    for (auto& extra : _extraHeaders)
        h.push_back(std::move(extra));
    _extraHeaders.clear();
    return h;
}

void DownloadHandler::sendReplyHead(int status, std::string_view reason,
                                    const http::Headers& headers) {
    http::Headers all;
    // Date and at most nine fixed finishing headers make ten, which leaves room for two queued
    // extras; more only cost a reallocation.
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
    // These two statuses leave no console line.
    if (status == 400 || status == 404) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &tm);
    std::string host = connection_ ? connection_->clientHost : "-";
    // The message may carry what a client sent (a method, a path): cut and rate-limited, so a
    // flood of bad requests cannot fill the console.
    static ClientLineGate gate;
    // The gate is static, so its limit of ten lines a second is shared by the connections of the
    // whole process, not granted to each. The cut applies to the finished line, so host and time
    // count towards the 200 characters.
    std::string line = host + " - - [" + when + "] code " + std::to_string(status) + ", message " +
                       http::escapeForLog(message);
    for (const auto& text : gate.admit(line))
        std::fprintf(stderr, "%s\n", text.c_str());
}

// The message goes to the console and, HTML-escaped, into the page, while the status line carries
// only the standard phrase. Client text inside a message, such as an unknown method, thus stays
// out of the reply's head.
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
    // HTTP allows no body with 1xx, 204 and 304, so these go out without a content type and length
    // as well.
    bool withBody = status >= 200 && status != 204 && status != 304;
    http::Headers headers{{"Connection", "close"}};
    if (withBody) {
        headers.push_back({"Content-Type", "text/html;charset=utf-8"});
        headers.push_back({"Content-Length", std::to_string(body.size())});
    }
    sendReply(status, phrase, headers, withBody ? std::string_view(body) : std::string_view());
}

// The failure's text goes to the log only; the client sees a plain 500 page.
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
    // The length is written out by hand and has to change together with the body text.
    sendReply(404, "", {{"Content-Type", "text/html"}, {"Content-Length", "3"}}, "404");
}

void DownloadHandler::forbidden() {
    // An explicit empty body keeps the connection usable for the next request. A client that
    // lacks the identifier learns nothing of the content, its name and size included.
    sendReply(403, "", {{"Content-Length", "0"}}, "", true);
}

DownloadHandler::FileInfo DownloadHandler::_getFileInfo(bool quoteName) const {
    FileInfo info;
    info.reader = server.reader();
    // Without a reader the other fields keep their defaults, so the reader has to be tested before
    // they are used.
    if (!info.reader) return info;
    info.name = quoteName ? quote(info.reader->contentName()) : info.reader->contentName();
    info.size = info.reader->size();
    info.contentType = info.reader->contentType();
    info.path = (std::filesystem::path(server.directory()) / server.file()).string();
    return info;
}

void DownloadHandler::handle(http::Exchange& ex) {
    ExchangeScope scope(exchange_, ex);
    dispatch();
}

// Lets code outside dispatch() send replies through this handler. Path, query, range and
// contentShown_ are not reset, so the step sees what the last request left there.
void DownloadHandler::onExchange(http::Exchange& ex, const std::function<void()>& step) {
    ExchangeScope scope(exchange_, ex);
    step();
}

void DownloadHandler::handleBadRequest(http::Exchange& ex, int status, std::string_view message) {
    ExchangeScope scope(exchange_, ex);
    // dispatch() has not run for this request, so the flag may still be set from an earlier one on
    // the same connection, and the error reply would then carry the content's name and size.
    contentShown_ = false;
    sendError(status, message);
}

void DownloadHandler::connectionClosed() {
    // An ordinary close does nothing; only when the server is already stopping does the end of a
    // connection call shutdown().
    if (!server.stopping()) return;
    try {
        server.shutdown();
    } catch (const std::exception& e) {
        log().error("Shutdown after the connection ended failed: {}", e.what());
    }
}

void DownloadHandler::dispatch() {
    const auto& request = exchange().request();
    const std::string& method = request.method;
    // The handler outlives a request, so what the previous one left is cleared before anything can
    // reply. With contentShown_ false, the early error replies below reveal no name or size.
    range.reset();
    rangeHeaderPresent = false;
    query.clear();
    contentShown_ = false;
    // One Host, as HTTP/1.1 asks: with none or two, which site is meant is a guess.
    std::size_t hosts = 0;
    for (const auto& h : request.headers)
        hosts += http::headerNameEquals(h.name, "Host") ? 1 : 0;
    bool modern =
        request.versionMajor > 1 || (request.versionMajor == 1 && request.versionMinor >= 1);
    // A request older than HTTP/1.1 may come without Host, but two Host headers are refused in
    // every version.
    if (hosts > 1 || (hosts == 0 && modern)) {
        sendError(400, hosts ? "More than one Host header" : "No Host header");
        return;
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
        sendError(501, "Unsupported method ('" + method + "')");
        return;
    }
    // Comes before the path is looked at, so no route, static file or 403 is reached until it has
    // returned true.
    if (!handleAuthentication()) return;

    std::string_view target = request.target;
    std::size_t q = target.find('?');
    std::string rawPath(target.substr(0, q));
    std::string queryText(q == std::string_view::npos ? "" : target.substr(q + 1));
    // Looks up the path as it was sent: a bare "/download" is a key and will be refused, while
    // "/abc/download" is not. The answer waits until contentShown_ is set below.
    bool isForbidden = headPathMap.count(rawPath) > 0;
    std::string prefix = "/" + server.uid();
    // The identifier is a whole path segment: an identifier "s" must not cut "/static/...".
    underIdentifier_ = rawPath.rfind(prefix, 0) == 0 &&
                       (rawPath.size() == prefix.size() || rawPath[prefix.size()] == '/');
    // With the identifier "abc", "/abc/download" becomes "/download" and "/abc" becomes empty,
    // while "/abcd/x" and "/static/app.js" stay whole. The path is not percent-decoded, so routes
    // match the raw spelling.
    path = underIdentifier_ ? rawPath.substr(prefix.size()) : rawPath;
    const auto& checks = server.config().recipientAuth;
    // While recipient checks are enabled, the identifier alone does not reveal the content, so the
    // flag stays false here.
    contentShown_ = underIdentifier_ && !(checks && checks->isEnabled());
    if (isForbidden) {
        forbidden();
        return;
    }
    query = parseQuery(queryText);
    if (method == "GET")
        doGet();
    else if (method == "HEAD")
        doHead();
    else
        doPost();
}

void DownloadHandler::doGet() {
    if (auto value = requestHeader("Range")) {
        std::string trimmed = *value;
        trimmed.erase(0, trimmed.find_first_not_of(" \t"));
        // A blank value asks for no range, as if the header were absent.
        if (!trimmed.empty()) {
            // Set even if parsing fails, so a download route can tell a malformed Range from none
            // at all.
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

// A HEAD request prefers its own entry and otherwise runs the GET route for the same path, so a
// GET route must expect to be called for HEAD too. Range is read in doGet() only and stays unset
// here.
void DownloadHandler::doHead() {
    if (auto it = headPathMap.find(path); it != headPathMap.end()) {
        it->second();
        return;
    }
    if (auto it = getPathMap.find(path); it != getPathMap.end()) {
        it->second(query); // the exchange drops the body of a HEAD reply
        return;
    }
    if (!serveStatic()) _handle404("Not Found: " + path);
}

void DownloadHandler::doPost() {
    const std::string& raw = exchange().request().body;
    // An empty body counts as an empty object, so a route can be posted to without any data.
    OrderedJson body = OrderedJson::object();
    // Invalid JSON ends the connection without a reply (the server's error hook logs it),
    // unless the route answers it 400.
    if (!raw.empty()) {
        try {
            // Parsing comes before the route lookup, so bad JSON sent to an unknown path is
            // treated as bad JSON and not as a 404.
            body = OrderedJson::parse(raw);
        } catch (const OrderedJson::parse_error& e) {
            if (!_answersBadJsonWith400(path)) throw;
            log().info("POST {} refused: {}", http::escapeForLog(path), e.what());
            sendError(400, "Bad JSON");
            return;
        }
    }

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
        // Valid JSON of another kind, such as [1], throws inside this block and is answered with a
        // 500 by the last handler.
        if (!data.isDict()) throw TypeError("JSON body is not an object");
        it->second(data.asDict());
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected during POST {}: {}", path, e.what());
        // The client has gone, so no reply is tried.
        exchange().closeConnection();
    } catch (const std::exception& e) {
        // Once the head is out, a second reply would land in the middle of the first one, so the
        // exception is passed on instead.
        if (exchange().headSent()) throw;
        sendInternalError("POST " + http::escapeForLog(path) + " failed", e);
    }
}

void DownloadHandler::landing(bool head) {
    std::string target = landingTarget(requestHeader("User-Agent"));
    // The target is served within the same request, without a redirect, and path is changed
    // because serveStatic() and the routes read it.
    path = target;
    if (head) {
        if (auto it = headPathMap.find(target); it != headPathMap.end()) {
            it->second();
            return;
        }
    }
    // Also the fallback for HEAD. Each target named in UA_RULES() therefore needs an entry in
    // getPathMap, or a GET of the landing page ends in the 500 below.
    if (auto it = getPathMap.find(target); it != getPathMap.end()) {
        it->second(query);
        return;
    }
    log().error("Redirect handler not found for {}", target);
    sendError(500, "Redirect handler not found");
}

// Works on the member path, so the identifier must already be off it. A false result leaves the
// reply to the caller, and the callers here answer 404.
bool DownloadHandler::serveStatic(const http::Headers& extraHeaders) {
    return StaticFileServer(server.staticRoot()).serve(*this, path, extraHeaders);
}

} // namespace pwk
