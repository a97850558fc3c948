#pragma once

// The shared layer of the upload strategies: announcing an upload (tell), ending it, polling
// until the service has validated it, retrying service calls, the service's opaque context,
// the recipient-check headers and publishing the finished link.
//
//   auto strategy = createUploadStrategy(serialNumber, std::nullopt, e2ee);
//   ServiceReply told = strategy->tell(args);
//   ...
//   strategy->publish(result);
//
// tell and end never raise: a failure is a ServiceReply with success false and the error's
// text. Query values (the share's password among them) never reach a log or an error text.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "addons/Upload/UploadResult.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class APIHandlerBase;
class SourceReader;
class ExcludeFilter;

// `text` with the query of every http(s) address in it cut off: an error text of the HTTP
// client may name the request's URL, and the tell and end queries carry the share's password.
std::string withoutQueries(std::string_view text);

// Every wait of the upload goes through this (seconds).
using Sleeper = std::function<void(double seconds)>;

// What a sidecar producer offers the tell: its announcement text and its estimated size.
class UploadSidecarProducer {
public:
    virtual ~UploadSidecarProducer() = default;
    // Starts the producer's work; the text sent as the query key "sidecar".
    virtual std::string tell() = 0;
    virtual std::uint64_t size() const = 0;
};

// The upload settings, read once when the addon loads.
struct UploadSettings {
    double commitTimeout = 300;    // UPLOAD_DEFAULT_COMMIT_TIMEOUT
    double serverReadyWait = 3;    // UPLOAD_DEFAULT_SERVER_READY_WAIT
    double tellTimeout = 60;       // no setting of its own
    bool disableSidecar = false;   // PWK_DISABLE_SIDECAR
    std::int64_t resumeExpirationDays = 7; // UPLOAD_RESUME_EXPIRATION_DAYS

    static UploadSettings fromEnvironment();
};

// What a strategy talks through. The default takes the handlers from the feature manager
// (device-signed) and the settings getter (plain), and prints to the console.
struct UploadServices {
    std::shared_ptr<APIHandlerBase> deviceAPIHandler;
    std::shared_ptr<APIHandlerBase> apiHandler;
    Sleeper sleeper;
    std::function<void(const std::string&)> print;
    std::function<void(const std::string&)> copyToClipboard;
    UploadSettings settings;

    // RuntimeError of the feature manager without a signed-in, authorized device.
    static UploadServices fromFeatureManager();
};

class BaseUpload {
public:
    using PathArg = std::variant<std::string, std::vector<std::string>>;
    using TextOrList = std::variant<std::monostate, std::string, std::vector<std::string>>;

    // What tell and end both carry: the link's name, its password and recipient checks, and
    // what the caller adds.
    struct ShareTerms {
        std::optional<std::string> alias;
        std::optional<std::string> authUser;
        std::optional<std::string> authPassword;
        std::optional<std::string> pickupCode;
        TextOrList recipientPublicKey;
        TextOrList recipientEmail;
        Dict extraHeaders;
        Dict extra; // further query keys, in order (receipt, receiptConfirm, ...)
    };

    struct TellArgs : ShareTerms {
        std::string uid;
        PathArg filePath;
        std::string t;
        std::optional<std::string> link;
        std::shared_ptr<SourceReader> reader;
        std::optional<std::string> fileName;
        std::shared_ptr<const ExcludeFilter> excludeFilter;
    };

    struct EndArgs : ShareTerms {
        std::string uid;
        std::string t;
        std::uint64_t fileSize = 0;
        std::string filename;
    };

    BaseUpload(std::string serialNumber, bool e2eeEnabled);
    BaseUpload(std::string serialNumber, bool e2eeEnabled, UploadServices services);
    virtual ~BaseUpload() = default;
    BaseUpload(const BaseUpload&) = delete;
    BaseUpload& operator=(const BaseUpload&) = delete;

    virtual std::string strategyName() const = 0;
    // "push" or "pull", sent as the query key "mode".
    virtual std::string mode() const = 0;

    virtual bool requireServer() const { return false; }
    virtual ServiceReply tell(const TellArgs& args);
    virtual ServiceReply end(const EndArgs& args);
    virtual UploadResult execute(const Dict& options) = 0;
    // The reply to go on with, as tell gives it. Options: filePath, requestedRetention,
    // reader, fileName. Here: ResumeNotSupportedError naming the strategy.
    virtual ServiceReply resume(const Dict& options);
    void publish(const UploadResult& result,
                 const std::function<void(const UploadResult&)>& additionalPromptCallback = {});
    virtual std::unique_ptr<BaseUpload> createFallbackStrategy() { return nullptr; }

    // Chunk counts: 1 for a size of 0; (content + sidecar, content, sidecar).
    static std::int64_t _calculateChunks(std::uint64_t fileSize, std::uint64_t chunkSize);
    std::tuple<std::int64_t, std::int64_t, std::int64_t>
    _calculateTotalChunks(std::uint64_t fileSize, std::uint64_t chunkSize) const;

    // The caller's headers, then X-PWK-Pickup, X-PWK-Recipient-Public-Key and
    // X-PWK-Recipient-Email over keys of the same name; ValueError for a line break in a value.
    static Dict _buildRecipientAuthHeaders(const Dict& extraHeaders,
                                           const std::optional<std::string>& pickupCode,
                                           const TextOrList& recipientPublicKey,
                                           const TextOrList& recipientEmail);
    // The PEM text's base64 body.
    static std::string pemBody(const std::string& pem);

    Dict _addContextToData(Dict data) const;
    Dict _addContextToHeaders(Dict headers) const;
    // A reply's "context" replaces the stored one (null clears it); without the key it stays.
    void _handleResponse(const Value& reply);
    std::optional<std::string> serverContext() const;

    bool _waitForServerReady(const std::string& uid, const std::string& fileName,
                             std::uint64_t fileSize, int maxRetries = 10,
                             std::optional<double> waitSecs = std::nullopt);
    ServiceReply _retryApiCall(const std::function<Value()>& call, int maxRetries = 3,
                               double initialDelay = 1, double backoffFactor = 2);

    const std::string& serialNumber() const { return serialNumber_; }
    bool e2eeEnabled() const { return e2eeEnabled_; }
    std::shared_ptr<SourceReader> reader() const { return reader_; }
    std::shared_ptr<UploadSidecarProducer> sidecarProducer() const { return sidecarProducer_; }
    std::uint64_t sidecarSize() const { return sidecarSize_; }
    const UploadServices& services() const { return services_; }

protected:
    void print(const std::string& text) const;
    // Ends early with UserInterrupt on Ctrl+C.
    void wait(double seconds) const;
    // A service call's options with a progress callback that aborts the request on Ctrl+C.
    static Dict interruptible(Dict options);

    std::string serialNumber_;
    bool e2eeEnabled_;
    std::shared_ptr<SourceReader> reader_;
    std::shared_ptr<UploadSidecarProducer> sidecarProducer_;
    std::uint64_t sidecarSize_ = 0;
    UploadServices services_;

private:
    mutable std::mutex contextMutex_;
    std::optional<std::string> serverContext_;
};

} // namespace pwk
