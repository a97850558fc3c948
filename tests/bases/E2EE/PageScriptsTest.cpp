// The download page's scripts (static/js/E2EE.js, static/js/Checksum.js) run under Node with
// WebCrypto: against the fixed vectors, against b2sum, and against a share our C++ encrypts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LoopbackHttp.h"
#include "bases/Checksum/TransferChecksumStore.h"
#include "bases/E2EE/E2EEClient.h"
#include "bases/E2EE/E2EEManager.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"
#include "bases/crypto/ProcessHelper.h"

namespace pwk {
namespace {

using json = nlohmann::json;

const std::string DRIVER = std::string(PWK_SOURCE_DIR) + "/tests/browser/page_scripts.mjs";

// The shell's own "command -v" answers through its exit status, and its output is thrown away. The
// name goes into the command unquoted, so pass plain program names.
bool haveProgram(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

class PageScriptsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerCryptoBackends(); }
    void SetUp() override {
        if (!haveProgram("node")) GTEST_SKIP() << "node is not installed";
    }
    // Needs both a zero exit code and the summary line, so a driver that stops early without an
    // error still fails the test. These are EXPECTs: the caller carries on after a failure.
    void runDriver(const std::string& args) {
        auto r = dir.run("node '" + DRIVER + "' " + args);
        EXPECT_EQ(r.exitCode, 0) << args << "\n" << r.out << dir.stderrText();
        EXPECT_NE(r.out.find("passed: 0 failures"), std::string::npos) << r.out;
    }
    testing::ScratchDir dir;
};

TEST_F(PageScriptsTest, FixedVectorsAndRejections) {
    runDriver("vectors '" + std::string(PWK_FIXTURES_DIR) + "/e2ee/vectors.json'");
}

TEST_F(PageScriptsTest, ChecksumScriptEqualsB2sum) {
    if (!haveProgram("b2sum")) GTEST_SKIP() << "b2sum is not installed";
    runDriver("checksum '" + dir.path().string() + "'");
}

// The sharing server's E2EE, download and checksum routes over our E2EEManager and checksum
// store, behind a Basic password, for the page's code to run its whole road against.
class ShareStandIn {
public:
    ShareStandIn(std::string name, Bytes content)
        : name_(std::move(name)), content_(std::move(content)),
          http_([this](const testing::LoopbackRequest& r) { return handle(r); }) {}

    std::string baseURL() const { return http_.baseURL(); }
    // The count is written on the server thread without a lock, so read it once the clients have
    // finished.
    std::size_t initCount() const { return inits_; }

private:
    testing::LoopbackReply handle(const testing::LoopbackRequest& r) {
        // The password check comes before any routing, so even an unknown path gets 401 without
        // it. LoopbackHttp stores header names in lower case, which is why the lookups here use
        // that form.
        auto auth = r.headers.find("authorization");
        if (auth == r.headers.end() || auth->second != "Basic " + base64Encode("user:secret"))
            return {401, "text/plain", "Unauthorized", {{"WWW-Authenticate", "Basic"}}};
        std::int64_t size = std::int64_t(content_.size());
        if (r.method == "GET" && r.target == "/e2ee/manifest")
            return {200,
                    "application/json",
                    json{{"e2eeEnabled", true},
                         {"filename", name_},
                         {"filesize", size},
                         {"chunkSize", manager_.chunkSize()}}
                        .dump(),
                    {}};
        if (r.method == "POST" && r.target == "/e2ee/init") {
            ++inits_;
            std::string pem = json::parse(r.body)["publicKey"];
            Dict init = manager_.handleInit(pem, name_, size);
            return {200, "application/json", toOrderedJson(Value(init)).dump(), {}};
        }
        // The match is on the prefix because the query varies; the other routes compare the whole
        // target.
        if (r.method == "GET" && r.target.rfind("/e2ee/tags?", 0) == 0) {
            std::uint64_t start = std::stoull(param(r.target, "start"));
            std::uint64_t count = std::stoull(param(r.target, "count"));
            json tags = json::array();
            for (const TagEntry& t : manager_.getTags(GLOBAL_STREAM_ID, start, count))
                tags.push_back({{"chunkIndex", t.chunkIndex}, {"tag", t.tag}});
            return {200, "application/json", json{{"tags", tags}}.dump(), {}};
        }
        if (r.method == "GET" && r.target == "/checksum")
            return {200,
                    "application/json",
                    toOrderedJson(Value(checksums_.getResponseData())).dump(),
                    {{"Cache-Control", "no-cache"}}};
        if (r.method == "GET" && r.target == "/download") return download(r);
        return {404, "text/plain", "404", {}};
    }

    testing::LoopbackReply download(const testing::LoopbackRequest& r) {
        std::size_t cs = manager_.chunkSize(), start = 0;
        auto range = r.headers.find("range");
        // Skips the 6 characters of "bytes=", and stoul stops at the dash: "bytes=65536-" gives
        // 65536, which with 65536-byte chunks is chunk index 1. The start must be a multiple of
        // the chunk size, or the data would not line up with the index. An end given in the range
        // is ignored.
        if (range != r.headers.end()) start = std::stoul(range->second.substr(6));
        StreamEncryptor enc =
            manager_.createEncryptor(name_, std::int64_t(content_.size()), start / cs);
        TransferChecksumSession session = checksums_.begin(TRANSPORT_HTTP, true);
        std::string body;
        // The whole ciphertext is built before the reply is sent, so each chunk has been encrypted
        // by the time the client sees the first byte and asks for tags. Empty content skips the
        // loop and gives an empty body.
        for (std::size_t at = start; at < content_.size(); at += cs) {
            Bytes ct = enc.encryptChunk(
                ByteView(content_).subspan(at, std::min(cs, content_.size() - at)));
            session.update(ct);
            body.append(ct.begin(), ct.end());
        }
        // A request without a range covers the whole ciphertext, so its checksum is committed. A
        // resumed download hashed just the tail, and committing that would publish a checksum for
        // something that is not the full file.
        if (range == r.headers.end()) {
            session.commit();
            return {200, "application/octet-stream", body, {}};
        }
        session.abort();
        return {206,
                "application/octet-stream",
                body,
                {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                       std::to_string(content_.size() - 1) + "/" +
                                       std::to_string(content_.size())}}};
    }

    // Takes the text from after "name=" up to the next "&" or the end: "start" in
    // "/e2ee/tags?start=0&count=4" gives "0". The parameter must be present, and nothing is
    // percent-decoded.
    static std::string param(const std::string& target, const std::string& name) {
        auto at = target.find(name + "=");
        auto end = target.find('&', at);
        return target.substr(at + name.size() + 1,
                             end == std::string::npos ? end : end - at - name.size() - 1);
    }

    std::string name_;
    Bytes content_;
    E2EEManager manager_{65536};
    TransferChecksumStore checksums_;
    std::size_t inits_ = 0;
    // Must stay the last member. Its thread calls handle(), which uses the members above, so they
    // have to be built before it starts and outlive it; members are destroyed in reverse order, so
    // the thread is joined first.
    testing::LoopbackHttp http_;
};

// The download command's client over the program's HTTP client, against the same stand-in.
TEST(E2EEClientOverHttpTest, DecryptsAShareFetchedOverLoopback) {
    // This is a plain TEST, so no fixture registers the backends for it.
    registerCryptoBackends();
    // With 65536-byte chunks this makes three full chunks and a fourth of a single byte, so the
    // short last chunk is covered too.
    Bytes content = randomBytes(3 * 65536 + 1);
    ShareStandIn share("名 data.bin", content);
    HttpSession session;
    session.setNoProxy(true);
    // Puts "?" before the first parameter and "&" before the later ones. Values are not
    // percent-encoded, so they must already be fit for a URL.
    auto buildURL = [](const std::string& base, const std::string& path, bool,
                       const QueryParameters& params) {
        std::string url = base + path;
        char sep = '?';
        for (const auto& [k, v] : params) {
            url += sep + k + "=" + v;
            sep = '&';
        }
        return url;
    };
    auto makeHeaders = [](const std::optional<BasicCredentials>& c) {
        HttpHeaders h;
        if (c) h.emplace_back("Authorization", "Basic " + base64Encode(c->first + ":" + c->second));
        return h;
    };
    E2EEClient client(buildURL, makeHeaders, BasicCredentials{"user", "secret"},
                      E2EEClient::sessionTransport(session));
    E2EEContext context = client.buildRequiredE2EEContext(share.baseURL(), false);
    HttpRequest get;
    get.url = share.baseURL() + "/download";
    get.headers = makeHeaders(BasicCredentials{"user", "secret"});
    HttpResult body = session.perform(get);
    ASSERT_TRUE(body.ok()) << body.message;
    ASSERT_EQ(body.response.status, 200);
    auto dec = client.createHTTPDecryptor(context);
    // The decryptor gets the whole body in one call and has to find the chunk boundaries itself.
    // What it still holds back comes out of flush(), so the plaintext is the two results joined in
    // that order.
    Bytes plain = dec->processChunk(asBytes(body.response.body));
    Bytes last = dec->flush();
    plain.insert(plain.end(), last.begin(), last.end());
    EXPECT_EQ(plain, content);

    // A wrong password is a failure, never "not encrypted".
    E2EEClient stranger(buildURL, makeHeaders, BasicCredentials{"user", "guess"},
                        E2EEClient::sessionTransport(session));
    EXPECT_THROW(stranger.buildE2EEContext(share.baseURL(), false), E2EEClientError);
}

TEST_F(PageScriptsTest, PageDecryptsWhatOurServerEncrypts) {
    // Size 0 covers a share without any chunks; the other size ends in a one-byte chunk.
    for (std::size_t size : {std::size_t(0), std::size_t(3 * 65536 + 1)}) {
        Bytes content = randomBytes(size);
        dir.write("plain.bin", content);
        ShareStandIn share("名 data.bin", content);
        runDriver("share '" + share.baseURL() + "' user:secret plain.bin");
        // Each size gets a new ShareStandIn, so the count starts at 0 and the driver must have
        // made exactly three key exchanges with this share. It is read after runDriver() returns,
        // when the driver has exited.
        EXPECT_EQ(share.initCount(), 3u) << size;
    }
}

} // namespace
} // namespace pwk
