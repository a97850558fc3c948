#pragma once

// The pull upload: the service fetches the content itself from the sender's own share. The
// run shares the content as usual (server, tunnel, link), tells the service the public link,
// and serves until the service has pulled the whole content; the request handler then ends
// the upload, waits for the service's validation and stops the server.
//
//   PullUpload pull(serialNumber, false);
//   TellArgs args = ...; args.link = link;            // the share's public link
//   ServiceReply told = pull.tell(args);
//   UploadResult prepared = pull.execute(options);     // throws for E2EE or a pause
//   DownloadHandlerFactory handler = pullHandlerFactory(prepared);  // for the server
//   ... the sharing server runs with `handler` until it stops ...
//   auto link = publishPullUpload(pull, prompt);       // absent: the upload failed
//
// No end-to-end encryption, no pause, no resume and no sidecar.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "addons/Upload/BaseUpload.h"
#include "bases/Server/Server.h"

namespace pwk {

class PullUpload;

// What one pull shares with every connection of the sharing server: the strategy (for end
// and validation), the upload's result that the handler completes, and the values the end
// request carries. The result starts failed ("Upload did not complete"): only a validated
// upload with a link turns it into a success, so a server that stops before the service's
// download ended never reports success.
class PullUploadContext {
public:
    // The header in which the service's own requests (its fetch, its shutdown) bring the
    // token that the tell reply named as "pullToken".
    static constexpr const char* TOKEN_HEADER = "X-Upload-Pull-Token";

    PullUploadContext(PullUpload& strategy, std::string t, std::string filename,
                      std::uint64_t fileSize, BaseUpload::ShareTerms terms, std::string pullToken);

    PullUpload& strategy; // owned by the driver, which outlives the server
    const std::string t;  // the retention period of the tell reply
    const std::string filename;
    const std::uint64_t fileSize;
    const BaseUpload::ShareTerms terms; // alias, credentials, recipient checks, receipts
    // Tells the service apart from anyone else who has the share's link.
    const std::string pullToken;

    // A copy, under the context's lock.
    UploadResult result() const;
    void updateResult(const std::function<void(UploadResult&)>& change);

    // True for the first service-reported error of the run only.
    bool claimErrorReport() { return !errorReported_.exchange(true); }

private:
    mutable std::mutex mutex_;
    UploadResult result_;
    std::atomic<bool> errorReported_{false};
};

class PullUpload : public BaseUpload {
public:
    using BaseUpload::BaseUpload;

    std::string strategyName() const override { return "PullUpload"; }
    std::string mode() const override { return "pull"; }
    bool requireServer() const override { return true; }

    // What execute reads.
    struct ExecuteArgs : ShareTerms {
        ServiceReply response; // the tell reply
        std::optional<double> pausePercentage;
    };

    // Options: "response" (the tell reply's body), "pausePercentage" (a number, or absent),
    // "alias", "authUser", "authPassword", "pickupCode" (texts), "recipientPublicKey",
    // "recipientEmail" (a text or a list of texts), "extraHeaders" (a dictionary), and
    // "receipt", "receiptConfirm" (texts, sent with end when present).
    UploadResult execute(const Dict& options) override;
    // E2EENotSupportedError, then PauseNotSupportedError, both naming PullUpload. A failed
    // tell gives {success false, its message or "Unknown error"}, a reply that names no
    // "pullToken" {success false} as well (the service's fetch could not be told apart from
    // a stranger's); otherwise {success true, requestHandler: the handler class bound to a
    // new pull context}.
    UploadResult executePull(const ExecuteArgs& args);

    // The context of the last successful execute, else null.
    std::shared_ptr<PullUploadContext> context() const;
    // The upload's outcome: the context's result once the server has stopped, or the last
    // execute's when none was made.
    UploadResult result() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PullUploadContext> context_;
    UploadResult lastExecuted_;
};

// The fallback of a failed push upload: a new PullUpload for the same account and services
// (end-to-end encryption off), unless the push was encrypted or given a pause percentage.
std::unique_ptr<PullUpload> createPullFallback(const BaseUpload& push, bool pausePercentageGiven);

// Whether a failed push upload goes on as its pull fallback (which then gets a new
// identifier and no fallback of its own): only when UPLOAD_NO_RETRY is not exactly "True",
// --resume was not given, and the user did not cancel the push (a cancel keeps the resume
// state and shares nothing).
bool retriesAsPull(const std::optional<std::string>& uploadNoRetry, bool resumeGiven,
                   bool cancelledByUser);

// The handler class an execute result carries; empty when it carries none.
DownloadHandlerFactory pullHandlerFactory(const UploadResult& result);

// After the sharing server has stopped: when the pull succeeded with a link, the strategy's
// publish (with `prompt`) and the uploaded link; otherwise absent (nothing printed).
std::optional<std::string>
publishPullUpload(PullUpload& strategy,
                  const std::function<void(const UploadResult&)>& prompt = {});

} // namespace pwk
