/*
 * Answers requests below "/static/" from one folder on disk, with a file, an index page, a
 * listing, a redirect or a 404. The request path is first decoded and folded as text, then
 * resolved through links on disk and compared with the real root, so the containment check sees
 * the place that would be opened. A folder passes through a step that either replies itself or
 * swaps in its index file, which then takes the same way out as a plain file. The object holds
 * just the root path and its methods are const, so requests share no changing state here.
 */
#include "bases/Server/StaticFileServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "bases/Http/HttpServer.h"
#include "bases/Kernel/Logging.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/DownloadPage.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.DownloadHandler");
    return l;
}

// Names come from fixed English tables because HTTP dates must not follow the process locale. A
// time of 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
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

// The components of a decoded request path under "/static/", normalised; absent for a path
// that is not there, holds a NUL, or climbs above the root.
std::optional<std::vector<std::string>> staticPathParts(const std::string& decoded) {
    // The system's file calls end a name at a NUL, so a path holding one would be checked as one
    // name and opened as another.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The bound includes size() so that the last part is taken too; pos then becomes size() + 1
    // and ends the loop. "/static/a/../b" becomes {"static", "b"}.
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
    // Both tests are needed: "/static/../x" has the prefix but folds to {"x"}, while
    // "/x/../static/a" folds to the right parts without having the prefix.
    if (parts.empty() || parts.front() != "static" || decoded.rfind("/static/", 0) != 0)
        return std::nullopt;
    return parts;
}

// Compares whole components, not characters, so "/srv/static2" is not inside "/srv/static". The
// root itself counts as inside. Both paths must already be free of links and dots for the answer
// to mean anything.
bool isInside(const fs::path& root, const fs::path& p) {
    auto c = p.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c)
        if (c == p.end() || *r != *c) return false;
    return true;
}

// The request target without its query, as the client sent it.
std::string rawRequestPath(DownloadHandler& handler) {
    const std::string& target = handler.exchange().request().target;
    return target.substr(0, target.find('?'));
}

} // namespace

StaticFileServer::StaticFileServer(fs::path root) : root_(std::move(root)) {}

StaticFileServer::Target StaticFileServer::resolve(const std::string& path) const {
    using Kind = Target::Kind;
    // The fragment is cut before decoding, so an escaped "%23" survives as a "#" in a file name.
    auto parts = staticPathParts(percentDecode(path.substr(0, path.find('#'))));
    if (!parts) return {Kind::NOT_STATIC, {}};
    if (root_.empty()) return {Kind::NOT_FOUND, {}};
    std::error_code ec;
    // canonical() needs an existing path, so a root folder that is missing ends here as NOT_FOUND.
    fs::path root = fs::canonical(root_, ec);
    if (ec) return {Kind::NOT_FOUND, {}};
    fs::path candidate = root;
    // Starts at 1 because part 0 is "static" itself, which stands for the root. No part contains a
    // slash, so appending one cannot replace the path by an absolute one.
    for (std::size_t i = 1; i < parts->size(); ++i)
        candidate /= (*parts)[i];
    // Follows links in the part of the path that exists and accepts a missing rest. The
    // containment test has to come after this step, since a link inside the root may point out of
    // it.
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec || !isInside(root, resolved)) return {Kind::NOT_FOUND, {}};
    return {Kind::FOUND, resolved};
}

bool StaticFileServer::serve(DownloadHandler& handler, const std::string& path,
                             const http::Headers& extraHeaders) const {
    Target target = resolve(path);
    if (target.kind == Target::Kind::NOT_STATIC) return false;
    if (target.kind == Target::Kind::NOT_FOUND) {
        handler.sendError(404, "File not found");
        return true;
    }
    try {
        std::error_code ec;
        bool folder = fs::is_directory(target.file, ec);
        // On false, target.file may have been changed to the index file, while `folder` keeps the
        // answer from before the change; the check below relies on that.
        if (folder && serveFolder(handler, target.file)) return true;
        // A folder's index file is asked for by the folder's path, which ends in "/"; any other
        // path that does names a file as if it were a folder.
        std::string decoded = percentDecode(path.substr(0, path.find('#')));
        // Folding dropped the final slash, so it is looked up again in the decoded path:
        // "/static/app.js/" resolves to the file app.js but is answered 404.
        bool namedAsFolder = !folder && !decoded.empty() && decoded.back() == '/';
        serveFile(handler, target.file, namedAsFolder, extraHeaders);
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected while a static file was served: {}", e.what());
        handler.exchange().closeConnection();
    } catch (const std::exception& e) {
        // Once the head is out, an error reply would land in the middle of the body, so the
        // exception goes on to the caller.
        if (handler.exchange().headSent()) throw;
        handler.sendInternalError("Static file " + http::escapeForLog(path) + " failed", e);
    }
    return true;
}

bool StaticFileServer::serveFolder(DownloadHandler& handler, fs::path& file) const {
    // The target as sent is used, not the stripped path, because the redirect and the listing's
    // title must show the address the client knows.
    std::string rawPath = rawRequestPath(handler);
    // Without the final slash a browser would resolve the page's relative links against the parent
    // folder. The query is kept: "/id/static/img?x=1" is sent to "/id/static/img/?x=1".
    if (rawPath.empty() || rawPath.back() != '/') {
        const std::string& target = handler.exchange().request().target;
        std::string location = rawPath + "/";
        if (auto q = target.find('?'); q != std::string::npos) location += target.substr(q);
        handler.sendReply(301, "", {{"Location", location}, {"Content-Length", "0"}}, "");
        return true;
    }
    std::error_code ec;
    for (const char* name : {"index.html", "index.htm"}) {
        if (fs::is_regular_file(file / name, ec)) {
            file /= name;
            return false;
        }
    }
    std::vector<std::string> names;
    // A folder that cannot be opened yields no entries here, so the reply is an empty listing and
    // not an error.
    for (const auto& entry : fs::directory_iterator(file, ec)) {
        std::string name = entry.path().filename().string();
        // The slash lets the link lead straight to the subfolder, without the redirect above.
        if (entry.is_directory(ec)) name += "/";
        names.push_back(name);
    }
    std::string body = listingPage(rawPath, std::move(names));
    handler.sendReply(200, "",
                      {{"Content-type", "text/html; charset=utf-8"},
                       {"Content-Length", std::to_string(body.size())}},
                      body);
    return true;
}

void StaticFileServer::serveFile(DownloadHandler& handler, const fs::path& file, bool namedAsFolder,
                                 const http::Headers& extraHeaders) const {
    std::error_code ec;
    struct stat st {};
    if (!fs::is_regular_file(file, ec) || ::stat(file.c_str(), &st) != 0 || namedAsFolder) {
        handler.sendError(404, "File not found");
        return;
    }
    // Opened before the head is sent, while a failure can still be answered 404.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        handler.sendError(404, "File not found");
        return;
    }
    http::Headers headers{{"Content-type", mediaType(file)},
                          {"Content-Length", std::to_string(st.st_size)},
                          {"Last-Modified", httpDate(st.st_mtime)}};
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    handler.sendReplyHead(200, "", headers);
    http::Exchange& ex = handler.exchange();
    // A HEAD request gets the same headers, Content-Length included, but no body.
    if (!ex.headOnly()) {
        std::vector<char> buffer(1 << 20);
        while (in) {
            // The last read usually comes up short and puts the stream in a failed state, yet its
            // bytes still count: a file of 2.5 MiB is written as 1, 1 and 0.5 MiB. After an exact
            // multiple of the buffer, one more read returns 0 and ends the loop.
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            ex.write(buffer.data(), n);
        }
    }
    ex.finish();
}

std::string StaticFileServer::listingPage(std::string_view shownPath,
                                          std::vector<std::string> names) {
    // Sorts by byte value, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    std::string shown = htmlEscape(replaceInvalidUtf8(percentDecode(shownPath)));
    std::string body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta "
                       "charset=\"utf-8\">\n<title>Directory listing for " +
                       shown + "</title>\n</head>\n<body>\n<h1>Directory listing for " + shown +
                       "</h1>\n<hr>\n<ul>\n";
    for (const auto& name : names)
        body += "<li><a href=\"" + htmlEscape(DownloadHandler::quote(name)) + "\">" +
                htmlEscape(replaceInvalidUtf8(name)) + "</a></li>\n";
    body += "</ul>\n<hr>\n</body>\n</html>\n";
    return body;
}

std::string StaticFileServer::mediaType(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
    };
    // Only the last extension counts and case does not: "app.min.JS" is text/javascript,
    // "a.tar.gz" falls back to application/octet-stream. A file named just ".html" has no
    // extension and falls back too.
    auto it = types.find(asciiLower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

} // namespace pwk
