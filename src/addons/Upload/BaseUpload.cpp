/*
 * Handles an upload around the transfer of its chunks: announcing it, closing it, polling until
 * the server accepts it and showing the link. tell comes first, since it sets up the reader and
 * the optional sidecar that the chunk counts depend on. Replies can carry a context, which is kept
 * under a mutex and sent back with later requests. Requests stop when the user interrupts; tell
 * and end pass that on as an exception but turn other errors into failure replies.
 */
#include "addons/Upload/BaseUpload.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/Features/FeatureManager.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Settings/APIHandlerBase.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Settings/Types.h"
#include "bases/Utils/Clipboard.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload");
    return logger;
}

std::vector<std::string> items(const BaseUpload::TextOrList& v) {
    if (const auto* one = std::get_if<std::string>(&v)) return {*one};
    if (const auto* many = std::get_if<std::vector<std::string>>(&v)) return *many;
    return {};
}

// A CR or LF inside a value would end the header early and let the rest be read as another header,
// so such a value is refused with an exception.
void refuseLineBreaks(const std::string& name, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos)
        throw ValueError(fmt::format("The header {} holds a line break", name));
}

Value filePathValue(const BaseUpload::PathArg& p) {
    if (const auto* one = std::get_if<std::string>(&p)) return Value(*one);
    List out;
    for (const auto& s : std::get<std::vector<std::string>>(p)) out.emplace_back(s);
    return Value(std::move(out));
}

// An absent value leaves the key out of the query, whereas an empty string is still sent.
void setText(Dict& d, const char* key, const std::optional<std::string>& v) {
    if (v) d.set(key, *v);
}

} // namespace

// Cuts query and fragment from http and https URLs in a message, since request queries here can
// carry authPassword and exception texts reach the log and the screen. The text around a URL is
// kept: one ending in "/f?k=1", followed by " failed", comes out as "/f failed".
std::string withoutQueries(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t http = text.find("http", at);
        if (http == std::string_view::npos) break;
        std::size_t scheme = text.find("://", http);
        // The separator must sit 4 characters after the match for http or 5 for https. Otherwise
        // this is an ordinary word: it is copied through its fourth letter and the search goes on
        // behind it.
        if (scheme == std::string_view::npos || scheme > http + 5) {
            out.append(text.substr(at, http + 4 - at));
            at = http + 4;
            continue;
        }
        std::size_t stop = text.find_first_of(" \t\r\n\"'<>", scheme);
        if (stop == std::string_view::npos) stop = text.size();
        std::string_view url = text.substr(http, stop - http);
        std::size_t cut = url.find_first_of("?#");
        out.append(text.substr(at, http - at));
        out.append(url.substr(0, cut));
        at = stop;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// --- settings and services ------------------------------------------------------------------

UploadSettings UploadSettings::fromEnvironment() {
    // tellTimeout is not read from the environment here and keeps the default of its declaration.
    // serverReadyWait is in seconds.
    UploadSettings s;
    s.commitTimeout = static_cast<double>(getEnv("UPLOAD_DEFAULT_COMMIT_TIMEOUT", std::int64_t{300}));
    s.serverReadyWait =
        static_cast<double>(getEnv("UPLOAD_DEFAULT_SERVER_READY_WAIT", std::int64_t{3}));
    s.disableSidecar = getEnv("PWK_DISABLE_SIDECAR", false);
    s.resumeExpirationDays = getEnv("UPLOAD_RESUME_EXPIRATION_DAYS", std::int64_t{7});
    return s;
}

UploadServices UploadServices::fromFeatureManager() {
    // tell and end go through the device handler, readiness checks through the general one. The
    // print, sleeper and clipboard hooks are not set here; while they are unset, the methods below
    // use the console, the interruptible sleep and the system clipboard.
    UploadServices s;
    s.deviceAPIHandler = FeatureManager::getInstance().getDeviceAPIHandler();
    s.apiHandler = SettingsGetter::getInstance().getAPIHandler();
    s.settings = UploadAddon::load();
    return s;
}

BaseUpload::BaseUpload(std::string serialNumber, bool e2eeEnabled)
    : BaseUpload(std::move(serialNumber), e2eeEnabled, UploadServices::fromFeatureManager()) {}

BaseUpload::BaseUpload(std::string serialNumber, bool e2eeEnabled, UploadServices services)
    : serialNumber_(std::move(serialNumber)), e2eeEnabled_(e2eeEnabled),
      services_(std::move(services)) {}

void BaseUpload::print(const std::string& text) const {
    if (services_.print) services_.print(text);
    else flushPrint(text);
}

// Milliseconds are rounded up so that a tiny delay still sleeps: 0.0004 s gives 0.4 and thus 1 ms.
// Negative delays count as zero. The final check also covers an injected sleeper that returns
// normally after an interrupt was requested.
void BaseUpload::wait(double seconds) const {
    if (services_.sleeper) services_.sleeper(seconds);
    else
        Interrupt::sleepFor(std::chrono::milliseconds(
            static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds) * 1000))));
    Interrupt::throwIfRequested();
}

// The callback returns false once an interrupt is requested, which aborts the request. The abort
// can surface as an ordinary exception, so the callers check for an interrupt again in their catch
// blocks. An onProgress already in options is replaced.
Dict BaseUpload::interruptible(Dict options) {
    options.set("onProgress", Value::object(ApiProgressFn([] { return !Interrupt::requested(); })));
    return options;
}

// --- chunk counts ---------------------------------------------------------------------------

std::int64_t BaseUpload::_calculateChunks(std::uint64_t fileSize, std::uint64_t chunkSize) {
    // An empty file still counts as one chunk, and a zero chunk size takes the same exit instead
    // of dividing by zero. Otherwise the division rounds up: 10 bytes in chunks of 4 give 13 / 4 =
    // 3.
    if (fileSize == 0 || chunkSize == 0) return 1;
    return static_cast<std::int64_t>((fileSize + chunkSize - 1) / chunkSize);
}

std::tuple<std::int64_t, std::int64_t, std::int64_t>
BaseUpload::_calculateTotalChunks(std::uint64_t fileSize, std::uint64_t chunkSize) const {
    // File and sidecar round up separately: a 10-byte file and a 3-byte sidecar in chunks of 4
    // give {4, 3, 1}. Call this after tell, which sets the producer and its size; without a
    // producer the sidecar part is 0.
    const std::int64_t file = _calculateChunks(fileSize, chunkSize);
    const std::int64_t sidecar = sidecarProducer_ ? _calculateChunks(sidecarSize_, chunkSize) : 0;
    return {file + sidecar, file, sidecar};
}

// --- headers and context --------------------------------------------------------------------

std::string BaseUpload::pemBody(const std::string& pem) {
    // Reduces a PEM key to its body on one line, since a header value cannot hold line breaks.
    // Lines starting with five dashes are dropped and the others trimmed, so a BEGIN line, "AB",
    // "CD" and an END line give "ABCD".
    std::string out;
    std::istringstream lines(pem);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line = line.substr(start);
        if (line.rfind("-----", 0) == 0) continue;
        out += line;
    }
    return out;
}

Dict BaseUpload::_buildRecipientAuthHeaders(const Dict& extraHeaders,
                                            const std::optional<std::string>& pickupCode,
                                            const TextOrList& recipientPublicKey,
                                            const TextOrList& recipientEmail) {
    Dict headers = extraHeaders;
    if (pickupCode) headers.set("X-PWK-Pickup", *pickupCode);
    auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) {
            if (p.empty()) continue;
            if (!out.empty()) out += ",";
            out += p;
        }
        return out;
    };
    // The monostate means "not given" and adds no header. A given but empty list still sets the
    // header, with an empty value.
    if (!std::holds_alternative<std::monostate>(recipientPublicKey)) {
        std::vector<std::string> bodies;
        for (const auto& pem : items(recipientPublicKey)) bodies.push_back(pemBody(pem));
        headers.set("X-PWK-Recipient-Public-Key", joined(bodies));
    }
    if (!std::holds_alternative<std::monostate>(recipientEmail))
        headers.set("X-PWK-Recipient-Email", joined(items(recipientEmail)));
    // Checked at the end so that the caller's extra headers are covered as well as those built
    // here.
    for (const auto& [name, value] : headers)
        refuseLineBreaks(name, value.isString() ? value.asString() : value.toString());
    return headers;
}

std::optional<std::string> BaseUpload::serverContext() const {
    std::lock_guard lock(contextMutex_);
    return serverContext_;
}

Dict BaseUpload::_addContextToData(Dict data) const {
    if (auto context = serverContext()) data.set("context", *context);
    return data;
}

Dict BaseUpload::_addContextToHeaders(Dict headers) const {
    // The context comes from the server, so it gets the same line-break check as the other
    // headers. The exception goes to the caller, as nothing here catches it.
    if (auto context = serverContext()) {
        refuseLineBreaks("X-Upload-Context", *context);
        headers.set("X-Upload-Context", *context);
    }
    return headers;
}

// A reply without a context key leaves the stored one as it is, while an explicit null clears it.
// Strings are stored unchanged; other values become compact JSON text. The conversion happens
// before the lock is taken, which keeps the locked part short.
void BaseUpload::_handleResponse(const Value& reply) {
    if (!reply.isDict()) return;
    const Value* context = reply.asDict().find("context");
    if (!context) return;
    std::optional<std::string> next;
    if (context->isString()) next = context->asString();
    else if (!context->isNull()) next = toJson(*context, JSON_COMPACT_UTF8);
    std::lock_guard lock(contextMutex_);
    serverContext_ = std::move(next);
}

// --- tell -----------------------------------------------------------------------------------

ServiceReply BaseUpload::tell(const TellArgs& a) {
    // The preparation lies inside the try as well, so a source that cannot be opened or a refused
    // header yields a failure reply just like a network error.
    try {
        // The sidecar of an earlier tell must not count into the chunks of this upload.
        sidecarProducer_.reset();
        sidecarSize_ = 0;
        reader_ = a.reader;
        if (!reader_) {
            SourceReader::BuildOptions options;
            if (a.fileName) options.fileName = *a.fileName;
            options.excludeFilter = a.excludeFilter;
            SourceReader::BuildPath path;
            if (const auto* one = std::get_if<std::string>(&a.filePath)) path = *one;
            else path = std::get<std::vector<std::string>>(a.filePath);
            reader_ = SourceReader::build(path, options);
        }
        const std::string contentName = reader_->contentName();
        const std::uint64_t size = reader_->size().value_or(0);

        // Observers receive the address of this local and may put a sidecarProducer into it. The
        // address is valid only until tell returns, so an observer must not keep it.
        Dict context;
        EventService::getInstance().trigger(
            UploadEvent::uploadTell,
            Payload{{"uid", a.uid},
                    {"filePath", filePathValue(a.filePath)},
                    {"fileName", a.fileName ? *a.fileName : contentName},
                    {"fileSize", Value(size)},
                    {"retention", a.t},
                    {"reader", Value::object(reader_, "SourceReader")},
                    {"context", Value::object(&context, "Dict")}});
        if (const Value* p = context.find("sidecarProducer")) {
            if (const auto* producer = p->objectAs<std::shared_ptr<UploadSidecarProducer>>())
                sidecarProducer_ = *producer;
        }
        // Applied after the event, so the setting overrules an observer that supplied a producer.
        if (services_.settings.disableSidecar) sidecarProducer_.reset();

        Dict query{{"t", a.t},
                   {"uid", a.uid},
                   {"size", std::to_string(size)},
                   {"serialNumber", serialNumber_},
                   {"filename", contentName},
                   {"e2ee", e2eeEnabled_ ? "True" : "False"},
                   {"algorithm", "blake2b"}};
        setText(query, "link", a.link);
        setText(query, "alias", a.alias);
        // With a password but no user, authUser is sent empty; a user without a password is not
        // sent by this step.
        if (a.authPassword) {
            query.set("authUser", a.authUser.value_or(""));
            query.set("authPassword", *a.authPassword);
        }
        query.set("mode", mode());
        if (sidecarProducer_) {
            query.set("sidecar", sidecarProducer_->tell());
            sidecarSize_ = sidecarProducer_->size();
        }
        // Runs last, so extra can override the parameters set above, mode and sidecar included.
        for (const auto& [k, v] : a.extra) query.set(k, v);

        Dict headers = _buildRecipientAuthHeaders(a.extraHeaders, a.pickupCode,
                                                  a.recipientPublicKey, a.recipientEmail);
        Value reply = services_.deviceAPIHandler->get(
            "upload", Value(std::move(query)),
            interruptible(Dict{{"headers", Value(std::move(headers))},
                               {"timeout", services_.settings.tellTimeout}}));
        {
            // After a successful request the upload starts with the context of this reply or with
            // none, so an earlier one does not carry over. Unlike in _handleResponse, a context
            // that is missing or not a string clears the stored one.
            std::optional<std::string> next;
            if (reply.isDict()) {
                if (const Value* c = reply.asDict().find("context"); c && c->isString())
                    next = c->asString();
            }
            std::lock_guard lock(contextMutex_);
            serverContext_ = std::move(next);
        }
        return ServiceReply::fromBody(std::move(reply));
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        Interrupt::throwIfRequested(); // the request was aborted for it
        const std::string text = withoutQueries(e.what());
        log().warning(fmt::format("Upload tell failed: {}", text));
        return ServiceReply::failure(text);
    }
}

// --- end and retries ------------------------------------------------------------------------

ServiceReply BaseUpload::end(const EndArgs& a) {
    try {
        // Headers are built once, outside the retry loop, so a refused line break fails at once.
        // The query is rebuilt per attempt because it is moved into the request and should take up
        // the context stored by then.
        Dict headers = _buildRecipientAuthHeaders(a.extraHeaders, a.pickupCode,
                                                  a.recipientPublicKey, a.recipientEmail);
        ServiceReply r = _retryApiCall([&]() -> Value {
            Dict query{{"t", a.t},
                       {"uid", a.uid},
                       {"size", std::to_string(a.fileSize)},
                       {"serialNumber", serialNumber_},
                       {"filename", a.filename},
                       {"e2ee", e2eeEnabled_ ? "True" : "False"}};
            setText(query, "alias", a.alias);
            setText(query, "authUser", a.authUser);
            setText(query, "authPassword", a.authPassword);
            query = _addContextToData(std::move(query));
            query.set("mode", mode());
            for (const auto& [k, v] : a.extra) query.set(k, v);
            Value reply = services_.deviceAPIHandler->get(
                "upload/end", Value(std::move(query)),
                interruptible(Dict{{"headers", Value(headers)},
                                   {"timeout", services_.settings.commitTimeout}}));
            _handleResponse(reply);
            return reply;
        });
        return r;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        Interrupt::throwIfRequested();
        const std::string text = withoutQueries(e.what());
        log().warning(fmt::format("Upload end failed: {}", text));
        return ServiceReply::failure(text);
    }
}

ServiceReply BaseUpload::_retryApiCall(const std::function<Value()>& call, int maxRetries,
                                       double initialDelay, double backoffFactor) {
    // maxRetries counts the repeats after the first call. With 3 retries, an initial delay of 1
    // and a factor of 2 there are up to four calls, with pauses of 1, 2 and 4 seconds between
    // them.
    const int total = maxRetries + 1;
    double delay = initialDelay;
    std::string last;
    for (int attempt = 1; attempt <= total; ++attempt) {
        try {
            // A reply that arrives ends the loop even when its body reports no success; only
            // exceptions lead to another attempt.
            return ServiceReply::fromBody(call());
        } catch (const UserInterrupt&) {
            throw;
        } catch (const HttpRequestError& e) {
            Interrupt::throwIfRequested(); // aborted for it: no retry
            last = withoutQueries(e.what());
        } catch (const HttpStatusError& e) {
            last = withoutQueries(e.what());
        } catch (const std::exception& e) { // APIError (400, 401, 403) among them
            // Errors of other types are taken as lasting and fail without a repeat.
            Interrupt::throwIfRequested();
            const std::string text = withoutQueries(e.what());
            log().warning(fmt::format("API call error: {}", text));
            return ServiceReply::failure(formatAddonText("API call error: {e}", fmt::arg("e", text)));
        }
        if (attempt < total) {
            print(formatAddonText("API call failed (attempt {current}/{total}): {error}",
                                  fmt::arg("current", attempt), fmt::arg("total", total),
                                  fmt::arg("error", last)));
            print(formatAddonText("Retrying in {delay:.1f} seconds...", fmt::arg("delay", delay)));
            wait(delay);
            delay *= backoffFactor;
        }
    }
    print(formatAddonText("API call failed permanently after {total} attempts: {error}",
                          fmt::arg("total", total), fmt::arg("error", last)));
    return ServiceReply::failure(formatAddonText("Network error after {n} attempts: {e}",
                                                 fmt::arg("n", total), fmt::arg("e", last)));
}

// --- validation -----------------------------------------------------------------------------

bool BaseUpload::_waitForServerReady(const std::string& uid, const std::string& fileName,
                                     std::uint64_t fileSize, int maxRetries,
                                     std::optional<double> waitSecs) {
    // Used twice per round, as request timeout and as pause. With 5 rounds and 3 seconds this can
    // take around 30 seconds, as the pause also follows the last round.
    const double pause = waitSecs.value_or(services_.settings.serverReadyWait);
    for (int i = 0; i < maxRetries; ++i) {
        try {
            Dict query{{"uid", uid},
                       {"serialNumber", serialNumber_},
                       {"filename", fileName},
                       {"size", std::to_string(fileSize)}};
            query = _addContextToData(std::move(query));
            Value reply = services_.apiHandler->get("upload/valid", Value(std::move(query)),
                                                    interruptible(Dict{{"timeout", pause}}));
            _handleResponse(reply);
            ServiceReply r = ServiceReply::fromBody(reply);
            const std::string status = r.text("status").value_or("");
            // Only "ok", "fail" or success=false settles the matter. Another status counts as not
            // ready yet, so the loop pauses and asks again.
            if (r.success && status == "ok") return true;
            if (r.success && status == "fail") {
                print(formatAddonText("Server validation for UID {uid} failed explicitly.",
                                      fmt::arg("uid", uid)));
                return false;
            }
            if (!r.success) {
                print(formatAddonText(
                    "Server validation for UID {uid} returned success=false. Response: {message}",
                    fmt::arg("uid", uid),
                    fmt::arg("message", r.message.empty() ? addonText("No message") : r.message)));
                return false;
            }
        } catch (const UserInterrupt&) {
            throw;
        } catch (const HttpRequestError& e) {
            Interrupt::throwIfRequested();
            print(formatAddonText(
                "Retrying server ready check for UID {uid} due to request error: {error}",
                fmt::arg("uid", uid), fmt::arg("error", withoutQueries(e.what()))));
            log().warning(withoutQueries(e.what()));
        } catch (const HttpStatusError& e) {
            print(formatAddonText(
                "Retrying server ready check for UID {uid} due to request error: {error}",
                fmt::arg("uid", uid), fmt::arg("error", withoutQueries(e.what()))));
            log().warning(withoutQueries(e.what()));
        } catch (const std::exception& e) {
            // Unlike in _retryApiCall, unexpected errors are retried here too, so one bad reply
            // does not end the polling.
            Interrupt::throwIfRequested();
            print(formatAddonText(
                "Retrying server ready check for UID {uid} due to unexpected error: {error}",
                fmt::arg("uid", uid), fmt::arg("error", withoutQueries(e.what()))));
            log().warning(withoutQueries(e.what()));
        }
        wait(pause);
    }
    print(formatAddonText("Server for UID {uid} did not become ready after {retries} retries.",
                          fmt::arg("uid", uid), fmt::arg("retries", maxRetries)));
    return false;
}

// --- resume, publish ------------------------------------------------------------------------

ServiceReply BaseUpload::resume(const Dict&) { throw ResumeNotSupportedError(strategyName()); }

void BaseUpload::publish(const UploadResult& result,
                         const std::function<void(const UploadResult&)>& additionalPromptCallback) {
    const std::string link = result.link.value_or("");
    print(addonText(
        "Please share the link below with the person you'd like to share the file with.\n"));
    print(link + "\n");
    if (services_.copyToClipboard) services_.copyToClipboard(link);
    else copy2Clipboard(link);

    // "until" as year_month_day-hour_minute, shown as it stands (no time-zone conversion).
    std::string query;
    // Splits the link at the first question mark. A fragment behind the query is cut off so that
    // it does not end up in the last parameter's value.
    std::size_t q = link.find('?');
    std::string base = q == std::string::npos ? link : link.substr(0, q);
    if (q != std::string::npos) query = link.substr(q + 1);
    std::size_t hash = query.find('#');
    if (hash != std::string::npos) query = query.substr(0, hash);
    std::optional<std::string> until;
    std::istringstream parts(query);
    std::string pair;
    // If until occurs more than once, the last one counts; 6 is the length of "until=".
    while (std::getline(parts, pair, '&'))
        if (pair.rfind("until=", 0) == 0) until = pair.substr(6);
    if (until) {
        std::tm tm{};
        std::istringstream in(*until);
        in >> std::get_time(&tm, "%Y_%m_%d-%H_%M");
        // Requires that the whole value was consumed. A malformed or longer value skips the expiry
        // lines instead of showing a half-parsed time.
        if (!in.fail() && in.peek() == EOF) {
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
            print(formatAddonText("Your file will be stored on our servers until {end}",
                                  fmt::arg("end", std::string(text))));
            print(addonText("Once the sharing duration ends, your files will be permanently "
                            "removed from our servers."));
        }
    }
    if (additionalPromptCallback) {
        print("");
        additionalPromptCallback(result);
    }
    // A link without a query still has its fragment in base; left there, "/settings" would land
    // inside the fragment. So "p#k" gives "p/settings".
    std::size_t fragment = base.find('#');
    if (fragment != std::string::npos) base = base.substr(0, fragment);
    print(addonText("You can adjust this link's settings on the page below:"));
    print(base + "/settings");
}

} // namespace pwk
