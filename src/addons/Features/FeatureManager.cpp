/*
 * Turns a stored credential file into a live account and puts the addon's own classes in place of
 * the built-in ones. The account is lazy: two flags under one mutex say whether the credential was
 * read and whether the service's record was fetched, and account() does whatever is still open.
 * Login and logout only clear those flags, so their effect shows at the next account() call. A
 * separate worker thread chooses a tunnel host early and hands its result over once, through a
 * state object it shares with the manager. Share values and prefetch have mutexes of their own, so
 * neither waits for an account lookup.
 */
#include "addons/Features/FeatureManager.h"

#include <utility>
#include <vector>

#include "addons/API/APIServer.h"
#include "addons/API/DefaultAPIHandler.h"
#include "addons/Features/EnhancedDownloadHandler.h"
#include "addons/Features/EnhancedTunnelRunner.h"
#include "addons/Features/EnhancedUIDGenerator.h"
#include "addons/auth/AuthenticationManager.h"
#include "addons/auth/CredentialStore.h"
#include "addons/auth/Device.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Progress/UIDGenerator.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"
#include "bases/Utils/Version.h"
#include "bases/WebRTC/DummyWebRTCManager.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.Features.FeatureManager"); }

constexpr const char* SERVICE_COPYRIGHT = "Copyright (c) Parcelwick Service. All rights reserved.";

// Removes every trailing slash, so "host//" becomes "host" and "/" becomes "". Callers then append
// paths that start with a slash without doubling it.
std::string withoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// Allocated once and not deleted, so references handed out by serviceValues() stay valid while
// static objects are being destroyed at exit.
ServiceValues& serviceValuesStore() {
    static auto* values = new ServiceValues{};
    return *values;
}

std::string serviceDownloadNote() {
    return std::string("<div class=\"border-button\"><p style=\"font-size: 14px; margin-top: 10px; "
                       "line-height: 1.2;\"><span data-i18n=\"Download:downloadFooter.message\">"
                       "PS: Wishing you a great day! Download your free file sharing app at"
                       "</span> <a href=\"") +
           PUBLIC_SERVICE_URL +
           "/\" target=\"_blank\" data-i18n=\"Download:downloadFooter.linkText\">Parcelwick</a>"
           "<span data-i18n=\"Common:period\">.</span></p></div>";
}

} // namespace

namespace FeatureEvent {

const EventCatalogue& catalogue() {
    static const auto* cat = new EventCatalogue{
        "FeatureEvent",
        {
            {"downloadHandlerClassCreate", downloadHandlerClassCreate},
            {"webrtcManagerClassCreate", webrtcManagerClassCreate},
            {"tunnelRunnerClassCreate", tunnelRunnerClassCreate},
            {"uidGeneratorClassCreate", uidGeneratorClassCreate},
            {"userResolved", userResolved},
            {"receiptConfirmReceived", receiptConfirmReceived},
        }};
    return *cat;
}

} // namespace FeatureEvent

// Writes the shared store without a lock, so it has to run before other threads read through the
// reference from serviceValues().
void settleServiceValues() {
    ServiceValues& v = serviceValuesStore();
    // A variable that is set but empty counts as unset, which keeps the static server from
    // becoming "".
    auto staticServer = getEnvRaw("STATIC_SERVER");
    v.staticServer = withoutTrailingSlash(staticServer && !staticServer->empty()
                                              ? *staticServer
                                              : std::string(PUBLIC_SERVICE_URL));
    v.supportURL = std::string(PUBLIC_SERVICE_URL) + "/support/";
    v.copyright = SERVICE_COPYRIGHT;
    v.downloadNote = serviceDownloadNote();
}

// The first call settles the values if the load step has not. A non-empty supportURL is the mark
// of settled values, since settling appends "/support/" to it; values settled earlier are
// therefore kept.
const ServiceValues& serviceValues() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (serviceValuesStore().supportURL.empty()) settleServiceValues();
    });
    return serviceValuesStore();
}

// User ---------------------------------------------------------------------------------------

User::User(std::optional<std::string> serialNumber, std::optional<std::string> name,
           std::optional<std::string> email)
    : serialNumber_(std::move(serialNumber)), name_(std::move(name)), email_(std::move(email)) {}

std::string User::serialNumber() const { return serialNumberValue().value_or(""); }

// Returns a copy made under the lock, so the caller can go on using it while another thread
// overwrites the field. Unlike serialNumber(), it keeps an absent number apart from an empty one.
std::optional<std::string> User::serialNumberValue() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return serialNumber_;
}

std::optional<std::string> User::name() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return name_;
}

std::optional<std::string> User::email() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return email_;
}

std::string User::updateURL() const {
    std::string server = withoutTrailingSlash(apiServer());
    // One copy serves both the test and the address, so a concurrent setSerialNumber() cannot
    // change the number in between. An empty number is treated like an absent one.
    if (auto sn = serialNumberValue(); sn && !sn->empty())
        return server + "/download/" + quoteAll(*sn) + "/0/";
    return server + UPDATE_PAGE_PATH;
}

void User::setSerialNumber(std::optional<std::string> value) {
    std::lock_guard<std::mutex> guard(mutex_);
    serialNumber_ = std::move(value);
}

void User::setName(std::optional<std::string> value) {
    std::lock_guard<std::mutex> guard(mutex_);
    name_ = std::move(value);
}

void User::setEmail(std::optional<std::string> value) {
    std::lock_guard<std::mutex> guard(mutex_);
    email_ = std::move(value);
}

// FeatureManager -----------------------------------------------------------------------------

FeatureManager::FeatureManager()
    : user_(std::make_shared<User>()),
      downloadHandlerOp_(
          "FeatureManager.getDownloadHandlerClass",
          [](FeatureManager* self, DownloadHandlerFactory base) -> DownloadHandlerFactory {
              // One extension object is shared by all handlers this factory makes, and it refers
              // to the manager, which must outlive them.
              auto extension = std::make_shared<EnhancedDownloadHandler>(*self);
              return [base = std::move(base), extension](Server& server) {
                  // An empty base factory is allowed and means the plain handler; the extension is
                  // added in either case.
                  std::unique_ptr<DownloadHandler> handler =
                      base ? base(server) : std::make_unique<DownloadHandler>(server);
                  handler->addExtension(extension);
                  return handler;
              };
          },
          {"self", "handlerClass"}),
      webRTCOp_(
          "FeatureManager.getWebRTCManagerClass",
          [](FeatureManager*, WebRTCManagerFactory base, bool forceRelay) -> WebRTCManagerFactory {
              // Without forceRelay the given factory passes through untouched, even an empty one.
              // With it the base is dropped, and each manager made is a dummy that carries the
              // message for the user.
              if (!forceRelay) return base;
              return [](const WebRTCManagerCallbacks&) -> std::unique_ptr<WebRTCManagerBase> {
                  return std::make_unique<DummyWebRTCManager>(
                      addonText("WebRTC connections are disabled by server policy "
                                "(--force-relay). Please use HTTP download mode."));
              };
          },
          {"self", "managerClass", "forceRelay"}),
      tunnelRunnerOp_(
          "FeatureManager.getTunnelRunnerClass",
          [](FeatureManager* self, TunnelRunnerFactory base) -> TunnelRunnerFactory {
              // The base factory is stored in the returned one and runs only when a runner is
              // asked for. The raw manager pointer it captures must still be valid then.
              return [self, base = std::move(base)](std::optional<std::int64_t> fileSize,
                                                    std::optional<ProxyConfig> proxyConfig)
                         -> std::unique_ptr<TunnelRunner> {
                  // The base gets a copy of the proxy settings here; they are moved into the
                  // wrapping runner only afterwards, so this call has to come first.
                  std::unique_ptr<TunnelRunner> inner =
                      base ? base(fileSize, proxyConfig)
                           : defaultTunnelRunnerFactory()(fileSize, proxyConfig);
                  // Null from the base is passed on, as there would be no built-in runner to fall
                  // back to.
                  if (!inner) return nullptr;
                  return std::make_unique<EnhancedTunnelRunner>(
                      fileSize, std::move(proxyConfig), std::move(inner), [self] {
                          // A prefetch that failed had the selection's whole time: the runner
                          // goes to the built-in tunnel rather than select a second time.
                          bool failed = false;
                          // Three outcomes reach the runner: a result when the prefetch succeeded,
                          // an empty optional when none was started or it was already consumed,
                          // and an exception when it failed. The flag is what separates the last
                          // two, because both return an empty optional.
                          auto result = self->consumeTunnelPrefetch(&failed);
                          if (failed)
                              throw bore::ConnectionError(
                                  "the tunnel prefetch found no tunnel host");
                          return result;
                      });
              };
          },
          {"self", "tunnelRunnerClass"}),
      uidGeneratorOp_(
          "FeatureManager.getUIDGeneratorClass",
          [](FeatureManager* self, UIDGeneratorFactory base) -> UIDGeneratorFactory {
              return [self, base = std::move(base)]() -> std::unique_ptr<UIDGenerator> {
                  // Should the base factory yield null, the enhanced generator still works, since
                  // it then calls the plain UIDGenerator implementation itself.
                  return std::make_unique<EnhancedUIDGenerator>(
                      *self, base ? base() : std::make_unique<UIDGenerator>());
              };
          },
          {"self", "uidGeneratorClass"}) {}

// The storage folder and device id are worked out before the lock is taken, so it is held only for
// the assignments. The resolved and loaded flags stay as they are, so this belongs before the
// first account() call.
void FeatureManager::initialize(std::shared_ptr<User> user) {
    std::filesystem::path storage = StorageLocator::getInstance().ensureStorageDir();
    std::string deviceId = Device::generateId();
    std::lock_guard<std::mutex> guard(accountMutex_);
    user_ = user ? std::move(user) : std::make_shared<User>();
    storageDir_ = std::move(storage);
    deviceId_ = std::move(deviceId);
}

// Stops the worker first, so no prefetch of the previous test leaves a result behind. The device
// id and the authentication manager are kept; the reload flag makes the next resolution initialize
// that manager anew.
void FeatureManager::resetForTest(std::shared_ptr<User> user) {
    stopTunnelPrefetch();
    std::filesystem::path storage = StorageLocator::getInstance().ensureStorageDir();
    {
        std::lock_guard<std::mutex> guard(accountMutex_);
        storageDir_ = std::move(storage);
        user_ = user ? std::move(user) : std::make_shared<User>();
        resetUserLocked();
        reloadCredentials_ = true;
    }
    setShareValues({});
}

// The caller holds accountMutex_. Only the flags change here; reading the credential and fetching
// the record are left to the next account() call.
void FeatureManager::resetUserLocked() {
    serialNumberResolved_ = false;
    userDataLoaded_ = false;
}

// The cast is needed because a read may be the first one and then has to resolve the account,
// which changes the manager.
std::shared_ptr<const UserBase> FeatureManager::user() const {
    return const_cast<FeatureManager*>(this)->account();
}

// The mutex is not recursive, so the Locked helpers must not call account() or authManager(). If
// reading the credential throws, its flag stays false and the next call tries again; a failed
// record fetch counts as loaded and is not repeated until a refresh, login or logout.
std::shared_ptr<User> FeatureManager::account() {
    std::shared_ptr<User> record;
    bool loaded = false;
    {
        // Later callers wait here for the first one's lookup instead of making their own.
        std::lock_guard<std::mutex> guard(accountMutex_);
        // The serial number comes first because loading the record and probing the static server
        // both depend on it.
        if (!serialNumberResolved_) resolveSerialNumberLocked();
        if (!userDataLoaded_) {
            loadUserDataLocked();
            replaceServiceSettingsLocked();
            loaded = true;
        }
        record = user_;
    }
    // Outside the lock: an observer may well read the account again.
    if (loaded) {
        // Only the caller that did the load fires the event. The getter may not exist at this
        // point, and the payload then carries an empty value for it.
        SettingsGetter* settings = SettingsGetter::peek();
        FeatureEvent::userResolved.trigger(Payload{
            {"serialNumber", record->serialNumberValue() ? Value(*record->serialNumberValue())
                                                         : Value()},
            {"settingsGetter", settings ? Value::object(settings, "SettingsGetter") : Value()},
            {"user", Value::object(record, "User")},
        });
    }
    return record;
}

// The serial number stays resolved, so the next access asks the service again but does not read
// the credential file again.
void FeatureManager::refreshUserData() {
    std::lock_guard<std::mutex> guard(accountMutex_);
    userDataLoaded_ = false;
}

std::filesystem::path FeatureManager::foundCredentialFile() {
    return StorageLocator::getInstance().findStorage(CREDENTIAL_FILE_NAME);
}

// Works in two steps: the e-mail is read from the credential file, then the keys are decrypted
// with the device id and that e-mail. Having no file, no e-mail or no decryptable keys also counts
// as resolved, so these cases are not tried again on every access.
void FeatureManager::resolveSerialNumberLocked() {
    // Fills in what initialize() would have set, for a manager whose account is read without that
    // call.
    if (deviceId_.empty()) deviceId_ = Device::generateId();
    if (storageDir_.empty()) storageDir_ = StorageLocator::getInstance().ensureStorageDir();
    const std::filesystem::path found = foundCredentialFile();
    CredentialStore store(std::make_shared<CryptoInterface>(), storageDir_, found);
    // A credential file that is not JSON raises: that failure is the user's to see.
    std::optional<Dict> info = store.getCredentialInfo();
    if (info && info->get("email").isString()) {
        std::string email = info->get("email").asString();
        std::optional<Dict> creds = store.loadCredentials(deviceId_, email);
        if (creds) {
            // A missing key or a value of another type gives an absent option, so no converted
            // text ends up in a key or serial number field.
            auto text = [&](const char* key) -> std::optional<std::string> {
                Value v = creds->get(key);
                return v.isString() ? std::optional<std::string>(v.asString()) : std::nullopt;
            };
            AuthOptions options;
            options.storageDir = storageDir_;
            options.storagePath = found;
            options.deviceId = deviceId_;
            options.email = email;
            options.serverPublicKey = text("serverPublicKey");
            options.privateKey = text("clientPrivateKey");
            options.publicKey = text("clientPublicKey");
            options.serialNumber = text("serialNumber");
            AuthenticationManager* made = AuthenticationManager::peek();
            // An existing manager is initialized again only on the first resolution after
            // resetForTest(). Otherwise the options go to instance(), so a manager that login()
            // already set up is not forced to reload.
            if (made && reloadCredentials_) {
                made->initialize(std::move(options));
                authManager_ = made;
            } else {
                authManager_ = &AuthenticationManager::instance(std::move(options));
            }
            user_->setSerialNumber(text("serialNumber"));
        } else {
            logger().error("[CREDENTIAL] Credential decryption failed - treating as first-time "
                           "user");
        }
    }
    // Reached only when nothing threw. After an exception both flags keep their values, so the
    // retry still knows that a reload was asked for.
    serialNumberResolved_ = true;
    reloadCredentials_ = false;
}

// Gives failures the shape of a refusal from the service, {"result": false, "message": ...}, so
// loadUserDataLocked() has one failure path for both. Connection errors are caught separately to
// give them their own text.
Value FeatureManager::fetchUserRecord(const std::string& serialNumber) {
    try {
        DefaultAPIHandler api;
        // This request runs while accountMutex_ is held, so its timeout also limits how long other
        // callers of account() are kept waiting by it.
        return api.get("user/" + quoteAll(serialNumber), Value(),
                       Dict{{"timeout", Value(accountRequestSeconds())}});
    } catch (const HttpRequestError& e) {
        return Value(Dict{{"result", false},
                          {"message", formatAddonText("Unable to connect to server: {error}",
                                                      fmt::arg("error", e.what()))}});
    } catch (const std::exception& e) {
        std::string text = formatAddonText("Error getting user information: {error}",
                                           fmt::arg("error", e.what()));
        logger().error("{}", text);
        return Value(Dict{{"result", false}, {"message", text}});
    }
}

void FeatureManager::loadUserDataLocked() {
    // Set before the request, so an unreachable service costs one attempt and not one per access.
    userDataLoaded_ = true;
    auto serialNumber = user_->serialNumberValue();
    if (!serialNumber || serialNumber->empty()) return;
    Value reply = fetchUserRecord(*serialNumber);
    try {
        const Dict& data = reply.asDict();
        // A positive reply overwrites both fields, and a missing or non-string value clears its
        // field. A negative reply is reported and leaves the name and e-mail as they were.
        if (data.get("result").truthy()) {
            Value name = data.get("user");
            Value email = data.get("email");
            user_->setName(name.isString() ? std::optional<std::string>(name.asString())
                                           : std::nullopt);
            user_->setEmail(email.isString() ? std::optional<std::string>(email.asString())
                                             : std::nullopt);
        } else {
            sendException(logger(), data.get("message").toString(),
                          addonText("Please report this issue and serial number to us by email."));
        }
    } catch (const std::exception& e) {
        // Errors from reading the reply end here, so account() still returns a record and goes on
        // to the service settings.
        sendException(logger(), e);
    }
}

// The three texts are replaced on every load, with or without an account. The static server is
// replaced only after it has proved that it can deliver a file, so a host that does not answer
// leaves the current setting in force.
void FeatureManager::replaceServiceSettingsLocked() {
    const ServiceValues& service = serviceValues();
    replaceValue(Replaceable::SUPPORT_URL, service.supportURL);
    replaceValue(Replaceable::COPYRIGHT, service.copyright);
    replaceValue(Replaceable::DOWNLOAD_NOTE, service.downloadNote);
    // Without an account nothing goes to the service, the probe included.
    auto serialNumber = user_->serialNumberValue();
    if (!serialNumber || serialNumber->empty()) return;
    HttpRequest request;
    request.url = service.staticServer + "/static/client/Logo.png";
    request.timeout = STATIC_PROBE_TIMEOUT;
    request.protocols = "http,https";
    // Caps the body at 4 * 1024 * 1024 = 4194304 bytes, so a wrong answer from the host cannot
    // fill memory.
    request.maxBodySize = 4 * 1024 * 1024;
    try {
        HttpSession session;
        HttpResult result = session.perform(request);
        // Exactly 200 is required: a transfer that succeeded with status 404, or even 204, does
        // not switch the server.
        if (result.success() && result.response.status == 200)
            replaceValue(Replaceable::STATIC_SERVER, service.staticServer);
        else
            logger().debug("Static server probe gave no logo: {}",
                           result.success() ? std::to_string(result.response.status)
                                            : result.message);
    } catch (const std::exception& e) {
        logger().debug("Static server probe failed: {}", e.what());
    }
}

// Any failure to get a usable answer returns compatible, with the running version in both version
// fields, so an outage of the service does not block the program.
CompatibilityResult FeatureManager::checkCompatibility() {
    const std::string& current = publicVersion();
    logger().debug("Version check API call starting");
    Value reply;
    try {
        DefaultAPIHandler api;
        reply = api.get("version?format=json", Value(),
                        Dict{{"namespace", Value()},
                             {"cacheTTL", Value(3600)},
                             {"timeout", Value(static_cast<double>(SERVICE_TIMEOUT.count()))}});
    } catch (const std::exception& e) {
        logger().debug("API call failed: {}, assuming compatible", e.what());
        return {true, current, current};
    }
    // Both pointers refer into reply, which therefore has to live until the result is built. A
    // reply that is not a dictionary gives null for both and ends in the fallback below.
    const Value* version = reply.isDict() ? reply.asDict().find("version") : nullptr;
    const Value* minimum = reply.isDict() ? reply.asDict().find("minimum") : nullptr;
    if (!version || !minimum || !version->isString() || !minimum->isString()) {
        logger().debug("Server version check failed, assuming compatible");
        return {true, current, current};
    }
    logger().debug("Version check - Current: {}, Server: {}, Required: {}", current,
                   version->asString(), minimum->asString());
    // Only the minimum decides: a version equal to it compares as 0 and passes. The server's own
    // version is merely reported, so being behind it does not make the client incompatible.
    return {compareVersions(current, minimum->asString()) >= 0, version->asString(),
            minimum->asString()};
}

std::string FeatureManager::inviteAddress(const std::string& link, const Dict& params) {
    std::vector<std::pair<std::string, std::string>> fields{{"link", link}};
    // The signed-in account, as the credential file and the service give it.
    std::shared_ptr<User> record = account();
    // The manager is asked for after account(), because resolving the account is what may create
    // it. The device id is sent even when the record has no e-mail.
    if (AuthenticationManager* auth = authManager()) {
        fields.emplace_back("deviceId", auth->state().publicDeviceId);
        if (auto email = record->email()) fields.emplace_back("email", *email);
    }
    // Caller parameters are appended and replace nothing, so a parameter named "email" appears
    // next to the account's own one.
    for (const auto& [key, value] : params)
        fields.emplace_back(key, value.toString());
    // The "?" is added unconditionally, so the configured invite address must not carry a query of
    // its own.
    return replaceableValue(Replaceable::INVITE_URL) + "?" + formEncode(fields);
}

// The lock protects the pointer only; calls on the manager it points to run outside it.
AuthenticationManager* FeatureManager::authManager() const {
    std::lock_guard<std::mutex> guard(accountMutex_);
    return authManager_;
}

// Signing in runs in three stages: publish the manager under the lock, authenticate without it,
// then take the lock again to clear the flags. A failed attempt leaves the flags alone, so the
// account resolved so far stays in use.
bool FeatureManager::login(const std::optional<std::string>& email, const std::string& mode) {
    AuthenticationManager* auth;
    {
        std::lock_guard<std::mutex> guard(accountMutex_);
        // A manager made when the account was resolved is the one used, with its keys.
        AuthOptions options;
        options.storageDir = storageDir_;
        options.storagePath = foundCredentialFile();
        if (!deviceId_.empty()) options.deviceId = deviceId_;
        // Stored before authentication starts, so that cancelLogin() on another thread finds the
        // manager to cancel.
        authManager_ = &AuthenticationManager::instance(std::move(options));
        auth = authManager_;
    }
    // Runs without accountMutex_ because it may wait for the user, and cancelLogin() needs that
    // same mutex to get at the manager.
    if (auth->authenticate(email, mode)) {
        flushPrint(addonText("Login successful."));
        std::lock_guard<std::mutex> guard(accountMutex_);
        resetUserLocked();
        return true;
    }
    flushPrint(addonText("Login failed!"));
    return false;
}

// Does nothing when no manager exists yet, that is, before a login or a resolved credential.
void FeatureManager::cancelLogin() {
    if (AuthenticationManager* auth = authManager()) auth->cancelLogin();
}

// Deletes through the manager's own store when there is one, otherwise through a temporary store
// on the same file lookup. If the deletion fails, the flags are untouched and the account stays
// signed in.
bool FeatureManager::logout() {
    flushPrint(addonText("Logging out and clearing credentials"));
    // The file the account is read from, which need not be in the storage folder.
    bool deleted;
    std::filesystem::path file;
    bool existed;
    AuthenticationManager* auth = authManager();
    if (auth && auth->credentialStore()) {
        // The path and the file's existence are recorded before the deletion, since the message at
        // the end needs both and the file is gone by then.
        file = auth->credentialStore()->credentialFilePath();
        existed = auth->credentialStore()->hasCredentials();
        deleted = auth->deleteCredentials();
    } else {
        CredentialStore store(std::make_shared<CryptoInterface>(), storageDir_,
                              foundCredentialFile());
        file = store.credentialFilePath();
        existed = store.hasCredentials();
        deleted = store.deleteCredentials();
    }
    if (!deleted) {
        flushPrint(addonText("Logout failed!"));
        return false;
    }
    flushPrint(addonText("Logout successful."));
    // A deletion can succeed with no file present; logout is then still reported as successful,
    // but no removed file is named.
    if (existed)
        flushPrint(
            formatAddonText("Removed the credential file {path}", fmt::arg("path", file.string())));
    std::lock_guard<std::mutex> guard(accountMutex_);
    resetUserLocked();
    return true;
}

Dict FeatureManager::getStatus() {
    std::shared_ptr<User> record = account();
    auto name = record->name();
    auto email = record->email();
    auto serialNumber = record->serialNumberValue();
    flushPrint(addonText("Authentication Status:"));
    flushPrint(formatAddonText("   User: {user}",
                               fmt::arg("user", name ? *name : addonText("Not logged in"))));
    flushPrint(formatAddonText("   Email: {email}",
                               fmt::arg("email", email ? *email : addonText("Not set"))));
    // Absent fields become empty values in the returned dictionary. The "Not logged in" and "Not
    // set" texts are for the console only, so callers can test for absence.
    auto value = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    return Dict{{"name", value(name)}, {"email", value(email)},
                {"serialNumber", value(serialNumber)}};
}

// May contact the service, since it resolves the account first. Decrypted keys alone are not
// enough: the record needs an e-mail too, which loadUserDataLocked() takes from the service's
// reply.
bool FeatureManager::signedIn() const {
    std::shared_ptr<User> record = const_cast<FeatureManager*>(this)->account();
    AuthenticationManager* auth = authManager();
    return record && record->email() && auth && auth->state().privateKey;
}

// The order matters: account() may create the manager, the manager must hold a private key before
// authorize() is tried, and the state is read last.
std::shared_ptr<APIHandlerBase> FeatureManager::getDeviceAPIHandler() {
    std::shared_ptr<User> record = account();
    AuthenticationManager* auth = authManager();
    auto email = record->email();
    if (!email || !auth || !auth->state().privateKey)
        throw RuntimeError(
            addonText("You need to use this feature after login. (Please run pwk login)"));
    if (!auth->authorize(*email))
        throw RuntimeError(addonText("Authorize failed! Please try login again."));
    // Copied after authorize() so that the handler gets the session token and server time as they
    // stand after authorization, not before.
    AuthState state = auth->state();
    Dict extra{{"sessionToken", state.sessionToken.value_or("")},
               {"deviceId", state.publicDeviceId},
               {"privateKey", state.privateKey.value_or("")},
               {"crypto", Value::object(auth->crypto(), "CryptoInterface")},
               {"serverTime", state.serverTime ? Value(*state.serverTime) : Value()}};
    SettingsGetter* settings = SettingsGetter::peek();
    // The handler is built by the settings getter, so without one there is nothing to return and
    // the call raises.
    if (!settings) throw RuntimeError("The settings getter is not ready");
    return settings->getAPIHandler(std::string("device"), extra);
}

void FeatureManager::invite(const std::string& link, const Dict& params) {
    openInBrowser(inviteAddress(link, params));
}

// Class factories ----------------------------------------------------------------------------

DownloadHandlerFactory FeatureManager::getDownloadHandlerClass(DownloadHandlerFactory handlerClass) {
    // Goes through the replaceable operation rather than straight to its function, so observers
    // attached to the create key take part. The other three factories work the same way.
    return downloadHandlerOp_(this, std::move(handlerClass));
}

WebRTCManagerFactory FeatureManager::getWebRTCManagerClass(WebRTCManagerFactory managerClass,
                                                           bool forceRelay) {
    return webRTCOp_(this, std::move(managerClass), forceRelay);
}

TunnelRunnerFactory FeatureManager::getTunnelRunnerClass(TunnelRunnerFactory tunnelRunnerClass) {
    return tunnelRunnerOp_(this, std::move(tunnelRunnerClass));
}

UIDGeneratorFactory FeatureManager::getUIDGeneratorClass(UIDGeneratorFactory uidGeneratorClass) {
    return uidGeneratorOp_(this, std::move(uidGeneratorClass));
}

// The flag keeps a second call from wrapping the operations again, which would run the observers
// twice for one factory call.
void FeatureManager::attachClassHooks(EventService& events) {
    std::call_once(hooksAttached_, [&] {
        events.attach(FeatureEvent::downloadHandlerClassCreate.key(), downloadHandlerOp_);
        events.attach(FeatureEvent::webrtcManagerClassCreate.key(), webRTCOp_);
        events.attach(FeatureEvent::tunnelRunnerClassCreate.key(), tunnelRunnerOp_);
        events.attach(FeatureEvent::uidGeneratorClassCreate.key(), uidGeneratorOp_);
    });
}

// Tunnel prefetch ----------------------------------------------------------------------------

void FeatureManager::startTunnelPrefetch(std::optional<std::int64_t> fileSize,
                                         std::optional<ProxyConfig> proxyConfig) {
    if (getEnvRaw("ONLY_BUILTIN_TUNNEL").value_or("") == "True") return;
    // Called before prefetchMutex_ is taken, because it locks that mutex itself. The earlier
    // worker is joined by the time the new one starts.
    stopTunnelPrefetch();
    // Owned jointly by the manager and the worker, so a worker can still publish its result after
    // the manager has dropped its reference.
    auto state = std::make_shared<PrefetchState>();
    std::lock_guard<std::mutex> guard(prefetchMutex_);
    tunnelPrefetchFuture_ = state;
    // Everything is captured by value and the manager is not, so the worker needs none of its
    // locks. A probe set later does not affect a prefetch already running.
    prefetchWorker_ = std::jthread([state, fileSize, proxyConfig = std::move(proxyConfig),
                                    probe = latencyProbe_](std::stop_token stop) {
        std::optional<TunnelPrefetchResult> result;
        std::exception_ptr error;
        try {
            result = fetchTunnelAndToken(fileSize, proxyConfig, stop, probe);
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is stored here
            // and handled by whoever consumes the result.
            error = std::current_exception();
        }
        // Result, error and the finished mark change under one lock, so a waiter that sees
        // finished also sees the matching result or error.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = std::move(result);
        state->error = error;
        state->finished = true;
        state->done.notify_all();
    });
    logger().debug("Tunnel config prefetch started in background");
}

// Waits without a time limit of its own until the worker finishes or is stopped. The failed flag
// is only ever set to true, so the caller has to start it at false.
std::optional<TunnelPrefetchResult> FeatureManager::consumeTunnelPrefetch(bool* failed) {
    std::shared_ptr<PrefetchState> state;
    {
        std::lock_guard<std::mutex> guard(prefetchMutex_);
        // Taking the state out is what makes consumption single: a second caller finds null and
        // returns at once, even while the first still waits.
        state = std::exchange(tunnelPrefetchFuture_, nullptr);
    }
    if (!state) return std::nullopt;
    // prefetchMutex_ is already released here, so stopTunnelPrefetch() can get in and ask the
    // worker to stop during the wait.
    std::unique_lock<std::mutex> lock(state->mutex);
    // The condition covers a worker that finished before the wait began, as well as spurious
    // wake-ups.
    state->done.wait(lock, [&] { return state->finished; });
    if (state->error) {
        try {
            std::rethrow_exception(state->error);
        } catch (const std::exception& e) {
            logger().warning("Tunnel prefetch failed, will fetch inline: {}", e.what());
        } catch (...) {
            logger().warning("Tunnel prefetch failed, will fetch inline: unknown error");
        }
        if (failed) *failed = true;
        return std::nullopt;
    }
    logger().debug("Tunnel config prefetch result consumed");
    return std::move(state->result);
}

// The worker is moved out under the lock and joined after it, so other prefetch calls are not held
// up by the join. An unconsumed result is dropped, while a consumer already waiting keeps its own
// reference to the state and still gets an outcome.
void FeatureManager::stopTunnelPrefetch() {
    std::jthread worker;
    {
        std::lock_guard<std::mutex> guard(prefetchMutex_);
        worker = std::move(prefetchWorker_);
        tunnelPrefetchFuture_.reset();
    }
    // False when no prefetch was started or an earlier stop took the worker, which makes repeated
    // calls harmless.
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
    }
}

void FeatureManager::setLatencyProbeForTest(LatencyProbe probe) {
    std::lock_guard<std::mutex> guard(prefetchMutex_);
    latencyProbe_ = std::move(probe);
}

// Copies all values under one lock, so a reader such as the identifier generator sees an alias and
// an upload setting that belong together.
FeatureManager::ShareValues FeatureManager::shareValues() const {
    std::lock_guard<std::mutex> guard(shareMutex_);
    return share_;
}

// Replaces the whole set: a field left out of the new values becomes absent and does not keep its
// previous content.
void FeatureManager::setShareValues(ShareValues values) {
    std::lock_guard<std::mutex> guard(shareMutex_);
    share_ = std::move(values);
}

std::shared_ptr<FeatureManagerBase> createFeatureManager(SettingsGetter&) {
    try {
        // The first call constructs the manager, so an exception from its constructor is reported
        // below and turned into null.
        FeatureManager& manager = FeatureManager::instance();
        // Process-wide and never destroyed.
        return std::shared_ptr<FeatureManagerBase>(&manager, [](FeatureManagerBase*) {});
    } catch (const std::exception& e) {
        sendException(logger(), e);
        return nullptr;
    }
}

} // namespace pwk
