/*
 * Answers the requests of one connection from the shared server's root and id table. handle()
 * checks the Host headers, the method and the credentials in that order, then splits the target
 * and lets route() pick an endpoint. The endpoints turn an id into a path through the table, look
 * at the file system afresh and reply in JSON, or in raw bytes for file contents. Replies go
 * through sendHead(), which settles the Connection header, so closeAfter_ has to be set before a
 * reply begins. exchange_ is valid only while handle() runs.
 */
#include "bases/VFS/VfsHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "bases/Kernel/Logging.h"
#include "bases/Kernel/Value.h"
#include "bases/Utils/FdCloser.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/VFS/VFSServer.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.VFS.VFSServer");
    return l;
}

// The standard phrases, but 416 under its current name.
std::string_view reasonFor(int status) {
    return status == 416 ? "Range Not Satisfiable" : http::standardReason(status);
}

// The operating system's error as scripts print it, without the path: the client is told
// what went wrong, not where the shared folder lies on this machine.
std::string errnoText(int code) {
    return "[Errno " + std::to_string(code) + "] " + std::strerror(code);
}

// Whole seconds plus the nanosecond part as a fraction: 10 s and 500000000 ns give 10.5.
double mtimeOf(const struct ::stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Takes decimal digits filling the whole text. "12x" fails because parsing stops early, "-1"
// because an unsigned parse takes no sign, and a number beyond 64 bits because from_chars reports
// it out of range.
bool parseWhole(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

// Entries are gathered in this form first, so they can be sorted before the JSON is built.
struct Listed {
    std::string id;
    std::string name;
    bool isDir;
    std::uint64_t size;
    double mtime;
};

} // namespace

// The server is held by reference and must outlive the handler.
VfsHandler::VfsHandler(VFSServer& server, http::ConnectionInfo connection)
    : server_(server), connection_(std::move(connection)) {}

HTTPAuth VfsHandler::auth() const { return server_.auth(); }

// Outside handle() there is no current exchange, and the header then counts as absent.
std::optional<std::string> VfsHandler::_requestHeader(std::string_view name) const {
    return exchange_ ? exchange_->request().header(name) : std::nullopt;
}

std::optional<std::string> VfsHandler::_clientHost() const {
    if (connection_.clientHost.empty()) return std::nullopt;
    return connection_.clientHost;
}

void VfsHandler::_sendAuthReply(int status, const http::Headers& headers, std::string_view body) {
    sendHead(status, headers);
    exchange_->write(body);
    exchange_->finish();
}

bool VfsHandler::keepAlive() const {
    if (closeAfter_) return false;
    const http::Request& req = exchange_->request();
    if (auto value = req.header("Connection")) {
        std::string v = asciiLower(trimView(*value));
        if (v == "close") return false;
        if (v == "keep-alive") return true;
    }
    return req.versionMajor == 1 && req.versionMinor == 1;
}

void VfsHandler::sendHead(int status, http::Headers headers) {
    headers.push_back({"Connection", keepAlive() ? "keep-alive" : "close"});
    // Kept for the debug line that handle() writes when the request ends; it stays 0 if no head
    // was sent.
    lastStatus_ = status;
    exchange_->sendHead(status, reasonFor(status), headers);
}

void VfsHandler::sendJson(int status, const Dict& body) {
    std::string text = toJson(body, JSON_SPACED_ASCII);
    sendHead(status, {{"Content-Type", "application/json; charset=utf-8"},
                      {"Content-Length", std::to_string(text.size())}});
    exchange_->write(text);
    exchange_->finish();
}

void VfsHandler::sendJsonError(int status, const std::string& error) {
    sendJson(status, Dict{{"ok", false}, {"error", error}});
}

void VfsHandler::sendText(int status, const std::string& text) {
    // Replacing invalid bytes can change the size, so it happens before Content-Length is taken
    // from the result.
    std::string body = replaceInvalidUtf8(text);
    sendHead(status, {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Content-Length", std::to_string(body.size())}});
    exchange_->write(body);
    exchange_->finish();
}

// The port is part of the match. With port 41234, "LocalHost:41234" passes, but "localhost" alone
// and "example.org:41234" do not. A server host of "::1" is compared as "[::1]", the form a Host
// header uses.
bool VfsHandler::hostAllowed(std::string_view hostHeader, const std::string& serverHost,
                             std::uint16_t port) {
    std::string given = asciiLower(trimView(hostHeader));
    std::string suffix = ":" + std::to_string(port);
    std::string own =
        serverHost.find(':') != std::string::npos ? "[" + serverHost + "]" : serverHost;
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"),
                                    std::string("[::1]"), asciiLower(own)})
        if (given == name + suffix) return true;
    return false;
}

void VfsHandler::handle(http::Exchange& exchange) {
    // A kept-alive connection can bring further requests to the same handler, so state left by the
    // previous one is cleared first.
    exchange_ = &exchange;
    lastStatus_ = 0;
    closeAfter_ = false;
    const http::Request& req = exchange.request();
    // One debug line per request, whichever way it was answered.
    struct Reset {
        VfsHandler* h;
        const http::Request& req;
        // As a destructor this runs on each return and also when an exception leaves handle(), so
        // the request is logged and the exchange pointer does not outlive the call.
        ~Reset() {
            log().debug("VFS HTTP: \"{} {} HTTP/{}.{}\" {} -", http::escapeForLog(req.method),
                        http::escapeForLog(req.target), req.versionMajor, req.versionMinor,
                        h->lastStatus_);
            h->exchange_ = nullptr;
        }
    } reset{this, req};

    // A web page can point its own name at this machine; only our own names may reach the
    // files. Browsers always send Host, so a request without one is no such page.
    for (const auto& h : req.headers) {
        // The loop goes through the whole header list, so with two Host headers both must match.
        if (!http::headerNameEquals(h.name, "Host")) continue;
        if (!hostAllowed(h.value, server_.host(), server_.boundPort())) {
            log().warning("VFS request refused: foreign Host header '{}'",
                          http::escapeForLog(h.value));
            // Set ahead of sendText(), because sendHead() asks keepAlive() and must announce
            // "close" here.
            closeAfter_ = true;
            exchange.closeConnection();
            sendText(403, "Forbidden: unknown host");
            return;
        }
    }

    if (req.method != "GET") {
        closeAfter_ = true;
        exchange.closeConnection();
        std::string text = "Unsupported method ('" + http::stripControl(req.method) + "')";
        sendHead(501, {{"Content-Type", "text/plain; charset=utf-8"},
                       {"Content-Length", std::to_string(text.size())}});
        exchange.write(text);
        exchange.finish();
        return;
    }

    // Routing is reached only when this returns true, so without that no id is looked up and no
    // file touched.
    if (!handleAuthentication()) return;

    std::string_view target = req.target;
    auto q = target.find('?');
    // Without a "?" q is npos and the whole target is the path. "/list?id=3" splits into "/list"
    // and "id=3".
    std::string path(target.substr(0, q));
    Query query = q == std::string_view::npos ? Query{} : parseQuery(target.substr(q + 1));
    try {
        route(path, query);
    } catch (const http::ConnectionError&) {
        // A connection failure is passed up instead of being answered with a 500, since the reply
        // would need that same connection.
        throw;
    } catch (const std::exception& e) {
        log().exception("VFS request {} failed", http::escapeForLog(req.target));
        // Once a head is out, a second status line would be read as part of the body, so the only
        // signal left is to close.
        if (exchange.headSent()) {
            exchange.closeConnection();
            return;
        }
        sendText(500, e.what());
    }
}

void VfsHandler::route(const std::string& path, const Query& query) {
    std::optional<std::string> id;
    // Only the first value counts: "id=3&id=5" asks for 3. A missing or blank id stays absent, and
    // each endpoint that needs one answers 400.
    if (auto it = query.find("id"); it != query.end() && !it->second.empty())
        id = it->second.front();
    if (path == "/meta")
        handleMeta();
    else if (path == "/list")
        handleList(id);
    else if (path == "/stat")
        handleStat(id);
    else if (path == "/open")
        handleOpen(id);
    else if (path == "/file")
        handleFile(id);
    else
        sendText(404, "Unknown endpoint");
}

// Pieces are split before they are decoded, so an encoded "%26" or "%3D" stays inside its value.
// "id=3&x=&y=a+b" gives id the value "3" and y the value "a b"; x is dropped as blank, and so
// would be a piece without "=". Repeated names collect their values in order.
VfsHandler::Query VfsHandler::parseQuery(std::string_view text) {
    Query out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(pos, amp - pos);
        // After the last piece pos becomes size + 1, which ends the loop. An empty text makes one
        // pass and is skipped for want of "=".
        pos = amp + 1;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
        std::string name(piece.substr(0, eq)), value(piece.substr(eq + 1));
        // Plus signs turn into spaces before percent decoding, so that "%2B" still comes out as a
        // real plus.
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        out[replaceInvalidUtf8(percentDecode(name))].push_back(
            replaceInvalidUtf8(percentDecode(value)));
    }
    return out;
}

// Gives a client its starting point: the root id to pass to the other endpoints, and whether that
// root can be listed.
void VfsHandler::handleMeta() {
    sendJson(200, Dict{{"ok", true},
                       {"folderName", server_.rootName()},
                       {"rootId", server_.rootId()},
                       {"rootIsDir", !server_.isFile()}});
}

// Lists one directory level; deeper levels need a further request with a child's id. An id that
// was never handed out and a path that has since vanished get the same 404.
void VfsHandler::handleList(const std::optional<std::string>& id) {
    if (!id) return sendJsonError(400, "missing id");
    auto path = server_.ids().pathFor(*id);
    struct ::stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) return sendJsonError(404, "directory not found");
    // The root is exempt from the link check below, so a shared folder that is itself a link can
    // still be listed.
    bool isRoot = *id == server_.rootId();
    if (isRoot && server_.isFile()) return sendJson(200, Dict{{"ok", true}, {"entries", List{}}});
    if (!S_ISDIR(st.st_mode)) return sendJsonError(400, "not a directory");
    // A link to a directory is shown but never entered, as on the local disk: entering it
    // would let "a -> ." grow the tree without end and "out -> /etc" leave the shared root.
    struct ::stat lst {};
    if (!isRoot && ::lstat(path->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        return sendJson(200, Dict{{"ok", true}, {"entries", List{}}});

    DIR* dir = ::opendir(path->c_str());
    if (!dir) return sendJsonError(500, "list failed: " + errnoText(errno));
    // Owns the handle from here on, so the error return after the loop closes it too.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<Listed> listed;
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared before each call because the stat and logging in between may leave a value
    // behind.
    errno = 0;
    while (struct ::dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // With "/" as the directory the plain join would give "//etc" instead of "/etc", a
        // different text and so a different id.
        std::string child = *path == "/" ? "/" + name : *path + "/" + name;
        // The id is given out before the stat, so an entry skipped now keeps the same id if it can
        // be read in a later listing.
        std::string childId = server_.ids().idFor(child);
        struct ::stat cst {};
        // stat() follows links: a link to a directory is shown as a directory, and a dangling link
        // fails here and is left out without failing the listing.
        if (::stat(child.c_str(), &cst) != 0) {
            log().debug("Skipping entry {}: {}", http::escapeForLog(name), errnoText(errno));
            errno = 0;
            continue;
        }
        bool isDir = S_ISDIR(cst.st_mode);
        listed.push_back({childId, name, isDir, isDir ? 0 : static_cast<std::uint64_t>(cst.st_size),
                          mtimeOf(cst)});
        errno = 0;
    }
    if (errno != 0) return sendJsonError(500, "list failed: " + errnoText(errno));
    // readdir() promises no order; sorting by the bytes of the name keeps replies stable, with "B"
    // ahead of "a".
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    List entries;
    entries.reserve(listed.size());
    for (const Listed& l : listed)
        entries.emplace_back(Dict{{"id", l.id},
                                  {"name", l.name},
                                  {"isDir", l.isDir},
                                  {"size", l.size},
                                  {"mtime", l.mtime}});
    sendJson(200, Dict{{"ok", true}, {"entries", std::move(entries)}});
}

// Describes one id without listing it. Directories report size 0, as they do in listings.
void VfsHandler::handleStat(const std::optional<std::string>& id) {
    if (!id) return sendJsonError(400, "missing id");
    auto path = server_.ids().pathFor(*id);
    if (!path) return sendJsonError(404, "not found");
    struct ::stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        int code = errno;
        // ENOTDIR means that a parent in the path is no longer a directory, which to the client is
        // the same as a missing file.
        if (code == ENOENT || code == ENOTDIR) return sendJsonError(404, "not found");
        return sendJsonError(500, "stat failed: " + errnoText(code));
    }
    bool isDir = S_ISDIR(st.st_mode);
    sendJson(200, Dict{{"ok", true},
                       {"id", *id},
                       {"isDir", isDir},
                       {"size", isDir ? 0 : static_cast<std::uint64_t>(st.st_size)},
                       {"mtime", mtimeOf(st)}});
}

// Opens nothing and keeps no state: it confirms that the id names a regular file and returns its
// current size. handleFile() checks everything again.
void VfsHandler::handleOpen(const std::optional<std::string>& id) {
    if (!id) return sendJsonError(400, "missing id");
    auto path = server_.ids().pathFor(*id);
    struct ::stat st {};
    if (path && ::stat(path->c_str(), &st) != 0) {
        int code = errno;
        if (code != ENOENT && code != ENOTDIR)
            return sendJsonError(500, "stat failed: " + errnoText(code));
        // Dropping the path sends a vanished file to the same 404 as an unknown id. The test below
        // looks at the path first, so st is read only after a successful stat.
        path.reset();
    }
    if (!path || !S_ISREG(st.st_mode)) return sendJsonError(404, "not a file: " + *id);
    sendJson(200, Dict{{"ok", true}, {"size", static_cast<std::uint64_t>(st.st_size)}});
}

// Reads a single range with inclusive ends. For 1000 bytes, "bytes=200-299" gives 200 to 299,
// while "bytes=900-" and "bytes=900-5000" both give 900 to 999. "bytes=-500" has no start and
// "bytes=0-1,5-6" has an end that is no number, so both come back absent.
std::optional<VfsHandler::ByteRange> VfsHandler::parseRange(std::string_view value,
                                                            std::uint64_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rangeText = trimView(value.substr(prefix.size()));
    auto dash = rangeText.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    ByteRange r;
    // For an empty file every start is refused here, which keeps size - 1 below from wrapping
    // around.
    if (!parseWhole(trimView(rangeText.substr(0, dash)), r.start) || r.start >= size)
        return std::nullopt;
    std::string_view endText = trimView(rangeText.substr(dash + 1));
    if (endText.empty()) {
        r.end = size - 1;
    } else {
        if (!parseWhole(endText, r.end)) return std::nullopt;
        r.end = std::min(r.end, size - 1);
        if (r.end < r.start) return std::nullopt;
    }
    return r;
}

// Sends the bytes of one file, whole or as a range. Errors are plain text here, unlike the JSON of
// the other endpoints.
void VfsHandler::handleFile(const std::optional<std::string>& id) {
    if (!id) return sendText(400, "missing id");
    auto path = server_.ids().pathFor(*id);
    struct ::stat st {};
    if (!path) return sendText(404, "file not found");
    if (::stat(path->c_str(), &st) != 0) {
        int code = errno;
        if (code == ENOENT || code == ENOTDIR) return sendText(404, "file not found");
        return sendText(500, "stat failed: " + errnoText(code));
    }
    if (!S_ISREG(st.st_mode)) return sendText(400, "not a file");

    // Non-blocking open so that a path swapped for a FIFO cannot hang the connection; the
    // descriptor's own status then decides.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        log().error("Error streaming file {}: {}", http::escapeForLog(*path), errnoText(errno));
        exchange_->closeConnection();
        return;
    }
    FdCloser closer(fd);
    // The path may have changed since the first stat, so type and size are taken again from the
    // open descriptor, and the headers describe the file actually read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return sendText(400, "not a file");
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    std::uint64_t start = 0, length = fileSize;
    http::Headers headers{{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
    int status = 200;
    if (auto rangeHeader = exchange_->request().header("Range")) {
        auto range = parseRange(*rangeHeader, fileSize);
        if (!range) {
            sendHead(416, {{"Accept-Ranges", "bytes"},
                           {"Content-Range", "bytes */" + std::to_string(fileSize)},
                           {"Content-Length", "0"}});
            exchange_->finish();
            return;
        }
        status = 206;
        start = range->start;
        // Both ends are included, so 200 to 299 is 100 bytes.
        length = range->end - range->start + 1;
        headers.push_back({"Content-Length", std::to_string(length)});
        headers.push_back({"Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                std::to_string(range->end) + "/" +
                                                std::to_string(fileSize)});
    } else {
        headers.push_back({"Content-Length", std::to_string(length)});
    }
    sendHead(status, headers);

    // No larger than the reply needs: a 100-byte range gets 100 bytes, a 1000000-byte file gets
    // 262144 and takes at least four reads. The lower bound of 1 covers an empty file, for which
    // the loop does not run.
    std::vector<char> buffer(
        std::min<std::uint64_t>(VFS_CHUNK_SIZE, std::max<std::uint64_t>(length, 1)));
    std::uint64_t offset = start, left = length;
    while (left > 0) {
        // Reading no more than what is left keeps the body within its Content-Length even if the
        // file grows meanwhile.
        ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), left),
                            static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter than the size already announced; that is no system
        // error, so only negative results are logged.
        if (n <= 0) {
            if (n < 0)
                log().error("Error streaming file {}: {}", http::escapeForLog(*path),
                            errnoText(errno));
            // The answer is short of its Content-Length: closing tells the client at once.
            exchange_->closeConnection();
            break;
        }
        exchange_->write(buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    exchange_->finish();
}

} // namespace pwk
