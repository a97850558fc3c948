/*
 * Answers requests for the download page and its scripts. addDownloadPageRoutes puts closures into
 * the handler's GET table. A page request reads the template from the static folder, passes it
 * through the handler's transform chain, cuts it to the requested range and sends it.
 * downloadPageData gathers a share's values and fillDownloadPage writes them over the template's
 * placeholders. Scripts come from the local static folder, or are fetched from a remote server
 * when the static server setting holds a web address.
 */
#include "bases/Server/DownloadPage.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "bases/Auth/RecipientAuth.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/Server.h"
#include "bases/Server/StaticFileServer.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Stub/MimeTypes.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Size.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// The logger is looked up on the first call; a local static is initialised once even when several
// connection threads arrive together.
Logger& log() {
    static Logger& logger = getLogger("bases.Server.DownloadPage");
    return logger;
}

// The match is exact and case-sensitive: "True" switches on, while "true", "1" or an unset
// variable leave the switch off.
bool envSwitch(const char* name) {
    auto v = getEnvRaw(name);
    return v && *v == "True";
}

// "video/mp4" gives "video". Without a slash, find() returns npos and the whole text comes back.
std::string firstPart(const std::string& contentType) {
    return contentType.substr(0, contentType.find('/'));
}

// A download-page setting through the settings getter; a process without one (unit tests,
// embedding) reads the replaceable value itself.
std::string pageSetting(Replaceable which) {
    // Any standard exception from the getter is swallowed, so a page can still be built from the
    // fallback below. Values without a case in the switch take the same fallback.
    try {
        auto& settings = SettingsGetter::getInstance();
        switch (which) {
        case Replaceable::STATIC_SERVER:
            return settings.getStaticServer();
        case Replaceable::DOWNLOAD_NOTE:
            return settings.getDownloadNote();
        case Replaceable::COPYRIGHT:
            return settings.getCopyright();
        default:
            break;
        }
    } catch (const std::exception&) {
    }
    return replaceableValue(which);
}

void downloadPageRoute(DownloadHandler& handler, const DownloadHandler::Query& args) {
    const auto& staticRoot = handler.server.staticRoot();
    if (staticRoot.empty()) {
        handler.sendError(404, "File not found");
        return;
    }
    std::string page;
    // Only building the page is guarded. Sending stays outside the try, so a failure halfway
    // through a reply can't start a second, 500 reply on the same connection.
    try {
        // Read on every request: the template may be replaced while the share runs.
        page = handler.transformStaticIndexContent(readDownloadPageTemplate(staticRoot), args);
    } catch (const std::exception& e) {
        handler.sendInternalError("Download page failed", e);
        return;
    }
    // An invalid Range header left `range` empty: the whole page, 200.
    PageReply reply = pageReply(page, handler.range);
    handler.sendReply(reply.status, "", reply.headers, reply.body);
}

void staticScriptRoute(DownloadHandler& handler) {
    const std::string& path = handler.path;
    std::string setting = pageSetting(Replaceable::STATIC_SERVER);
    if (isRemoteStaticServer(setting)) {
        // A failed fetch comes back as status 502 with its reason in the body, which becomes the
        // error page's message here. A fetched script is passed on as it is.
        PageReply reply = relayStaticScript(setting, path);
        if (reply.status >= 400) {
            handler.sendError(reply.status, reply.body);
            return;
        }
        handler.sendReply(reply.status, "", reply.headers, reply.body);
        return;
    }
    StaticFileServer files(handler.server.staticRoot());
    // serve() writes the reply itself and returns whether it did, so the 404 is sent only when
    // nothing has been answered yet.
    if (!files.serve(handler, path, staticScriptHeaders(path)))
        handler._handle404("Not Found: " + path);
}

} // namespace

// The closures hold a plain pointer to the handler whose own map stores them, so the map must not
// be copied to something that outlives the handler. Assignment through [] replaces an entry
// already present under the same path.
void addDownloadPageRoutes(DownloadHandler& handler) {
    DownloadHandler* h = &handler;
    handler.getPathMap["/static/index.html"] = [h](const DownloadHandler::Query& q) {
        downloadPageRoute(*h, q);
    };
    // One closure body fits all these paths because staticScriptRoute takes the script's path from
    // the current request, not from the capture.
    for (const char* p : {PROGRESS_SERVICE_WORKER_PATH, CHECKSUM_SCRIPT_PATH, E2EE_SCRIPT_PATH})
        handler.getPathMap[p] = [h](const DownloadHandler::Query&) { staticScriptRoute(*h); };
}

DownloadPageData downloadPageData(const Server& server, const DownloadHandler::Query& query) {
    DownloadPageData data;
    data.uid = server.uid();
    // Without a reader, name and size keep their defaults; fillDownloadPage then writes an absent
    // size as -1.
    if (const auto& reader = server.reader()) {
        data.fileName = reader->contentName();
        data.fileSize = reader->size();
    }
    if (const auto& auth = server.config().recipientAuth) {
        // Filled by position, so this order must match the field order of the checks struct. The
        // first three values are all switches, and swapping two of them would still compile.
        data.checks = {auth->requiresPickup(), auth->requiresPubkey(), auth->requiresEmail(),
                       auth->challengeCiphertextsBase64(), auth->recipientEmails};
    }
    data.flags = downloadPageFlags(query, server.config().defaultWebRTC);
    data.torEnabled = server.config().torEnabled;
    data.staticServer = pageSetting(Replaceable::STATIC_SERVER);
    data.downloadNote = pageSetting(Replaceable::DOWNLOAD_NOTE);
    data.copyright = pageSetting(Replaceable::COPYRIGHT);
    return data;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a&b<c" becomes "a&amp;b&lt;c". Bytes of multi-byte UTF-8 characters never equal these ASCII
// characters and pass through unchanged.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#x27;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// An empty vector gives an empty JSON array, so the template receives a valid script value in that
// case too.
std::string jsonTextList(const std::vector<std::string>& values) {
    List list;
    for (const auto& v : values)
        list.push_back(Value(v));
    return toJson(Value(std::move(list)), JSON_SPACED_ASCII);
}

std::string pageDescription(const std::string& contentType, const std::string& fileName) {
    std::string kind = firstPart(contentType);
    // The text is looked up with its placeholder still in it, so one translation serves every file
    // name. A translation has to keep "{fileName}" as it is, or the name won't appear.
    std::string text = kind == "video"   ? _("Tap to watch {fileName}")
                       : kind == "audio" ? _("Tap to listen to {fileName}")
                       : kind == "image" ? _("Tap to view {fileName}")
                                         : _("Tap to download {fileName}");
    return replaceAll(std::move(text), "{fileName}", fileName);
}

std::string pageOgType(const std::string& contentType) {
    std::string kind = firstPart(contentType);
    if (kind == "video") return "video.other";
    if (kind == "audio") return "music.song";
    return "article";
}

// Environment switches set the starting values, then the query adjusts them. A debug parameter can
// only turn switches on: "debug=0" does not undo JS_DEBUG.
DownloadPageFlags downloadPageFlags(const DownloadHandler::Query& query, bool defaultWebRTC) {
    DownloadPageFlags f;
    f.debug = envSwitch("JS_DEBUG");
    f.serverDebug = envSwitch("JS_LOG_TO_SERVER_DEBUG");
    f.disableWebRTC = envSwitch("DISABLE_WEBRTC");
    f.streamsaverBlob = envSwitch("STREAMSAVER_BLOB");

    // "debug=server" sets only the server switch; any true spelling such as "debug=1" sets only
    // the page's own.
    if (auto debug = DownloadHandler::queryValue(query, "debug")) {
        if (asciiLower(*debug) == "server")
            f.serverDebug = true;
        else if (DownloadHandler::parseURLBooleanParam(debug) == true)
            f.debug = true;
    }
    // A non-empty webrtc parameter outranks the share's default. "webrtc=1" enables WebRTC even
    // with DISABLE_WEBRTC set, and "webrtc=off" disables it. An unreadable value such as
    // "webrtc=maybe" still counts as chosen: the environment's value stays and defaultWebRTC is
    // not consulted.
    bool chosen = false;
    if (auto webrtc = DownloadHandler::queryValue(query, "webrtc"); webrtc && !webrtc->empty()) {
        chosen = true;
        auto choice = DownloadHandler::parseURLBooleanParam(webrtc);
        if (choice) f.disableWebRTC = !*choice;
    }
    if (!chosen && !defaultWebRTC) f.disableWebRTC = true;
    return f;
}

// Opened in binary mode so the bytes reach the page unaltered on every platform. A file that can't
// be opened throws; an empty one gives an empty string.
std::string readDownloadPageTemplate(const std::filesystem::path& staticRoot) {
    auto path = staticRoot / "index.html";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("[Errno 2] No such file or directory: '" + path.string() + "'");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw OSError("Cannot read " + path.string());
    return bytes.str();
}

std::string fillDownloadPage(std::string content, const DownloadPageData& d) {
    const auto& c = d.checks;
    auto on = [](bool b) { return b ? "true" : "false"; };
    std::string contentType = MimeTypes::instance().guess(d.fileName);
    std::string ogTitle = d.fileName;
    // The size is appended only when known and above zero. A size of 0 leaves the title as the
    // bare name, although {{ fileSize }} still becomes "0".
    if (d.fileSize && *d.fileSize > 0)
        ogTitle += " (" + formatSize(static_cast<double>(*d.fileSize)) + ")";

    // Keys are matched as exact text, including spaces and semicolons. If the template's wording
    // of a line such as "const DEBUG = false;" changes, its row silently stops applying. That key
    // does not match inside "const SERVER_DEBUG = false;", because "const " must stand directly
    // before DEBUG.
    const std::vector<std::pair<std::string_view, std::string>> table = {
        {"{{ STATIC_SERVER }}", d.staticServer},
        {"{{ EXTRA_HEAD_STYLES }}", ""},
        {"{{ PAGE_HEADER }}", ""},
        {"{{ PAGE_TITLE }}", "Parcelwick"},
        {"{{ DOWNLOAD_CONTAINER_CLASS }}", "main-banner"},
        {"{{ TITLE_PRIMARY_CLASS }}", ""},
        {"{{ TITLE_ACCENT_CLASS }}", ""},
        {"{{ PAGE_FOOTER_NOTE }}", ""},
        {"{{ DOWNLOAD_NOTE_HTML }}", d.downloadNote},
        {"uid=****", d.uid},
        {"{{ fileSize }}", d.fileSize ? std::to_string(*d.fileSize) : "-1"},
        {"{{ fileContentType }}", contentType},
        {"{{ ogType }}", pageOgType(contentType)},
        {"{{ PICKUP_REQUIRED }}", on(c.pickupRequired)},
        {"{{ PUBKEY_REQUIRED }}", on(c.pubkeyRequired)},
        {"{{ PUBKEY_CHALLENGES }}",
         jsonTextList(c.pubkeyRequired ? c.challenges : std::vector<std::string>{})},
        {"{{ EMAIL_REQUIRED }}", on(c.emailRequired)},
        {"{{ RECIPIENT_EMAILS }}",
         jsonTextList(c.emailRequired ? c.recipientEmails : std::vector<std::string>{})},
        {"{{ COPYRIGHT }}", d.copyright},
        {"const DEBUG = false;", d.flags.debug ? "const DEBUG = true;" : "const DEBUG = false;"},
        {"const DISABLE_WEBRTC = false;",
         d.flags.disableWebRTC ? "const DISABLE_WEBRTC = true;" : "const DISABLE_WEBRTC = false;"},
        {"const SERVER_DEBUG = false;",
         d.flags.serverDebug ? "const SERVER_DEBUG = true;" : "const SERVER_DEBUG = false;"},
        {"{{ STREAMSAVER_BLOB }}", d.flags.streamsaverBlob ? "1" : "0"},
        {"const STATUS_POLLING_SECONDS = 2;",
         d.torEnabled ? "const STATUS_POLLING_SECONDS = 5;" : "const STATUS_POLLING_SECONDS = 2;"},
        // Name-derived values last: what a sender's file name holds stays literal.
        {"{{ fileName }}", htmlEscape(d.fileName)},
        {"{{ ogTitle }}", htmlEscape(ogTitle)},
        {"{{ metaDescription }}", htmlEscape(pageDescription(contentType, d.fileName))},
    };
    for (const auto& [from, to] : table)
        content = replaceAll(std::move(content), from, to);
    // After everything else: the sender's message stays as typed.
    return replaceAll(std::move(content), "{{ RECEIPT_CONFIRM_MESSAGE }}",
                      d.receiptConfirmMessage ? scriptSafeJson(Value(*d.receiptConfirmMessage))
                                              : std::string("null"));
}

std::string scriptSafeJson(const Value& value) {
    std::string json = toJson(value, JSON_COMPACT_ASCII);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

// Expects a range whose end, if present, is not below its start, as parseRange guarantees;
// otherwise the length computed for the slice would wrap around.
PageReply pageReply(const std::string& page, const std::optional<DownloadHandler::Range>& range) {
    PageReply r;
    const std::uint64_t length = page.size();
    if (!range) {
        r.status = 200;
        r.headers = {{"Content-Length", std::to_string(length)}, {"Content-Type", "text/html"}};
        r.body = page;
        return r;
    }
    // Must come before the end is computed: for an empty page every range is refused here, which
    // keeps length - 1 from wrapping below zero.
    if (range->start >= length) {
        r.status = 416;
        r.headers = {{"Content-Range", "bytes */" + std::to_string(length)},
                     {"Content-Length", "0"}};
        return r;
    }
    // An open or overlong end is cut to the last byte. With 1000 bytes, "990-" and "990-5000" both
    // give end 999, a body of 10 bytes and "bytes 990-999/1000".
    std::uint64_t end = (!range->end || *range->end >= length) ? length - 1 : *range->end;
    r.status = 206;
    r.body = page.substr(range->start, end - range->start + 1);
    r.headers = {{"Content-Length", std::to_string(r.body.size())},
                 {"Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                       std::to_string(end) + "/" + std::to_string(length)},
                 {"Content-Type", "text/html"}};
    return r;
}

// Searching backwards from position 0 tests only the prefix, so both http and https addresses
// match. The test is case-sensitive.
bool isRemoteStaticServer(const std::string& staticServer) {
    return staticServer.rfind("http", 0) == 0;
}

http::Headers staticScriptHeaders(std::string_view scriptPath) {
    if (scriptPath == PROGRESS_SERVICE_WORKER_PATH)
        return {{"Service-Worker", "script"},
                {"Cache-Control", "no-cache"},
                {"Service-Worker-Allowed", "/"}};
    return {};
}

PageReply relayStaticScript(const std::string& staticServer, std::string_view scriptPath) {
    HttpRequest request;
    // The two parts are joined as they are; no slash is added or removed between them.
    request.url = staticServer + std::string(scriptPath);
    for (const auto& h : staticScriptHeaders(scriptPath))
        request.headers.emplace_back(h.name, h.value);
    // A plain header: asking libcurl for decoding would advertise gzip.
    request.headers.emplace_back("Accept-Encoding", "identity");
    request.timeout = std::chrono::seconds(10);
    HttpSession session;
    HttpResult result = session.perform(request);

    PageReply r;
    // A transport failure and any status outside 200 to 299, redirects included, end in the same
    // 502. The reason is logged and also returned in the body for the caller's error page.
    if (!result.ok() || result.response.status < 200 || result.response.status > 299) {
        std::string why =
            result.ok() ? std::to_string(result.response.status) + " Error for url: " + request.url
                        : result.message;
        log().error("Failed to fetch {} from remote server: {}", std::string(scriptPath), why);
        r.status = 502;
        r.body = "Failed to fetch from remote server: " + why;
        return r;
    }
    r.status = 200;
    // The body is moved before the headers are built because Content-Length is counted from
    // r.body.
    r.body = std::move(result.response.body);
    // Only the content type is taken from the remote reply. Its other headers, Content-Encoding
    // among them, are dropped, so a compressed body would be unreadable to the browser; this is
    // why the request asks for identity.
    r.headers = {
        {"Content-Type", result.response.header("Content-Type").value_or("application/javascript")},
        {"Content-Length", std::to_string(r.body.size())}};
    // Our reply must carry the worker's scope and freshness headers, or the browser limits
    // the worker to the script's own folder.
    if (scriptPath == PROGRESS_SERVICE_WORKER_PATH) {
        r.headers.push_back({"Service-Worker-Allowed", "/"});
        r.headers.push_back({"Cache-Control", "no-cache"});
    }
    return r;
}

} // namespace pwk
