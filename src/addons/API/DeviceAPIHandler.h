#pragma once

// The device-signed service client: every request carries the session token and a signature of
// the device's P-384 key over "METHOD path\ntimestamp\nbodyHash", and the service's 400/401
// and 403 replies become UnauthenticatedError and UnauthorizedError.
//
//   DeviceAPIHandler api({}, sessionToken, deviceId, privateKeyB64, crypto, serverTime);
//   Value upload = api.get("upload", Value(Dict{{"size", Value(n)}}));
//
// Headers: Authorization "Bearer {token}", X-PWK-Timestamp, X-PWK-Signature and Content-Type
// "application/json" (also on GET); a caller's header of the same name wins. None of them is
// ever logged.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "addons/API/DefaultAPIHandler.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

// BLAKE2b-512 in hex over `body`, or over its first and last 128 bytes when it is longer than
// 256 bytes.
std::string signedBodyHash(std::string_view body);

// "METHOD path\ntimestamp\nbodyHash", the text that is signed.
std::string signedMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                          std::string_view body);

class DeviceAPIHandler : public DefaultAPIHandler {
public:
    using DefaultAPIHandler::get;
    using DefaultAPIHandler::post;
    using DefaultAPIHandler::put;

    static constexpr const char* MISSING_CREDENTIALS =
        "DeviceAPIHandler initialized with missing credentials - some requests may fail";

    // RuntimeError(MISSING_CREDENTIALS) when any credential is empty, absent or zero.
    DeviceAPIHandler(std::string baseUrl, std::string sessionToken, std::string deviceId,
                     std::string privateKey, std::shared_ptr<CryptoInterface> crypto,
                     std::int64_t serverTime);

    Value get(const std::string& endpoint, const Value& params, const Dict& options) override;
    Value post(const std::string& endpoint, const Value& data, const Value& json,
               const Dict& options) override;
    Value put(const std::string& endpoint, const Value& data, const Dict& options) override;

    // The plain handler's request with the error statuses mapped.
    Value handle(const std::string& method, const std::string& endpoint,
                 const std::optional<std::string>& ns, HttpSession* session,
                 const APIRequest& request) override;

    const std::string& deviceId() const { return deviceId_; }
    std::int64_t serverTime() const { return serverTime_; }

private:
    // `options` with the signed headers under the caller's own.
    Dict signedOptions(const std::string& method, const std::string& endpoint,
                       const Dict& options, std::string_view body) const;

    std::string sessionToken_;
    std::string deviceId_;
    std::string privateKey_;
    std::shared_ptr<CryptoInterface> crypto_;
    std::int64_t serverTime_;
};

} // namespace pwk
