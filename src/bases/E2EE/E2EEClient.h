#pragma once

// The recipient's side of an encrypted share: the manifest, the key exchange with a fresh RSA
// key, the commitment check, the tags of HTTP mode, and the embedded data of an uploaded
// file's page. All requests go through the HttpTransport given, with the download's headers.
//
//   E2EEClient client(buildURL, makeHeaders, credentials, E2EEClient::sessionTransport(session));
//   auto context = client.buildE2EEContext(baseURL, false);   // absent: not encrypted
//   auto decryptor = client.createHTTPDecryptor(*context, resumePosition);

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/E2EE/HTTPStreamDecryptor.h"
#include "bases/E2EE/Types.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/Net/HttpSession.h"
#include "bases/Net/Types.h"

namespace pwk {

// The share's HTTP Basic user and password.
using BasicCredentials = std::pair<std::string, std::string>;
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// What GET /e2ee/manifest (or an upload page's embedded manifest) says.
struct E2EEManifest {
    bool e2eeEnabled = false;
    std::string filename;
    std::int64_t filesize = UNKNOWN_FILE_SIZE; // as given; absent or null gives -1
    std::size_t chunkSize = E2EE_DEFAULT_CHUNK_SIZE;
};

// The decoded EMBEDDED_E2EE_DATA of an uploaded file's page.
struct EmbeddedE2EEData {
    std::optional<E2EEManifest> manifest;
    std::vector<TagEntry> tags;
    std::optional<std::string> nonceBase;  // Base64
    std::optional<std::string> commitment; // Base64
};

// A failure of the manifest, key exchange, tags or key check: the download must stop.
class E2EEClientError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

class E2EEClient {
public:
    // (baseURL, path, excludeUID, parameters) -> URL; excludeUID addresses the server's root.
    using BuildURLCallback =
        std::function<std::string(const std::string& baseURL, const std::string& path,
                                  bool excludeUID, const QueryParameters& parameters)>;
    using MakeHeadersCallback =
        std::function<HttpHeaders(const std::optional<BasicCredentials>& credentials)>;
    // Sends one request; a failure without reply is reported in the result, never thrown.
    using HttpTransport = std::function<HttpResult(const HttpRequest&)>;

    // Embedded pages may inflate to no more than this.
    static constexpr std::size_t MAX_EMBEDDED_DATA_SIZE = 256u << 20;

    E2EEClient(BuildURLCallback buildURL, MakeHeadersCallback makeHeaders,
               std::optional<BasicCredentials> credentials, HttpTransport transport);
    ~E2EEClient();

    // A transport over the program's HTTP client; the session must outlive the client and
    // every decryptor made from it.
    static HttpTransport sessionTransport(HttpSession& session);

    // Absent only when the share says it is not encrypted (404, or 200 without e2eeEnabled
    // true); any other status, a network failure or a damaged reply raise E2EEClientError.
    // Upload mode reads the page's embedded data and keeps its tags, nonce base and commitment.
    std::optional<E2EEManifest> checkManifest(const std::string& baseURL,
                                              bool isUploadMode = false);
    E2EEContext performKeyExchange(const std::string& baseURL, const E2EEManifest& manifest);

    // Absent when the share is not encrypted. Upload mode needs `contentKey`.
    std::optional<E2EEContext> buildE2EEContext(const std::string& baseURL, bool isUploadMode,
                                                std::optional<Bytes> contentKey = std::nullopt);
    // For a caller that already knows the share is encrypted: an absent context is an error.
    E2EEContext buildRequiredE2EEContext(const std::string& baseURL, bool isUploadMode,
                                         std::optional<Bytes> contentKey = std::nullopt);
    E2EEContext buildUploadModeContext(const E2EEManifest& manifest, ByteView contentKey,
                                       const std::string& baseURL);
    // The commitment as bytes or as Base64 text (text that does not decode fails the check).
    bool verifyUploadModeKey(ByteView contentKey, ByteView commitment, std::size_t chunkSize,
                             std::int64_t filesize, std::string_view filename) const;
    bool verifyUploadModeKey(ByteView contentKey, std::string_view commitmentB64,
                             std::size_t chunkSize, std::int64_t filesize,
                             std::string_view filename) const;
    // Absent for an error status, no embedded data, or data that does not decode or parse; a
    // network failure or a damaged (or oversized) zlib stream raise E2EEClientError.
    std::optional<EmbeddedE2EEData> extractEmbeddedE2EEData(const std::string& baseURL);

    // Starts at resumePosition / chunk size; the position must be a chunk boundary. Tags come
    // from the embedded data when there is some, else from GET /e2ee/tags.
    std::unique_ptr<HTTPStreamDecryptor> createHTTPDecryptor(const E2EEContext& context,
                                                             std::uint64_t resumePosition = 0);
    std::unique_ptr<WebRTCStreamDecryptor> createWebRTCDecryptor(const E2EEContext& context);

    std::vector<TagEntry> fetchTags(const std::string& baseURL, std::uint64_t startChunk,
                                    std::size_t count) const;

    // Lowers the inflation limit (tests use a small one instead of inflating 256 MiB).
    void setMaxEmbeddedDataSize(std::size_t bytes) { maxEmbeddedDataSize_ = bytes; }

private:
    struct Requester;
    std::shared_ptr<const Requester> requester_;
    std::optional<std::vector<TagEntry>> embeddedTags_;
    std::optional<std::string> embeddedNonceBase_;
    std::optional<std::string> embeddedCommitment_;
    std::size_t maxEmbeddedDataSize_ = MAX_EMBEDDED_DATA_SIZE;
};

} // namespace pwk
