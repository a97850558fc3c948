#pragma once

// The side routes of a running download: GET /status (the last transfer error, and the stall
// reports a poll sets off), GET /diagnosis (a stall report, logged) and POST /debug/log (the
// page's log lines on the sender's console, only with JS_LOG_TO_SERVER_DEBUG "True").
// /status answers only under the share identifier and after the recipient checks, and names no
// local path. Everything a client sends is logged with its control characters made visible.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bases/Kernel/Value.h"
#include "bases/Server/DiagnosisCaller.h"
#include "bases/Server/DownloadProgressStore.h"

namespace pwk {

class DownloadHandler;

// Field name and value, in the order they are sent and logged.
using FieldList = std::vector<std::pair<std::string, std::string>>;

// Adds GET "/status" and "/diagnosis", and POST "/debug/log" when JS_LOG_TO_SERVER_DEBUG is
// "True" now (when the connection is set up).
void addStatusRoutes(DownloadHandler& handler);

// The share's public base address as a poll reached it. X-Forwarded-Proto counts only as
// "http" or "https"; the Host header is kept only when it is the public domain or this
// server's own loopback address (reached over plain http unless the header says https).
std::string publicBaseAddress(const std::optional<std::string>& forwardedProto,
                              const std::optional<std::string>& host, const std::string& domain,
                              std::uint16_t ownPort);

// "first-byte", "tail" (at least 95 % of a known size) or "mid-stream".
std::string stallPhase(std::uint64_t written, std::optional<std::uint64_t> total);
// Two decimals, or "unknown" without a positive size.
std::string stallPercent(std::uint64_t written, std::optional<std::uint64_t> total);
// The query of the server's own report of one stalled download.
FieldList stallReportFields(const DownloadProgressRecord& record, std::chrono::milliseconds stall,
                            bool e2ee);
// base + "/" + uid + "/diagnosis?" + the form-encoded fields.
std::string stallReportUrl(const std::string& base, const std::string& uid,
                           const FieldList& fields);

// The fifteen diagnosis fields of a query, defaults filled in, in their table order.
FieldList diagnosisFields(const std::map<std::string, std::vector<std::string>>& query);
// The warning line of one report; client text made visible, dl cut to 8 characters.
std::string diagnosisWarningLine(const FieldList& fields, const std::string& userAgent);
// One JSON object on one line, ASCII only.
std::string diagnosisJsonLine(const FieldList& fields);

struct DebugLogEntry {
    std::string category = "CLIENT";
    std::string message;
    std::string timestamp;
    std::string sessionId = "unknown";
};
// The entry of a POST body; texts are taken as they are, other values as their JSON text.
DebugLogEntry debugLogEntry(const Dict& body);
// The debug line of one entry; a message longer than DEBUG_MESSAGE_LIMIT characters is cut.
inline constexpr std::size_t DEBUG_MESSAGE_LIMIT = 4096;
// The largest body POST /debug/log takes; a larger one is answered 413.
inline constexpr std::size_t DEBUG_BODY_LIMIT = 16 * 1024;
std::string debugLogLine(const DebugLogEntry& entry);
std::string debugLogUserAgentLine(const std::string& sessionId, const std::string& userAgent);

// The first `n` characters (code points) of UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t n);
// Control characters (below U+0020, U+007F, U+0080 to U+009F) as "\x1b"-style escapes, so
// client text cannot move the cursor, forge lines or reach a terminal as commands; everything
// else byte for byte.
std::string visibleControls(std::string_view text);

// Text for a client: every local path in it cut to what lies below `directory` (the shared
// item's folder), and a path elsewhere to its last component.
std::string hideLocalPaths(std::string_view text, const std::string& directory);
// The last-error record as /status serves it: its texts through hideLocalPaths.
Dict publicErrorRecord(const Dict& record, const std::string& directory);

// What these routes keep for the whole life of one server.
class StatusRouteState {
public:
    // Sessions remembered for the User-Agent line; beyond this a new session is not stored.
    static constexpr std::size_t MAX_SESSIONS = 10000;
    // Diagnosis reports taken at once, and again per second; more are refused (429).
    static constexpr double REPORT_BURST = 100;
    static constexpr double REPORTS_PER_SECOND = 10;
    // The diagnosis log is not written beyond this size (one warning says so).
    static constexpr std::uint64_t DIAGNOSIS_LOG_LIMIT = 8 * 1024 * 1024;

    explicit StatusRouteState(DiagnosisCaller::Perform perform = {})
        : caller_(std::move(perform)) {}

    // True the first time a session id is seen.
    bool firstSighting(const std::string& sessionId);
    // Whether one more diagnosis report fits in the share's rate.
    bool admitReport();
    // Appends one line to the file with a single write, so concurrent reports never mix; not
    // past DIAGNOSIS_LOG_LIMIT. Throws OSError.
    void appendDiagnosisLine(const std::string& path, const std::string& line);
    DiagnosisCaller& caller() { return caller_; }

private:
    std::mutex sessionsMutex_;
    std::set<std::string> sessions_;
    std::mutex logMutex_;
    bool logFullWarned_ = false;
    std::mutex rateMutex_;
    double reportTokens_ = REPORT_BURST;
    std::chrono::steady_clock::time_point tokensAt_ = std::chrono::steady_clock::now();
    DiagnosisCaller caller_; // last: its calls are stopped and joined first
};

} // namespace pwk
