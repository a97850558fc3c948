#pragma once

// The feature addon's manager: the signed-in account, the compatibility check with the
// service, the invite page, and the four class factories through which the share driver gets
// the handler, WebRTC manager, tunnel runner and identifier classes.
//
//   auto features = std::dynamic_pointer_cast<FeatureManager>(settings.getFeatureManager());
//   if (features) handlerFactory = features->getDownloadHandlerClass(handlerFactory);
//
// Each factory fires its "/feature/class/.../create" key BEFORE and AFTER (EventService::attach)
// with `sender` and a `context` whose "return" (a Value::object of the factory type) an
// observer may replace.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "addons/Features/TunnelPrefetch.h"
#include "bases/Kernel/Event.h"
#include "bases/Kernel/ReplaceableOp.h"
#include "bases/Kernel/Singleton.h"
#include "bases/Server/Server.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Tunnel/TunnelRunner.h"

namespace pwk {

class APIHandlerBase;
class AuthenticationManager;
class EventService;
class UIDGenerator;

namespace FeatureEvent {

inline const Event downloadHandlerClassCreate{"/feature/class/downloadhandler/create"};
inline const Event webrtcManagerClassCreate{"/feature/class/webrtcmanager/create"};
inline const Event tunnelRunnerClassCreate{"/feature/class/tunnelrunner/create"};
inline const Event uidGeneratorClassCreate{"/feature/class/uidgenerator/create"};
inline const Event userResolved{"/feature/user/resolved"};
inline const Event receiptConfirmReceived{"/feature/receipt/confirm/create"};

const EventCatalogue& catalogue();

} // namespace FeatureEvent

// Makes the share's identifier generator; the identifier class.
using UIDGeneratorFactory = std::function<std::unique_ptr<UIDGenerator>()>;

// The account record. One object for the process; its fields are overwritten on each load,
// each read under the record's own lock.
class User : public UserBase {
public:
    User() = default;
    User(std::optional<std::string> serialNumber, std::optional<std::string> name,
         std::optional<std::string> email);

    // "" when no account is known.
    std::string serialNumber() const override;
    std::optional<std::string> serialNumberValue() const;
    std::optional<std::string> name() const override;
    std::optional<std::string> email() const override;
    // SERVER + "/download/{serialNumber}/0/" with an account, else the update page.
    std::string updateURL() const override;

    void setSerialNumber(std::optional<std::string> value);
    void setName(std::optional<std::string> value);
    void setEmail(std::optional<std::string> value);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> serialNumber_;
    std::optional<std::string> name_;
    std::optional<std::string> email_;
};

class FeatureManager : public FeatureManagerBase, public Singleton<FeatureManager> {
public:
    // The limit on the version document; expiry counts as compatible. The account lookup has
    // accountRequestSeconds(), and expiry counts as no account data.
    static constexpr std::chrono::seconds SERVICE_TIMEOUT{10};
    static constexpr std::chrono::milliseconds STATIC_PROBE_TIMEOUT{3000};
    static constexpr const char* CREDENTIAL_FILE_NAME = ".credential";

    FeatureManager();

    // `user` absent: a new empty record.
    void initialize(std::shared_ptr<User> user = nullptr);

    // Resolves the account and loads its data on first use (one caller does the work, the
    // others wait for it), fires "/feature/user/resolved" after each load.
    std::shared_ptr<const UserBase> user() const override;
    std::shared_ptr<User> account();
    // The next access of user() fetches the account data again.
    void refreshUserData();

    // Signs the device in (the e-mail code in the browser, "web", or on the console, "cli");
    // prints the outcome. The next user() reads the new credential file.
    bool login(const std::optional<std::string>& email = std::nullopt,
               const std::string& mode = "web") override;
    bool canLogIn() const override { return true; }
    // An account address and the device key bound to it: what getDeviceAPIHandler needs.
    bool signedIn() const override;
    void cancelLogin() override;
    // Deletes the credential file; prints the outcome.
    bool logout();
    // Prints the account's name and address; {"name", "email", "serialNumber"}.
    Dict getStatus();
    // The device-signed service client of the signed-in device; RuntimeError without a login
    // or when authorization fails.
    std::shared_ptr<APIHandlerBase> getDeviceAPIHandler();
    // The account's authentication manager, once an account was resolved or a login began.
    AuthenticationManager* authManager() const;

    CompatibilityResult checkCompatibility() override;
    void invite(const std::string& link, const Dict& params = {}) override;
    // The address invite() opens.
    std::string inviteAddress(const std::string& link, const Dict& params = {});

    // The value-typed hooks of the base serve the built-in manager only.
    Value getDownloadHandler(Value handlerClass) override { return handlerClass; }
    Value getWebRTCManager(Value managerClass) override { return managerClass; }

    // The four class factories (intercepted by the class-create keys once the addon loaded).
    DownloadHandlerFactory getDownloadHandlerClass(DownloadHandlerFactory handlerClass);
    WebRTCManagerFactory getWebRTCManagerClass(WebRTCManagerFactory managerClass,
                                               bool forceRelay = false);
    TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory tunnelRunnerClass);
    UIDGeneratorFactory getUIDGeneratorClass(UIDGeneratorFactory uidGeneratorClass);

    // Wraps the four factories with EventService::attach; only the first call does anything.
    void attachClassHooks(EventService& events);

    // What the share options of the current run told the manager.
    struct ShareValues {
        std::optional<std::string> uidAlias;
        std::optional<std::string> upload;
        std::optional<std::string> receiptConfirmMessage;
    };
    ShareValues shareValues() const;
    void setShareValues(ShareValues values);

    // Starts the tunnel prefetch on the manager's worker and returns at once; nothing when
    // ONLY_BUILTIN_TUNNEL is "True". A prefetch still running is stopped first.
    void startTunnelPrefetch(std::optional<std::int64_t> fileSize = std::nullopt,
                             std::optional<ProxyConfig> proxyConfig = std::nullopt);
    // The prefetch's result once it finished, at most once; absent when none was started or it
    // failed (logged as a WARNING, and `*failed` set when given).
    std::optional<TunnelPrefetchResult> consumeTunnelPrefetch(bool* failed = nullptr);
    // Asks the worker to stop and joins it; the run's exit path calls it.
    void stopTunnelPrefetch();
    // The probe the prefetch's host selection uses (tests only; empty: the real one).
    void setLatencyProbeForTest(LatencyProbe probe);

    // Back to a fresh manager around `user` (tests only): account unresolved, share values
    // cleared, the class hooks kept; the next resolution loads the stored credential into the
    // authentication manager again, so a login made since by another process is taken up.
    void resetForTest(std::shared_ptr<User> user = nullptr);

    const std::string& deviceId() const { return deviceId_; }
    const std::filesystem::path& storageDir() const { return storageDir_; }

private:
    void resetUserLocked();
    // The credential file that reads take (the first one found), or where a new one goes.
    static std::filesystem::path foundCredentialFile();
    void resolveSerialNumberLocked();
    void loadUserDataLocked();
    void replaceServiceSettingsLocked();
    Value fetchUserRecord(const std::string& serialNumber);

    mutable std::mutex accountMutex_; // resolve, load and the service settings
    std::shared_ptr<User> user_;
    bool serialNumberResolved_ = false;
    bool userDataLoaded_ = false;
    AuthenticationManager* authManager_ = nullptr;
    bool reloadCredentials_ = false;   // set by resetForTest
    std::string deviceId_;             // raw, computed once
    std::filesystem::path storageDir_; // where login writes the credential file

    mutable std::mutex shareMutex_;
    ShareValues share_;

    struct PrefetchState {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<TunnelPrefetchResult> result;
        std::exception_ptr error;
    };
    std::mutex prefetchMutex_;
    std::shared_ptr<PrefetchState> tunnelPrefetchFuture_; // cleared when consumed
    std::jthread prefetchWorker_;
    LatencyProbe latencyProbe_;

    std::once_flag hooksAttached_;
    ReplaceableOp<DownloadHandlerFactory(FeatureManager*, DownloadHandlerFactory)> downloadHandlerOp_;
    ReplaceableOp<WebRTCManagerFactory(FeatureManager*, WebRTCManagerFactory, bool)> webRTCOp_;
    ReplaceableOp<TunnelRunnerFactory(FeatureManager*, TunnelRunnerFactory)> tunnelRunnerOp_;
    ReplaceableOp<UIDGeneratorFactory(FeatureManager*, UIDGeneratorFactory)> uidGeneratorOp_;
};

// The factory the settings getter looks up as "createFeatureManager": the process-wide manager,
// or null after reporting a failure (the built-in manager then stands in).
std::shared_ptr<FeatureManagerBase> createFeatureManager(SettingsGetter& settings);

// Service values of the addon, settled when it loads.
struct ServiceValues {
    std::string staticServer; // STATIC_SERVER, else the public service's base URL
    std::string supportURL;
    std::string copyright;
    std::string downloadNote;
};
const ServiceValues& serviceValues();
// Reads them now (after ".env"); the addon's load step calls it.
void settleServiceValues();

} // namespace pwk
