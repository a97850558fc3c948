/*
 * Runs the account handshake and keeps its outcome in state_, which methods copy out under
 * fieldsMutex_ and work on without the lock. A login obtains an e-mail address and a query token,
 * polls for the reply, checks it, adopts any key it brings, binds the device and saves the
 * credentials. A bound device skips the user's part: it sends an encrypted, signed payload and
 * goes through the same check and binding. Where both mutexes are needed, handshakeMutex_ is taken
 * first. initialize has to run before anything else, since it sets the request handler and the
 * crypto object.
 */
#include "addons/auth/AuthenticationManager.h"

#include <cctype>
#include <thread>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/auth/ConsoleInput.h"
#include "addons/auth/Device.h"
#include "addons/auth/EndorsementKey.h"
#include "addons/auth/SessionToken.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Settings/Types.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.auth.AuthenticationManager"); }

constexpr std::size_t SESSION_ID_BYTES = 16;
constexpr std::size_t FETCHED_KEY_SHOWN = 30;

// A missing key and a value that is not text both give nothing; an empty text is returned as it
// is, so callers that need content test for it themselves.
std::optional<std::string> textField(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Python's repr of a list of texts: ['a', 'b'].
std::string listRepr(const std::vector<std::string>& names) {
    // Names are quoted without escaping, which is enough for the fixed claim names passed in.
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i ? ", '" : "'") + names[i] + "'";
    return out + "]";
}

// With rootNamespace the options hold an explicit null "namespace"; otherwise the key is left out
// altogether.
Dict requestOptions(bool rootNamespace) {
    Dict options{{"timeout", Value(accountRequestSeconds())}};
    if (rootNamespace) options.set("namespace", Value());
    return options;
}

} // namespace

// The handler, crypto object, endorsement key and store are set without a lock and read without
// one later, so this must finish before other threads use the manager. Only the account state is
// swapped in under fieldsMutex_.
void AuthenticationManager::initialize(AuthOptions options) {
    api_ = options.apiHandler ? options.apiHandler : SettingsGetter::getInstance().getAPIHandler();
    crypto_ = std::make_shared<CryptoInterface>();
    endorsementPublicKey_ = endorsementPublicKey();
    pollInterval_ = options.pollInterval;

    AuthState s;
    s.clientVersion = publicVersion();
    s.deviceId = options.deviceId ? *options.deviceId : Device::generateId();
    // The requests in this class carry this hash; the raw id goes only to the credential store.
    s.publicDeviceId = Device::hash(s.deviceId);
    s.serialNumber = options.serialNumber;
    s.email = options.email;
    s.serverPublicKey = options.serverPublicKey ? options.serverPublicKey
                                                : std::optional<std::string>(endorsementPublicKey_);
    s.privateKey = options.privateKey;
    s.publicKey = options.publicKey;
    // A stored private key that yields no public key is logged and start-up goes on;
    // saveCredentials later refuses to write while the public half is missing.
    if (!s.publicKey && s.privateKey) {
        try {
            s.publicKey = crypto_->derivePublicKeyFromPrivate(*s.privateKey);
        } catch (const std::exception& e) {
            log().error("[ERROR] Stored private key is not usable: {}", e.what());
        }
    }
    if (options.storageDir)
        credentialStore_ =
            std::make_unique<CredentialStore>(crypto_, *options.storageDir, options.storagePath);
    std::lock_guard lock(fieldsMutex_);
    state_ = std::move(s);
}

AuthState AuthenticationManager::state() const {
    std::lock_guard lock(fieldsMutex_);
    return state_;
}

// Reaches the newest login through its stop source. The request sticks: a login cancelled between
// its two polls gives up as soon as the second begins. It does not interrupt a console prompt.
void AuthenticationManager::cancelLogin() {
    std::lock_guard lock(fieldsMutex_);
    login_.request_stop();
}

bool AuthenticationManager::authenticate(const std::optional<std::string>& email,
                                         const std::string& mode) {
    std::stop_source mine;
    {
        std::lock_guard lock(fieldsMutex_);
        login_.request_stop(); // a login still polling gives up
        // Copies of a stop source share one stop state, so a request through login_ reaches the
        // token taken below. A later login replaces login_ but leaves this login's own token
        // intact.
        login_ = mine;
    }
    std::stop_token stop = mine.get_token();
    const bool cli = mode == "cli";
    // 16 random bytes make 32 hex digits. The same value goes into the page address and the poll
    // query, which ties the browser page to this login.
    const std::string session = hexEncode(randomBytes(SESSION_ID_BYTES));
    const AuthState s = state();

    std::string address;
    std::optional<std::string> queryToken;
    bool pageOpened = false;
    // Three ways lead to an address and a query token: the web page delivers both through a first
    // poll, the console asks for the address, or the caller gave it. The last two then request the
    // token themselves.
    if (!email && !cli) {
        openWebBrowser("device/register?deviceId=" + s.publicDeviceId + "&session=" + session);
        pageOpened = true;
        std::optional<Dict> result;
        try {
            result = poll({s.publicDeviceId, s.clientVersion, std::nullopt, std::nullopt, session},
                          stop);
        } catch (const UserInterrupt&) {
            return false;
        }
        if (!result) return false;
        // The poller saw only that both keys exist, so a value that is not text or an empty
        // address is turned away here.
        address = textField(*result, "email").value_or("");
        queryToken = textField(*result, "token");
        if (address.empty() || !queryToken) return false;
    } else if (!email) {
        flushPrint(addonText("Please input your email:"));
        std::optional<std::string> line;
        try {
            line = readConsoleLine(addonText("Email: "));
        } catch (const UserInterrupt&) {
            writeAllToFd(1, "\n");
            return false;
        }
        if (!line) {
            writeAllToFd(1, "\n");
            return false;
        }
        address = std::string(trimView(*line));
        if (address.empty()) {
            flushPrint(addonText("Email cannot be empty"));
            return false;
        }
        queryToken = requestQueryToken(address);
        if (!queryToken) return false;
    } else {
        address = *email;
        queryToken = requestQueryToken(address);
        if (!queryToken) return false;
    }

    {
        std::lock_guard lock(fieldsMutex_);
        // Needed before the reply is checked: processAuthenticationResponse updates the stored
        // server key only when an address is known, and the browser way has not set one yet.
        state_.email = address;
    }
    if (!cli) {
        // The page opened for the e-mail address is still in use, so no second one is opened after
        // it.
        if (!pageOpened) openWebBrowser("user/login/otp?email=" + percentEncode(address, "/"));
        flushPrint(addonText("OTP page should open automatically in browser"));
        flushPrint(addonText("Please input OTP in the web page..."));
    } else {
        flushPrint(addonText("[CLI-AUTH] Please check your email for OTP code"));
        if (!verifyOtp(address)) return false;
    }

    std::optional<Dict> reply;
    try {
        // Passing token and address together selects the poller's code phase; the session is left
        // out.
        reply = poll({s.publicDeviceId, s.clientVersion, queryToken, address, std::nullopt}, stop);
    } catch (const UserInterrupt&) {
        return false;
    }
    if (!reply) {
        log().error("[ERROR] Authentication polling timeout or error");
        return false;
    }

    // Taken only after the poll, so a login waiting up to 300 s for its user does not hold up
    // authorize. The order below matters: the token is verified before a key from the same reply
    // is adopted, and that key must be in place before bindDevice, which would otherwise sign with
    // the old key or generate one.
    std::lock_guard handshake(handshakeMutex_);
    if (!processAuthenticationResponse(textField(*reply, "token"),
                                       textField(*reply, "serverPublicKey"),
                                       textField(*reply, "voucher")))
        return false;
    if (!adoptReplyKeys(*reply)) return false;
    if (!bindDevice()) {
        log().error("[" + upper(cli ? "cli" : "web") + "-AUTH] Device binding failed");
        return false;
    }
    // Comes last, so that a binding that failed does not get its keys written.
    return saveCredentials(address);
}

// A false result and an exception from the browser call end the same way, with the address printed
// for the user. Callers ignore the return value, because the login can go on once the page is
// opened by hand.
bool AuthenticationManager::openWebBrowser(const std::string& path) {
    std::string url = api_->getServerURL() + "/" + path;
    std::string why = "no usable browser";
    try {
        if (openInBrowser(url)) return true;
    } catch (const std::exception& e) {
        why = e.what();
    }
    log().error("[WEB-AUTH] Failed to open browser: {}", why);
    flushPrint(formatAddonText("Please manually visit: {browserUrl}", fmt::arg("browserUrl", url)));
    return false;
}

std::optional<std::string> AuthenticationManager::requestQueryToken(const std::string& email) {
    {
        std::lock_guard lock(fieldsMutex_);
        state_.email = email;
    }
    Dict form{{"email", Value(email)},
              {"source", Value("cli")},
              {"language", Value(I18nManager::getInstance().getLanguage())}};
    Dict options = requestOptions(true);
    options.set("csrf", Value(true));
    // The form fields go in the second argument; the third, which carries the body in the device
    // requests, stays empty. HTTP errors pass to the caller, while a reply without a text "token"
    // gives nothing.
    Value reply = api_->post("user/login", Value(std::move(form)), Value(), options);
    if (!reply.isDict()) return std::nullopt;
    return textField(reply.asDict(), "token");
}

// Asks again without a limit until a code is accepted or input ends. An empty line costs no
// request. An exception from the request leaves the loop, so only a reply that does not report
// success leads to another try.
bool AuthenticationManager::verifyOtp(const std::string& email) {
    for (;;) {
        std::optional<std::string> line = readConsoleLine(addonText("Enter OTP code: "));
        if (!line) {
            writeAllToFd(1, "\n");
            return false;
        }
        std::string code(trimView(*line));
        if (code.empty()) {
            flushPrint(addonText("[ERROR] OTP code cannot be empty. Please try again."));
            continue;
        }
        Dict options = requestOptions(true);
        options.set("csrf", Value(true));
        Value reply = api_->post("user/login/otp",
                                 Value(Dict{{"otp", Value(code)}, {"email", Value(email)}}),
                                 Value(), options);
        if (reply.isDict() && reply.asDict().get("success").truthy()) {
            flushPrint(addonText("[OK] OTP verification successful"));
            return true;
        }
        std::optional<std::string> message =
            reply.isDict() ? textField(reply.asDict(), "message") : std::nullopt;
        flushPrint(formatAddonText("[ERROR] {message}",
                                   fmt::arg("message", message ? *message
                                                               : addonText("Invalid OTP code"))));
        flushPrint(addonText("   Please try again..."));
    }
}

std::optional<Dict> AuthenticationManager::poll(AuthPollerParams params, std::stop_token stop) {
    AuthPoller poller(api_, std::move(params), pollInterval_);
    // Registered before start: if the stop was already requested, the callback runs at once, start
    // then does nothing and waitForResult returns nothing. Being declared after the poller, it is
    // destroyed first, and its destructor waits for a callback running on another thread, so the
    // callback never meets a destroyed poller.
    std::stop_callback onStop(stop, [&poller] { poller.stop(); });
    poller.start();
    return poller.waitForResult(LOGIN_WAIT);
}

// Leaves state_ untouched until the voucher is verified, so a rejected reply changes neither the
// token nor the server key. The decoding stands outside the try block, so an exception from it
// goes to the caller instead of becoming false.
bool AuthenticationManager::processAuthenticationResponse(
    const std::optional<std::string>& sessionToken,
    const std::optional<std::string>& serverPublicKey, const std::optional<std::string>& voucher) {
    if (!sessionToken || !serverPublicKey || sessionToken->empty() || serverPublicKey->empty()) {
        log().error("[ERROR] Missing session token or server public key");
        return false;
    }
    Dict claims = decodeSessionToken(sessionToken);
    if (claims.empty()) {
        log().error("[ERROR] Failed to decode session token");
        return false;
    }
    std::vector<std::string> missing;
    // Collects every absent claim before failing, so one log line names them all: a token with
    // only "deviceId" reports ['email', 'nonce'].
    for (const char* claim : {"email", "deviceId", "nonce"})
        if (!claims.contains(claim)) missing.emplace_back(claim);
    if (!missing.empty()) {
        log().error("[ERROR] Missing required claims: " + listRepr(missing));
        return false;
    }
    try {
        // Thrown to share the failure path below, so that a reply without a voucher is treated
        // like one whose voucher does not verify.
        if (!voucher || voucher->empty()) throw ValueError("no voucher in the reply");
        crypto_->verifyVoucher(*sessionToken, *serverPublicKey, *voucher, endorsementPublicKey_);
    } catch (const std::exception& e) {
        log().error(std::string("[VERIFY] [ERROR] Verification failed: ") + e.what());
        return false;
    }
    std::string serial = sessionTokenClaim(*sessionToken, "serialNumber");

    std::optional<std::string> oldKey;
    {
        std::lock_guard lock(fieldsMutex_);
        oldKey = state_.serverPublicKey;
    }
    // The key in use changes only here, after verification, or in fetchServerPublicKey after a
    // 403.
    if (oldKey != serverPublicKey) {
        log().info("[KEY-ROTATION] Server public key updated");
        log().info("   Old key: " + oldKey.value_or("None") + "...");
        log().info("   New key: " + *serverPublicKey + "...");
        bool knowsEmail = false;
        {
            std::lock_guard lock(fieldsMutex_);
            state_.serverPublicKey = serverPublicKey;
            knowsEmail = state_.email.has_value();
        }
        // Called with fieldsMutex_ released, because updateStoredServerKey takes it again through
        // state(). A failed file update is logged there and does not fail the handshake.
        if (oldKey && knowsEmail) updateStoredServerKey(*serverPublicKey);
    }
    std::lock_guard lock(fieldsMutex_);
    // With the server time cleared, isAuthorized stays false until bindDevice stores a new one, so
    // a token that is verified but not yet bound does not pass for an authorized device.
    state_.sessionToken = sessionToken;
    state_.serverTime.reset(); // this token is bound anew
    state_.serialNumber = serial;
    return true;
}

bool AuthenticationManager::adoptReplyKeys(const Dict& reply) {
    std::optional<std::string> privateKey = textField(reply, "privateKey");
    // A reply without a private key is normal and counts as success: the device keeps the key it
    // has, or bindDevice generates one.
    if (!privateKey || privateKey->empty()) return true;
    std::string derived;
    try {
        derived = crypto_->derivePublicKeyFromPrivate(*privateKey);
    } catch (const std::exception& e) {
        log().error("[ERROR] The private key of the reply is not usable: {}", e.what());
        return false;
    }
    std::optional<std::string> publicKey = textField(reply, "publicKey");
    // The public key is optional in the reply, but one that is present must equal the derived key.
    // The derived key is what gets stored, and on a mismatch the old pair stays.
    if (publicKey && *publicKey != derived) {
        log().error("[ERROR] The public key of the reply does not belong to its private key");
        return false;
    }
    std::lock_guard lock(fieldsMutex_);
    state_.privateKey = privateKey;
    state_.publicKey = derived;
    return true;
}

// Signs the nonce of the current session token, so processAuthenticationResponse has to store that
// token first. On success the token from the reply replaces it, together with the server time.
bool AuthenticationManager::bindDevice() {
    bool needKey = false;
    {
        std::lock_guard lock(fieldsMutex_);
        needKey = !state_.privateKey;
    }
    if (needKey) {
        ECKeyPair pair = crypto_->generateKeyPair();
        std::lock_guard lock(fieldsMutex_);
        // The pair is generated without the lock, so the test is repeated: a key set in the
        // meantime wins, and both halves of the new pair are dropped together.
        if (!state_.privateKey) {
            state_.privateKey = pair.privateKeyB64;
            state_.publicKey = pair.publicKeyB64;
        }
    }
    // Copied again after the key step, so that the public key sent belongs to the private key that
    // signs.
    AuthState s = state();
    if (!s.sessionToken) throw ValueError("[ERROR] No session token available");
    std::string nonce = sessionTokenClaim(*s.sessionToken, "nonce");
    std::string serial = s.serialNumber.value_or("");
    // The parts are joined without separators: nonce "n1", device "ab" and serial "7" sign
    // "n1ab7". Device and serial must be the same values as in the body, or the signature covers
    // something other than what is sent.
    std::string signature = signMessage(nonce + s.publicDeviceId + serial);

    Dict body{{"deviceId", Value(s.publicDeviceId)},
              {"clientPublicKey", Value(s.publicKey.value_or(""))},
              {"signature", Value(signature)},
              {"serialNumber", Value(serial)}};
    Dict options = requestOptions(false);
    options.set("headers", Value(Dict{{"Authorization", Value("Bearer " + *s.sessionToken)},
                                      {"Content-Type", Value("application/json")}}));
    Value reply = api_->post("device/login", Value(), Value(std::move(body)), options);
    if (!reply.isDict()) return false;
    std::optional<std::string> token = textField(reply.asDict(), "token");
    const Value* serverTime = reply.asDict().find("serverTime");
    // Both values are required before either is stored; an incomplete reply leaves the device
    // unauthorized.
    if (!token || token->empty() || !serverTime || !serverTime->isNumber()) return false;
    // Written under one lock, so a copy from state() never pairs the new token with an old server
    // time.
    std::lock_guard lock(fieldsMutex_);
    state_.sessionToken = token;
    state_.serverTime = serverTime->asInt();
    return true;
}

// Copies the key under the lock and signs after releasing it. Without a key it raises ValueError
// instead of returning an empty signature.
std::string AuthenticationManager::signMessage(const std::string& message) const {
    std::optional<std::string> privateKey;
    {
        std::lock_guard lock(fieldsMutex_);
        privateKey = state_.privateKey;
    }
    if (!privateKey) throw ValueError("Private key not generated");
    return crypto_->signMessage(message, *privateKey);
}

bool AuthenticationManager::saveCredentials(const std::string& email) {
    // Having no store is a valid setup and not a failure, so a login still succeeds and its keys
    // live only in memory.
    if (!credentialStore_) return true;
    AuthState s = state();
    if (!s.privateKey || !s.publicKey || !s.serverPublicKey) {
        log().error("[CREDENTIAL] [ERROR] Missing credentials to save");
        return false;
    }
    bool saved = credentialStore_->saveCredentials(s.deviceId, s.publicDeviceId, email,
                                                   *s.privateKey, *s.publicKey,
                                                   s.serialNumber.value_or(""), *s.serverPublicKey);
    if (!saved) log().error("[CREDENTIAL] [ERROR] Failed to save credentials");
    return saved;
}

bool AuthenticationManager::updateStoredServerKey(const std::string& newKey) {
    if (!credentialStore_) return true;
    AuthState s = state();
    if (!s.email) {
        log().error("[CREDENTIAL] [ERROR] No email set for credential update");
        return false;
    }
    // A store that throws is turned into false here, so a file problem cannot break off the
    // handshake that called this.
    try {
        return credentialStore_->updateServerPublicKey(s.deviceId, *s.email, newKey);
    } catch (const std::exception& e) {
        log().error("[CREDENTIAL] [ERROR] Cannot update the credential file: {}", e.what());
        return false;
    }
}

// The address only fills a gap and never replaces one already known. A thread that waited here for
// another's handshake finds the token and server time in place and returns true without a request.
bool AuthenticationManager::authorize(const std::optional<std::string>& email) {
    std::lock_guard handshake(handshakeMutex_);
    if (email) {
        std::lock_guard lock(fieldsMutex_);
        if (!state_.email) state_.email = email;
    }
    return authorizeLocked();
}

// The caller must hold handshakeMutex_. A key pair and a server key have to be present already,
// because nothing is generated before the request is sent.
bool AuthenticationManager::authorizeLocked() {
    AuthState s = state();
    if (s.isAuthorized()) return true;
    if (!s.privateKey) {
        log().error("[ERROR] No stored private key (device not previously bound)");
        return false;
    }
    if (!s.serverPublicKey) {
        log().error("[ERROR] No server public key available for encryption");
        return false;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Copied anew on each pass, since the retry depends on the key just fetched: key A is
        // answered with 403, fetchServerPublicKey stores key B, and the second pass encrypts to B.
        s = state();
        // Four fields joined by colons, such as "ab:7:1.0:KEY". A missing serial leaves its place
        // empty, "ab::1.0:KEY", so the later fields keep their positions.
        std::string payload = s.publicDeviceId + ":" + s.serialNumber.value_or("") + ":" +
                              s.clientVersion + ":" + s.publicKey.value_or("");
        std::string encrypted;
        try {
            encrypted = crypto_->encryptWithPublicKey(std::string_view(payload),
                                                      s.serverPublicKey.value_or(""));
        } catch (const std::exception&) {
            // An exception is reduced to an empty text, so both kinds of failure leave through the
            // test below.
            encrypted.clear();
        }
        if (encrypted.empty()) {
            log().error("[ERROR] Failed to encrypt payload with server public key");
            return false;
        }
        // The signature covers the encrypted text exactly as sent, not the payload inside it.
        Dict body{{"encryptedPayload", Value(encrypted)},
                  {"signature", Value(signMessage(encrypted))}};
        Value reply;
        try {
            reply = api_->post("user/authentication", Value(), Value(std::move(body)),
                               requestOptions(true));
        } catch (const HttpStatusError& e) {
            if (e.status == 403) {
                log().info("[KEY-ROTATION] Server returned 403 - key rotation detected");
                // Only the first 403 leads to a new key. A second one ends the handshake, which
                // keeps a server that goes on refusing from causing an endless loop.
                if (attempt == 1) {
                    if (!fetchServerPublicKey()) {
                        log().error("[ERROR] Failed to fetch latest server key");
                        return false;
                    }
                    continue;
                }
                log().error("[ERROR] Still getting 403 after key update - authentication failed");
                return false;
            }
            if (e.status == 400 || e.status == 401) {
                // The error carries the server's answer as parsed JSON when it parses, otherwise
                // as raw text. Other statuses are passed on unchanged.
                std::optional<Value> parsed = tryParseJson(e.body());
                throw UnauthorizedError("Unauthorized operation", static_cast<int>(e.status),
                                        parsed ? *parsed : Value(e.body()));
            }
            throw;
        }
        const Dict empty;
        // A reply that is not a dictionary is read as an empty one, so all three fields are absent
        // and the check below rejects it.
        const Dict& d = reply.isDict() ? reply.asDict() : empty;
        if (!processAuthenticationResponse(textField(d, "token"), textField(d, "serverPublicKey"),
                                           textField(d, "voucher"))) {
            log().error("[ERROR] Voucher verification failed");
            return false;
        }
        return bindDevice();
    }
    return false;
}

// Request errors become false here, so authorizeLocked can report them as a failed key update. The
// key is stored in memory only; the handshake that follows must still verify a voucher for the
// server key in its reply.
bool AuthenticationManager::fetchServerPublicKey() {
    Value reply;
    try {
        reply = api_->get("server/key", Value(), requestOptions(false));
    } catch (const std::exception& e) {
        log().error("[KEY-ROTATION] [ERROR] Server key request failed: {}", e.what());
        return false;
    }
    std::optional<std::string> key =
        reply.isDict() ? textField(reply.asDict(), "serverPublicKey") : std::nullopt;
    if (!key || key->empty()) {
        log().error("[KEY-ROTATION] [ERROR] No server public key in response");
        return false;
    }
    {
        std::lock_guard lock(fieldsMutex_);
        state_.serverPublicKey = key;
    }
    // At most the first 30 characters go to the log; a shorter key appears whole.
    log().info("[KEY-ROTATION] Updated to latest server key: " + key->substr(0, FETCHED_KEY_SHOWN) +
               "...");
    return true;
}

// The memory is cleared even when the file could not be removed; the return value tells only about
// the file. The device ids and client version stay, so a later login binds the same device, with a
// new key pair unless the reply brings one.
bool AuthenticationManager::deleteCredentials() {
    std::lock_guard handshake(handshakeMutex_); // not under an authorization in flight
    bool deleted = credentialStore_ ? credentialStore_->deleteCredentials() : true;
    std::lock_guard lock(fieldsMutex_);
    state_.privateKey.reset();
    state_.publicKey.reset();
    state_.sessionToken.reset();
    state_.serverTime.reset();
    state_.serialNumber.reset();
    state_.email.reset();
    // Back to the key that initialize falls back to, not to nothing, so a server key is still at
    // hand for the next handshake.
    state_.serverPublicKey = endorsementPublicKey_;
    return deleted;
}

} // namespace pwk
