#pragma once

// Owns the HTTP road of one download: the request, the resume range, the receive loop with
// decryption and the status watch, the stall cut, the size and checksum checks, the receipt.
//
//   HttpTransfer transfer(parts, request);
//   std::string path = transfer.run();

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "bases/Downloader/ShortRequests.h"
#include "bases/Downloader/TransferVerification.h"
#include "bases/Downloader/Types.h"
#include "bases/E2EE/E2EEClient.h"
#include "bases/E2EE/Types.h"
#include "bases/Net/HttpSession.h"

namespace pwk {

class DownloadDisplay;
class DownloadOutput;
class HTTPStreamDecryptor;
class OutputPlanner;

// What a download is asked for, over HTTP and peer to peer alike. `resume` keeps what the part
// file holds.
struct DownloadTarget {
    std::string url;
    std::optional<std::string> outputPath;
    std::optional<BasicCredentials> credentials;
    bool resume = false;
    const std::optional<E2EEContext>* e2eeContext = nullptr;
    const URLInfo* urlInfo = nullptr;
    std::string checksumAlgorithm;
    std::optional<std::string> pickupCode;
    std::optional<std::string> proof;
};

// What an HTTP transfer is asked for besides: `forceResume` continues the part file this run's
// peer-to-peer attempt wrote (never a file the run found), `sharedProgress` keeps the display
// already shown, `streamedBytes` is what that attempt put on standard output.
struct HttpTransferRequest : DownloadTarget {
    bool forceResume = false;
    bool sharedProgress = false;
    std::int64_t streamedBytes = 0;
};

// What the transfer uses of its downloader.
struct HttpTransferParts {
    ShortRequests& requests;
    DownloadDisplay& display;
    OutputPlanner& output;
    const TransferVerifier& verifier;
    E2EEClient* e2eeClient = nullptr; // set when the share is encrypted
    std::string logicalDownloadId;    // the "dl" of the content request
    std::chrono::milliseconds statusPollInterval{500};
};

// The receipt: tells the sender the transfer `downloadId` is complete. A failure is logged.
void notifyHTTPDownloadComplete(ShortRequests& requests, const std::string& baseURL,
                                const std::string& downloadId,
                                const std::optional<BasicCredentials>& credentials,
                                std::int64_t receivedBytes);

class HttpTransfer {
public:
    HttpTransfer(HttpTransferParts parts, const HttpTransferRequest& request);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Returns the path the content was saved to.
    std::string run();

private:
    bool generic() const { return urlInfo_->isGenericURL; }
    RemoteMetadata metadata();
    // Settles the position and the verification; true when the output is already complete.
    bool planFromOutput();
    std::string finishComplete();
    void prepareRequest();
    void startOutput(const HttpResponse& reply);
    void receiveBody();
    std::string finish();

    HttpTransferParts parts_;
    const HttpTransferRequest& asked_;
    std::string url_;
    std::string contentURL_;
    const URLInfo* urlInfo_;
    HttpHeaders recipient_; // X-PWK-Pickup and X-PWK-Proof, when given
    bool ownsDisplay_ = true;

    RemoteMetadata meta_;
    std::string path_;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
    std::optional<ChecksumState> checksum_;
    HttpRequest request_;
    std::unique_ptr<HTTPStreamDecryptor> decryptor_;
    std::shared_ptr<StatusWatch> watch_ = std::make_shared<StatusWatch>();
    std::unique_ptr<DownloadOutput> output_;
    std::string downloadId_;
    bool started_ = false;
    std::int64_t written_ = 0;
    std::int64_t bodyBytes_ = 0; // as received, before decryption
    std::int64_t reported_ = -1;
    // Raised inside a libcurl callback, which must not throw into libcurl.
    std::exception_ptr failure_;
};

} // namespace pwk
