#pragma once

// The command line's side of --upload. The share driver calls processUpload once the reader is
// built and before any identifier, port or tunnel exists; a push upload runs to its end here
// and the share ends with the processor's exit code.
//
//   UploadProcessor p = processUpload(args, reader, proxyConfig, UploadDriverServices::standard(
//       generateUid, determineAuthentication));
//   if (p.isDone()) return *p.exitCode;
//
// Every operational failure of the upload becomes a message and exit code 1; a pause is a
// successful end with exit code 0.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "addons/Upload/BaseUpload.h"
#include "addons/Upload/UploadResult.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"
#include "bases/Net/Types.h"
#include "bases/Server/Server.h"

namespace pwk {

class Arguments;
class RecipientAuth;
class SourceReader;

// An upload that ended without success but was handled: a pause (0) or a reported error (1).
struct UploadAbortResult : UploadResult {
    int exitCode = 0;
};

// This build has no strategy for the chosen upload mode.
class UploadUnavailableError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The strategy for `serialNumber`: the mode of UPLOAD_METHOD when set (its notice printed
// first), else `preferredMode`, else push. UploadUnavailableError for a mode this build lacks.
std::unique_ptr<BaseUpload> createUploadStrategy(const std::string& serialNumber,
                                                 const std::optional<std::string>& preferredMode,
                                                 bool e2eeEnabled);

using AuthenticationPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// What the driver talks through; standard() gives the program's own.
struct UploadDriverServices {
    std::function<std::unique_ptr<BaseUpload>(const std::string& serialNumber, bool e2ee)>
        createStrategy;
    std::function<std::string()> serialNumber; // the feature manager's account
    std::function<std::string()> generateUid;
    std::function<AuthenticationPair(const Arguments&)> authentication;
    std::function<void(const std::string&)> print;
    // The error block: message, action line (absent: the default one), prefix (absent: none).
    std::function<void(const std::string& message, const std::optional<std::string>& action,
                       const std::optional<std::string>& prefix)>
        report;
    std::function<void(const Payload&)> announceLink; // fires "/share/link/create"
    std::function<bool()> guiMode;

    static UploadDriverServices
    standard(std::function<std::string()> generateUid,
             std::function<AuthenticationPair(const Arguments&)> authentication);
};

struct UploadHandOff;

// What the share driver receives. Not done: a pull upload (perhaps the fallback of a failed
// push) that the sharing server carries out once the tunnel is up.
//
//   DownloadHandlerFactory handler = p.getDownloadHandlerClass(link, uid);
//   if (p.isDone()) return *p.exitCode;      // refused, or a handled upload error
//   ... the sharing server runs with `handler` until it stops ...
//   std::optional<std::string> uploaded = p.publish();   // absent: the upload failed
struct UploadProcessor {
    std::unique_ptr<BaseUpload> uploadMethod; // the strategy to go on with, when not done
    std::optional<std::string> uid;           // the identifier made for it, when any
    std::optional<int> exitCode;              // set once the upload is over
    std::optional<UploadResult> uploadResult;
    std::shared_ptr<UploadHandOff> handOff;   // what the pull transfer reads, when not done

    bool isDone() const { return exitCode.has_value(); }

    // The transfer through the share's link: tell and execute of the strategy. A handled
    // failure sets exitCode and gives no class; a result that is neither a success nor handled
    // throws RuntimeError with its message ("Unknown error" without one).
    DownloadHandlerFactory getDownloadHandlerClass(const std::string& link, const std::string& uid);
    // After the server loop: the strategy's publish and the uploaded link for a pull that
    // succeeded with a link; otherwise absent.
    std::optional<std::string> publish();
};

// The parts of one driver run that every transfer of it shares.
struct UploadRun {
    Arguments& args;
    std::shared_ptr<SourceReader> reader;
    std::shared_ptr<const RecipientAuth> recipientAuth;
    AuthenticationPair credentials;
    const UploadDriverServices& services;
};

// No result (a refused tell), the strategy's result, or a handled end.
using UploadOutcome = std::variant<std::monostate, UploadResult, UploadAbortResult>;

// The extra arguments of tell and execute, each only when its condition holds, in the order
// alias, authUser, authPassword, pickupCode, recipientPublicKey, recipientEmail, receipt,
// receiptConfirm.
Dict uploadExtraArguments(const UploadRun& run);

// One transfer: tell (or resume), then execute with {"response", "filePath",
// ["pausePercentage"], the extra arguments}; failures mapped to the user's texts.
UploadOutcome doUpload(const UploadRun& run, BaseUpload& strategy, const std::string& uid,
                       const std::optional<std::string>& link, bool resume);

UploadProcessor processUpload(Arguments& args, std::shared_ptr<SourceReader> reader,
                              const std::optional<ProxyConfig>& proxyConfig,
                              const UploadDriverServices& services);

} // namespace pwk
