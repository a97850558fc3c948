/*
 * Turns the sharing server's download handler into the receiving end of a pull upload. The route
 * tables wrap the inherited content routes in a token check, so a fetch that reaches the download
 * hooks comes from the service. Those hooks then carry the upload to its end: they call the
 * strategy's end, wait for validation, and write the outcome into the pull context shared with the
 * strategy. Both the finishing and the failing hook stop the server, whereas a handled shutdown
 * post leaves it running.
 */
#include "addons/Upload/DownloadByUploadHandler.h"

#include <fmt/format.h>

#include "addons/Upload/PullUpload.h"
#include "bases/Http/Types.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload.DownloadByUploadHandler");
    return logger;
}

const char* const SHUTDOWN_PATH = "/shutdown";

// An exception_ptr can only be examined by rethrowing it, so the type test is done with catch
// clauses. The pointer must not be null, since rethrowing a null one is undefined.
bool isOperatingSystemError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const OSError&) { // connection errors (closed, reset, broken pipe) among them
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

DownloadByUploadHandler::DownloadByUploadHandler(Server& server_,
                                                 std::shared_ptr<PullUploadContext> context)
    : DownloadHandler(server_), context_(std::move(context)) {
    // The other methods dereference context_ without testing it, so a null context is refused
    // here.
    if (!context_) throw ValueError("A pull upload handler needs its pull context");
}

DownloadHandlerFactory
DownloadByUploadHandler::classFor(std::shared_ptr<PullUploadContext> context) {
    return [context = std::move(context)](Server& server) -> std::unique_ptr<DownloadHandler> {
        return std::make_unique<DownloadByUploadHandler>(server, context);
    };
}

bool DownloadByUploadHandler::_isServiceRequest() const {
    const std::optional<std::string> token = requestHeader(PullUploadContext::TOKEN_HEADER);
    // An empty pullToken matches nothing; without that test a request with an empty header value
    // would pass. The constant-time comparison keeps the response time from showing how much of
    // the token was right.
    return token && !context_->pullToken.empty() &&
           constantTimeEqual(asBytes(*token), asBytes(context_->pullToken));
}

void DownloadByUploadHandler::_buildRouteTables() {
    shutdownPending_ = false;
    // The inherited tables must exist first, because the wrapping below replaces entries that this
    // call puts there.
    DownloadHandler::_buildRouteTables();
    // Built in before any request: the bare "/shutdown" is a HEAD route's path, which the
    // dispatch forbids without the identifier, and no observer can replace these.
    headPathMap[SHUTDOWN_PATH] = [this] { forbidden(); };
    postPathMap[SHUTDOWN_PATH] = [this](const Dict& body) {
        if (!underIdentifier() || !_isServiceRequest()) {
            forbidden();
            return;
        }
        _handleShutdown(body);
    };
    // The content goes to the service alone: a stranger's fetch must neither pass for the
    // upload nor, cut short or counted, end it.
    auto serviceOnly = [this](auto route) {
        // The route is captured by value, so the wrapper keeps the inherited function after its
        // table entry has been overwritten. The argument pack lets one wrapper serve routes of
        // differing signatures.
        return [this, route](const auto&... args) {
            if (!_isServiceRequest()) {
                forbidden();
                return;
            }
            route(args...);
        };
    };
    getPathMap["/download"] = serviceOnly(getPathMap["/download"]);
    headPathMap["/download"] = serviceOnly(headPathMap["/download"]);
    getPathMap["/offer"] = serviceOnly(getPathMap["/offer"]);
}

bool DownloadByUploadHandler::_answersBadJsonWith400(const std::string& postPath) const {
    return postPath == SHUTDOWN_PATH;
}

void DownloadByUploadHandler::_handleShutdown(const Dict& data) {
    try {
        // The answer goes out before the message is looked at. If sending throws, the message is
        // never read and the catch below stops the server.
        _sendBytes("{\"success\": true}", "application/json");
        const Value message = data.get("message");
        if (message.isString() && !message.asString().empty()) {
            // The claim is held in the shared context, not in this handler, so reports arriving on
            // different connections still count as one run. Later ones only reach the log.
            if (context_->claimErrorReport()) {
                // Text from the network: its control characters must not drive the terminal.
                const std::string text = http::escapeForLog(message.asString());
                sendException(log(), text);
                server.markFailed();
                server.print(formatAddonText("Server error reported: {message}",
                                             fmt::arg("message", text)));
            } else {
                log().info("A further error report of the service ignored");
            }
        }
        shutdownPending_ = true;
    } catch (const std::exception& e) {
        log().exception(fmt::format("Error handling shutdown request: {}", e.what()));
        server.print(formatAddonText("Error handling shutdown request: {error}",
                                     fmt::arg("error", std::string(e.what()))));
        _forceShutdown();
    }
}

void DownloadByUploadHandler::_forceShutdown() {
    try {
        server.shutdown(); // sets the stop flag first
    } catch (const std::exception& e) {
        log().error("Stopping the server after the pull upload failed: {}", e.what());
    }
}

void DownloadByUploadHandler::_handleStartDownloadActions(std::optional<std::uint64_t>) {
    server.print("[" + http::localTimeText() + "] " + addonText("Uploading to server"));
}

void DownloadByUploadHandler::_handlePostDownloadActions(std::optional<std::uint64_t>) {
    // Whatever happens below, the server stops: nothing else would end a share whose
    // upload has run its course.
    struct StopAtEnd {
        // Runs on every way out, including the rethrow below. A destructor that throws ends the
        // process, which is why _forceShutdown catches and logs standard exceptions.
        DownloadByUploadHandler& handler;
        ~StopAtEnd() { handler._forceShutdown(); }
    } stopAtEnd{*this};

    PullUpload& strategy = context_->strategy;
    try {
        BaseUpload::EndArgs end;
        // Copies only the ShareTerms part; the remaining EndArgs fields are filled in below. It
        // has to precede the checksum keys, because it replaces extra as a whole.
        static_cast<BaseUpload::ShareTerms&>(end) = context_->terms;
        end.uid = server.uid();
        end.t = context_->t;
        end.fileSize = context_->fileSize;
        end.filename = context_->filename;
        Dict record = server.checksumStore().getResponseData();
        const Value ready = record.get("ready");
        const Value checksum = record.get("checksum");
        const Value algorithm = record.get("algorithm");
        // The checksum pair is sent only when the store says it is ready and both texts are
        // non-empty. Otherwise the upload is ended without either key.
        if (ready.isBool() && ready.asBool() && checksum.isString() && algorithm.isString() &&
            !checksum.asString().empty() && !algorithm.asString().empty()) {
            end.extra.set("checksum", checksum.asString());
            end.extra.set("algorithm", algorithm.asString());
        }
        ServiceReply ended = strategy.end(end);
        const std::optional<std::string> link = ended.text("link");
        if (ended.success) {
            // The link may be missing even from a successful reply. It is stored as it came and
            // tested again after the validation wait.
            context_->updateResult([&](UploadResult& r) { r.link = link; });
        } else {
            std::string message = ended.message.empty() ? addonText("No response") : ended.message;
            context_->updateResult([&](UploadResult& r) {
                r.success = false;
                r.message = message;
            });
        }
    } catch (const std::exception& e) {
        const std::string text = withoutQueries(e.what());
        context_->updateResult([&](UploadResult& r) {
            r.success = false;
            r.message = text;
        });
        // The rethrow skips the validation wait, so the text just stored stays the result while
        // stopAtEnd still stops the server.
        throw;
    }

    server.print(addonText("Finish uploading, please still wait a moment because the Parcelwick "
                           "server is processing your file.\n"));
    const bool valid =
        strategy._waitForServerReady(server.uid(), context_->filename, context_->fileSize);
    // Taken after the wait, so it holds the link stored above. Validation alone is not enough:
    // with valid true and no link, the result is still a failure, as there would be nothing to
    // publish.
    const UploadResult now = context_->result();
    if (valid && now.link && !now.link->empty()) {
        server.print(addonText("Server verification completed successfully!"));
        context_->updateResult([](UploadResult& r) {
            r.success = true;
            // Clears any earlier message, so a successful result carries no error text.
            r.message.reset();
        });
    } else {
        server.print(addonText("Server verification failed."));
        context_->updateResult([](UploadResult& r) {
            r.success = false;
            r.message = addonText("Server verification failed");
        });
    }
}

void DownloadByUploadHandler::_handleDownloadExceptionActions(std::exception_ptr error) {
    if (isOperatingSystemError(error))
        server.print(addonText("\nServer closes the connection, please try again.\n"));
    const std::string message = formatAddonText("Download exception: {exception}",
                                                 fmt::arg("exception", exceptionText(error)));
    // The result is filled before the server is stopped, so the failure is already in the context
    // when the shutdown begins.
    context_->updateResult([&](UploadResult& r) {
        r.success = false;
        r.message = message;
    });
    // The inherited handling may throw. Both paths stop the server, and the exception still
    // reaches the caller.
    try {
        DownloadHandler::_handleDownloadExceptionActions(error);
    } catch (...) {
        _forceShutdown();
        throw;
    }
    _forceShutdown();
}

} // namespace pwk
