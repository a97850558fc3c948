/*
 * Answers the status, diagnosis and debug-log requests of a share and turns stalled downloads into
 * reports. A status poll collects the stalled downloads, builds a report URL for each from the
 * address the poll came by, and hands it to the server's caller; a report arriving at the
 * diagnosis route is rate-limited, logged and, if so configured, appended to a file. Client text
 * goes through an escaping step before it is put in a log or console line, and error records lose
 * their local paths before they are served. Rate, seen sessions and log-file state live in one
 * object per server, each guarded by its own mutex, since requests may run at the same time.
 */
#include "bases/Server/StatusRoutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "bases/Http/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Server/ClientLineGate.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.StatusRoutes");
    return l;
}

// The diagnosis fields in their table order, with the value a missing one gets.
const std::vector<std::pair<const char*, const char*>>& diagnosisDefaults() {
    // This table decides which fields a report has and in which order they reach the JSON line; a
    // query key that is not listed here is dropped.
    static const std::vector<std::pair<const char*, const char*>> fields{
        {"type", "unknown"}, {"phase", "unknown"}, {"delivered", "?"},    {"total", "?"},
        {"stall_ms", "?"},   {"percent", "?"},     {"probe_status", "?"}, {"range_ok", "?"},
        {"has_auth", "?"},   {"browser", "?"},     {"ff_pass", "?"},      {"e2ee", "?"},
        {"resume", "?"},     {"dl", "?"},          {"source", "sw"},
    };
    return fields;
}

// Returns a reference into `fields` or to the static "?", so the list must outlive the result. The
// first entry with the key wins.
const std::string& field(const FieldList& fields, std::string_view key) {
    static const std::string missing = "?";
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return missing;
}

bool isOwnLoopback(const std::string& host, std::uint16_t ownPort) {
    std::string port = ":" + std::to_string(ownPort);
    std::string lower = asciiLower(host);
    return lower == "localhost" + port || lower == "127.0.0.1" + port;
}

std::string textOf(const Value& value) {
    return value.isString() ? value.asString() : toJson(value, JSON_COMPACT_UTF8);
}

void reportStalls(Server& server, const std::string& base) {
    auto now = std::chrono::steady_clock::now();
    for (const auto& record : server.downloadProgressStore().takeStalledDownloads()) {
        // `now` was read before the records were taken, so an update in between can be later than
        // it; the clamp turns that negative span into 0.
        auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(now - record.lastUpdateTime, std::chrono::steady_clock::duration::zero()));
        FieldList fields = stallReportFields(record, stall, server.config().e2eeEnabled);
        std::string target = base + "/" + server.uid() + "/diagnosis";
        log().warning("[Diagnosis] HTTP download {} stalled: phase={} written={}/{} ({}%) "
                      "stall={}ms, reporting to {}",
                      record.downloadId.substr(0, 8), field(fields, "phase"), record.written,
                      field(fields, "total"), field(fields, "percent"), stall.count(), target);
        // The same field list feeds the log line above and this URL, so the two agree on phase,
        // total and percent.
        server.statusRouteState().caller().call(stallReportUrl(base, server.uid(), fields));
    }
}

void statusRoute(DownloadHandler& h) {
    Server& server = h.server;
    if (!h._requireShareAccess()) return;
    try {
        // Built from this request's headers, because the reports are to go out by the public way
        // the poll came in.
        std::string base =
            publicBaseAddress(h.requestHeader("X-Forwarded-Proto"), h.requestHeader("Host"),
                              server.domain(), server.port());
        reportStalls(server, base);
        std::optional<Dict> lastError = server.lastError();
        if (lastError) lastError = publicErrorRecord(*lastError, server.directory());
        // Without an error the body still has its key, with a null value, so a poller can read it
        // the same way each time.
        std::string body =
            toJson(Dict{{"error", lastError ? Value(*lastError) : Value()}}, JSON_SPACED_ASCII);
        h.sendReply(200, "",
                    {{"Content-Type", "application/json"},
                     {"Content-Length", std::to_string(body.size())},
                     {"Cache-Control", "no-cache"}},
                    body);
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected during /status: {}", e.what());
        h.exchange().closeConnection();
    } catch (const std::exception& e) {
        // The details stay in the log; the client gets a fixed sentence, as exception text may
        // name local files.
        log().error("Status endpoint error: {}", visibleControls(e.what()));
        if (h.exchange().headSent()) throw;
        h.sendError(500, "Status endpoint error");
    }
}

void diagnosisRoute(DownloadHandler& h, const DownloadHandler::Query& query) {
    // Asked before anything is parsed or logged, so a flood costs neither log lines nor disk. One
    // second is an honest Retry-After: it refills ten reports.
    if (!h.server.statusRouteState().admitReport()) {
        h.sendReply(429, "", {{"Content-Length", "0"}, {"Retry-After", "1"}}, "");
        return;
    }
    FieldList fields = diagnosisFields(query);
    std::string userAgent = h.requestHeader("User-Agent").value_or("unknown");
    // The line is passed as an argument, not as the format, so braces in client text are not read
    // as placeholders.
    log().warning("{}", diagnosisWarningLine(fields, userAgent));
    // Read per request, so a running share can start or stop logging.
    if (auto path = getEnvRaw("PWK_DIAGNOSIS_LOG"); path && !path->empty()) {
        // The file is a side copy: failing to write it is noted at debug level and the client
        // still gets its "ok".
        try {
            h.server.statusRouteState().appendDiagnosisLine(*path,
                                                            diagnosisJsonLine(fields) + "\n");
        } catch (const std::exception& e) {
            log().debug("Failed to append PWK_DIAGNOSIS_LOG entry: {}", e.what());
        }
    }
    h._sendBytes("ok");
}

void debugLogRoute(DownloadHandler& h, const Dict& body) {
    Server& server = h.server;
    // Lines of the page's own debugging: only from a page of this share, small, and at most a
    // few a second on the console.
    if (!h.underIdentifier()) {
        h.forbidden();
        return;
    }
    // The body is already parsed when this runs, so the limit bounds what reaches the console, not
    // what is read from the connection.
    if (h.exchange().request().body.size() > DEBUG_BODY_LIMIT) {
        h.sendError(413, "Debug log entry too large");
        return;
    }
    // Static, so connections share one gate and a page cannot get a fresh allowance by
    // reconnecting. One call may let through no line, one or several.
    static ClientLineGate gate;
    auto print = [&server](const std::string& line) {
        for (const auto& text : gate.admit(line))
            server.print(text);
    };
    try {
        DebugLogEntry entry = debugLogEntry(body);
        std::string userAgent = h.requestHeader("User-Agent").value_or("Unknown");
        print(debugLogLine(entry));
        // The User-Agent is printed on a session's first entry and not repeated with each message.
        if (server.statusRouteState().firstSighting(entry.sessionId))
            print(debugLogUserAgentLine(entry.sessionId, userAgent));
        h._sendBytes(toJson(Dict{{"status", "success"}}, JSON_SPACED_ASCII),
                     "application/json; charset=utf-8");
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected during /debug/log: {}", e.what());
        h.exchange().closeConnection();
    } catch (const std::exception& e) {
        std::string text = visibleControls(e.what());
        log().error("Debug log handler error: {}", text);
        if (h.exchange().headSent()) throw;
        h.sendError(500, "Debug log handler error: " + text);
    }
}

// Closes the descriptor on every way out.
struct FileDescriptor {
    // Meant as a local that is not copied: two copies would close the same descriptor twice.
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// Works in two passes: first the shared folder's prefix is erased wherever it stands, then each
// absolute path left is cut to its last component. With "/srv/share", "open '/srv/share/a/b.txt'"
// becomes "open 'a/b.txt'", and "/etc/ssl/x.pem" becomes "x.pem".
std::string hideLocalPaths(std::string_view text, const std::string& directory) {
    std::string work(text);
    std::string folder = directory;
    // Ends the folder in exactly one slash, so "/srv/share" does not match inside "/srv/share2/x".
    // For the folder "/" the first pass is skipped, as it would erase every slash in the text.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.size() > 1) {
        folder += '/';
        for (std::size_t at; (at = work.find(folder)) != std::string::npos;)
            work.erase(at, folder.size());
    }
    auto opensPath = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == '(' ||
               c == '[' || c == '=';
    };
    auto endsPath = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == ')' ||
               c == ']' || c == ',';
    };
    std::string out;
    out.reserve(work.size());
    for (std::size_t i = 0; i < work.size();) {
        if (work[i] == '/' && (i == 0 || opensPath(work[i - 1]))) {
            std::size_t end = i;
            while (end < work.size() && !endsPath(work[end]))
                ++end;
            std::string_view token(work.data() + i, end - i);
            while (token.size() > 1 && token.back() == '/')
                token.remove_suffix(1);
            std::string_view last = token.substr(token.rfind('/') + 1);
            // `last` is empty only for a token of nothing but slashes, which is kept as "/";
            // "/srv/data/" has lost its final slash by now and gives "data".
            out += last.empty() ? token : last;
            i = end;
            continue;
        }
        out += work[i++];
    }
    return out;
}

Dict publicErrorRecord(const Dict& record, const std::string& directory) {
    Dict out;
    for (const auto& [key, value] : record)
        out.set(key, value.isString() ? Value(hideLocalPaths(value.asString(), directory))
                                      : value);
    return out;
}

void addStatusRoutes(DownloadHandler& handler) {
    // The callbacks keep this pointer and are stored in the handler's own maps, so the handler
    // must stay at its address while they can be called.
    DownloadHandler* h = &handler;
    handler.getPathMap["/status"] = [h](const DownloadHandler::Query&) { statusRoute(*h); };
    handler.getPathMap["/diagnosis"] = [h](const DownloadHandler::Query& q) {
        diagnosisRoute(*h, q);
    };
    auto debug = getEnvRaw("JS_LOG_TO_SERVER_DEBUG");
    if (debug && *debug == "True")
        handler.postPathMap["/debug/log"] = [h](const Dict& body) { debugLogRoute(*h, body); };
}

std::string publicBaseAddress(const std::optional<std::string>& forwardedProto,
                              const std::optional<std::string>& host, const std::string& domain,
                              std::uint16_t ownPort) {
    // Without a Host the poll came straight to this plain-HTTP listener.
    if (!host) return "http://localhost:" + std::to_string(ownPort);
    std::optional<std::string> scheme;
    if (forwardedProto) {
        // Only these two: the text becomes the scheme of a request this program makes.
        std::string proto = asciiLower(trimView(*forwardedProto));
        // Any other text, such as "https,http", counts as no header at all, and the scheme is
        // guessed below.
        if (proto == "http" || proto == "https") scheme = proto;
    }
    bool ownLoopback = isOwnLoopback(*host, ownPort);
    if (!scheme) {
        if (ownLoopback)
            scheme = "http"; // the own listener never speaks TLS
        else if (host->find('.') != std::string::npos &&
                 asciiLower(*host).find("localhost") == std::string::npos)
            scheme = "https";
        else
            scheme = "http";
    }
    // A foreign Host is replaced by the domain, or a client could choose where this program sends
    // its reports.
    std::string chosenHost = (*host == domain || ownLoopback) ? *host : domain;
    return *scheme + "://" + chosenHost;
}

// Zero bytes is tested first, so it is "first-byte" whatever the size, and an unknown or zero size
// can never be "tail". For a total of 100 the tail starts at 95, for 30 at 29, for 10 only at 10.
// Subtracting the twentieth also avoids the overflow that multiplying by 19 could bring.
std::string stallPhase(std::uint64_t written, std::optional<std::uint64_t> total) {
    if (written == 0) return "first-byte";
    // written >= 0.95 * total, in whole numbers: the ceiling of 19/20 of total is
    // total - floor(total / 20).
    if (total && *total > 0 && written >= *total - *total / 20) return "tail";
    return "mid-stream";
}

std::string stallPercent(std::uint64_t written, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return "unknown";
    // 1 of 3 bytes gives "33.33". The percent sign is added by the log lines.
    return fmt::format("{:.2f}",
                       static_cast<double>(written) / static_cast<double>(*total) * 100.0);
}

FieldList stallReportFields(const DownloadProgressRecord& record, std::chrono::milliseconds stall,
                            bool e2ee) {
    // A size of 0 is treated like an unknown one, which keeps "total" in step with "percent".
    // Fields that only a browser could know are sent as "?".
    bool known = record.total && *record.total > 0;
    return {
        {"type", "http"},
        {"phase", stallPhase(record.written, record.total)},
        {"delivered", std::to_string(record.written)},
        {"total", known ? std::to_string(*record.total) : "?"},
        {"stall_ms", std::to_string(stall.count())},
        {"percent", stallPercent(record.written, record.total)},
        {"probe_status", "server-side"},
        {"range_ok", "?"},
        {"has_auth", "?"},
        {"browser", "?"},
        {"ff_pass", "?"},
        {"e2ee", e2ee ? "true" : "false"},
        {"resume", "?"},
        {"dl", record.downloadId},
        {"source", "server"},
    };
}

std::string stallReportUrl(const std::string& base, const std::string& uid,
                           const FieldList& fields) {
    std::string url = base + "/" + uid + "/diagnosis";
    // The first field follows "?", the later ones "&": "/diagnosis?type=http&phase=tail&...".
    char sep = '?';
    for (const auto& [key, value] : fields) {
        url += sep;
        url += percentEncode(key, "", true) + "=" + percentEncode(value, "", true);
        sep = '&';
    }
    return url;
}

FieldList diagnosisFields(const std::map<std::string, std::vector<std::string>>& query) {
    FieldList fields;
    for (const auto& [key, fallback] : diagnosisDefaults()) {
        auto it = query.find(key);
        // Of a repeated key the first value counts. A key given with an empty value keeps it; the
        // default is only for a key that has none.
        bool given = it != query.end() && !it->second.empty();
        fields.emplace_back(key, given ? it->second.front() : std::string(fallback));
    }
    return fields;
}

// The field order here is the line's own, not the table's. `dl` is cut before it is escaped, so
// the cut cannot split an escape; eight control characters therefore take up 32 on the line. The
// JSON line keeps the full id.
std::string diagnosisWarningLine(const FieldList& fields, const std::string& userAgent) {
    auto f = [&](std::string_view key) { return visibleControls(field(fields, key)); };
    return "[Diagnosis] Stall | type=" + f("type") + " phase=" + f("phase") +
           " delivered=" + f("delivered") + "/" + f("total") + " (" + f("percent") +
           "%) stall=" + f("stall_ms") + "ms probe=" + f("probe_status") +
           " range_ok=" + f("range_ok") + " browser=" + f("browser") +
           " has_auth=" + f("has_auth") + " ff_pass=" + f("ff_pass") + " e2ee=" + f("e2ee") +
           " resume=" + f("resume") + " source=" + f("source") +
           " dl=" + visibleControls(firstCharacters(field(fields, "dl"), 8)) +
           " ua=" + visibleControls(userAgent);
}

std::string diagnosisJsonLine(const FieldList& fields) {
    Dict record;
    for (const auto& [key, value] : fields)
        record.set(key, value);
    // JSON escapes line breaks inside the values, so one report remains one line of the file
    // whatever the client sent.
    return toJson(record, JSON_SPACED_ASCII);
}

// A key that is absent leaves the struct's default, so an entry without a session is logged as
// "unknown".
DebugLogEntry debugLogEntry(const Dict& body) {
    DebugLogEntry entry;
    if (const Value* v = body.find("category")) entry.category = textOf(*v);
    if (const Value* v = body.find("message")) entry.message = textOf(*v);
    if (const Value* v = body.find("timestamp")) entry.timestamp = textOf(*v);
    if (const Value* v = body.find("sessionId")) entry.sessionId = textOf(*v);
    return entry;
}

std::string debugLogLine(const DebugLogEntry& e) {
    std::string message = firstCharacters(e.message, DEBUG_MESSAGE_LIMIT);
    // The limit counts characters but the note counts bytes: 5000 ASCII characters keep 4096 and
    // add " [cut: 904 more bytes]", while multi-byte text reports more bytes than characters lost.
    if (message.size() < e.message.size())
        message += " [cut: " + std::to_string(e.message.size() - message.size()) + " more bytes]";
    return "[" + visibleControls(firstCharacters(e.timestamp, 64)) + "] [CLIENT-DEBUG] [" +
           visibleControls(firstCharacters(e.category, 64)) +
           "] [Session:" + visibleControls(firstCharacters(e.sessionId, 8)) + "] " +
           visibleControls(message);
}

std::string debugLogUserAgentLine(const std::string& sessionId, const std::string& userAgent) {
    return "[CLIENT-DEBUG] [INFO] [Session:" + visibleControls(firstCharacters(sessionId, 8)) +
           "] User-Agent: " + visibleControls(userAgent);
}

// nextCodePoint moves `i` past one whole sequence, so the cut never splits a character. Text
// shorter than `n` comes back complete.
std::string firstCharacters(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count)
        nextCodePoint(text, i);
    return std::string(text.substr(0, i));
}

std::string visibleControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned value) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", value);
        out += buf;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        bool valid = true;
        std::uint32_t cp = nextCodePoint(text, i, &valid);
        if (valid) {
            // Escapes name the code point, not its bytes: U+009B, sent as C2 9B, becomes "\x9b",
            // and a line feed becomes "\x0a". A backslash is left alone, so the result cannot be
            // turned back with certainty.
            if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f))
                escape(cp);
            else
                out.append(text.substr(start, i - start));
            continue;
        }
        // Broken UTF-8 stays as it is, except bytes that 8-bit terminals read as C1 controls.
        for (std::size_t k = start; k < i; ++k) {
            auto byte = static_cast<unsigned char>(text[k]);
            // A stray 0x9b is written as "\x9b", while a stray 0xff passes unchanged.
            if (byte >= 0x80 && byte <= 0x9f)
                escape(byte);
            else
                out.push_back(text[k]);
        }
    }
    return out;
}

// Once the set is full, an id that is not in it returns true on each call, so its User-Agent line
// repeats; memory stays bounded in exchange.
bool StatusRouteState::firstSighting(const std::string& sessionId) {
    std::lock_guard lock(sessionsMutex_);
    if (sessions_.count(sessionId)) return false;
    if (sessions_.size() < MAX_SESSIONS) sessions_.insert(sessionId);
    return true;
}

// A token bucket that starts full. Elapsed time is credited in fractions, so moving tokensAt_ on a
// refusal loses nothing: from empty, 0.25 s gives 2.5 tokens, which admits two reports and leaves
// 0.5. The minimum keeps a long quiet time from saving up more than one burst.
bool StatusRouteState::admitReport() {
    std::lock_guard lock(rateMutex_);
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - tokensAt_).count();
    tokensAt_ = now;
    reportTokens_ = std::min(REPORT_BURST, reportTokens_ + seconds * REPORTS_PER_SECOND);
    if (reportTokens_ < 1) return false;
    reportTokens_ -= 1;
    return true;
}

void StatusRouteState::appendDiagnosisLine(const std::string& path, const std::string& line) {
    // Held from the size check to the last byte, so two requests cannot both pass the check on the
    // same size or mix their lines. It also guards logFullWarned_.
    std::lock_guard lock(logMutex_);
    // Opened anew for each line, so a log that was moved or deleted meanwhile is simply created
    // again.
    FileDescriptor file{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
    if (file.fd < 0) throw OSError(path + ": " + std::strerror(errno));
    struct stat st{};
    // Counts the new line too, so the limit is not crossed: at 8388500 bytes a line of 200 would
    // pass 8388608 and is dropped. If the size cannot be read, the line is written.
    if (::fstat(file.fd, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) + line.size() > DIAGNOSIS_LOG_LIMIT) {
        // The flag is never reset, so the warning comes once in the server's life, even if the
        // file is emptied later.
        if (!logFullWarned_) {
            logFullWarned_ = true;
            log().warning("The diagnosis log {} has reached {} bytes; no more reports are "
                          "written to it",
                          path, DIAGNOSIS_LOG_LIMIT);
        }
        return;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        // write() may take only part of the line or be interrupted by a signal; the loop goes on
        // from `done`, so no byte is lost or written twice.
        ssize_t n = ::write(file.fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(path + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace pwk
