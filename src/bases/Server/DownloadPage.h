#pragma once

// The download page: the template "static/index.html" filled in for one request, its ranged
// replies, and the three scripts the page's routes serve (relayed from the static server when
// that setting is a URL).
//
//   addDownloadPageRoutes(handler);   // GET the page and its three scripts
//   std::string page = fillDownloadPage(readDownloadPageTemplate(staticRoot),
//                                       downloadPageData(server, query));
//   PageReply reply = pageReply(page, range);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Http/Types.h"
#include "bases/Server/DownloadHandler.h"

namespace pwk {

class Server;

// Adds GET "/static/index.html" (the page through the handler's _transformStaticIndexContent)
// and the three script routes.
void addDownloadPageRoutes(DownloadHandler& handler);

// Which recipient checks the page must run, and what it needs for them.
struct DownloadPageChecks {
    bool pickupRequired = false;
    bool pubkeyRequired = false;
    bool emailRequired = false;
    std::vector<std::string> challenges;      // Base64 of each encrypted challenge
    std::vector<std::string> recipientEmails; // normalised; only under e-mail codes
};

// The page's switches for one request.
struct DownloadPageFlags {
    bool debug = false;
    bool serverDebug = false;
    bool disableWebRTC = false;
    bool streamsaverBlob = false;
};

struct DownloadPageData {
    std::string uid;
    std::string fileName;
    std::optional<std::uint64_t> fileSize; // absent: the reader has no size
    DownloadPageChecks checks;
    DownloadPageFlags flags;
    bool torEnabled = false;
    std::string staticServer = ".";
    std::string downloadNote; // HTML
    std::string copyright;
    // The sender's request for a download receipt; absent: the page asks for none. Written
    // last, as script-safe JSON, so nothing in it is taken for a placeholder.
    std::optional<std::string> receiptConfirmMessage;
};

// What the page shows of `server`'s share for one request's query.
DownloadPageData downloadPageData(const Server& server, const DownloadHandler::Query& query);

// From the environment (JS_DEBUG, JS_LOG_TO_SERVER_DEBUG, DISABLE_WEBRTC, STREAMSAVER_BLOB, each
// on only when "True") and the query's `debug` and `webrtc`.
DownloadPageFlags downloadPageFlags(const DownloadHandler::Query& query, bool defaultWebRTC);

// The template's bytes; throws OSError when it cannot be read.
std::string readDownloadPageTemplate(const std::filesystem::path& staticRoot);

// Fills every placeholder and constant. The three name-derived values are inserted last, so
// text from the content name is never rewritten by another substitution.
std::string fillDownloadPage(std::string content, const DownloadPageData& data);

// JSON for a value inside a script block: ASCII only, and "<", ">" and "&" as \u escapes, so
// no "</script>" or comment opener can end the block. The same value once parsed.
std::string scriptSafeJson(const Value& value);

// "&", "<", ">", '"' and "'" as character references.
std::string htmlEscape(std::string_view text);
// ["a", "b"] with ", " separators and non-ASCII escaped.
std::string jsonTextList(const std::vector<std::string>& values);

// "Tap to watch {fileName}" and "video.other", by the media type's first part.
std::string pageDescription(const std::string& contentType, const std::string& fileName);
std::string pageOgType(const std::string& contentType);

// A complete reply for the routes to send: status, headers, body.
struct PageReply {
    int status = 200;
    http::Headers headers;
    std::string body;
};

// 200 with the page; with a range 206 and Content-Range, or 416 "bytes */{len}" when the start
// lies beyond the page.
PageReply pageReply(const std::string& page, const std::optional<DownloadHandler::Range>& range);

// The static server setting names a remote host (begins with "http").
bool isRemoteStaticServer(const std::string& staticServer);
// The script's own headers: the progress worker's three, none for the others.
http::Headers staticScriptHeaders(std::string_view scriptPath);
// GETs the setting followed by `scriptPath` ("/static/js/E2EE.js") with the script's headers
// and "Accept-Encoding: identity" within 10 s. A 2xx gives 200 with the relayed Content-Type
// (the worker's reply also carries Service-Worker-Allowed and Cache-Control, so its scope
// still reaches "/"); anything else 502 "Failed to fetch from remote server: ...".
PageReply relayStaticScript(const std::string& staticServer, std::string_view scriptPath);

inline constexpr const char* PROGRESS_SERVICE_WORKER_PATH = "/static/js/ProgressServiceWorker.js";
inline constexpr const char* CHECKSUM_SCRIPT_PATH = "/static/js/Checksum.js";
inline constexpr const char* E2EE_SCRIPT_PATH = "/static/js/E2EE.js";

} // namespace pwk
