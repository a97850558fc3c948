#pragma once

// Signs a device in to the service and keeps it able to make device-signed requests.
//
//   auto& auth = AuthenticationManager::instance(AuthOptions{.storageDir = dir});
//   if (auth.authenticate(std::nullopt, "cli")) ...     // e-mail code on the console
//   if (auth.authorize()) { AuthState s = auth.state(); /* s.sessionToken, s.serverTime */ }
//
// Login proves the e-mail address with a one-time code (in the browser, "web", or on the
// console, "cli"), checks the service's voucher for its session token and server key against
// the endorsement key, binds the device's own P-384 key (POST api/device/login) and writes
// ".credential". `authorize` repeats the handshake silently for a bound device: an ECIES
// payload to the server key, signed by the device key; a 403 fetches the server key and tries
// once more.
//
// Thread safety: the fields sit under a mutex that no request holds; one handshake (authorize,
// or the part of a login after its code arrived) runs at a time, so two first authorize calls
// at once make one handshake; a new login stops the poller of one still running.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "addons/auth/AuthPoller.h"
#include "addons/auth/CredentialStore.h"
#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"
#include "bases/Settings/APIHandlerBase.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

// What a manager starts with; everything is optional.
struct AuthOptions {
    // Where ".credential" is written; without it nothing is saved.
    std::optional<std::filesystem::path> storageDir{};
    // The credential file the program reads, when one exists there: written and removed in
    // place of the one in storageDir, so that the next read finds what login wrote.
    std::optional<std::filesystem::path> storagePath{};
    std::optional<std::string> deviceId{}; // raw; absent: Device::generateId()
    std::optional<std::string> email{};
    std::optional<std::string> serverPublicKey{}; // absent: the endorsement key
    std::optional<std::string> privateKey{};
    std::optional<std::string> publicKey{}; // absent: derived from privateKey
    std::optional<std::string> serialNumber{};
    // Absent: the settings getter's plain handler.
    std::shared_ptr<APIHandlerBase> apiHandler{};
    std::chrono::milliseconds pollInterval = AuthPoller::POLL_INTERVAL;
};

// A copy of the manager's account state.
struct AuthState {
    std::string deviceId;
    std::string publicDeviceId;
    std::string clientVersion;
    std::optional<std::string> email;
    std::optional<std::string> serialNumber;
    std::optional<std::string> serverPublicKey;
    std::optional<std::string> privateKey;
    std::optional<std::string> publicKey;
    std::optional<std::string> sessionToken;
    std::optional<std::int64_t> serverTime;

    bool isBound() const { return privateKey.has_value(); }
    bool isAuthorized() const { return sessionToken && serverTime; }
};

class AuthenticationManager : public Singleton<AuthenticationManager> {
public:
    static constexpr std::chrono::seconds LOGIN_WAIT{300};

    // Tests make their own managers; the program uses instance().
    AuthenticationManager() = default;
    void initialize(AuthOptions options = {});

    // Login; true once the device is bound and the credentials saved. HTTP errors of the
    // forms and of the binding, and a malformed token, raise. `mode` is "web" or "cli".
    bool authenticate(const std::optional<std::string>& email = std::nullopt,
                      const std::string& mode = "web");
    // The same as authenticate.
    bool login(const std::optional<std::string>& email = std::nullopt,
               const std::string& mode = "web") {
        return authenticate(email, mode);
    }

    // A login still polling gives up (and returns false); any thread.
    void cancelLogin();

    // The handshake of a bound device, once per process; UnauthorizedError on 400 or 401.
    bool authorize(const std::optional<std::string>& email = std::nullopt);

    // Logout: the credential file goes (true without one or without a store) and the device
    // is unbound in this process.
    bool deleteCredentials();

    AuthState state() const;
    std::shared_ptr<CryptoInterface> crypto() const { return crypto_; }
    CredentialStore* credentialStore() const { return credentialStore_.get(); }

    // Steps of the handshake, public for tests.
    // Checks a token reply and adopts its token, server key and account identifier.
    bool processAuthenticationResponse(const std::optional<std::string>& sessionToken,
                                       const std::optional<std::string>& serverPublicKey,
                                       const std::optional<std::string>& voucher);
    bool bindDevice();
    bool fetchServerPublicKey();

private:
    bool openWebBrowser(const std::string& path);
    std::optional<std::string> requestQueryToken(const std::string& email);
    // False at the end of input; Ctrl+C raises.
    bool verifyOtp(const std::string& email);
    std::optional<Dict> poll(AuthPollerParams params, std::stop_token stop);
    // Adopts the reply's key pair once its token checked out; false when the halves differ.
    bool adoptReplyKeys(const Dict& reply);
    bool saveCredentials(const std::string& email);
    bool updateStoredServerKey(const std::string& newKey);
    std::string signMessage(const std::string& message) const;
    bool authorizeLocked();

    std::shared_ptr<APIHandlerBase> api_;
    std::shared_ptr<CryptoInterface> crypto_;
    std::unique_ptr<CredentialStore> credentialStore_;
    std::string endorsementPublicKey_;
    std::chrono::milliseconds pollInterval_{AuthPoller::POLL_INTERVAL};

    mutable std::mutex fieldsMutex_;
    AuthState state_;
    std::stop_source login_;

    // Held for a whole handshake; never together with a wait for the user.
    std::mutex handshakeMutex_;
};

} // namespace pwk
