// The download page in headless Chromium (tests/browser/auth_page.mjs) against a small
// test-only server that answers the page's routes with the recipient checks and page filling
// of the sharing server.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bases/Auth/RecipientChecks.h"
#include "bases/Checksum/Blake2.h"
#include "bases/Http/HttpServer.h"
#include "bases/Server/AuthRateLimiter.h"
#include "bases/Server/DownloadPage.h"
#include "bases/Server/DownloadSessionStore.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/BrowserScripts.h"
#include "fixtures/FixtureProcess.h"
#include "fixtures/PrivateNetwork.h"
#include "support/RunCommand.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

// One share the test server offers, with the state that must last between requests. The limiter
// and the session store live here because checks() builds new RecipientChecks on each call, and
// the test reads sessions after the server has stopped.
struct Share {
    std::string uid;
    std::string fileName;
    std::string content;
    std::shared_ptr<RecipientAuth> auth;
    bool blob = false;              // the page saves through a Blob instead of the worker
    std::string staticServer = "."; // a URL: the scripts are relayed from there
    AuthRateLimiter limiter;
    DownloadSessionStore sessions;
    // Joins the share's auth settings to its own limiter and sessions, so what one request records
    // is there for the next, and one share's attempts do not count against another.
    RecipientChecks checks() {
        return RecipientChecks(auth, makeRecipientAuthStores(limiter, sessions));
    }
};

// Reads in binary mode, so the bytes reach the browser unchanged. A file that cannot be opened
// gives an empty string, not an error.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Maps a request to a share by its path prefix and hands the rest of the path to route(). It keeps
// only a reference to the share list, so the list and the shares must outlive each handler.
class PageHandler : public http::RequestHandler {
public:
    explicit PageHandler(std::vector<Share*>& shares) : shares_(shares) {}

    void handle(http::Exchange& ex) override {
        const auto& req = ex.request();
        std::string target = req.target;
        std::string query;
        // Splits the query off first, since the routes below compare whole paths:
        // "/KeyShar2/download?a=1" becomes target "/KeyShar2/download" and query "a=1".
        if (auto q = target.find('?'); q != std::string::npos) {
            query = target.substr(q + 1);
            target.resize(q);
        }
        // The first share whose "/uid" starts the target wins, so no uid may be the beginning of
        // another. "/PickUp01/checksum" leaves "/checksum", and "/PickUp01" leaves an empty path.
        for (Share* share : shares_) {
            std::string prefix = "/" + share->uid;
            if (target.rfind(prefix, 0) != 0) continue;
            return route(ex, *share, target.substr(prefix.size()), query);
        }
        if (target.rfind("/static/js/", 0) == 0) return script(ex, target);
        send(ex, 404, {{"Content-Type", "text/plain"}}, "404");
    }

private:
    static void send(http::Exchange& ex, int status, http::Headers headers,
                     const std::string& body) {
        // A length already among the headers is kept, so a reply never goes out with two
        // Content-Length lines.
        bool hasLength = http::findHeader(headers, "Content-Length").has_value();
        if (!hasLength) headers.push_back({"Content-Length", std::to_string(body.size())});
        http::Response r{status, "", headers, body};
        ex.send(r);
    }
    static void sendCheck(http::Exchange& ex, const CheckReply& r) {
        send(ex, r.status, r.headers, r.body);
    }

    void script(http::Exchange& ex, const std::string& path) {
        // The leading slash has to go: joining an absolute path with operator/ would discard the
        // source directory.
        fs::path file = fs::path(PWK_SOURCE_DIR) / path.substr(1);
        if (!fs::exists(file)) return send(ex, 404, {}, "404");
        http::Headers h = staticScriptHeaders(path);
        h.push_back({"Content-Type", "application/javascript"});
        send(ex, 200, h, fileText(file));
    }

    void route(http::Exchange& ex, Share& share, const std::string& path,
               const std::string& query) {
        const auto& req = ex.request();
        auto authReq = AuthRequest::fromHeaders(req.headers);
        if (path.empty() || path == "/") {
            DownloadPageData d;
            d.uid = share.uid;
            d.fileName = share.fileName;
            d.fileSize = share.content.size();
            d.checks = {share.auth->requiresPickup(), share.auth->requiresPubkey(),
                        share.auth->requiresEmail(), share.auth->challengeCiphertextsBase64(),
                        share.auth->recipientEmails};
            // The blob choice comes from the share and not from the URL, so it is set after the
            // query has filled the flags.
            d.flags = downloadPageFlags(DownloadHandler::parseQuery(query), true);
            d.flags.streamsaverBlob = share.blob;
            d.staticServer = share.staticServer;
            std::string page =
                fillDownloadPage(readDownloadPageTemplate(fs::path(PWK_SOURCE_DIR) / "static"), d);
            PageReply r = pageReply(page, std::nullopt);
            return send(ex, r.status, r.headers, r.body);
        }
        if (path.rfind("/static/js/", 0) == 0) {
            // With the static server left at "." the script is read from the source tree; with a
            // URL, as for the relayed share, it is fetched from there and passed on.
            if (!isRemoteStaticServer(share.staticServer)) return script(ex, path);
            PageReply r = relayStaticScript(share.staticServer, path);
            return send(ex, r.status, r.headers, r.body);
        }
        if (req.method == "POST" && path == "/auth") {
            // An empty body is no valid JSON, so it stands for an empty dictionary instead of
            // going to the parser.
            Dict body = req.body.empty() ? Dict{} : parseJson(req.body).asDict();
            return sendCheck(ex, share.checks().handleAuthPost(body, authReq));
        }
        if (req.method == "GET" && path == "/download") {
            // Runs before the range is read or any content is put in a reply; a refusal is sent as
            // it is and ends the request.
            if (auto refused = share.checks().checkContentRequest(authReq))
                return sendCheck(ex, *refused);
            // Only the start of a range is used, and the reply runs to the end of the file. A
            // missing or unparsable Range header leaves 0, which means the whole file with status
            // 200.
            std::uint64_t start = 0;
            if (auto range = req.header("Range"))
                if (auto r = DownloadHandler::parseRange(*range)) start = r->start;
            http::Headers h = {{"Content-Type", "application/octet-stream"},
                               {"Content-Disposition", "attachment; filename*=UTF-8''" +
                                                           DownloadHandler::quote(share.fileName)},
                               {"PWK-DownloadId", "dl-" + share.uid},
                               {"PWK-Mode", "HTTP"}};
            // For a start of 1000 in the 300000-byte content this gives "bytes
            // 1000-299999/300000"; the last position is inclusive, hence the size less one.
            if (start > 0)
                h.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(share.content.size() - 1) + "/" +
                                                  std::to_string(share.content.size())});
            return send(ex, start > 0 ? 206 : 200, h, share.content.substr(start));
        }
        if (req.method == "GET" && path == "/checksum") {
            Dict rec{{"ready", true},
                     {"algorithm", "blake2b"},
                     {"checksum", blake2bHex(asBytes(share.content))},
                     {"size", static_cast<std::int64_t>(share.content.size())}};
            return send(ex, 200, {{"Content-Type", "application/json"}},
                        toJson(rec, JSON_SPACED_ASCII));
        }
        if (req.method == "POST" && path == "/complete") {
            // Counts over all shares, whichever uid was in the path.
            completes++;
            return send(ex, 200, {{"Content-Type", "application/json"}}, "{\"status\": \"ok\"}");
        }
        if (path == "/status") return send(ex, 200, {{"Content-Type", "application/json"}}, "{}");
        send(ex, 404, {{"Content-Type", "text/plain"}}, "404");
    }

public:
    // Static because each handler is made by the server's factory and the test never holds one;
    // atomic because handlers run off the test's own thread.
    static inline std::atomic<int> completes{0};

private:
    std::vector<Share*>& shares_;
};

TEST(DownloadPageBrowser, RecipientChecksAndDownloadInChromium) {
    if (!testing::browserScriptsRunnable()) GTEST_SKIP() << testing::BROWSER_SKIP_REASON;
    testing::enterPrivateLoopbackNetworkWherePossible();
    const fs::path browserDir = testing::browserScriptsDir();

    registerCryptoBackends();
    CryptoInterface crypto;
    // The process id keeps test runs at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("pwk-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is closed at the end of its statement, so the file is complete before
    // its path is returned.
    auto writeFile = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    // Alice's public key is the one the keyed share is made for. Mallory's key belongs to no
    // share, and the script gets both private keys.
    auto alice = crypto.generateRSAKeyPair(2048);
    auto mallory = crypto.generateRSAKeyPair(2048);
    std::string alicePub = writeFile("alice.pwkpub", crypto.serializeRSAPublicKey(alice.publicKey));
    std::string aliceKey =
        writeFile("alice.pwkkey", crypto.serializeRSAPrivateKeyPKCS8(alice.privateKey));
    std::string malloryKey =
        writeFile("mallory.pwkkey", crypto.serializeRSAPrivateKeyPKCS8(mallory.privateKey));

    // The i / 7 term stretches the pattern: i * 131 alone would repeat every 256 bytes, the sum
    // repeats every 896. Byte 7, for example, is (917 + 1) & 0xff = 150.
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content += static_cast<char>((i * 131 + i / 7) & 0xff);
    std::string source = writeFile("source.bin", content);

    Share pickup;
    pickup.uid = "PickUp01";
    // Markup, quotes and an ampersand in the name go through both the page filling and the quoting
    // of Content-Disposition.
    pickup.fileName = "<img src=x onerror=alert(1)>\"'&.bin";
    pickup.content = content;
    pickup.auth =
        std::make_shared<RecipientAuth>(RecipientAuth::create("pickup", std::nullopt, "024680"));
    Share keyed;
    keyed.uid = "KeyShar2";
    keyed.fileName = "keyed.bin";
    keyed.content = content;
    keyed.blob = true;
    keyed.auth = std::make_shared<RecipientAuth>(RecipientAuth::create("pubkey", alicePub));
    // Set up like the first share but with another code; at the end its session must still be
    // unclaimed.
    Share locked;
    locked.uid = "Locked03";
    locked.fileName = "locked.bin";
    locked.content = content;
    locked.auth =
        std::make_shared<RecipientAuth>(RecipientAuth::create("pickup", std::nullopt, "135790"));
    FixtureProcess remote({"python3", fixturePath("auth/static_server.py")});
    Share relayed;
    relayed.uid = "Relay004";
    relayed.fileName = "relayed.bin";
    relayed.content = content;
    // No mode, code or key is given here, unlike the other three shares, so this one is about the
    // relayed scripts.
    relayed.auth = std::make_shared<RecipientAuth>();
    relayed.staticServer = "http://127.0.0.1:" + std::to_string(remote.port());
    std::vector<Share*> shares{&pickup, &keyed, &locked, &relayed};

    // Port 0 lets the system pick a free port, which is read back below for the base URL.
    http::HttpServer server("127.0.0.1", 0, [&](const http::ConnectionInfo&) {
        return std::make_unique<PageHandler>(shares);
    });
    // serve() needs a thread of its own, because runShell() blocks this one until the browser
    // script has ended.
    std::jthread loop([&] { server.serve(); });

    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::string cmd = "cd '" + browserDir.string() + "' && node auth_page.mjs '" + base + "' '" +
                      source + "' '" + aliceKey + "' '" + malloryKey + "' 2>&1";
    auto [status, output] = test::runShell(cmd);
    // stop() must come before join(), which waits for serve() to return. After both, the shares
    // can be read below without a server thread beside them.
    server.stop();
    loop.join();
    std::error_code ec;
    // With an error code given, a failed clean-up does not throw and hide the results below.
    fs::remove_all(dir, ec);

    // Both the exit status and the script's closing line are checked, so a script that ends early
    // with status 0 still fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("passed: 0 failures"), std::string::npos) << output;
    EXPECT_TRUE(pickup.sessions.claimed());
    EXPECT_TRUE(keyed.sessions.claimed());
    EXPECT_FALSE(locked.sessions.claimed());
    EXPECT_GE(PageHandler::completes.load(), 2);
}

} // namespace
} // namespace pwk
