/*
 * Runs the E2EE client against a fake sharing server built into the fixture, so key exchange, tag
 * download and decryption happen without a network. A client made by makeClient sends its requests
 * to serve, which records them, checks the Basic header, lets a test's override answer first and
 * otherwise replies from a real E2EEManager. The share's name and size are read at request time,
 * so a test changes them before it encrypts or builds a context. The derived upload fixture
 * instead serves a page with the encryption data embedded, and there the key comes from the
 * caller.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "bases/E2EE/E2EEClient.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/E2EE/UploadStreamEncryptor.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {
namespace {

using json = nlohmann::json;

// compressBound sizes the buffer for the worst case. compress then overwrites size with the bytes
// really written, and the resize drops the unused tail, which would otherwise end up in the base64
// text.
std::string zlibCompress(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

HttpResult reply(long status, std::string body) {
    HttpResult r;
    r.response.status = status;
    r.response.body = std::move(body);
    return r;
}

// Returns the raw text after the first "name=" without percent-decoding. For
// "?start=100&count=100" and "start" the cut ends at the '&' and gives "100"; for "count" no '&'
// follows, so npos makes substr take the rest. An absent name gives an empty string, on which the
// stoull in serve would throw.
std::string queryValue(const std::string& url, const std::string& name) {
    auto at = url.find(name + "=");
    if (at == std::string::npos) return {};
    auto end = url.find('&', at);
    return url.substr(at + name.size() + 1,
                      end == std::string::npos ? end : end - at - name.size() - 1);
}

// The sharing server's E2EE routes over an E2EEManager, in process. Every request must carry
// the share's Basic header.
class E2EEClientTest : public ::testing::Test {
protected:
    // GoogleTest calls this before it constructs the first fixture, so the backends are registered
    // before the manager member and the random keys are made. The upload fixture inherits it.
    static void SetUpTestSuite() { registerCryptoBackends(); }

    static constexpr const char* BASE = "https://host.example/abc123";
    static constexpr const char* AUTH = "Basic dTpw";

    // The returned client holds a lambda that captures this fixture, so it must not outlive the
    // test. Passing nullopt gives a client that sends no Authorization header.
    E2EEClient makeClient(std::optional<BasicCredentials> credentials = BasicCredentials{"u",
                                                                                         "p"}) {
        auto buildURL = [](const std::string& base, const std::string& path, bool excludeUID,
                           const QueryParameters& params) {
            std::string root = excludeUID ? base.substr(0, base.rfind('/')) : base;
            std::string url = root + path;
            char sep = '?';
            for (const auto& [k, v] : params) {
                url += sep + k + "=" + v;
                sep = '&';
            }
            return url;
        };
        auto makeHeaders = [](const std::optional<BasicCredentials>& c) {
            HttpHeaders h;
            // Only user "u" gets the value serve accepts; other credentials produce a header that
            // is refused.
            if (c) h.emplace_back("Authorization", c->first == "u" ? AUTH : "Basic other");
            return h;
        };
        return E2EEClient(buildURL, makeHeaders, std::move(credentials),
                          [this](const HttpRequest& r) { return serve(r); });
    }

    // The order matters: a request is recorded even when it is refused, and the header is checked
    // before the override, so a test's own route cannot answer an unauthorised request. An
    // override that returns nullopt passes the request on to the normal routes.
    HttpResult serve(const HttpRequest& r) {
        requests.push_back(r.method + " " + r.url);
        bool authorised = false;
        for (const auto& [k, v] : r.headers)
            authorised |= (k == "Authorization" && v == AUTH);
        if (!authorised) return reply(401, "");
        if (override) {
            if (auto result = override(r)) return *result;
        }
        if (r.url == "https://host.example/abc123/e2ee/manifest" && r.method == "GET") {
            json m = {{"e2eeEnabled", true},
                      {"filename", name},
                      {"filesize", size},
                      {"chunkSize", manager.chunkSize()}};
            return reply(200, m.dump());
        }
        if (r.url == "https://host.example/abc123/e2ee/init" && r.method == "POST") {
            json body = json::parse(r.body);
            // The commitment in this reply covers the same name and size that the manifest route
            // reports, so the client's check passes unless a test makes the two differ.
            Dict init = manager.handleInit(body["publicKey"].get<std::string>(), name, size);
            return reply(200, toOrderedJson(Value(init)).dump());
        }
        // rfind with position 0 is a prefix test; the query behind it varies with the batch.
        if (r.url.rfind("https://host.example/e2ee/tags?", 0) == 0) {
            std::uint64_t start = std::stoull(queryValue(r.url, "start"));
            std::uint64_t count = std::stoull(queryValue(r.url, "count"));
            json tags = json::array();
            // The last batch may be shorter than asked: for 251 chunks, start=200 and count=100
            // give 51 tags.
            for (const TagEntry& t : manager.getTags("global", start, count))
                tags.push_back({{"chunkIndex", t.chunkIndex}, {"tag", t.tag}});
            return reply(200, json{{"tags", tags}}.dump());
        }
        return reply(404, "404");
    }

    // Besides returning the ciphertext this leaves one tag per chunk in the manager, which the
    // tags route then serves. Call it after name and size have their final values, because the
    // encryptor is bound to both.
    Bytes encryptAll(const Bytes& data, std::uint64_t startChunk = 0) {
        StreamEncryptor enc = manager.createEncryptor(name, size, startChunk);
        Bytes out;
        // startChunk sets both the encryptor's first index and the byte offset, so a chunk keeps
        // the index of its position. The last chunk is whatever remains: 5000 bytes give 4096 and
        // 904.
        for (std::size_t at = startChunk * manager.chunkSize(); at < data.size();
             at += manager.chunkSize()) {
            Bytes ct = enc.encryptChunk(
                ByteView(data).subspan(at, std::min(manager.chunkSize(), data.size() - at)));
            out.insert(out.end(), ct.begin(), ct.end());
        }
        return out;
    }

    // Feeds the ciphertext in pieces of cut bytes, which need not line up with chunks. The flush
    // is needed because a final short chunk is decrypted only there.
    static Bytes decryptInCuts(HTTPStreamDecryptor& dec, const Bytes& ct, std::size_t cut) {
        Bytes out;
        for (std::size_t at = 0; at < ct.size(); at += cut) {
            Bytes part = dec.processChunk(ByteView(ct).subspan(at, std::min(cut, ct.size() - at)));
            out.insert(out.end(), part.begin(), part.end());
        }
        Bytes last = dec.flush();
        out.insert(out.end(), last.begin(), last.end());
        return out;
    }

    E2EEManager manager{4096};
    std::string name = "名 report.pdf";
    std::int64_t size = 4096 * 250 + 1; // 251 chunks: three batches of tags
    std::vector<std::string> requests;
    // Empty by default, in which case serve goes straight to its own routes.
    std::function<std::optional<HttpResult>(const HttpRequest&)> override;
};

// The content is encrypted first, so the tags are already in the manager when the decryptor asks
// for them.
TEST_F(E2EEClientTest, KeyExchangeAndTagBatchesDecryptTheShare) {
    Bytes data = randomBytes(std::size_t(size));
    Bytes ct = encryptAll(data);
    E2EEClient client = makeClient();
    std::optional<E2EEContext> context = client.buildE2EEContext(BASE, false);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->contentKey, manager.getContext(name, size)->contentKey);
    EXPECT_EQ(context->filename, name);
    EXPECT_EQ(context->filesize, size);
    EXPECT_EQ(context->chunkSize, 4096u);
    EXPECT_EQ(context->baseURL, BASE);

    // Drops the manifest and init requests, so the comparison below sees the tag requests alone.
    requests.clear();
    auto dec = client.createHTTPDecryptor(*context);
    // 1000 does not divide 4096, so chunk borders fall inside the pieces and the decryptor has to
    // buffer.
    EXPECT_EQ(decryptInCuts(*dec, ct, 1000), data);
    // Comparing the whole list also proves that no batch is fetched twice and that none is asked
    // for past chunk 250.
    EXPECT_EQ(requests,
              (std::vector<std::string>{"GET https://host.example/e2ee/tags?start=0&count=100",
                                        "GET https://host.example/e2ee/tags?start=100&count=100",
                                        "GET https://host.example/e2ee/tags?start=200&count=100"}));

    // A resume at chunk 2 asks only for tags from there.
    requests.clear();
    // The second argument is a byte offset, here 8192, and not a chunk index.
    auto resumed = client.createHTTPDecryptor(*context, 2 * 4096);
    Bytes tail(ct.begin() + 2 * 4096, ct.end());
    // A piece of 12295 bytes holds three whole chunks and a bit, so one call has to decrypt
    // several.
    EXPECT_EQ(decryptInCuts(*resumed, tail, 4096 * 3 + 7),
              Bytes(data.begin() + 2 * 4096, data.end()));
    EXPECT_EQ(requests.front(), "GET https://host.example/e2ee/tags?start=2&count=100");
    // 4095 is not a multiple of the chunk size, so no chunk starts there.
    EXPECT_THROW(client.createHTTPDecryptor(*context, 4095), ValueError);
}

// Each client wraps with its own RSA key pair, yet both must arrive at the manager's single
// content key and nonce base.
TEST_F(E2EEClientTest, TwoClientsUnwrapOneKeyAndAnEmptyShareWorks) {
    size = 0;
    name = "empty";
    E2EEClient a = makeClient(), b = makeClient();
    auto ca = a.buildE2EEContext(BASE, false), cb = b.buildE2EEContext(BASE, false);
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->contentKey, cb->contentKey);
    EXPECT_EQ(ca->nonceBase, cb->nonceBase);
    auto dec = a.createHTTPDecryptor(*ca);
    // A share of zero bytes has no chunks, so flush must neither wait for data nor complain about
    // a missing tag.
    EXPECT_TRUE(dec->flush().empty());
}

// A 404 or an explicit false means a plain share and gives an empty optional. Any other failure in
// the table must throw, or a broken connection would look like an unencrypted share.
TEST_F(E2EEClientTest, OnlyTheShareItselfCanSayNotEncrypted) {
    struct Case {
        const char* what;
        std::function<HttpResult()> answer;
        bool absent;
        const char* error;
    };
    // A request that got no answer: the error kind and message are set, and the message ends up in
    // the exception text.
    auto failed = [] {
        HttpResult r;
        r.error = HttpErrorKind::Connect;
        r.message = "Connection refused";
        return r;
    };
    const Case cases[] = {
        {"404", [] { return reply(404, "404"); }, true, nullptr},
        {"disabled", [] { return reply(200, R"({"e2eeEnabled": false})"); }, true, nullptr},
        {"500", [] { return reply(500, "boom"); }, false, "E2EE manifest request failed: HTTP 500"},
        {"network", failed, false, "E2EE manifest request failed: Connection refused"},
        {"not json", [] { return reply(200, "<html>"); }, false,
         "E2EE manifest request failed: the reply is not a JSON object"},
    };
    for (const Case& c : cases) {
        // Captures the case by reference, which holds because the client is used only within this
        // iteration.
        override = [&](const HttpRequest& r) -> std::optional<HttpResult> {
            if (r.url.find("/e2ee/manifest") != std::string::npos) return c.answer();
            return std::nullopt;
        };
        E2EEClient client = makeClient();
        if (c.absent) {
            EXPECT_FALSE(client.buildE2EEContext(BASE, false)) << c.what;
            // The required variant turns the same empty answer into an error.
            EXPECT_THROW(client.buildRequiredE2EEContext(BASE, false), E2EEClientError) << c.what;
        } else {
            // Caught by hand instead of with EXPECT_THROW, because the text is compared too.
            try {
                client.buildE2EEContext(BASE, false);
                ADD_FAILURE() << c.what << ": no error";
            } catch (const E2EEClientError& e) {
                EXPECT_STREQ(e.what(), c.error) << c.what;
            }
        }
    }
}

TEST_F(E2EEClientTest, KeyExchangeFailuresStopTheDownload) {
    struct Case {
        const char* what;
        std::function<std::optional<HttpResult>(const HttpRequest&)> route;
        const char* error;
    };
    // Replaces the init route alone. The manifest still comes from the normal route, so the client
    // gets past its first step and fails in the second.
    auto onInit = [](std::function<HttpResult(const HttpRequest&)> f) {
        return [f](const HttpRequest& r) -> std::optional<HttpResult> {
            if (r.url.find("/e2ee/init") != std::string::npos) return f(r);
            return std::nullopt;
        };
    };
    const Case cases[] = {
        {"status", onInit([](const HttpRequest&) { return reply(403, ""); }),
         "E2EE key exchange failed: HTTP 403"},
        {"fields",
         onInit([](const HttpRequest&) { return reply(200, R"({"nonceBase": "AA=="})"); }),
         "E2EE init response missing required fields"},
        // The manifest names another size than the commitment covers.
        {"manifest",
         [this](const HttpRequest& r) -> std::optional<HttpResult> {
             if (r.url.find("/e2ee/manifest") == std::string::npos) return std::nullopt;
             // The manifest says 1024002 bytes while init commits to 1024001, so the commitment
             // recomputed by the client does not match.
             return reply(200, json{{"e2eeEnabled", true},
                                    {"filename", name},
                                    {"filesize", size + 1},
                                    {"chunkSize", 4096}}
                                   .dump());
         },
         "E2EE commitment verification failed - possible MITM attack"},
    };
    for (const Case& c : cases) {
        override = c.route;
        E2EEClient client = makeClient();
        try {
            client.buildE2EEContext(BASE, false);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const E2EEClientError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
    // Without the share's password every request is refused.
    override = nullptr;
    E2EEClient anonymous = makeClient(std::nullopt);
    // The manifest request gets a 401, which is neither of the two answers that mean unencrypted,
    // so the client throws.
    EXPECT_THROW(anonymous.buildE2EEContext(BASE, false), E2EEClientError);
}

// The context is built while the normal routes still answer; only then are the tag replies
// replaced.
TEST_F(E2EEClientTest, TagFetchErrorsAndAMissingTag) {
    Bytes data = randomBytes(5000);
    size = 5000;
    Bytes ct = encryptAll(data);
    E2EEClient client = makeClient();
    auto context = client.buildE2EEContext(BASE, false);
    ASSERT_TRUE(context);
    override = [](const HttpRequest& r) -> std::optional<HttpResult> {
        if (r.url.find("/e2ee/tags") != std::string::npos) return reply(502, "");
        return std::nullopt;
    };
    try {
        client.fetchTags(BASE, 0, 100);
        ADD_FAILURE();
    } catch (const E2EEClientError& e) {
        EXPECT_STREQ(e.what(), "Failed to fetch E2EE tags: HTTP 502");
    }
    // Here the fetch itself succeeds but brings no tags, so the decryptor has to notice the gap.
    override = [](const HttpRequest& r) -> std::optional<HttpResult> {
        if (r.url.find("/e2ee/tags") != std::string::npos) return reply(200, R"({"tags": []})");
        return std::nullopt;
    };
    auto dec = client.createHTTPDecryptor(*context);
    try {
        // The 5000 bytes contain all of chunk 0, so its tag is wanted here already and not only at
        // flush.
        dec->processChunk(ct);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Missing tag for chunk 0");
    }
    // Without a base URL there is nowhere to fetch tags from, and the decryptor is refused when it
    // is created.
    E2EEContext noBase = *context;
    noBase.baseURL.clear();
    EXPECT_THROW(client.createHTTPDecryptor(noBase), ValueError);
}

// The uploader encrypts with a key the server never gets, and the share page carries manifest,
// tags, nonce base and commitment. The receiver must bring the key.
class E2EEClientUploadTest : public E2EEClientTest {
protected:
    void SetUp() override {
        data = randomBytes(10000);
        // 10000 bytes make chunks of 4096, 4096 and 1808. buildCommitData comes after the loop
        // because it hands out the tags of the chunks encrypted so far.
        UploadStreamEncryptor enc(key, nonceBase, "up.bin", 10000, 4096);
        for (std::uint64_t k = 0; k * 4096 < data.size(); ++k) {
            Bytes c =
                enc.encryptChunk(ByteView(data).subspan(
                                     k * 4096, std::min<std::size_t>(4096, data.size() - k * 4096)),
                                 k);
            ct.insert(ct.end(), c.begin(), c.end());
        }
        json e2ee = toOrderedJson(Value(enc.buildCommitData()));
        embedded = {
            {"manifest", {{"filename", "up.bin"}, {"filesize", 10000}, {"chunkSize", 4096}}},
            {"tags", e2ee["tags"]},
            {"nonceBase", e2ee["nonceBase"]},
            {"commitment", e2ee["commitment"]}};
        setPage("<script>const EMBEDDED_E2EE_DATA = '" +
                base64Encode(zlibCompress(embedded.dump())) + "';</script>");
    }
    // Replaces the override as well. The lambda reads page when the request arrives, and it
    // matches the share's exact URL only.
    void setPage(std::string html) {
        page = std::move(html);
        override = [this](const HttpRequest& r) -> std::optional<HttpResult> {
            if (r.url == "https://host.example/abc123") return reply(200, page);
            return std::nullopt;
        };
    }

    Bytes key = randomBytes(32), nonceBase = randomBytes(12), data, ct;
    json embedded;
    std::string page;
};

// The page route knows only the URL without a trailing slash, so the client has to drop the one
// passed here. The manager has encrypted nothing in this test, so the tags can come only from the
// page.
TEST_F(E2EEClientUploadTest, EmbeddedDataDecryptsWithTheRightKeyOnly) {
    E2EEClient client = makeClient();
    auto context = client.buildE2EEContext(std::string(BASE) + "/", true, key);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->filename, "up.bin");
    auto dec = client.createHTTPDecryptor(*context);
    EXPECT_EQ(decryptInCuts(*dec, ct, 3000), data);

    E2EEClient other = makeClient();
    // The commitment exposes a wrong key while the context is built, before any ciphertext is
    // touched.
    try {
        other.buildE2EEContext(BASE, true, randomBytes(32));
        ADD_FAILURE();
    } catch (const E2EEClientError& e) {
        EXPECT_STREQ(e.what(), "Encryption key verification failed - incorrect key provided");
    }
    EXPECT_THROW(other.buildE2EEContext(BASE, true), ValueError);
}

// Unusable data counts as no data and gives a false result, but a zlib stream that breaks off must
// throw.
TEST_F(E2EEClientUploadTest, PagesWithoutUsableDataAndDamagedStreams) {
    struct Case {
        const char* what;
        std::string page;
        bool throws;
    };
    std::string blob = base64Encode(zlibCompress(embedded.dump()));
    // Kept without base64 so that it can be cut in half first; the encoded text is then valid and
    // only the zlib stream is incomplete.
    std::string raw = zlibCompress(embedded.dump());
    const Case cases[] = {
        {"no data", "<html>nothing here</html>", false},
        {"bad base64", "EMBEDDED_E2EE_DATA = \"abc\"", false},
        {"not json", "EMBEDDED_E2EE_DATA=\"" + base64Encode(zlibCompress("{nope")) + "\"", false},
        {"later match", "EMBEDDED_E2EE_DATA; x.EMBEDDED_E2EE_DATA  =  \"" + blob + "\"", false},
        {"truncated zlib",
         "EMBEDDED_E2EE_DATA=\"" + base64Encode(raw.substr(0, raw.size() / 2)) + "\"", true},
    };
    for (const Case& c : cases) {
        setPage(c.page);
        E2EEClient client = makeClient();
        if (c.throws) {
            EXPECT_THROW(client.checkManifest(BASE, true), E2EEClientError) << c.what;
        } else if (std::string(c.what) == "later match") {
            // The first mention of the name has no assignment after it, so the search must go on
            // to the second one, which also has spaces around the equals sign.
            EXPECT_TRUE(client.checkManifest(BASE, true)) << c.what;
        } else {
            EXPECT_FALSE(client.checkManifest(BASE, true)) << c.what;
            EXPECT_THROW(client.buildRequiredE2EEContext(BASE, true, key), E2EEClientError)
                << c.what;
        }
    }
}

// The compressed size says little about the inflated one, so the limit has to apply to the output
// while it is being inflated.
TEST_F(E2EEClientUploadTest, AnInflationBombIsRefused) {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, Z_BEST_SPEED), Z_OK);
    std::string zeros(1 << 20, '\0'), out;
    char buf[65536];
    for (int i = 0; i <= 2; ++i) {
        // deflate advances next_in and uses up avail_in, so both are set again for each of the
        // three rounds. Z_FINISH in the last round writes the end of the stream.
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = uInt(zeros.size());
        int flush = i == 2 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled buffer can mean that more output is pending, so deflate is called
        // again until it leaves room.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    setPage("EMBEDDED_E2EE_DATA=\"" + base64Encode(out) + "\"");
    // 3 MiB of zeros in a few kilobytes, against a 2 MiB limit (the program's is 256 MiB).
    E2EEClient client = makeClient();
    EXPECT_EQ(E2EEClient::MAX_EMBEDDED_DATA_SIZE, 256u << 20);
    client.setMaxEmbeddedDataSize(2u << 20);
    try {
        client.checkManifest(BASE, true);
        ADD_FAILURE();
    } catch (const E2EEClientError& e) {
        EXPECT_STREQ(e.what(), "E2EE embedded data is larger than 2097152 bytes");
    }
    client.setMaxEmbeddedDataSize(4u << 20);
    EXPECT_FALSE(client.checkManifest(BASE, true)); // inflates, but zeros are no JSON
}

} // namespace
} // namespace pwk
