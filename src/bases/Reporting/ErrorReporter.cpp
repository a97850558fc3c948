/*
 * Turns error log records into JSON events and posts them to an HTTP collection service from one
 * background thread. A captured record is scrubbed and serialised on the logging thread, then
 * waits in a bounded queue until the worker takes it and sends it. One mutex guards the queue,
 * target, flags and counters, and is not held during the network call. Reports are accepted only
 * once a valid DSN has been set by start; flush waits until the queue is empty and no request is
 * running.
 */
#include "bases/Reporting/ErrorReporter.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"

namespace pwk {

namespace {

using Json = nlohmann::ordered_json;

// Records logged by the reporter's own thread are never turned into reports.
thread_local bool onReporterThread = false;

// strftime stops at whole seconds, so the microseconds are appended separately, padded to six
// digits: 1.5 s after the epoch gives 1970-01-01T00:00:01.500000Z.
std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    std::time_t secs = system_clock::to_time_t(t);
    auto micros = duration_cast<microseconds>(t.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%06lldZ", buf, static_cast<long long>(micros));
    return out;
}

// Two 64-bit draws give 32 hex digits. The engine is shared by every thread that logs, so drawing
// needs the lock.
std::string newEventId() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> guard(m);
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

// The output is a single ASCII line: no indentation, and line breaks inside strings are escaped.
// The newline-separated body built in send depends on this.
std::string dump(const Json& j) {
    // Log texts may hold broken UTF-8 (file names); replace rather than throw.
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

} // namespace

// Splits the DSN into keys, project and endpoint. User part "k:s" with path "/team/7/" gives
// public key "k", secret key "s", project "7" and the endpoint path "/team/api/7/envelope/". Any
// missing mandatory part gives nullopt; the secret is optional.
std::optional<ReporterDsn> ReporterDsn::parse(std::string_view dsn) {
    auto schemeEnd = dsn.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    std::string_view scheme = dsn.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = dsn.substr(schemeEnd + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash); // starts with "/"
    auto at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view user = authority.substr(0, at);
    std::string_view host = authority.substr(at + 1);
    if (host.empty()) return std::nullopt;
    // One slash always stays, so a path of only slashes ends with an empty project and is rejected
    // below.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto lastSlash = path.rfind('/');
    std::string_view project = path.substr(lastSlash + 1);
    std::string_view prefix = path.substr(0, lastSlash + 1);
    if (project.empty()) return std::nullopt;
    ReporterDsn out;
    auto colon = user.find(':');
    out.publicKey = std::string(user.substr(0, colon));
    if (colon != std::string_view::npos) out.secretKey = std::string(user.substr(colon + 1));
    if (out.publicKey.empty()) return std::nullopt;
    out.projectId = std::string(project);
    out.envelopeUrl = std::string(scheme) + "://" + std::string(host) + std::string(prefix) +
                      "api/" + out.projectId + "/envelope/";
    return out;
}

struct ErrorReporter::Impl {
    mutable std::mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable_any idle;
    std::deque<std::string> queue; // event payloads
    std::optional<ReporterDsn> dsn;
    std::string rawDsn;
    // Covers the time between a payload leaving the queue and its request ending; without it flush
    // would report completion while a request is still running.
    bool inFlight = false;
    bool closing = false;
    std::size_t sent = 0;
    // Counts only events refused because the queue was full, not failed requests or records
    // ignored before start or after closing.
    std::size_t dropped = 0;
    std::jthread worker;

    void run(std::stop_token stop, HttpSession& session);
    bool send(HttpSession& session, const ReporterDsn& target, const std::string& payload);
};

ErrorReporter::ErrorReporter() : impl_(new Impl()) {}

ErrorReporter& ErrorReporter::instance() {
    // Never destroyed: the worker may still run while static destructors do.
    static auto* reporter = new ErrorReporter();
    return *reporter;
}

// A later call replaces the target and keeps the running worker; events still queued then go to
// the new target. An invalid DSN throws before anything changes.
void ErrorReporter::start(const std::string& dsn) {
    auto parsed = ReporterDsn::parse(dsn);
    if (!parsed) throw RuntimeError("Invalid DSN");
    static std::once_flag globalInit;
    std::call_once(globalInit, [] {
        // Pending reports get a short, silent flush when the program ends.
        std::atexit([] {
            auto& r = ErrorReporter::instance();
            if (!r.isRunning()) return;
            r.flush(EXIT_FLUSH_LIMIT);
            // Taken only now, because isRunning and flush lock the same non-recursive mutex
            // themselves. Whatever the flush did not get out in time is discarded, and capture
            // accepts nothing more.
            std::lock_guard<std::mutex> guard(r.impl_->mutex);
            r.impl_->closing = true;
            r.impl_->queue.clear();
        });
    });
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->dsn = std::move(parsed);
    impl_->rawDsn = dsn;
    if (!impl_->worker.joinable()) {
        // Made here, not on the worker: the HTTP client's one-time set-up must not race with
        // a process that is already exiting.
        HttpSession session;
        session.setNoProxy(true);
        session.setUserAgent("pwk.reporter");
        impl_->worker = std::jthread([impl = impl_, session = std::move(session)](
                                         std::stop_token st) mutable { impl->run(st, session); });
    }
}

bool ErrorReporter::isRunning() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->dsn.has_value() && !impl_->closing;
}

// The event is built before the mutex is taken, since scrub locks it too.
void ErrorReporter::capture(const LogRecord& record, const std::string& message) {
    if (onReporterThread) return;
    Json event;
    event["event_id"] = newEventId();
    event["timestamp"] = isoTime(record.time);
    event["platform"] = "native";
    event["level"] = "error";
    event["logger"] = record.name;
    event["release"] = record.version.empty() ? "unknown" : record.version;
    event["logentry"] = {{"message", scrub(message)}};
    event["extra"] = {{"version", record.version.empty() ? "unknown" : record.version}};
    if (!record.exceptionType.empty()) {
        event["exception"] = {{"values", Json::array({{{"type", record.exceptionType},
                                                       {"value", scrub(record.exceptionText)}}})}};
    }
    event["sdk"] = {{"name", "pwk.reporter"}, {"version", PUBLIC_VERSION}};
    std::string payload = dump(event);
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (!impl_->dsn || impl_->closing) return;
    // A full queue refuses the newest event and keeps the older ones.
    if (impl_->queue.size() >= QUEUE_LIMIT) {
        ++impl_->dropped;
        return;
    }
    impl_->queue.push_back(std::move(payload));
    impl_->wake.notify_one();
}

// True means nothing is pending, not that everything arrived: a failed request also ends its
// event, which is not queued again.
bool ErrorReporter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->idle.wait_for(lock, timeout,
                                [&] { return impl_->queue.empty() && !impl_->inFlight; });
}

std::size_t ErrorReporter::sentCount() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->sent;
}

std::size_t ErrorReporter::droppedCount() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->dropped;
}

std::string ErrorReporter::scrub(std::string text) const {
    std::string raw, key;
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        if (!impl_->dsn) return text;
        raw = impl_->rawDsn;
        key = impl_->dsn->publicKey;
    }
    auto replaceAll = [&](const std::string& needle) {
        // An empty needle matches at every position, so the loop would never end.
        if (needle.empty()) return;
        // The search resumes after the 10 characters of the marker, so a key such as "Filter" is
        // not found again inside it.
        for (auto pos = text.find(needle); pos != std::string::npos;
             pos = text.find(needle, pos + 10))
            text.replace(pos, needle.size(), "[Filtered]");
    };
    // The whole DSN goes first: it contains the key, and replacing the key beforehand would keep
    // the rest of the DSN from matching.
    replaceAll(raw);
    replaceAll(key);
    return text;
}

void installErrorReporter() { setErrorReportClient(&ErrorReporter::instance()); }

// One session for the worker's life: reports in a burst share one connection. Reports go
// straight to the service (no proxy): the process proxy is meant for transfers, and a proxy
// that fails would only add waiting at exit.
void ErrorReporter::Impl::run(std::stop_token stop, HttpSession& session) {
    onReporterThread = true;
    while (!stop.stop_requested()) {
        std::string payload;
        ReporterDsn target;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, stop, [&] { return !queue.empty(); });
            // A stop request wins over queued events, which are then left unsent.
            if (stop.stop_requested()) return;
            payload = std::move(queue.front());
            queue.pop_front();
            // Copied under the lock because start may replace the target during the request. It is
            // always set here, since capture queues nothing without one.
            target = *dsn;
            // Set in the same locked section as the pop, so flush never sees an empty queue while
            // this payload is unaccounted for.
            inFlight = true;
        }
        bool ok = false;
        // An exception leaving the thread function would terminate the process; here it merely
        // leaves the event uncounted and the loop continues.
        try {
            ok = send(session, target, payload);
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            inFlight = false;
            if (ok) ++sent;
        }
        idle.notify_all();
    }
}

bool ErrorReporter::Impl::send(HttpSession& session, const ReporterDsn& target,
                               const std::string& payload) {
    // Parsed again only to recover the event id; the non-throwing form yields a non-object on bad
    // input, and the id is then empty.
    Json eventId = Json::parse(payload, nullptr, false);
    Json header = {{"event_id", eventId.is_object() ? eventId.value("event_id", "") : ""},
                   {"sent_at", isoTime(std::chrono::system_clock::now())}};
    // The length is the byte count of exactly the payload appended to the body below.
    Json item = {{"type", "event"}, {"length", payload.size()}};

    std::string auth = "Sentry sentry_version=7, sentry_client=pwk.reporter/" +
                       std::string(PUBLIC_VERSION) + ", sentry_key=" + target.publicKey;
    if (!target.secretKey.empty()) auth += ", sentry_secret=" + target.secretKey;
    HttpRequest request;
    request.method = "POST";
    request.url = target.envelopeUrl;
    request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                       {"X-Sentry-Auth", std::move(auth)}};
    request.body = dump(header) + "\n" + dump(item) + "\n" + payload;
    request.connectTimeout = ErrorReporter::CONNECT_TIMEOUT;
    request.timeout = ErrorReporter::REQUEST_TIMEOUT;
    HttpResult result = session.perform(request);
    if (!result) {
        // The kind of failure only: the client's own text may name the service's address.
        getLogger("sentry").debug("Error report not sent: {}", toString(result.error));
        return false;
    }
    if (result.response.status >= 400) {
        getLogger("sentry").debug("Error report refused with HTTP status {}",
                                  result.response.status);
        return false;
    }
    return true;
}

} // namespace pwk
