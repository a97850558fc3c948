/*
 * Keeps a process-wide tree of named loggers and carries their records to streams, files and error
 * reports. A log call is checked against the level of the logger it starts at; the record is then
 * stamped, passed to the handlers of that logger and its existing ancestors, formatted, scrubbed
 * and written. The registry mutex guards the logger map, handler lists, disabled names and secret
 * lookup. It is not recursive, so record handling, secret lookups and getLogger calls run with it
 * released. Environment and JSON configuration change the same loggers in place.
 */
#include "bases/Kernel/Logging.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bases/Kernel/ErrorReportClient.h"
#include "bases/Kernel/Errors.h"

namespace pwk {

// Opens private parts of Logger to the free functions below. handlers() takes no lock and returns
// the live list, so callers hold the registry mutex; Logger::handlers() locks and returns a copy.
struct LoggingAccess {
    static std::vector<std::shared_ptr<LogHandler>>& handlers(Logger& l) { return l.handlers_; }
    static void initLevel(Logger& l, LogLevel level) { l.level_ = static_cast<int>(level); }
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>> loggers; // every logger but the root
    std::set<std::string> disabled;
    Logger root{"root", ""};
    // Raised by each setLevel to invalidate the levels cached in loggers. Starting at 1 keeps a
    // cache word of zero from matching.
    std::atomic<std::uint64_t> generation{1};
    SecretLookup lookup;
    // Separate from `mutex` because sinks are read while a handler's lock is held, whereas
    // configureGlobalLogLevel takes handler locks while holding `mutex`. One mutex for both would
    // allow the two orders to deadlock.
    std::mutex sinkMutex;
    LogSink sinks[2];
};

Registry& registry() {
    static auto* r = [] {
        // Left allocated for good, so code that logs during static destruction still finds its
        // loggers.
        auto* reg = new Registry();
        // Logger::setLevel would call registry() while this static is still being initialised, so
        // the level is stored directly.
        LoggingAccess::initLevel(reg->root, LogLevel::WARNING);
        return reg;
    }();
    return *r;
}

void writeFd(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may accept only part of the data; the loop sends the rest and repeats a call cut
        // short by a signal.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // a closed stderr (EPIPE) counts as written
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeStream(LogStream stream, std::string_view line) {
    auto& r = registry();
    LogSink sink;
    {
        std::lock_guard<std::mutex> guard(r.sinkMutex);
        // Copied so that the sink runs without sinkMutex and may itself replace a sink.
        sink = r.sinks[stream == LogStream::STDOUT ? 1 : 0];
    }
    if (sink)
        sink(line);
    else
        writeFd(stream == LogStream::STDOUT ? 1 : 2, line);
}

std::atomic<ErrorReportClient*> reportClient{nullptr};

// Text passes through unchanged until a client is installed, since only the client knows what to
// mask.
std::string scrubbed(std::string text) {
    ErrorReportClient* client = reportClient.load();
    return client ? client->scrub(std::move(text)) : text;
}

std::string upper(std::string_view s) {
    std::string u(s);
    std::transform(u.begin(), u.end(), u.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return u;
}

// The dotted ancestors of a name, nearest first: "a.b.c" gives "a.b", "a".
std::vector<std::string> ancestors(const std::string& name) {
    std::vector<std::string> out;
    std::size_t pos = name.size();
    // Each search starts left of the dot found before: in "a.b.c" the dots at 3 and 1 give "a.b"
    // and "a". A leading dot yields no empty ancestor, because position 0 ends the loop.
    while ((pos = name.rfind('.', pos == 0 ? 0 : pos - 1)) != std::string::npos && pos > 0) {
        out.push_back(name.substr(0, pos));
    }
    return out;
}

// Non-zero while this thread is inside the start-up step of getLogger. Being per thread, it does
// not hold back a start attempted by another thread.
thread_local int secretLookupDepth = 0;

// True when DEV_ENV_PREFIX is set and occurs anywhere in the path of the running executable. An
// unreadable link counts as a normal run.
bool isDevelopmentRun() {
    const char* prefix = std::getenv("DEV_ENV_PREFIX");
    if (!prefix || !*prefix) return false;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return false;
    // readlink writes no terminating zero, so the view is built from the returned length.
    return std::string_view(buf, static_cast<std::size_t>(n)).find(prefix) !=
           std::string_view::npos;
}

// An installed lookup replaces the environment entirely: if it finds nothing, the variable is not
// tried. It is copied and called outside the lock because it may create loggers. An empty variable
// counts as absent.
std::optional<std::string> lookupSecret(const std::string& name) {
    SecretLookup lookup;
    {
        std::lock_guard<std::mutex> guard(registry().mutex);
        lookup = registry().lookup;
    }
    if (lookup) return lookup(name);
    const char* v = std::getenv(name.c_str());
    if (v && *v) return std::string(v);
    return std::nullopt;
}

} // namespace

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::DEBUG:
        return "DEBUG";
    case LogLevel::INFO:
        return "INFO";
    case LogLevel::WARNING:
        return "WARNING";
    case LogLevel::ERROR:
        return "ERROR";
    }
    return "INFO";
}

// Accepts the four full names in any letter case: "warning" matches, "warn" does not. On failure
// `level` is left untouched, so callers must test the result before reading it.
bool parseLevelName(std::string_view name, LogLevel& level) {
    std::string u = upper(name);
    for (LogLevel l : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR}) {
        if (u == levelName(l)) {
            level = l;
            return true;
        }
    }
    return false;
}

const std::string& publicVersion() {
    // Never destroyed, like the loggers that default to it.
    static const std::string* version = [] {
        const char* env = std::getenv("PWK_PUBLIC_VERSION");
        return new std::string(env && *env ? env : PUBLIC_VERSION);
    }();
    return *version;
}

// Splits the format into pieces, each a literal followed by at most one field. "[%(levelname)-8s]
// %(message)s" gives "[" with levelname, flags "-8" and conversion 's', then "] " with message.
// Unknown fields, a missing ")" and other conversions throw ValueError here, so format() need not
// check them.
LogFormatter::LogFormatter(std::string format, std::string dateFormat)
    : dateFormat_(std::move(dateFormat)) {
    // Never destroyed: the error reporter's worker may still log while the process exits.
    static const auto* known =
        new std::set<std::string>{"asctime", "msecs",   "levelname", "levelno", "name",
                                  "message", "version", "process",   "thread"};
    Piece current;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        // Must come before the field test, so that "%%(name)" stays a literal percent sign
        // followed by text.
        if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            current.literal += '%';
            i += 2;
            continue;
        }
        if (c == '%' && i + 1 < format.size() && format[i + 1] == '(') {
            auto close = format.find(')', i + 2);
            if (close == std::string::npos) throw ValueError("Invalid log format: " + format);
            std::string field = format.substr(i + 2, close - i - 2);
            if (!known->count(field)) throw ValueError("Unknown log record field: " + field);
            std::size_t j = close + 1;
            std::string widthFlags;
            while (j < format.size() && std::strchr("-+ #0123456789.", format[j])) {
                widthFlags += format[j++];
            }
            if (j >= format.size() || !std::strchr("sdrif", format[j]))
                throw ValueError("Invalid log format: " + format);
            current.field = field;
            current.widthFlags = widthFlags;
            current.conversion = format[j];
            pieces_.push_back(std::move(current));
            // The moved-from piece has unspecified contents, so a fresh one is started.
            current = Piece{};
            i = j + 1;
            continue;
        }
        current.literal += c;
        ++i;
    }
    // Text after the last field becomes a piece without a field, which format() writes as a plain
    // literal.
    if (!current.literal.empty()) pieces_.push_back(std::move(current));
}

// Writes each literal and then its field, as text or as a number turned into text. A record that
// carries an exception gets one more line with type and text, whatever the format says.
std::string LogFormatter::format(const LogRecord& record) const {
    using namespace std::chrono;
    std::string out;
    for (const auto& p : pieces_) {
        out += p.literal;
        if (p.field.empty()) continue;
        std::string value;
        long long number = 0;
        bool numeric = false;
        auto ms = duration_cast<milliseconds>(record.time.time_since_epoch()).count() % 1000;
        if (p.field == "asctime") {
            std::time_t t = system_clock::to_time_t(record.time);
            std::tm local{};
            localtime_r(&t, &local);
            char buf[128];
            if (dateFormat_.empty()) {
                std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
                // The default timestamp ends in three-digit milliseconds, so 7 ms appears as
                // ",007". A custom date format gets none.
                value = fmt::format("{},{:03d}", buf, static_cast<int>(ms));
            } else {
                std::size_t n = std::strftime(buf, sizeof buf, dateFormat_.c_str(), &local);
                // strftime returns 0 when the result does not fit the buffer, which leaves the
                // field empty.
                value.assign(buf, n);
            }
        } else if (p.field == "msecs") {
            numeric = true;
            number = ms;
        } else if (p.field == "levelname") {
            value = levelName(record.level);
        } else if (p.field == "levelno") {
            numeric = true;
            number = static_cast<int>(record.level);
        } else if (p.field == "name") {
            value = record.name;
        } else if (p.field == "message") {
            value = record.message;
        } else if (p.field == "version") {
            value = record.version;
        } else if (p.field == "process") {
            numeric = true;
            number = ::getpid();
        } else if (p.field == "thread") {
            numeric = true;
            number = static_cast<long long>(::syscall(SYS_gettid));
        }
        if (numeric) value = std::to_string(number);
        if (p.widthFlags.empty()) {
            out += value;
        } else {
            // Printf width and "-" alignment, the only flags formats use in practice.
            bool left = p.widthFlags.find('-') != std::string::npos;
            // Zeros count only after another digit, so "-10" yields width 10. With "-8", "INFO" is
            // padded on the right to eight characters; longer values are not cut.
            std::string digits;
            for (char ch : p.widthFlags)
                if (std::isdigit(static_cast<unsigned char>(ch)) && ch != '0')
                    digits += ch;
                else if (ch == '0' && !digits.empty())
                    digits += ch;
            std::size_t width = digits.empty() ? 0 : std::stoul(digits);
            if (value.size() < width) {
                std::string pad(width - value.size(), ' ');
                value = left ? value + pad : pad + value;
            }
            out += value;
        }
    }
    if (!record.exceptionType.empty())
        out += "\n" + record.exceptionType + ": " + record.exceptionText;
    return out;
}

void LogHandler::setLevel(std::optional<LogLevel> level) {
    std::lock_guard<std::mutex> guard(mutex_);
    level_ = level;
}

std::optional<LogLevel> LogHandler::level() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return level_;
}

void LogHandler::setFormatter(LogFormatter formatter) {
    std::lock_guard<std::mutex> guard(mutex_);
    formatter_ = std::move(formatter);
}

// The handler's mutex is held through formatting and emit, so lines of one handler do not mix and
// emit implementations need no lock of their own. An emit that logged to the same handler again
// would block on it.
void LogHandler::handle(const LogRecord& record) {
    try {
        std::lock_guard<std::mutex> guard(mutex_);
        // Read directly, because level() would lock the same mutex again. A handler without a
        // level takes what the logger let through.
        if (level_ && static_cast<int>(record.level) < static_cast<int>(*level_)) return;
        // Masked before emit, so console, file and reporting handlers are all given the scrubbed
        // line.
        std::string line = scrubbed(formatter_.format(record));
        emit(record, line);
    } catch (...) {
        // A broken handler must not take down the code that logged.
    }
}

void StreamHandler::emit(const LogRecord&, const std::string& line) {
    writeStream(stream_, line + "\n");
}

FileHandler::FileHandler(const std::string& path, const std::string& mode) {
    // Only "w" empties the file; other modes append, which places each write at the current end of
    // the file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == "w" ? O_TRUNC : O_APPEND);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) throw OSError("Cannot open log file " + path + ": " + std::strerror(errno));
}

FileHandler::~FileHandler() {
    if (fd_ >= 0) ::close(fd_);
}

void FileHandler::emit(const LogRecord&, const std::string& line) { writeFd(fd_, line + "\n"); }

ReportingHandler::ReportingHandler() { setFormatter(LogFormatter(REPORTING_FORMAT)); }

void ReportingHandler::emit(const LogRecord& record, const std::string& line) {
    // One record usually meets several reporting handlers on its way to the root. The mark on the
    // shared record lets only the first one that finds a running client queue it.
    if (record.reported || record.level < LogLevel::ERROR) return;
    ErrorReportClient* client = reportClient.load();
    if (!client || !client->isRunning()) return;
    record.reported = true;
    client->capture(record, line);
}

Logger::Logger(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

void Logger::setLevel(std::optional<LogLevel> level) {
    // Zero stands for "not set, inherit". The level is stored before the generation rises; the
    // other way round, a reader could cache the old level under the new generation and keep it.
    level_ = level ? static_cast<int>(*level) : 0;
    registry().generation.fetch_add(1);
}

std::optional<LogLevel> Logger::level() const {
    int l = level_.load();
    if (l == 0) return std::nullopt;
    return static_cast<LogLevel>(l);
}

// Finds the level that applies: the logger's own, else that of the nearest existing ancestor with
// one, else the root's, else WARNING. The answer is cached with the generation it was computed
// for, so repeated checks take no lock until some level changes.
LogLevel Logger::effectiveLevel() const {
    auto& r = registry();
    // Read before the levels are looked at: if one changes during the walk, the result is filed
    // under the old generation and computed anew next time.
    std::uint64_t gen = r.generation.load();
    std::uint64_t cached = cachedLevel_.load();
    // The low eight bits hold the level and the rest the generation. Generation 3 with a level
    // value of 30 packs to 3 * 256 + 30 = 798; shifting gives 3 back and masking gives 30.
    if (cached >> 8 == gen) return static_cast<LogLevel>(cached & 0xFF);
    int level = level_.load();
    if (level == 0 && this != &r.root) {
        std::lock_guard<std::mutex> guard(r.mutex);
        for (const auto& a : ancestors(name_)) {
            auto it = r.loggers.find(a);
            if (it != r.loggers.end() && it->second->level_.load() != 0) {
                level = it->second->level_.load();
                break;
            }
        }
        if (level == 0) level = r.root.level_.load();
    }
    if (level == 0) level = static_cast<int>(LogLevel::WARNING);
    cachedLevel_ = gen << 8 | static_cast<std::uint64_t>(level);
    return static_cast<LogLevel>(level);
}

void Logger::setPropagate(bool propagate) { propagate_ = propagate; }

void Logger::addHandler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard<std::mutex> guard(registry().mutex);
    // Compared by pointer: adding the same handler twice has no effect, while two equal handlers
    // both stay.
    if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end())
        handlers_.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<LogHandler>& handler) {
    std::lock_guard<std::mutex> guard(registry().mutex);
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

std::vector<std::shared_ptr<LogHandler>> Logger::handlers() const {
    std::lock_guard<std::mutex> guard(registry().mutex);
    return handlers_;
}

bool Logger::hasReportingHandler() const {
    std::lock_guard<std::mutex> guard(registry().mutex);
    return std::any_of(handlers_.begin(), handlers_.end(),
                       [](const auto& h) { return h->isReporting(); });
}

bool Logger::isEnabledFor(LogLevel level) const {
    return static_cast<int>(level) >= static_cast<int>(effectiveLevel());
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (!isEnabledFor(level)) return;
    LogRecord record;
    record.level = level;
    record.message = std::string(message);
    dispatch(record);
}

void Logger::exception(std::string_view message) const {
    if (!isEnabledFor(LogLevel::ERROR)) return;
    LogRecord record;
    record.level = LogLevel::ERROR;
    record.message = std::string(message);
    // Meant to be called from a catch block. Rethrowing is how the type and text of the current
    // exception are recovered; outside a catch block there is none, and the message is logged
    // alone.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            record.exceptionType = errorKindName(e);
            record.exceptionText = e.what();
        } catch (...) {
            record.exceptionType = "unknown exception";
        }
    }
    dispatch(record);
}

// Stamps the record, collects handlers from this logger up to the root, then runs them in that
// order. Ancestors contribute handlers only: their levels were not consulted if the starting
// logger has its own, and their disabled state is not checked.
void Logger::dispatch(LogRecord& record) const {
    auto& r = registry();
    record.name = name_;
    record.version = version_;
    record.time = std::chrono::system_clock::now();
    std::vector<std::shared_ptr<LogHandler>> chain;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        // A disabled logger stops here, so its warnings do not reach the last resort below either.
        if (r.disabled.count(name_)) return;
        const Logger* current = this;
        std::vector<std::string> names = ancestors(name_);
        std::size_t next = 0;
        while (current) {
            // Nothing removes duplicates: a handler attached to both "a" and the root handles a
            // record from "a" twice unless "a" stops propagating.
            chain.insert(chain.end(), current->handlers_.begin(), current->handlers_.end());
            if (!current->propagate_.load() || current == &r.root) break;
            current = nullptr;
            // Names without a logger are skipped. From "a.b.c" with no "a.b" registered, the walk
            // goes to "a" and then to the root.
            while (next < names.size() && !current) {
                auto it = r.loggers.find(names[next++]);
                if (it != r.loggers.end()) current = it->second.get();
            }
            if (!current) current = &r.root;
        }
    }
    // Handlers run outside the registry lock: a handler may log or make loggers itself.
    for (const auto& h : chain)
        h->handle(record);
    // The last resort: a warning or error that reached no handler at all shows as the bare
    // message. Every logger of a normal run carries a reporting handler, so only development
    // runs (which have none) and records logged straight on the root get here.
    if (chain.empty() && record.level >= LogLevel::WARNING) {
        std::string line = LogFormatter("%(message)s").format(record);
        writeStream(LogStream::STDERR, scrubbed(line) + "\n");
    }
}

Logger& rootLogger() { return registry().root; }

// Returns the one logger of this name, creating it on first use; later calls ignore `version`. An
// empty name or "root" gives the root at once. A new name while the client is stopped, or
// `reinitialize`, first tries to start error reporting. A failure there does not prevent the
// logger from being returned.
Logger& getLogger(const std::string& name, const std::string& version, bool reinitialize) {
    auto& r = registry();
    if (name.empty() || name == "root") return r.root;
    bool isNew;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        // Only a hint for the start-up step: another thread may add the name once the lock is
        // released, so the slot is looked up again below.
        isNew = !r.loggers.count(name);
    }
    ErrorReportClient* client = reportClient.load();
    bool development = isDevelopmentRun();
    std::string failure;
    // A logger made while the secret lookup runs (the secret getter's own) must not look up
    // the secret again.
    if (client && !development && secretLookupDepth == 0 &&
        ((isNew && !client->isRunning()) || reinitialize)) {
        ++secretLookupDepth;
        try {
            std::optional<std::string> dsn = lookupSecret("SENTRY_DSN");
            // A missing or empty secret leaves the client as it is. A running client is restarted
            // only on `reinitialize`.
            if (dsn && !dsn->empty() && (!client->isRunning() || reinitialize)) client->start(*dsn);
            if (client->isRunning() && reinitialize) {
                std::lock_guard<std::mutex> guard(r.mutex);
                // Loggers created in a development run, and the root, may lack a reporting
                // handler; the check keeps a repeated call from adding a second one.
                auto equip = [](Logger& l) {
                    auto& hs = LoggingAccess::handlers(l);
                    if (std::none_of(hs.begin(), hs.end(),
                                     [](const auto& h) { return h->isReporting(); }))
                        hs.push_back(std::make_shared<ReportingHandler>());
                };
                equip(r.root);
                for (auto& [n, l] : r.loggers)
                    equip(*l);
            }
        } catch (const std::exception& e) {
            // Kept for later, because the logger that should report it may not exist yet. It is
            // masked here since the error text could quote the secret.
            failure = client->scrub(e.what());
        }
        --secretLookupDepth;
    }
    Logger* logger;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        // The map owns loggers through pointers, so the returned reference stays valid as other
        // names are added.
        auto& slot = r.loggers[name];
        if (!slot) slot = std::make_unique<Logger>(name, version.empty() ? "unknown" : version);
        logger = slot.get();
        auto& hs = LoggingAccess::handlers(*logger);
        // Added whether or not the client runs: the handler asks at each record, so reporting
        // begins as soon as the client starts.
        if (!development &&
            std::none_of(hs.begin(), hs.end(), [](const auto& h) { return h->isReporting(); }))
            hs.push_back(std::make_shared<ReportingHandler>());
    }
    if (!failure.empty()) logger->warning("Failed to initialize Sentry: {}", failure);
    if (development && isNew) logger->debug("Error reporting skipped in a development run");
    return *logger;
}

// Sets the root level and keeps one console on it. Existing stream handlers of the root are
// adjusted, not joined by another, so repeated calls do not double the output. Loggers with a
// level of their own keep it.
void configureGlobalLogLevel(LogLevel level) {
    auto& r = registry();
    r.root.setLevel(level);
    std::lock_guard<std::mutex> guard(r.mutex);
    auto& hs = LoggingAccess::handlers(r.root);
    bool hasConsole = false;
    for (auto& h : hs) {
        if (h->isStream() && !h->isReporting()) {
            hasConsole = true;
            h->setLevel(level);
            h->setFormatter(LogFormatter(CONSOLE_FORMAT));
        }
    }
    // A reporting handler is no console: without this check a root equipped for reporting
    // first would never print.
    if (!hasConsole) {
        auto console = std::make_shared<StreamHandler>(LogStream::STDERR);
        console->setLevel(level);
        console->setFormatter(LogFormatter(CONSOLE_FORMAT));
        hs.push_back(std::move(console));
    }
}

void setLogStreamSink(LogStream stream, LogSink sink) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.sinkMutex);
    r.sinks[stream == LogStream::STDOUT ? 1 : 0] = std::move(sink);
}

// Takes effect for existing loggers too, since handlers load the pointer at each use.
void setErrorReportClient(ErrorReportClient* client) { reportClient.store(client); }

ErrorReportClient* errorReportClient() { return reportClient.load(); }

void setSecretLookup(SecretLookup lookup) {
    std::lock_guard<std::mutex> guard(registry().mutex);
    registry().lookup = std::move(lookup);
}

void applyLoggingEnvironment() {
    const char* level = std::getenv("PWK_LOGGING_LEVEL");
    LogLevel parsed;
    // An unset, empty or unknown level leaves logging as it was, without an error.
    if (level && *level && parseLevelName(level, parsed)) configureGlobalLogLevel(parsed);
    // Settle the version now, so a value that only ".env" sets later cannot change it.
    publicVersion();
    const char* version = std::getenv("PWK_PUBLIC_VERSION");
    if (version && *version) {
        getLogger("bases.Kernel")
            .info("[WARN] PWK_PUBLIC_VERSION is set to {}, TEST PURPOSE ONLY.", publicVersion());
    }
}

namespace {

// "NOTSET" is valid and returns nullopt, meaning inherit. Other unknown names and non-text values
// throw, with `where` naming the entry at fault.
std::optional<LogLevel> configLevel(const Value& v, const std::string& where) {
    if (!v.isString()) throw ValueError("Invalid level in " + where);
    std::string u = upper(v.asString());
    if (u == "NOTSET") return std::nullopt;
    LogLevel l;
    if (!parseLevelName(u, l))
        throw ValueError("Unknown level: '" + v.asString() + "' in " + where);
    return l;
}

// A missing section reads as an empty one, so callers can loop without a check. The empty
// dictionary is static because a reference to it is returned.
const Dict& section(const Dict& config, const char* key) {
    static const Dict empty;
    const Value* v = config.find(key);
    if (!v) return empty;
    if (!v->isDict()) throw ValueError(std::string("'") + key + "' must be an object");
    return v->asDict();
}

// What the configuration asks of one logger, fully checked but not yet applied. An absent field
// means the key was not given and that property stays as it is.
struct LoggerPlan {
    std::string name;
    // Two layers: the outer is absent when there is no "level" key, the inner when the level is
    // "NOTSET", which clears the logger's own level.
    std::optional<std::optional<LogLevel>> level;
    std::optional<std::vector<std::shared_ptr<LogHandler>>> handlers;
    std::optional<bool> propagate;
};

using FormatterTable = std::map<std::string, LogFormatter>;
using HandlerTable = std::map<std::string, std::shared_ptr<LogHandler>>;

FormatterTable configFormatters(const Dict& config) {
    FormatterTable formatters;
    for (const auto& [id, entry] : section(config, "formatters")) {
        if (!entry.isDict()) throw ValueError("Unable to configure formatter '" + id + "'");
        const Dict& d = entry.asDict();
        std::string format = d.get("format", "%(message)s").toString();
        // An empty date format selects the default timestamp with milliseconds.
        std::string datefmt = d.contains("datefmt") ? d.at("datefmt").toString() : "";
        try {
            formatters.emplace(id, LogFormatter(format, datefmt));
        } catch (const ValueError& e) {
            throw ValueError("Unable to configure formatter '" + id + "': " + e.what());
        }
    }
    return formatters;
}

// Builds the handlers by id, with formatters looked up among those already built. Files are opened
// here, so a path that cannot be opened throws before any logger has changed.
HandlerTable configHandlers(const Dict& config, const FormatterTable& formatters) {
    HandlerTable handlers;
    for (const auto& [id, entry] : section(config, "handlers")) {
        std::string where = "handler '" + id + "'";
        if (!entry.isDict()) throw ValueError("Unable to configure " + where);
        const Dict& d = entry.asDict();
        std::string cls = d.get("class", "").toString();
        std::shared_ptr<LogHandler> h;
        if (cls == "logging.StreamHandler") {
            std::string stream = d.get("stream", "ext://sys.stderr").toString();
            if (stream == "ext://sys.stderr")
                h = std::make_shared<StreamHandler>(LogStream::STDERR);
            else if (stream == "ext://sys.stdout")
                h = std::make_shared<StreamHandler>(LogStream::STDOUT);
            else
                throw ValueError("Unable to configure " + where + ": unknown stream " + stream);
        } else if (cls == "logging.FileHandler") {
            const Value* file = d.find("filename");
            if (!file || !file->isString())
                throw ValueError("Unable to configure " + where + ": 'filename' is missing");
            h = std::make_shared<FileHandler>(file->asString(), d.get("mode", "a").toString());
        } else {
            throw ValueError("Unable to configure " + where + ": unknown class '" + cls + "'");
        }
        if (const Value* f = d.find("formatter")) {
            auto it = formatters.find(f->toString());
            if (it == formatters.end())
                throw ValueError("Unable to configure " + where + ": unknown formatter '" +
                                 f->toString() + "'");
            h->setFormatter(it->second);
        } else {
            // Without a formatter the bare message is written.
            h->setFormatter(LogFormatter("%(message)s"));
        }
        if (const Value* l = d.find("level")) h->setLevel(configLevel(*l, where));
        handlers.emplace(id, std::move(h));
    }
    return handlers;
}

// Turns one entry into a plan without touching the logger, so an error in a later entry leaves all
// loggers unchanged. Handler ids must exist in the table; loggers naming the same id share one
// handler object.
LoggerPlan planLogger(const std::string& name, const Value& entry, const HandlerTable& handlers) {
    std::string where = "logger '" + name + "'";
    if (!entry.isDict()) throw ValueError("Unable to configure " + where);
    const Dict& d = entry.asDict();
    LoggerPlan p{name, {}, {}, {}};
    if (const Value* l = d.find("level")) p.level = configLevel(*l, where);
    // An empty list is still a request: it removes the logger's handlers other than reporting
    // ones, whereas a missing key keeps them.
    if (const Value* hs = d.find("handlers")) {
        if (!hs->isList()) throw ValueError("'handlers' of " + where + " must be a list");
        std::vector<std::shared_ptr<LogHandler>> list;
        for (const auto& id : hs->asList()) {
            auto it = handlers.find(id.toString());
            if (it == handlers.end())
                throw ValueError("Unable to configure " + where + ": unknown handler '" +
                                 id.toString() + "'");
            list.push_back(it->second);
        }
        p.handlers = std::move(list);
    }
    if (const Value* pr = d.find("propagate")) p.propagate = pr->truthy();
    return p;
}

void applyPlan(Logger& l, const LoggerPlan& p) {
    // Done before the lock below: setLevel works on atomics and needs no registry mutex.
    if (p.level) l.setLevel(*p.level);
    if (p.propagate) l.setPropagate(*p.propagate);
    if (p.handlers) {
        std::lock_guard<std::mutex> guard(registry().mutex);
        auto& hs = LoggingAccess::handlers(l);
        // Reporting stays: a configuration file decides the console, not error reports.
        hs.erase(
            std::remove_if(hs.begin(), hs.end(), [](const auto& h) { return !h->isReporting(); }),
            hs.end());
        hs.insert(hs.end(), p.handlers->begin(), p.handlers->end());
    }
}

} // namespace

// Works in two phases: formatters, handlers and plans are built in that order, because each refers
// to the former by id, and only then are loggers changed. Errors in the configuration are thrown
// in the first phase.
void applyLoggingConfig(const Dict& config) {
    const Value* version = config.find("version");
    if (!version) throw ValueError("dictionary doesn't specify a version");
    if (!version->isInt() || version->asInt() != 1)
        throw ValueError("Unsupported version: " + version->toString());

    FormatterTable formatters = configFormatters(config);
    HandlerTable handlers = configHandlers(config, formatters);
    std::vector<LoggerPlan> plans;
    for (const auto& [name, entry] : section(config, "loggers"))
        plans.push_back(planLogger(name, entry, handlers));
    std::optional<LoggerPlan> rootPlan;
    if (const Value* root = config.find("root")) rootPlan = planLogger("root", *root, handlers);
    bool disableExisting = config.get("disable_existing_loggers", true).truthy();

    // Everything checked: apply.
    auto& r = registry();
    // Recomputes the disabled set from scratch, so a logger silenced by an earlier configuration
    // can come back. When turned off, earlier entries remain except for the loggers named here.
    if (disableExisting) {
        std::lock_guard<std::mutex> guard(r.mutex);
        r.disabled.clear();
        for (const auto& [name, l] : r.loggers) {
            // Descendants of a configured logger are kept as well. A plan for "a.b" keeps "a.b.c",
            // but not "a.bc", because the dot is part of the comparison.
            bool kept = std::any_of(plans.begin(), plans.end(), [&](const LoggerPlan& p) {
                return name == p.name || name.rfind(p.name + ".", 0) == 0;
            });
            if (!kept) r.disabled.insert(name);
        }
    }
    if (rootPlan) applyPlan(r.root, *rootPlan);
    for (const auto& p : plans) {
        {
            // The lock ends with this block because getLogger and applyPlan take the same mutex.
            std::lock_guard<std::mutex> guard(r.mutex);
            r.disabled.erase(p.name);
        }
        applyPlan(getLogger(p.name), p);
    }
}

// Reads the whole file, converts its JSON into the program's values and applies it. Parsing runs
// without exceptions, so bad syntax shows as a discarded result and is reported together with the
// path.
void loadLoggingConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("Cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) throw ValueError("Invalid JSON in " + path);
    if (!j.is_object()) throw ValueError("A logging configuration must be a JSON object");
    // The kernel cannot use the JSON helpers of Utils, which build on it; convert here.
    std::function<Value(const nlohmann::ordered_json&)> convert =
        [&](const nlohmann::ordered_json& v) -> Value {
        if (v.is_object()) {
            Dict d;
            for (auto it = v.begin(); it != v.end(); ++it)
                d.set(it.key(), convert(it.value()));
            return Value(std::move(d));
        }
        if (v.is_array()) {
            List l;
            for (const auto& x : v)
                l.push_back(convert(x));
            return Value(std::move(l));
        }
        if (v.is_string()) return Value(v.get<std::string>());
        if (v.is_boolean()) return Value(v.get<bool>());
        // Must precede the general number test, which integers also pass; as a double, "version":
        // 1 would miss the integer check in applyLoggingConfig.
        if (v.is_number_integer()) return Value(v.get<std::int64_t>());
        if (v.is_number()) return Value(v.get<double>());
        return Value();
    };
    // The object check above ensures that the converted value is a dictionary.
    applyLoggingConfig(convert(j).asDict());
}

} // namespace pwk
