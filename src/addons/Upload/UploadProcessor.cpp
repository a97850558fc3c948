/*
 * Runs an upload from parsed arguments to an exit code, or to a strategy that waits for the
 * share's link. processUpload gathers the run's data in a shared UploadHandOff, picks a strategy
 * and either returns it pending or sends it through doUpload at once. A failed direct transfer may
 * be replaced by a fallback strategy, which is also returned pending. For a pending processor,
 * getDownloadHandlerClass must run before the sharing server starts and publish after it stops;
 * both read the hand-off, and getDownloadHandlerClass uses the same doUpload. Expected failures
 * are turned into messages there, in one place.
 */
#include "addons/Upload/UploadProcessor.h"

#include <filesystem>

#include <fmt/format.h>

#include "addons/Features/FeatureManager.h"
#include "addons/Upload/PullUpload.h"
#include "addons/Upload/PushUpload.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadStrategy.h"
#include "bases/Auth/RecipientAuth.h"
#include "bases/CLI/Arguments.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload.UploadProcessor");
    return logger;
}

const char* const SERVER_CANNOT_PROCESS = N_ADDON("Server temporarily cannot process this file");

// Looks the text up on each call instead of storing the result during static initialisation.
std::string serverCannotProcess() { return addonText(SERVER_CANNOT_PROCESS); }

List textList(const std::vector<std::string>& items) {
    List out;
    for (const auto& item : items)
        out.emplace_back(item);
    return out;
}

std::vector<std::string> textsOf(const Value& v) {
    std::vector<std::string> out;
    for (const auto& item : v.asList())
        out.push_back(item.asString());
    return out;
}

// A missing key, a null and a value that is not text all give nullopt. This lets
// uploadExtraArguments store an explicit null, for example for authUser, which the tell then sees
// as absent.
std::optional<std::string> textAt(const Dict& d, const char* key) {
    const Value* v = d.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

// Several sources arrive as a list and stay a list of paths; one source is a plain string.
// Anything else, null included, becomes an empty path string.
BaseUpload::PathArg pathOf(const Value& file) {
    if (file.isList()) return textsOf(file);
    return file.isString() ? file.asString() : std::string();
}

// The tell's view of the extra arguments: the link's terms, and receipt and receiptConfirm as
// further query keys.
void applyTerms(BaseUpload::ShareTerms& terms, const Dict& extra) {
    terms.alias = textAt(extra, "alias");
    terms.authUser = textAt(extra, "authUser");
    terms.authPassword = textAt(extra, "authPassword");
    terms.pickupCode = textAt(extra, "pickupCode");
    if (const Value* keys = extra.find("recipientPublicKey"))
        terms.recipientPublicKey = textsOf(*keys);
    if (const Value* emails = extra.find("recipientEmail")) terms.recipientEmail = textsOf(*emails);
    // These two are copied as they are, without conversion to text, and an absent key is not set
    // at all.
    for (const char* key : {"receipt", "receiptConfirm"})
        if (const Value* v = extra.find(key)) terms.extra.set(key, *v);
}

// Setting exitCode is what makes isDone() true. No strategy or hand-off is attached, so publish on
// such a processor returns nothing and getDownloadHandlerClass throws.
UploadProcessor finished(int exitCode, std::optional<UploadResult> result = std::nullopt) {
    UploadProcessor done;
    done.exitCode = exitCode;
    done.uploadResult = std::move(result);
    return done;
}

// success keeps its default of false, so the result still reads as unsuccessful after it is copied
// into a plain UploadResult, even for a pause with exit code 0.
UploadAbortResult aborted(int exitCode) {
    UploadAbortResult r;
    r.exitCode = exitCode;
    return r;
}

} // namespace

// --- strategies -----------------------------------------------------------------------------

std::unique_ptr<BaseUpload> createUploadStrategy(const std::string& serialNumber,
                                                 const std::optional<std::string>& preferredMode,
                                                 bool e2eeEnabled) {
    UploadModeChoice choice = chooseUploadMode(getEnvRaw("UPLOAD_METHOD"), preferredMode);
    if (choice.notice) flushPrint(*choice.notice);
    if (choice.mode == UploadMode::PULL)
        return std::make_unique<PullUpload>(serialNumber, e2eeEnabled);
    return std::make_unique<PushUpload>(serialNumber, e2eeEnabled);
}

UploadDriverServices
UploadDriverServices::standard(std::function<std::string()> generateUid,
                               std::function<AuthenticationPair(const Arguments&)> authentication) {
    UploadDriverServices s;
    // Passes no preferred mode, which leaves the choice to UPLOAD_METHOD or the default.
    s.createStrategy = [](const std::string& serialNumber, bool e2ee) {
        return createUploadStrategy(serialNumber, std::nullopt, e2ee);
    };
    // Fetched when called rather than here, so the account is the one in force when the upload
    // starts.
    s.serialNumber = [] { return FeatureManager::getInstance().user()->serialNumber(); };
    s.generateUid = std::move(generateUid);
    s.authentication = std::move(authentication);
    s.print = [](const std::string& text) { flushPrint(text); };
    s.report = [](const std::string& message, const std::optional<std::string>& action,
                  const std::optional<std::string>& prefix) {
        sendException(log(), message, action, prefix);
    };
    s.announceLink = [](const Payload& payload) { PWKEvent::shareLinkCreate.trigger(payload); };
    s.guiMode = [] { return !SettingsGetter::getInstance().isCLIMode(); };
    return s;
}

// --- one transfer ---------------------------------------------------------------------------

Dict uploadExtraArguments(const UploadRun& run) {
    Dict extra;
    if (auto alias = run.args.str("alias")) extra.set("alias", *alias);
    const auto& [authUser, authPassword] = run.credentials;
    // The password decides whether authentication applies. A user name without a password sets
    // neither key; a password without a user name sets authUser to null beside it.
    if (authPassword) {
        extra.set("authUser", authUser ? Value(*authUser) : Value());
        extra.set("authPassword", *authPassword);
    }
    const RecipientAuth& checks = *run.recipientAuth;
    // The key is present whenever recipient checks are enabled, with null when there is no code. A
    // reader of this dictionary must therefore tell an absent key from a null one.
    if (checks.isEnabled())
        extra.set("pickupCode", checks.pickupCode ? Value(*checks.pickupCode) : Value());
    if (checks.requiresPubkey()) extra.set("recipientPublicKey", textList(checks.publicKeyPems));
    if (checks.requiresEmail()) extra.set("recipientEmail", textList(checks.recipientEmails));
    for (const char* key : {"receipt", "receiptConfirm"})
        if (run.args.has(key)) extra.set(key, run.args.get(key));
    return extra;
}

// Has three kinds of outcome: monostate after a refused tell, the strategy's own result, or
// UploadAbortResult for an end the user has already been told about. Callers must keep them apart,
// since an abort rules out the fallback while a refused tell does not.
UploadOutcome doUpload(const UploadRun& run, BaseUpload& strategy, const std::string& uid,
                       const std::optional<std::string>& link, bool resume) {
    const UploadDriverServices& out = run.services;
    const std::optional<std::string> noPrefix;
    try {
        const Dict extra = uploadExtraArguments(run);
        const Value file = run.args.get("file");
        // The value given to --upload is itself the retention; without a value it is an empty
        // string.
        const std::string retention = run.args.strOr("upload", "");
        ServiceReply reply;
        // Resuming passes no new identifier, link or share terms; the requested retention, file
        // and name go along with the reader. The extra arguments still reach execute below in both
        // branches.
        if (resume) {
            reply = strategy.resume(Dict{{"filePath", file},
                                         {"requestedRetention", retention},
                                         {"reader", Value::object(run.reader, "SourceReader")},
                                         {"fileName", run.args.get("fileName")}});
        } else {
            BaseUpload::TellArgs tell;
            applyTerms(tell, extra);
            tell.uid = uid;
            tell.filePath = pathOf(file);
            tell.t = retention;
            tell.link = link;
            tell.reader = run.reader;
            tell.fileName = run.args.str("fileName");
            reply = strategy.tell(tell);
        }
        // A refusal is reported here but returned without an exit code, because the caller decides
        // what follows: getDownloadHandlerClass ends with 1, while processUpload may still try the
        // fallback.
        if (!reply.success) {
            out.report(reply.message.empty() ? addonText("Unknown error") : reply.message,
                       std::nullopt, serverCannotProcess());
            return std::monostate{};
        }
        Dict options{{"response", reply.body}, {"filePath", file}};
        // Set only when --pause has an integer value, and stored as a double: 50 becomes 50.0.
        if (auto pause = run.args.integer("pause"))
            options.set("pausePercentage", static_cast<double>(*pause));
        for (const auto& [key, value] : extra)
            options.set(key, value);
        return strategy.execute(options);
    } catch (const PauseUploadError& e) {
        // A pause arrives as an exception but counts as a normal end, so it is printed rather than
        // reported and returns code 0, unlike the handlers below.
        out.print(e.what());
        out.print(addonText("Use --resume to continue upload"));
        return aborted(0);
    } catch (const ResumeNotSupportedError& e) {
        // A refusal that names its own reason (a deflate-compressed folder) shows it.
        if (e.strategyName.empty()) {
            out.report(e.what(), std::nullopt, noPrefix);
            return aborted(1);
        }
        // Reached when the exception names a strategy. Like the other handlers that do not return
        // or rethrow, it leaves the try block and ends at the common aborted(1).
        out.report(addonText("Resume is only available for direct upload mode (without external "
                             "tunnels).\nPlease restart the upload without --resume to upload "
                             "the file normally."),
                   std::nullopt, noPrefix);
    } catch (const PauseNotSupportedError&) {
        out.report(addonText("Pause functionality is only available for direct upload mode "
                             "(without external tunnels).\nPlease restart the upload without "
                             "--pause to upload the file normally."),
                   std::nullopt, noPrefix);
    } catch (const E2EENotSupportedError&) {
        out.report(addonText("End-to-end encryption is only available for direct upload mode "
                             "(without external tunnels).\nPlease restart the upload without "
                             "--e2ee to upload the file normally."),
                   std::nullopt, noPrefix);
    } catch (const UploadParameterMismatchError& e) {
        out.report(formatAddonText("Cannot resume: {parameter} mismatch.",
                                   fmt::arg("parameter", e.parameter)) +
                       "\n" +
                       formatAddonText("Original upload used \"{original}\" but \"{requested}\" "
                                       "was requested.",
                                       fmt::arg("original", e.originalValue),
                                       fmt::arg("requested", e.requestedValue)) +
                       "\n" + addonText("Please use the same parameters as the original upload."),
                   std::nullopt, noPrefix);
    } catch (const ResumeValidationError& e) {
        out.report(e.what(), e.action(), noPrefix);
    } catch (const SourceChangedError& e) {
        out.report(e.what(), e.action(), noPrefix);
    } catch (const UserInterrupt&) {
        // Handlers are tried in order, so this one has to stand before the std::exception handler.
        // The interrupt passes on to the caller instead of ending as a reported error with code 1.
        throw;
    } catch (const std::exception& e) {
        // Errors without a handler of their own get the general server prefix, as a refused tell
        // does; the specific ones above explain themselves and carry no prefix.
        out.report(withoutQueries(e.what()), std::nullopt, serverCannotProcess());
    }
    return aborted(1);
}

// --- the driver -----------------------------------------------------------------------------

// What the pull transfer needs once the share driver has its tunnel: the run's own copies,
// since the processor outlives the call that made it.
struct UploadHandOff {
    Arguments args;
    std::shared_ptr<SourceReader> reader;
    std::shared_ptr<const RecipientAuth> recipientAuth;
    AuthenticationPair credentials;
    UploadDriverServices services;
    std::function<void(const UploadResult&)> prompt;
    bool resume = false;
    // The resume state of the push that this pull replaces; removed once the pull publishes,
    // so that a later --resume cannot publish a second link.
    std::optional<std::filesystem::path> replacedPushState;

    // The returned run refers to args and services inside this object, so it must not outlive the
    // hand-off. The reader, recipient checks and credentials are copied into it.
    UploadRun run() { return UploadRun{args, reader, recipientAuth, credentials, services}; }
};

namespace {

// Prints the HTTP-password prompt and then the pickup-code prompt after the link; empty when
// the link has neither.
std::function<void(const UploadResult&)> publishPrompt(const UploadHandOff& h) {
    const auto& [authUser, authPassword] = h.credentials;
    // An empty std::function, not one that prints nothing; it is passed to publish in that state.
    if (!authPassword && !h.recipientAuth->isEnabled()) return {};
    // Captures copies of the pieces it needs, not the hand-off. The function is stored in the
    // hand-off's own prompt field, so capturing the shared pointer would make a cycle that is
    // never freed.
    return [print = h.services.print, authUser = authUser, hasPassword = authPassword.has_value(),
            recipientAuth = h.recipientAuth](const UploadResult&) {
        if (hasPassword)
            print(formatAddonText("Authentication enabled - Username: {authUser}\n",
                                  fmt::arg("authUser", authUser.value_or(""))));
        // Other recipient checks can be enabled without a pickup code, so this is asked separately
        // from isEnabled above.
        if (recipientAuth->requiresPickup())
            print(formatAddonText("Pickup code: {code}\n",
                                  fmt::arg("code", recipientAuth->pickupCode.value_or(""))));
    };
}

// Leaves exitCode empty, so isDone() is false and the share driver knows it has to go on with this
// strategy.
UploadProcessor pending(std::unique_ptr<BaseUpload> strategy, std::optional<std::string> uid,
                        std::shared_ptr<UploadHandOff> handOff) {
    UploadProcessor p;
    p.uploadMethod = std::move(strategy);
    p.uid = std::move(uid);
    p.handOff = std::move(handOff);
    return p;
}

} // namespace

DownloadHandlerFactory UploadProcessor::getDownloadHandlerClass(const std::string& link,
                                                                const std::string& shareUid) {
    if (!uploadMethod || !handOff) throw RuntimeError(addonText("Unknown error"));
    UploadOutcome outcome =
        doUpload(handOff->run(), *uploadMethod, shareUid, link, handOff->resume);
    // UploadAbortResult is a separate alternative of the variant, so the lookup of UploadResult
    // below would not find it despite the inheritance. The assignment to uploadResult keeps only
    // the base part, which is why the code is saved first.
    if (const auto* abort = std::get_if<UploadAbortResult>(&outcome)) {
        exitCode = abort->exitCode;
        uploadResult = *abort;
        return {};
    }
    const UploadResult* result = std::get_if<UploadResult>(&outcome);
    if (!result) { // a refused tell, already reported
        exitCode = 1;
        return {};
    }
    uploadResult = *result;
    // An unsuccessful result and a success without a handler both end as a null handler and throw.
    // exitCode stays unset then, so the caller sees an exception, not a finished processor.
    DownloadHandlerFactory handler = result->success ? pullHandlerFactory(*result) : nullptr;
    if (!handler)
        throw RuntimeError(result->message && !result->message->empty()
                               ? *result->message
                               : addonText("Unknown error"));
    return handler;
}

std::optional<std::string> UploadProcessor::publish() {
    if (!uploadMethod || !handOff) return std::nullopt;
    if (auto* pull = dynamic_cast<PullUpload*>(uploadMethod.get())) {
        // Takes the strategy's result again, replacing the one stored before the server ran.
        uploadResult = pull->result();
        std::optional<std::string> link = publishPullUpload(*pull, handOff->prompt);
        // The old push state goes only once a link exists; if publishing fails, it remains
        // available for --resume. The error_code overload keeps a failed removal from throwing
        // after a successful upload.
        if (link && handOff->replacedPushState) {
            std::error_code ec;
            std::filesystem::remove(*handOff->replacedPushState, ec);
        }
        return link;
    }
    // Strategies other than PullUpload rely on the stored result, which needs both success and a
    // link that is not empty.
    if (!uploadResult || !uploadResult->success || !uploadResult->link ||
        uploadResult->link->empty())
        return std::nullopt;
    uploadMethod->publish(*uploadResult, handOff->prompt);
    return uploadResult->link;
}

UploadProcessor processUpload(Arguments& args, std::shared_ptr<SourceReader> reader,
                              const std::optional<ProxyConfig>& proxyConfig,
                              const UploadDriverServices& services) {
    (void)proxyConfig; // the push transfer talks to the service directly
    // The values follow the field order of UploadHandOff. The reader is moved away here, so later
    // code must use run.reader; the empty fields are filled in just below.
    auto handOff = std::make_shared<UploadHandOff>(UploadHandOff{
        args, std::move(reader), {}, {}, services, {}, args.flag("resume"), {}});
    // The service sends the e-mail codes of an upload itself: no code addresses here.
    handOff->recipientAuth = std::make_shared<const RecipientAuth>(
        RecipientAuth::create(args.str("recipientAuth"), args.str("recipientPublicKey"),
                              args.str("pickupCode"), args.str("recipientEmail")));
    // Credentials and recipient checks must be in place before publishPrompt reads them and before
    // run() copies them; set later, they would be missing from both.
    handOff->credentials = services.authentication(args);
    handOff->prompt = publishPrompt(*handOff);
    UploadRun run = handOff->run();
    const auto& prompt = handOff->prompt;
    const auto& recipientAuth = handOff->recipientAuth;

    // The first test covers services supplied without a guiMode function, since calling an empty
    // std::function throws.
    if (services.guiMode && services.guiMode())
        services.print(addonText("You can stop the upload at any time and resume it later.\n"));

    const std::string uid = services.generateUid();
    const bool e2ee = args.flag("e2ee");
    const bool resume = handOff->resume;
    std::unique_ptr<BaseUpload> strategy;
    try {
        strategy = services.createStrategy(services.serialNumber(), e2ee);
    } catch (const UploadUnavailableError& e) {
        services.report(e.what(), std::nullopt, std::string(DEFAULT_ERROR_PREFIX));
        return finished(1);
    }
    // A strategy that needs the sharing server cannot start without a link, so nothing is
    // transferred yet. The hand-off keeps the run's data alive after this call returns.
    if (strategy->requireServer()) return pending(std::move(strategy), uid, handOff);

    UploadOutcome outcome = doUpload(run, *strategy, uid, std::nullopt, resume);
    // A handled end stops here with its own code: 0 for a pause, 1 for a mismatch or a changed
    // source. The fallback is not considered.
    if (const auto* abort = std::get_if<UploadAbortResult>(&outcome))
        return finished(abort->exitCode, *abort);
    const UploadResult* result = std::get_if<UploadResult>(&outcome);
    if (result && result->success) {
        strategy->publish(*result, prompt);
        // An unknown size, or no reader, is announced as null rather than 0.
        auto size = run.reader ? run.reader->size() : std::nullopt;
        services.announceLink(
            Payload{{"link", result->link.value_or("")},
                    {"filePath", args.get("file")},
                    {"fileSize", size ? Value(*size) : Value()},
                    {"e2ee", e2ee},
                    {"reader", Value::object(run.reader, "SourceReader")},
                    {"recipientAuth", Value::object(recipientAuth, "RecipientAuth")}});
        return finished(0, *result);
    }

    // A user's cancel keeps the resume state and shares nothing: no fallback then.
    const bool cancelled = result && result->cancelledByUser;
    std::unique_ptr<BaseUpload> fallback = strategy->createFallbackStrategy();
    if (fallback && retriesAsPull(getEnvRaw("UPLOAD_NO_RETRY"), resume, cancelled)) {
        services.print(addonText("Retrying...\n"));
        // The state file's path is copied now because the push strategy is destroyed when this
        // function returns. A strategy of another type, or one without a tracker, leaves nothing
        // to remove.
        if (auto* push = dynamic_cast<PushUpload*>(strategy.get()); push && push->resumeTracker())
            handOff->replacedPushState = push->resumeTracker()->stateFile();
        // The fallback gets a fresh identifier from the share driver.
        return pending(std::move(fallback), std::nullopt, handOff);
    }
    // After a refused tell there is no result, so the general text is used here, following the
    // reason that doUpload has already reported.
    std::string message = result && result->message && !result->message->empty()
                              ? *result->message
                              : addonText("Upload failed");
    services.report(message, std::nullopt, std::string(DEFAULT_ERROR_PREFIX));
    return finished(1, result ? std::optional<UploadResult>(*result) : std::nullopt);
}

} // namespace pwk
