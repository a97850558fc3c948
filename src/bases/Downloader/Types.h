#pragma once

// Small types of the download command's client: the classified link and its errors.

#include <chrono>
#include <cstdint>
#include <string>

#include "bases/Kernel/Errors.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Net/Types.h"

namespace pwk {

// The service's domain as built into the program: links on it are this system's.
inline constexpr const char* SERVICE_DOMAIN = "parcelwick.app";

// What a link points to.
struct URLInfo {
    std::string baseURL; // scheme, host and path without query and fragment
    std::string uid;     // last path segment; empty for a generic URL
    bool supportsWebRTC = false;
    bool peerToPeerSwitchedOff = false; // the sender serves over HTTP only (--force-relay, Tor)
    bool isGenericURL = false;
    bool e2eeEnabled = false;
    bool isUploadMode = false;
    std::string urlFragment; // carries an encrypted upload's content key
    bool operator==(const URLInfo&) const = default;
};

// Settings of the peer-to-peer attempt, read when a downloader is built. Switches are on only
// when the variable is exactly "True".
struct DownloaderSettings {
    std::chrono::seconds connectionTimeout{60}; // WEBRTC_CLI_CONNECTION_TIMEOUT
    // Once bytes flow, a channel silent for this long ends the attempt.
    std::chrono::seconds receiveStallTimeout{30}; // WEBRTC_CLI_RECEIVE_STALL_SECONDS
    bool disableHTTPFallback = false;           // DISABLE_HTTP_FALLBACK
    bool simulateStall = false;                 // WEBRTC_CLI_SIMULATE_STALL
    std::int64_t stallAfterBytes = 50000;       // WEBRTC_CLI_STALL_AFTER_BYTES
    bool simulateICEFailure = false;            // WEBRTC_CLI_SIMULATE_ICE_FAILURE
    bool simulateConnectionHang = false;        // WEBRTC_CLI_SIMULATE_CONNECTION_HANG
    bool operator==(const DownloaderSettings&) const = default;
};

// An HTTP request that got an error status; `status` is the code.
using HTTPStatusError = HttpStatusError;

// A request the share refused for what the recipient presented: 401, or 403 or 429 naming the
// share's recipient check. Its reply's headers say which check (the Basic challenge, the
// recipient check mode) and when to try again.
class AccessRefused : public HTTPStatusError {
public:
    AccessRefused(long status, const std::string& url, HttpHeaders headers)
        : HTTPStatusError(status, url), headers(std::move(headers)) {}
    HttpHeaders headers;
};

// Throws AccessRefused for such a refusal; returns otherwise.
void throwIfAccessRefused(long status, const std::string& url, const HttpHeaders& headers);

// What a recipient must give or wait for: the text is the whole message, the option named.
class DownloadRefused : public PlainError {
public:
    using PlainError::PlainError;
};

// The peer connection delivered no content within the connection time-out.
class WebRTCConnectionTimeout : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Content already on standard output failed its checksum: it cannot be taken back, so no
// fallback may continue behind it.
class StreamedContentRejected : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A request that got no reply at all (refused, unreachable, timed out).
class HTTPRequestError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

} // namespace pwk
