/*
 * Runs the upload in which the service fetches the content from the sender's own share. execute
 * turns loose options into typed arguments, and executePull turns the tell reply they carry into a
 * PullUploadContext and a request handler bound to it. The sharing server runs that handler, which
 * completes the result held in the context. Once the server has stopped, result reads the outcome
 * back and publishPullUpload publishes it. The strategy and the context each guard their state
 * with their own mutex. The free functions at the end decide when a failed push goes on as a pull.
 */
#include "addons/Upload/PullUpload.h"

#include <fmt/format.h>

#include "addons/Upload/DownloadByUploadHandler.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadStrategy.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/SourceReader.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("addons.Upload.PullUpload");
    return logger;
}

std::optional<std::string> textOf(const Dict& options, const char* key) {
    const Value* v = options.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

// An absent key and a value of another type both give monostate, which is not the same as an empty
// list: a list holding only numbers loses every item and still comes back as a list.
BaseUpload::TextOrList textOrList(const Dict& options, const char* key) {
    const Value* v = options.find(key);
    if (!v) return std::monostate{};
    if (v->isString()) return v->asString();
    if (v->isList()) {
        std::vector<std::string> out;
        for (const auto& item : v->asList())
            if (item.isString()) out.push_back(item.asString());
        return out;
    }
    return std::monostate{};
}

} // namespace

PullUploadContext::PullUploadContext(PullUpload& strategy_, std::string t_, std::string filename_,
                                     std::uint64_t fileSize_, BaseUpload::ShareTerms terms_,
                                     std::string pullToken_)
    : strategy(strategy_), t(std::move(t_)), filename(std::move(filename_)), fileSize(fileSize_),
      terms(std::move(terms_)), pullToken(std::move(pullToken_)) {
    result_.success = false;
    result_.message = addonText("Upload did not complete");
}

UploadResult PullUploadContext::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

// The callback runs with the context's lock held and the mutex is not recursive, so it must not
// call result or updateResult on this context, nor the strategy's result, which takes the same
// lock.
void PullUploadContext::updateResult(const std::function<void(UploadResult&)>& change) {
    std::lock_guard lock(mutex_);
    change(result_);
}

UploadResult PullUpload::execute(const Dict& options) {
    ExecuteArgs args;
    args.alias = textOf(options, "alias");
    args.authUser = textOf(options, "authUser");
    args.authPassword = textOf(options, "authPassword");
    args.pickupCode = textOf(options, "pickupCode");
    args.recipientPublicKey = textOrList(options, "recipientPublicKey");
    args.recipientEmail = textOrList(options, "recipientEmail");
    if (const Value* h = options.find("extraHeaders"); h && h->isDict()) args.extraHeaders = h->asDict();
    for (const char* key : {"receipt", "receiptConfirm"})
        if (auto v = textOf(options, key)) args.extra.set(key, *v);
    if (const Value* p = options.find("pausePercentage"); p && p->isNumber())
        args.pausePercentage = p->asDouble();
    args.response = ServiceReply::fromBody(options.get("response"));
    return executePull(args);
}

UploadResult PullUpload::executePull(const ExecuteArgs& args) {
    if (sidecarProducer_)
        log().warning("Sidecar upload is not supported for PullUpload strategy, ignoring "
                      "sidecar data");
    // Both refusals stand before the try block so that they reach the caller as exceptions; inside
    // it they would be turned into an ordinary failed result.
    if (e2eeEnabled_) throw E2EENotSupportedError(strategyName());
    if (args.pausePercentage) throw PauseNotSupportedError(strategyName());

    UploadResult out;
    try {
        const ServiceReply& told = args.response;
        std::string token = told.success ? told.text("pullToken").value_or("") : "";
        if (!told.success) {
            out.message = told.message.empty() ? addonText("Unknown error") : told.message;
        } else if (token.empty()) {
            // Without it anyone with the link could end the upload or pass for its fetch.
            out.message = addonText("The service named no token for its fetch of the share");
        } else {
            // The tell reply's values; the content's own where the reply lacks one.
            std::string t = told.text("retentionPeriod").value_or("");
            std::string filename = told.text("fileName").value_or(
                reader_ ? reader_->contentName() : std::string());
            // The reader's size is only the starting value: with 1000 from the reader, a reply of
            // 1200 gives 1200, while the text "1200" or -1 leaves 1000.
            std::uint64_t fileSize = reader_ ? reader_->size().value_or(0) : 0;
            if (told.body.isDict()) {
                const Value* size = told.body.asDict().find("fileSize");
                if (size && size->isInt() && size->asInt() >= 0)
                    fileSize = static_cast<std::uint64_t>(size->asInt());
            }
            auto context = std::make_shared<PullUploadContext>(
                *this, std::move(t), std::move(filename), fileSize,
                static_cast<const ShareTerms&>(args), std::move(token));
            out.success = true;
            out.requestHandler = Value::object(DownloadByUploadHandler::classFor(context),
                                               "DownloadHandlerFactory");
            // This lock ends with the enclosing block, before the function locks the same mutex
            // again to store lastExecuted_; held any longer it would deadlock.
            std::lock_guard lock(mutex_);
            context_ = std::move(context);
        }
    } catch (const std::exception& e) {
        log().exception(fmt::format("Pull upload failed: {}", withoutQueries(e.what())));
        // Starts from a fresh result, because success and the handler may already have been set
        // when the exception came.
        out = UploadResult{};
        out.message = withoutQueries(e.what());
    }
    std::lock_guard lock(mutex_);
    lastExecuted_ = out;
    return out;
}

std::shared_ptr<PullUploadContext> PullUpload::context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

UploadResult PullUpload::result() const {
    std::lock_guard lock(mutex_);
    // Takes the context's lock while holding the strategy's, so code that holds the context's lock
    // must not wait for this one. A context kept from an earlier success takes precedence over a
    // later failed execute.
    if (context_) return context_->result();
    return lastExecuted_;
}

std::unique_ptr<PullUpload> createPullFallback(const BaseUpload& push, bool pausePercentageGiven) {
    if (!fallsBackToPull(UploadMode::PUSH, push.e2eeEnabled(), pausePercentageGiven))
        return nullptr;
    return std::make_unique<PullUpload>(push.serialNumber(), false, push.services());
}

bool retriesAsPull(const std::optional<std::string>& uploadNoRetry, bool resumeGiven,
                   bool cancelledByUser) {
    return uploadNoRetry.value_or("") != "True" && !resumeGiven && !cancelledByUser;
}

DownloadHandlerFactory pullHandlerFactory(const UploadResult& result) {
    // The type asked for must be the one executePull stored in requestHandler; a failed result
    // holds no such object and gives an empty factory.
    if (const auto* factory = result.requestHandler.objectAs<DownloadHandlerFactory>())
        return *factory;
    return {};
}

std::optional<std::string>
publishPullUpload(PullUpload& strategy, const std::function<void(const UploadResult&)>& prompt) {
    UploadResult result = strategy.result();
    // A success without a link counts as no upload here, so publish is never called with an empty
    // link.
    if (!result.success || !result.link || result.link->empty()) return std::nullopt;
    strategy.publish(result, prompt);
    return result.link;
}

} // namespace pwk
