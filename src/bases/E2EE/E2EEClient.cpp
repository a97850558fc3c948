/*
 * Obtains the key, nonce base and parameters of an encrypted share over HTTP and builds stream
 * decryptors from them. For a download, checkManifest reads the manifest, then performKeyExchange
 * sends a fresh RSA public key, unwraps the reply and checks it against that manifest. In upload
 * mode the caller brings the key, and the rest comes from compressed JSON embedded in the upload
 * page. checkManifest stores those embedded values in members, so it must run before
 * buildUploadModeContext and before createHTTPDecryptor, which prefers stored tags to fetching
 * them. An empty optional stands for a share or page without usable encryption data, while failed
 * requests throw.
 */
#include "bases/E2EE/E2EEClient.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "bases/E2EE/E2EEFormat.h"
#include "bases/Kernel/Logging.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

using json = nlohmann::json;

Logger& log() {
    static Logger& logger = getLogger("bases.E2EE.E2EEClient");
    return logger;
}

constexpr std::chrono::seconds MANIFEST_TIMEOUT{5};
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

// Names and texts are bytes: a reply that is not valid UTF-8 still parses.
std::optional<json> parseJson(const std::string& text) {
    // With exceptions switched off, a syntax error comes back as a discarded value, which callers
    // see as an empty optional.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A flag or filename of the wrong type is passed over and keeps its default, but a wrong filesize
// or chunkSize throws, because both feed the commitment check and the decryptor.
E2EEManifest parseManifest(const json& object) {
    E2EEManifest manifest;
    if (auto it = object.find("e2eeEnabled"); it != object.end() && it->is_boolean())
        manifest.e2eeEnabled = it->get<bool>();
    if (auto it = object.find("filename"); it != object.end() && it->is_string())
        manifest.filename = it->get<std::string>();
    if (auto it = object.find("filesize"); it != object.end() && !it->is_null()) {
        // Accepts signed and unsigned integers; 12.0 is a floating-point value in JSON and is
        // refused.
        if (!it->is_number_integer())
            throw E2EEClientError("E2EE manifest has an invalid filesize");
        manifest.filesize = it->get<std::int64_t>();
    }
    if (auto it = object.find("chunkSize"); it != object.end() && !it->is_null()) {
        // Zero is refused because the chunk size is used as a divisor for the resume position;
        // negative numbers are not unsigned and fail as well.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
            throw E2EEClientError("E2EE manifest has an invalid chunkSize");
        manifest.chunkSize = it->get<std::size_t>();
    }
    return manifest;
}

// Anything but an array counts as no tags, yet a single malformed entry rejects the whole list.
std::vector<TagEntry> parseTags(const json& list) {
    std::vector<TagEntry> tags;
    if (!list.is_array()) return tags;
    for (const json& item : list) {
        // The contains tests must come first: operator[] on a const object requires the key to
        // exist.
        if (!item.is_object() || !item.contains("chunkIndex") || !item.contains("tag") ||
            !item["chunkIndex"].is_number_unsigned() || !item["tag"].is_string())
            throw E2EEClientError("Invalid E2EE tag entry: " + item.dump());
        tags.push_back({item["chunkIndex"].get<std::uint64_t>(), item["tag"].get<std::string>()});
    }
    return tags;
}

// zlib format (not raw deflate), refused beyond `cap` bytes so a small page cannot exhaust
// memory.
std::string inflateCapped(const Bytes& input, std::size_t cap) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw E2EEClientError("zlib initialisation failed");
    // Releases zlib's state on each way out, including the throws in the loop. It is declared only
    // after inflateInit has succeeded.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    std::string out;
    char buffer[65536];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = sizeof buffer - zs.avail_out;
        // Tested before appending, so the result never grows past the cap. With a cap of 100000, a
        // first full buffer of 65536 bytes is kept and a second one, making 131072, throws.
        if (out.size() + produced > cap)
            throw E2EEClientError("E2EE embedded data is larger than " + std::to_string(cap) +
                                  " bytes");
        out.append(buffer, produced);
        // Checked after the append, so the bytes produced by the final call are kept. Input after
        // the end of the stream is ignored.
        if (rc == Z_STREAM_END) return out;
        // Input used up with nothing produced means the stream broke off before its end marker.
        // zlib may leave msg null, hence the substitute text.
        if (rc != Z_OK || (zs.avail_in == 0 && produced == 0))
            throw E2EEClientError(std::string("E2EE embedded data is damaged: ") +
                                  (zs.msg ? zs.msg : "truncated zlib stream"));
    }
}

// Lets "=" stand at any place, because the scan only has to find the end of the text; base64Decode
// decides whether it is valid.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// EMBEDDED_E2EE_DATA, spaces, "=", spaces, a quote, base64 characters, a quote. Scanned by
// hand: the page may carry megabytes of base64.
std::optional<std::string> findEmbeddedText(const std::string& page) {
    static constexpr std::string_view NAME = "EMBEDDED_E2EE_DATA";
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // The name may also occur elsewhere in the page, so a mention that is not followed by an
    // assignment to a quoted text moves the search on to the next one. The first full match wins.
    for (std::size_t at = page.find(NAME); at != std::string::npos; at = page.find(NAME, at + 1)) {
        std::size_t i = at + NAME.size();
        while (i < page.size() && isSpace(page[i]))
            ++i;
        if (i >= page.size() || page[i] != '=') continue;
        ++i;
        while (i < page.size() && isSpace(page[i]))
            ++i;
        if (i >= page.size() || (page[i] != '"' && page[i] != '\'')) continue;
        std::size_t start = ++i;
        while (i < page.size() && isBase64Char(page[i]))
            ++i;
        // An empty text, or one stopped by a character other than a quote, does not count as a
        // match. The closing quote may be of the other kind than the opening one.
        if (i == start || i >= page.size() || (page[i] != '"' && page[i] != '\'')) continue;
        return page.substr(start, i - start);
    }
    return std::nullopt;
}

} // namespace

// Holds all that a request needs apart from the client itself. It is shared, so a tag fetcher
// inside a decryptor can go on using it after the client is gone.
struct E2EEClient::Requester {
    BuildURLCallback buildURL;
    MakeHeadersCallback makeHeaders;
    std::optional<BasicCredentials> credentials;
    HttpTransport transport;

    HttpResult send(const std::string& method, const std::string& url, std::string body,
                    std::chrono::milliseconds timeout) const {
        HttpRequest request;
        request.method = method;
        request.url = url;
        request.headers = makeHeaders ? makeHeaders(credentials) : HttpHeaders{};
        // The body is examined here, before the next line moves it away. Requests without one get
        // no content type.
        if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
        request.timeout = timeout;
        // A transport failure shows in ok() and an HTTP error in the status, so callers test ok()
        // first and then the status.
        return transport(request);
    }

    // Asks for count tags beginning at startChunk: 128 and 64 request the chunks 128 to 191. How
    // many came back is not checked here.
    std::vector<TagEntry> fetchTags(const std::string& baseURL, std::uint64_t startChunk,
                                    std::size_t count) const {
        std::string url =
            buildURL(baseURL, "/e2ee/tags", true,
                     {{"start", std::to_string(startChunk)}, {"count", std::to_string(count)}});
        HttpResult r = send("GET", url, {}, REQUEST_TIMEOUT);
        if (!r.ok()) throw E2EEClientError("Failed to fetch E2EE tags: " + r.message);
        if (r.response.status != 200)
            throw E2EEClientError("Failed to fetch E2EE tags: HTTP " +
                                  std::to_string(r.response.status));
        auto reply = parseJson(r.response.body);
        if (!reply || !reply->is_object())
            throw E2EEClientError("Failed to fetch E2EE tags: the reply is not a JSON object");
        auto it = reply->find("tags");
        // A reply without "tags" gives an empty list instead of an error.
        return it == reply->end() ? std::vector<TagEntry>{} : parseTags(*it);
    }
};

E2EEClient::E2EEClient(BuildURLCallback buildURL, MakeHeadersCallback makeHeaders,
                       std::optional<BasicCredentials> credentials, HttpTransport transport)
    : requester_(
          std::make_shared<Requester>(Requester{std::move(buildURL), std::move(makeHeaders),
                                                std::move(credentials), std::move(transport)})) {
    // makeHeaders may be empty, since send then uses no headers, but the other two callbacks are
    // called without a test.
    if (!requester_->buildURL || !requester_->transport)
        throw ValueError("E2EEClient needs a URL builder and a transport");
}

E2EEClient::~E2EEClient() = default;

// The session is captured by reference, so it must outlive the client and also the decryptors that
// fetch tags through it.
E2EEClient::HttpTransport E2EEClient::sessionTransport(HttpSession& session) {
    return [&session](const HttpRequest& request) { return session.perform(request); };
}

std::optional<E2EEManifest> E2EEClient::checkManifest(const std::string& baseURL,
                                                      bool isUploadMode) {
    if (isUploadMode) {
        // The embedded manifest is returned, while the other values stay in members for the calls
        // that follow. A page without a manifest leaves those members as they were.
        std::optional<EmbeddedE2EEData> data = extractEmbeddedE2EEData(baseURL);
        if (!data || !data->manifest) return std::nullopt;
        embeddedTags_ = data->tags;
        embeddedNonceBase_ = data->nonceBase;
        embeddedCommitment_ = data->commitment;
        return data->manifest;
    }
    // Under the identifier: the share names its content only there.
    std::string url = requester_->buildURL(baseURL, "/e2ee/manifest", false, {});
    HttpResult r = requester_->send("GET", url, {}, MANIFEST_TIMEOUT);
    // Only the share itself may say "not encrypted": treating a failure as plain content
    // would save ciphertext as the file.
    if (!r.ok()) throw E2EEClientError("E2EE manifest request failed: " + r.message);
    // A 404, or a manifest whose flag is false, means a plain share. Other statuses, such as 500,
    // throw.
    if (r.response.status == 404) return std::nullopt;
    if (r.response.status != 200)
        throw E2EEClientError("E2EE manifest request failed: HTTP " +
                              std::to_string(r.response.status));
    auto reply = parseJson(r.response.body);
    if (!reply || !reply->is_object())
        throw E2EEClientError("E2EE manifest request failed: the reply is not a JSON object");
    E2EEManifest manifest = parseManifest(*reply);
    if (!manifest.e2eeEnabled) return std::nullopt;
    return manifest;
}

// Each call creates its own key pair, and the public half goes to the share, which returns the
// content key and nonce base encrypted to it.
E2EEContext E2EEClient::performKeyExchange(const std::string& baseURL,
                                           const E2EEManifest& manifest) {
    CryptoInterface crypto;
    // The private key lives only for this exchange.
    RSAKeyPair pair = crypto.generateRSAKeyPair(2048);
    json body = {{"publicKey", crypto.serializeRSAPublicKey(pair.publicKey)}};
    // Under the share identifier: the share hands its key out only there.
    std::string url = requester_->buildURL(baseURL, "/e2ee/init", false, {});
    HttpResult r = requester_->send("POST", url, body.dump(), REQUEST_TIMEOUT);
    if (!r.ok()) throw E2EEClientError("E2EE key exchange failed: " + r.message);
    if (r.response.status != 200)
        throw E2EEClientError("E2EE key exchange failed: HTTP " +
                              std::to_string(r.response.status));
    auto reply = parseJson(r.response.body);
    // Treats an unparsable reply and a missing, empty or non-string field alike, so the single
    // test below covers them all.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!reply || !reply->is_object()) return std::nullopt;
        auto it = reply->find(key);
        if (it == reply->end() || !it->is_string() || it->get<std::string>().empty())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto wrappedKey = text("wrappedContentKey"), wrappedNonce = text("nonceBase"),
         commitmentB64 = text("commitment");
    if (!wrappedKey || !wrappedNonce || !commitmentB64)
        throw E2EEClientError("E2EE init response missing required fields");

    E2EEContext context;
    Bytes commitment;
    // Base64 and RSA failures are both rethrown as E2EEClientError, so callers have one type to
    // handle.
    try {
        context.contentKey = crypto.decryptRSAOAEP(pair.privateKey, base64Decode(*wrappedKey));
        context.nonceBase = crypto.decryptRSAOAEP(pair.privateKey, base64Decode(*wrappedNonce));
        commitment = base64Decode(*commitmentB64);
    } catch (const Error& e) {
        throw E2EEClientError(std::string("E2EE key exchange failed: ") + e.what());
    }
    // The lengths are checked before the key and nonce base are used in the commitment check or
    // handed to a decryptor.
    if (context.contentKey.size() != E2EE_KEY_SIZE || context.nonceBase.size() != E2EE_NONCE_SIZE)
        throw E2EEClientError("E2EE key exchange failed: unexpected key or nonce base length");
    // Checked against the manifest, not the init reply, so both would have to be forged.
    if (!verifyCommitment(context.contentKey, commitment, manifest.chunkSize, manifest.filesize,
                          manifest.filename, crypto)) {
        // The context is about to be discarded with the exception, so the rejected key is wiped
        // from memory first.
        secureCleanse(context.contentKey);
        throw E2EEClientError("E2EE commitment verification failed - possible MITM attack");
    }
    context.filename = manifest.filename;
    context.filesize = manifest.filesize;
    context.chunkSize = manifest.chunkSize;
    context.baseURL = baseURL;
    // The log receives a SHA-256 digest of the key, which is enough to compare two runs without
    // writing the key itself.
    log().debug("E2EE key exchange done, key fingerprint {}",
                hexEncode(sha256(context.contentKey)));
    return context;
}

// An empty result means there is no encryption to set up. contentKey matters only in upload mode;
// a download obtains its key by the exchange.
std::optional<E2EEContext> E2EEClient::buildE2EEContext(const std::string& baseURL,
                                                        bool isUploadMode,
                                                        std::optional<Bytes> contentKey) {
    std::optional<E2EEManifest> manifest = checkManifest(baseURL, isUploadMode);
    if (!manifest) return std::nullopt;
    if (isUploadMode) {
        // Checked after the manifest, so an upload without encryption data returns empty even when
        // no key was given.
        if (!contentKey) throw ValueError("contentKey is required for upload mode");
        return buildUploadModeContext(*manifest, *contentKey, baseURL);
    }
    return performKeyExchange(baseURL, *manifest);
}

// For transfers already known to be encrypted: an empty result becomes an error, so the caller
// cannot go on as if the content were plain.
E2EEContext E2EEClient::buildRequiredE2EEContext(const std::string& baseURL, bool isUploadMode,
                                                 std::optional<Bytes> contentKey) {
    auto context = buildE2EEContext(baseURL, isUploadMode, std::move(contentKey));
    if (!context)
        throw E2EEClientError(isUploadMode
                                  ? "The upload is marked encrypted but its page carries no "
                                    "encryption data"
                                  : "The share is marked encrypted but offers no E2EE manifest");
    return std::move(*context);
}

E2EEContext E2EEClient::buildUploadModeContext(const E2EEManifest& manifest, ByteView contentKey,
                                               const std::string& baseURL) {
    // Set by checkManifest in upload mode, which therefore has to run on this client first.
    if (!embeddedNonceBase_)
        throw E2EEClientError("E2EE embedded data missing nonceBase for upload mode");
    if (manifest.filename.empty())
        throw E2EEClientError("E2EE manifest missing filename (required for AAD verification)");
    E2EEContext context;
    // Copied because the view does not own the bytes and the context may outlive the caller's
    // buffer.
    context.contentKey.assign(contentKey.begin(), contentKey.end());
    try {
        context.nonceBase = base64Decode(*embeddedNonceBase_);
    } catch (const ValueError& e) {
        throw E2EEClientError(std::string("E2EE embedded nonceBase is invalid: ") + e.what());
    }
    if (context.nonceBase.size() != E2EE_NONCE_SIZE)
        throw E2EEClientError("E2EE embedded nonceBase is invalid: not 12 bytes");
    context.filename = manifest.filename;
    context.filesize = manifest.filesize;
    context.chunkSize = manifest.chunkSize;
    context.baseURL = baseURL;
    // The commitment is optional in the page, and without it this test is skipped. The string_view
    // selects the overload that decodes base64 before comparing.
    if (embeddedCommitment_ &&
        !verifyUploadModeKey(contentKey, std::string_view(*embeddedCommitment_), context.chunkSize,
                             context.filesize, context.filename))
        throw E2EEClientError("Encryption key verification failed - incorrect key provided");
    return context;
}

bool E2EEClient::verifyUploadModeKey(ByteView contentKey, ByteView commitment,
                                     std::size_t chunkSize, std::int64_t filesize,
                                     std::string_view filename) const {
    // A key of the wrong length is simply a wrong key: the result is false, not an exception.
    if (contentKey.size() != E2EE_KEY_SIZE) return false;
    CryptoInterface crypto;
    return verifyCommitment(contentKey, commitment, chunkSize, filesize, filename, crypto);
}

bool E2EEClient::verifyUploadModeKey(ByteView contentKey, std::string_view commitmentB64,
                                     std::size_t chunkSize, std::int64_t filesize,
                                     std::string_view filename) const {
    Bytes commitment;
    try {
        commitment = base64Decode(commitmentB64);
    } catch (const ValueError&) {
        // A commitment that cannot be decoded matches no key.
        return false;
    }
    // The explicit ByteView selects the overload for raw bytes.
    return verifyUploadModeKey(contentKey, ByteView(commitment), chunkSize, filesize, filename);
}

std::optional<EmbeddedE2EEData> E2EEClient::extractEmbeddedE2EEData(const std::string& baseURL) {
    std::string url = baseURL;
    // Removes each trailing slash, so "share/abc//" is requested as "share/abc".
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    HttpResult r = requester_->send("GET", url, {}, REQUEST_TIMEOUT);
    if (!r.ok()) throw E2EEClientError("Failed to fetch the upload page: " + r.message);
    // A page that answers with an error status counts as having no data, whereas a request that
    // never got an answer throws above.
    if (r.response.status != 200) {
        log().debug("Upload page answered HTTP {}", r.response.status);
        return std::nullopt;
    }
    std::optional<std::string> text = findEmbeddedText(r.response.body);
    if (!text) return std::nullopt;
    Bytes compressed;
    try {
        compressed = base64Decode(*text);
    } catch (const ValueError& e) {
        log().debug("EMBEDDED_E2EE_DATA is not valid base64: {}", e.what());
        return std::nullopt;
    }
    // Outside the try blocks, so damaged or oversized data throws to the caller, unlike bad base64
    // or JSON, which gives an empty result.
    std::string inflated = inflateCapped(compressed, maxEmbeddedDataSize_);
    auto parsed = parseJson(inflated);
    if (!parsed || !parsed->is_object()) {
        log().debug("EMBEDDED_E2EE_DATA is not a JSON object");
        return std::nullopt;
    }
    // Each field is optional, and the callers decide which ones they need. One malformed manifest
    // value or tag entry discards the whole set.
    try {
        EmbeddedE2EEData data;
        if (auto it = parsed->find("manifest"); it != parsed->end() && it->is_object())
            data.manifest = parseManifest(*it);
        if (auto it = parsed->find("tags"); it != parsed->end()) data.tags = parseTags(*it);
        if (auto it = parsed->find("nonceBase"); it != parsed->end() && it->is_string())
            data.nonceBase = it->get<std::string>();
        if (auto it = parsed->find("commitment"); it != parsed->end() && it->is_string())
            data.commitment = it->get<std::string>();
        return data;
    } catch (const E2EEClientError& e) {
        log().debug("EMBEDDED_E2EE_DATA does not parse: {}", e.what());
        return std::nullopt;
    }
}

// The decryptor gets its tags either all at once from the upload page or in batches from the share
// through a fetcher.
std::unique_ptr<HTTPStreamDecryptor> E2EEClient::createHTTPDecryptor(const E2EEContext& context,
                                                                     std::uint64_t resumePosition) {
    // Must precede the modulo below, which would otherwise divide by zero.
    if (context.chunkSize == 0) throw ValueError("Invalid E2EE chunk size");
    // Decryption can only start at a chunk boundary. With a chunk size of 65536, position 131072
    // starts at chunk 2, while 100000 is refused.
    if (resumePosition % context.chunkSize != 0)
        throw ValueError("Resume position " + std::to_string(resumePosition) +
                         " is not a multiple of the E2EE chunk size");
    std::uint64_t startIndex = resumePosition / context.chunkSize;
    // Tags from the page are complete in memory, so the fetcher passed on is empty. An empty list
    // also takes this path.
    if (embeddedTags_) {
        std::map<std::uint64_t, Bytes> tagMap;
        for (const TagEntry& entry : *embeddedTags_) {
            Bytes tag = base64Decode(entry.tag);
            if (tag.size() != E2EE_TAG_SIZE)
                throw E2EEClientError("Invalid tag for chunk " + std::to_string(entry.chunkIndex));
            // If an index occurs twice, the later entry replaces the earlier one.
            tagMap[entry.chunkIndex] = std::move(tag);
        }
        return std::make_unique<HTTPStreamDecryptor>(
            context.contentKey, context.nonceBase, context.filename, context.filesize,
            context.chunkSize, TagFetcher{}, startIndex, std::move(tagMap));
    }
    if (context.baseURL.empty()) throw ValueError("baseURL not found in E2EE context");
    // Captures the shared requester and a copy of the URL instead of this, so the decryptor does
    // not depend on the client's lifetime.
    TagFetcher fetcher = [requester = requester_, baseURL = context.baseURL](std::uint64_t start,
                                                                             std::size_t count) {
        return requester->fetchTags(baseURL, start, count);
    };
    return std::make_unique<HTTPStreamDecryptor>(context.contentKey, context.nonceBase,
                                                 context.filename, context.filesize,
                                                 context.chunkSize, std::move(fetcher), startIndex);
}

// Passes neither tags nor a start index; WebRTCReception reads the index from each frame's header
// and checks the order itself.
std::unique_ptr<WebRTCStreamDecryptor>
E2EEClient::createWebRTCDecryptor(const E2EEContext& context) {
    return std::make_unique<WebRTCStreamDecryptor>(context.contentKey, context.nonceBase,
                                                   context.filename, context.filesize,
                                                   context.chunkSize);
}

// Uses the same request code as the fetcher given to the HTTP decryptor, so both report failures
// alike.
std::vector<TagEntry> E2EEClient::fetchTags(const std::string& baseURL, std::uint64_t startChunk,
                                            std::size_t count) const {
    return requester_->fetchTags(baseURL, startChunk, count);
}

} // namespace pwk
