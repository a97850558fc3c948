// The recipient checks and the download page as the sharing server answers them: the content
// refused until the checks pass, POST /auth and /email/request, the published challenges, the
// filled page and the page's scripts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Settings/Settings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/FixtureProcess.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using testing::bodyOf;
using testing::headerValue;
using testing::RawClient;
using testing::RunningServer;

// Runs a real sharing server on a local port and talks to it over raw HTTP, comparing status
// lines, headers and bodies as they arrive. Each test writes its content into a temporary
// directory, builds the recipient check it needs, starts a share on that file and then sends
// requests one connection at a time. Credentials travel in request headers, or in the session
// cookie that /auth hands out, so what a test proves at one step it must pass on itself at the
// next. Steps within a test depend on their order, because the server keeps failed attempts, the
// claimed session and the checksum record between requests.
const std::string UID = "chkUid7";

// With no CRLF in the reply, find gives npos and substr returns the whole text, so an empty or
// broken reply fails the comparison instead of throwing.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Owns a directory for the length of one test. In a test it is declared before the share that
// reads from it, so the server is destroyed first and the files go afterwards.
struct TempDir {
    TempDir() {
        // The process id separates test binaries running at once, the counter separates
        // directories within one process: process 4321 gets pwk-recipient-4321-0, then
        // pwk-recipient-4321-1.
        path = fs::temp_directory_path() /
               ("pwk-recipient-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing, since an
        // exception leaving a destructor would end the test process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // A function-local static gives one count for the whole process; the constructor increments it
    // through the returned reference.
    static int& counter() {
        static int n = 0;
        return n;
    }
    // The stream is a temporary that is destroyed at the end of its statement, so the text is
    // flushed and closed before the path is returned to a reader.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
    fs::path path;
};

// A running share of one file with the given recipient check, and a way to send it requests. A
// null check leaves the share open to whoever knows the identifier.
struct CheckedShare {
    // Port 0 lets the system pick a free port, which request() reads back from running. The static
    // root is set in the body, before a test can send its first request; tests that never ask for
    // the page leave it empty.
    CheckedShare(const std::string& file, std::shared_ptr<RecipientAuth> auth,
                 const fs::path& staticRoot = {})
        : running(createServer(SourceReader::build(file), 0, UID, "example.test", {}, {},
                               config(std::move(auth)))) {
        running.server->setStaticRoot(staticRoot);
    }
    static ServerConfig config(std::shared_ptr<RecipientAuth> auth) {
        ServerConfig c;
        c.recipientAuth = std::move(auth);
        return c;
    }
    // Opens a new connection for each request, so nothing but the server's own state links two of
    // them. The extra text must be complete header lines, each ending in CRLF, because the blank
    // line that ends the head is added straight after it. The body gets its Content-Length just
    // for POST.
    std::string request(const std::string& method, const std::string& path,
                        const std::string& extra = "", const std::string& body = "") {
        RawClient c(running.port());
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra;
        if (method == "POST")
            head +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        c.send(head + "\r\n" + body);
        // A HEAD reply may announce a Content-Length with no body behind it, so the reader has to
        // be told not to wait for one.
        return c.readReply(method == "HEAD");
    }
    RunningServer running;
};

// Twenty distinct bytes: short enough to compare whole, and the source of the lengths the tests
// expect.
const std::string CONTENT = "0123456789abcdefghij";

// Follows one pickup code through its stages: no code, wrong code, code sent with the request,
// code exchanged for a session, and a second attempt to claim that session.
TEST(RecipientRoutes, PickupCodeGuardsTheContentUntilAuthGrantsTheSession) {
    TempDir dir;
    std::string file = dir.write("data.bin", CONTENT);
    CheckedShare share(file, std::make_shared<RecipientAuth>(
                                 RecipientAuth::create("pickup", std::nullopt, "024680")));
    const std::string dl = "/" + UID + "/download";

    std::string bare = share.request("GET", dl);
    EXPECT_EQ(statusLine(bare), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(bodyOf(bare), "Invalid or missing credentials.");
    EXPECT_EQ(bodyOf(bare).find(CONTENT), std::string::npos);
    // A wrong code gets the same status as a missing one.
    EXPECT_EQ(statusLine(share.request("GET", dl, "X-PWK-Pickup: 111111\r\n")),
              "HTTP/1.1 401 Unauthorized");
    // HEAD describes the content, its name and size, only past the check, and without a body.
    std::string head = share.request("HEAD", dl);
    EXPECT_EQ(statusLine(head), "HTTP/1.1 401 Unauthorized");
    // headerValue gives this marker for a header that is not in the reply, so the file name has
    // not leaked through the refused HEAD.
    EXPECT_EQ(headerValue(head, "Content-Disposition"), "<absent>");
    head = share.request("HEAD", dl, "X-PWK-Pickup: 024680\r\n");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerValue(head, "Content-Length"), std::to_string(CONTENT.size()));

    // The code given with the request itself admits it.
    std::string direct = share.request("GET", dl, "X-PWK-Pickup: 024680\r\n");
    EXPECT_EQ(statusLine(direct), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(direct), CONTENT);

    // The code is read from the header here too; the JSON body does not carry it. The refusal has
    // its own wording, different from that of the download route.
    std::string wrong = share.request("POST", "/" + UID + "/auth", "X-PWK-Pickup: 999999\r\n",
                                      R"({"verify": "code"})");
    EXPECT_EQ(statusLine(wrong), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(bodyOf(wrong), "Invalid pickup code.");
    EXPECT_EQ(headerValue(wrong, "Content-Type"), "text/plain; charset=utf-8");

    std::string granted =
        share.request("POST", "/" + UID + "/auth", "X-PWK-Pickup: 024680\r\n", "{}");
    EXPECT_EQ(statusLine(granted), "HTTP/1.1 204 No Content");
    // The explicit zero length lets a client on a kept-alive connection know that the reply ends
    // with its head.
    EXPECT_EQ(headerValue(granted, "Content-Length"), "0");
    std::string cookie = headerValue(granted, "Set-Cookie");
    // rfind with position 0 tests for a prefix. It is an ASSERT because the token cut out below
    // means nothing if the cookie is missing.
    ASSERT_EQ(cookie.rfind("pwk_dlk=", 0), 0u) << granted;
    // Keeps the name=value pair and drops the attributes after the first semicolon, which is the
    // form a browser sends back.
    std::string token = cookie.substr(0, cookie.find(';'));

    // An unrelated cookie stands first, so the server has to find its own pair within the list
    // rather than at the start of the header. No pickup header is sent: the session alone admits
    // the request.
    std::string withCookie = share.request("GET", dl, "Cookie: other=1; " + token + "\r\n");
    EXPECT_EQ(statusLine(withCookie), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(withCookie), CONTENT);
    // The share's one session is taken: another recipient cannot claim it again.
    std::string second =
        share.request("POST", "/" + UID + "/auth", "X-PWK-Pickup: 024680\r\n", "{}");
    // The code is right, yet the claim is refused. The earlier downloads with the code in the
    // header did not use up the session, since the first /auth after them succeeded.
    EXPECT_EQ(bodyOf(second), "Pickup already claimed.");

    // No e-mail codes on this share: the error page of the route.
    std::string email =
        share.request("POST", "/" + UID + "/email/request", "", R"({"email": "a@b.c"})");
    // Twelve characters cover "HTTP/1.1 400", leaving the reason phrase out of the comparison.
    EXPECT_EQ(statusLine(email).substr(0, 12), "HTTP/1.1 400");
    EXPECT_NE(bodyOf(email).find("Email auth not enabled"), std::string::npos);
}

// Shows that the lock outranks a correct code: once the failures are used up, even the right one
// is turned away.
TEST(RecipientRoutes, RepeatedWrongCodesLockTheContentRoute) {
    TempDir dir;
    std::string file = dir.write("data.bin", CONTENT);
    CheckedShare share(file, std::make_shared<RecipientAuth>(
                                 RecipientAuth::create("pickup", std::nullopt, "135790")));
    const std::string dl = "/" + UID + "/download";
    // Sends 000000 to 000004, five different wrong codes. Each is still answered 401; the lock
    // shows from the sixth request on.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(statusLine(
                      share.request("GET", dl, "X-PWK-Pickup: 00000" + std::to_string(i) + "\r\n")),
                  "HTTP/1.1 401 Unauthorized");
    std::string locked = share.request("GET", dl, "X-PWK-Pickup: 135790\r\n");
    EXPECT_EQ(statusLine(locked), "HTTP/1.1 429 Too Many Requests");
    // Given in seconds: 300 is the 5 minutes named in the body.
    EXPECT_EQ(headerValue(locked, "Retry-After"), "300");
    EXPECT_EQ(bodyOf(locked), "Too many failed attempts. Try again in 5 minutes.");
}

// Plays both sides of a key share: the server knows the public key alone, and the test uses the
// private key to turn the published ciphertext into the proof.
TEST(RecipientRoutes, KeyShareAdmitsTheDecryptedChallengeAndPublishesTheCiphertexts) {
    // The backends are registered before the first cryptographic call, which needs them to make
    // the key pair.
    registerCryptoBackends();
    CryptoInterface crypto;
    TempDir dir;
    auto pair = crypto.generateRSAKeyPair(2048);
    std::string pub = dir.write("r.pwkpub", crypto.serializeRSAPublicKey(pair.publicKey));
    std::string file = dir.write("data.bin", CONTENT);
    // The test keeps its own pointer to the check so that it can compare what the server publishes
    // with what the check holds.
    auto auth = std::make_shared<RecipientAuth>(RecipientAuth::create("pubkey", pub));
    CheckedShare share(file, auth);

    std::string checksum = share.request("GET", "/" + UID + "/checksum");
    ASSERT_EQ(statusLine(checksum), "HTTP/1.1 200 OK");
    auto published = auth->challengeCiphertextsBase64();
    // One recipient key gives one ciphertext. The ASSERT also guards the index 0 used below.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_NE(bodyOf(checksum).find("\"encrypted_challenges\": [\"" + published[0] + "\"]"),
              std::string::npos)
        << bodyOf(checksum);

    // What the recipient's private key recovers from the published entry is the proof.
    Bytes plain = crypto.decryptRSAOAEP(pair.privateKey, auth->getChallengeCiphertexts()[0]);
    // The proof header carries the decrypted bytes in Base64, not the ciphertext.
    std::string proof = base64Encode(plain);
    const std::string dl = "/" + UID + "/download";
    // Well-formed Base64 that is not the decrypted challenge: it is refused for its value.
    EXPECT_EQ(statusLine(share.request("GET", dl, "X-PWK-Proof: AAAA\r\n")),
              "HTTP/1.1 401 Unauthorized");
    std::string ok = share.request("GET", dl, "X-PWK-Proof: " + proof + "\r\n");
    EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(ok), CONTENT);
}

// The content key, the checksum and the status go only to a requester that holds the share
// identifier and has passed the checks; a stranger on the port learns no name, size or path.
TEST(RecipientRoutes, WhatTheChecksProtectIsServedOnlyUnderTheIdentifierAndAfterTheChecks) {
    registerCryptoBackends();
    CryptoInterface crypto;
    std::string recipientKey =
        crypto.serializeRSAPublicKey(crypto.generateRSAKeyPair(2048).publicKey);
    // The serialized key spans several lines, and a JSON string may not hold a raw newline. The
    // loop turns each one into a backslash and an n, and ends because the replacement contains no
    // newline itself.
    std::string initBody = "{\"publicKey\": \"" + recipientKey + "\"}";
    for (std::size_t at; (at = initBody.find('\n')) != std::string::npos;)
        initBody.replace(at, 1, "\\n");
    TempDir dir;
    // A telling name, so that finding "secret-name" in a reply can only mean that the file's name
    // got out.
    std::string file = dir.write("secret-name.bin", CONTENT);
    ServerConfig config;
    // End-to-end encryption makes /e2ee/init answer with a wrapped content key, which is why this
    // test builds its own configuration instead of using CheckedShare.
    config.e2eeEnabled = true;
    config.recipientAuth =
        std::make_shared<RecipientAuth>(RecipientAuth::create("pickup", std::nullopt, "246801"));
    RunningServer running(createServer(SourceReader::build(file), 0, UID, "example.test", {}, {},
                                       config));
    auto request = [&](const std::string& method, const std::string& path,
                       const std::string& extra = "", const std::string& body = "") {
        RawClient c(running.port());
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra;
        if (method == "POST")
            head += "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
        c.send(head + "\r\n" + body);
        return c.readReply(method == "HEAD");
    };
    const std::string code = "X-PWK-Pickup: 246801\r\n";
    // A whole download commits the checksum record the routes below must not hand out.
    ASSERT_EQ(statusLine(request("GET", "/" + UID + "/download", code)), "HTTP/1.1 200 OK");
    // The record follows the hashing pass, which may end after the reply: wait as clients do.
    std::string record;
    // Polls with the right code until the record is ready. The last reply stays in record, both to
    // be printed on failure and to be compared with later replies.
    ASSERT_TRUE(test::waitFor(
        [&] {
            record = bodyOf(request("GET", "/" + UID + "/checksum", code));
            return record.find("\"ready\": true") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << record;
    // Plants an error that holds the full local path in two fields, so that the status replies
    // below have something to leak.
    running.server->setLastError(Dict{{"type", "folder_changed"},
                                      {"detail", "File modified during transfer: " + file},
                                      {"filePath", file},
                                      {"exceptionClass", "FolderChangedException"}});

    struct Case {
        std::string method, path, extra, body;
        std::string status;
    };
    // Paths without the identifier expect 403, even in the row that sends the right code, so the
    // code does not make up for the missing identifier. Paths under the identifier expect 401,
    // both without a credential and with a made-up session cookie.
    const std::vector<Case> refused{
        {"GET", "/status", "", "", "HTTP/1.1 403 Forbidden"},
        {"GET", "/checksum", "", "", "HTTP/1.1 403 Forbidden"},
        {"POST", "/e2ee/init", "", initBody, "HTTP/1.1 403 Forbidden"},
        {"POST", "/e2ee/init", code, initBody, "HTTP/1.1 403 Forbidden"},
        {"GET", "/" + UID + "/status", "", "", "HTTP/1.1 401 Unauthorized"},
        {"POST", "/" + UID + "/e2ee/init", "", initBody, "HTTP/1.1 401 Unauthorized"},
        {"POST", "/" + UID + "/e2ee/init", "Cookie: pwk_dlk=forged\r\n", initBody,
         "HTTP/1.1 401 Unauthorized"},
        {"HEAD", "/", "", "", "HTTP/1.1 403 Forbidden"},
        {"GET", "/", "", "", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : refused) {
        std::string reply = request(c.method, c.path, c.extra, c.body);
        // Names the request in each failure message below, since the expectations are shared by
        // the whole table.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.extra);
        EXPECT_EQ(statusLine(reply), c.status);
        EXPECT_EQ(reply.find("wrappedContentKey"), std::string::npos);
        EXPECT_EQ(reply.find("\"checksum\""), std::string::npos);
        EXPECT_EQ(reply.find(dir.path.string()), std::string::npos);
        // A requester without the identifier must not learn the file's name or size either, so
        // these replies are searched for both.
        if (c.status == "HTTP/1.1 403 Forbidden") {
            EXPECT_EQ(reply.find("secret-name"), std::string::npos) << reply;
            EXPECT_EQ(headerValue(reply, "PWK-FileSize"), "<absent>");
        }
    }
    // Under the identifier without any credential: the challenges' reply, no record, and no
    // failed attempt counted (the five-failure budget would be spent by now otherwise).
    std::string bare = request("GET", "/" + UID + "/checksum");
    EXPECT_EQ(statusLine(bare), "HTTP/1.1 200 OK");
    // The record was ready before this request, so "ready": false shows that it is withheld, not
    // that it is still being computed.
    EXPECT_EQ(bodyOf(bare), "{\"ready\": false, \"algorithm\": \"blake2b\"}");
    EXPECT_EQ(statusLine(request("GET", "/" + UID + "/checksum", "X-PWK-Pickup: 000000\r\n")),
              "HTTP/1.1 401 Unauthorized");

    // After the checks: the key, the record and a status that names no local path.
    std::string init = request("POST", "/" + UID + "/e2ee/init", code, initBody);
    EXPECT_EQ(statusLine(init), "HTTP/1.1 200 OK");
    EXPECT_NE(bodyOf(init).find("wrappedContentKey"), std::string::npos);
    // Compared whole with the record polled earlier, so a later request must give the same text,
    // not merely a ready one.
    EXPECT_EQ(bodyOf(request("GET", "/" + UID + "/checksum", code)), record);
    std::string status = request("GET", "/" + UID + "/status", code);
    EXPECT_EQ(statusLine(status), "HTTP/1.1 200 OK");
    EXPECT_EQ(status.find(dir.path.string()), std::string::npos) << status;
    // The planted detail held the full path; the reply keeps the sentence but cuts the path down
    // to the file name.
    EXPECT_NE(bodyOf(status).find("File modified during transfer: secret-name.bin"),
              std::string::npos)
        << bodyOf(status);
    // The session the page gets from /auth admits the same.
    std::string granted = request("POST", "/" + UID + "/auth", code, "{}");
    std::string cookie = headerValue(granted, "Set-Cookie");
    ASSERT_EQ(cookie.rfind("pwk_dlk=", 0), 0u) << granted;
    std::string session = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    EXPECT_EQ(statusLine(request("POST", "/" + UID + "/e2ee/init", session, initBody)),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(request("GET", "/" + UID + "/checksum", session)), record);
}

// Runs the e-mail check against a local Python process that plays the code service, so that both
// the relayed request and the verification really cross HTTP.
TEST(RecipientRoutes, EmailCodesAreRelayedAndCheckedThroughTheService) {
    testing::FixtureProcess service({"python3", testing::fixturePath("auth/otp_service.py")});
    std::string base = "http://127.0.0.1:" + std::to_string(service.port());
    TempDir dir;
    std::string file = dir.write("data.bin", CONTENT);
    // The allowed address is given in mixed case on purpose; the requests below write it
    // differently and must still match.
    CheckedShare share(file, std::make_shared<RecipientAuth>(RecipientAuth::create(
                                 "email", std::nullopt, std::nullopt, "Alice@Example.com",
                                 base + "/otp/email/request/", base + "/otp/email/verify/")));

    // An address other than the allowed one is refused with a JSON error.
    std::string refused = share.request("POST", "/" + UID + "/email/request", "",
                                        R"({"email": "mallory@example.com"})");
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(bodyOf(refused),
              R"({"error": "This email address is not allowed to download this file."})");
    std::string sent = share.request("POST", "/" + UID + "/email/request", "",
                                     R"({"email": " alice@example.COM", "link": "L"})");
    EXPECT_EQ(statusLine(sent), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(sent), R"({"sent": true})");
    auto call = service.waitFor("\"call\": \"/otp/email/request/\"");
    // An ASSERT, because the optional is dereferenced on the next line.
    ASSERT_TRUE(call);
    // What reached the service is the lower-case form, neither the text the requester typed nor
    // the one the share was configured with.
    EXPECT_NE(call->find("alice@example.com"), std::string::npos) << *call;

    const std::string dl = "/" + UID + "/download";
    // The code goes with the address and the link value "L" used when it was requested; the two
    // downloads below differ in the code alone.
    const std::string who = "X-PWK-EmailAddress: alice@example.com\r\nX-PWK-EmailLink: L\r\n";
    EXPECT_EQ(statusLine(share.request("GET", dl, who + "X-PWK-EmailOTP: 000000\r\n")),
              "HTTP/1.1 401 Unauthorized");
    std::string ok = share.request("GET", dl, who + "X-PWK-EmailOTP: 123456\r\n");
    EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(ok), CONTENT);
}

// Checks the page as a browser gets it: placeholders filled, the name escaped, ranges honoured.
// The page comes without a code although the share requires one, since it is where the recipient
// enters it.
TEST(RecipientRoutes, DownloadPageIsFilledForTheShareAndServedWithRanges) {
    TempDir dir;
    // A name made of HTML's special characters: put into the page unescaped, it would open a tag.
    const std::string name = "<b>&.bin";
    std::string file = dir.write(name, CONTENT);
    fs::path staticRoot = fs::path(PWK_SOURCE_DIR) / "static";
    CheckedShare share(
        file,
        std::make_shared<RecipientAuth>(RecipientAuth::create("pickup", std::nullopt, "024680")),
        staticRoot);
    const std::string pagePath = "/" + UID + "/static/index.html";

    std::string page = share.request("GET", pagePath + "?webrtc=0");
    ASSERT_EQ(statusLine(page), "HTTP/1.1 200 OK");
    std::string html = bodyOf(page);
    EXPECT_EQ(headerValue(page, "Content-Type"), "text/html");
    EXPECT_EQ(headerValue(page, "Content-Length"), std::to_string(html.size()));
    // No template marker may remain, so a placeholder added to the page without a value to fill it
    // fails here.
    EXPECT_EQ(html.find("{{"), std::string::npos);
    EXPECT_EQ(html.find("uid=****"), std::string::npos);
    EXPECT_NE(html.find("const SHARE_UID = \"" + UID + "\";"), std::string::npos);
    EXPECT_NE(html.find("const PICKUP_REQUIRED = true;"), std::string::npos);
    EXPECT_NE(html.find("const PUBKEY_REQUIRED = false;"), std::string::npos);
    // Follows from webrtc=0 in the query, not from the server's configuration.
    EXPECT_NE(html.find("const DISABLE_WEBRTC = true;"), std::string::npos);
    EXPECT_NE(html.find("data-size=\"" + std::to_string(CONTENT.size()) + "\""), std::string::npos);
    // The name appears escaped as &lt;b&gt;&amp;.bin, and the next check makes sure that the raw
    // form is nowhere in the page.
    EXPECT_NE(html.find(">&lt;b&gt;&amp;.bin</div>"), std::string::npos);
    EXPECT_EQ(html.find("<b>&"), std::string::npos);
    EXPECT_NE(html.find(DEFAULT_COPYRIGHT), std::string::npos);
    // A browser landing on the bare link gets the same page.
    std::string landing = share.request("GET", "/" + UID + "?webrtc=0",
                                        "User-Agent: Mozilla/5.0 Chrome/120.0 Safari/537.36\r\n");
    EXPECT_EQ(bodyOf(landing), html);

    std::string part = share.request("GET", pagePath + "?webrtc=0", "Range: bytes=0-14\r\n");
    EXPECT_EQ(statusLine(part), "HTTP/1.1 206 Partial Content");
    // Both ends of a byte range are inclusive, so 0-14 is 15 bytes. The range applies to the
    // filled page, not to the template on disk.
    EXPECT_EQ(bodyOf(part), html.substr(0, 15));
    EXPECT_EQ(headerValue(part, "Content-Range"), "bytes 0-14/" + std::to_string(html.size()));
    // Starts at the page's size, the first offset past its last byte: with 1000 bytes, 0 to 999
    // exist and 1000- asks for nothing. The 416 reply still tells the size.
    std::string beyond = share.request("GET", pagePath + "?webrtc=0",
                                       "Range: bytes=" + std::to_string(html.size()) + "-\r\n");
    EXPECT_EQ(statusLine(beyond).substr(0, 12), "HTTP/1.1 416");
    EXPECT_EQ(headerValue(beyond, "Content-Range"), "bytes */" + std::to_string(html.size()));
    // A range in an unknown unit is ignored and the whole page sent, rather than answered with an
    // error.
    std::string invalid = share.request("GET", pagePath + "?webrtc=0", "Range: pages=1\r\n");
    EXPECT_EQ(statusLine(invalid), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(invalid), html);
    // Without the identifier the page is not served.
    EXPECT_EQ(statusLine(share.request("GET", "/static/index.html")), "HTTP/1.1 403 Forbidden");

    // A template that cannot be read is a server failure; its reason (a local path) is logged,
    // never sent.
    TempDir empty;
    // The root is changed on the running server and applies to the next request; the empty
    // directory has no index.html to read.
    share.running.server->setStaticRoot(empty.path);
    std::string missing = share.request("GET", pagePath);
    EXPECT_EQ(statusLine(missing), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(missing.find("No such file or directory"), std::string::npos) << missing;
    EXPECT_EQ(missing.find(empty.path.string()), std::string::npos) << missing;
}

// Fetches the same worker script from the local static directory and then through another server,
// and checks that the header it depends on survives both ways.
TEST(RecipientRoutes, PageScriptsCarryTheirHeadersLocallyAndWhenRelayed) {
    TempDir dir;
    std::string file = dir.write("data.bin", CONTENT);
    CheckedShare share(file, nullptr, fs::path(PWK_SOURCE_DIR) / "static");
    const std::string worker = "/" + UID + "/static/js/ProgressServiceWorker.js";

    std::string local = share.request("GET", worker);
    ASSERT_EQ(statusLine(local), "HTTP/1.1 200 OK");
    // A service worker's scope is by default limited to its own directory; this header lets a
    // script served from /static/js/ control pages at the root.
    EXPECT_EQ(headerValue(local, "Service-Worker-Allowed"), "/");
    EXPECT_EQ(headerValue(local, "Service-Worker"), "script");
    EXPECT_NE(bodyOf(local).find("relayDownload"), std::string::npos);
    std::string e2ee = share.request("GET", "/" + UID + "/static/js/E2EE.js");
    EXPECT_EQ(statusLine(e2ee), "HTTP/1.1 200 OK");
    // An ordinary script from the same directory does not get the worker's header.
    EXPECT_EQ(headerValue(e2ee, "Service-Worker-Allowed"), "<absent>");

    testing::FixtureProcess remote({"python3", testing::fixturePath("auth/static_server.py")});
    // The setting belongs to the whole process, so the old value is kept and put back once both
    // relayed replies are in hand.
    std::string before = replaceableValue(Replaceable::STATIC_SERVER);
    replaceValue(Replaceable::STATIC_SERVER, "http://127.0.0.1:" + std::to_string(remote.port()));
    std::string relayed = share.request("GET", worker);
    remote.send(R"({"mode": "404"})");
    // Waits for the fixture to confirm its new mode; otherwise the next request could still meet
    // the old one and succeed.
    ASSERT_TRUE(remote.waitFor("\"ack\""));
    std::string failed = share.request("GET", "/" + UID + "/static/js/Checksum.js");
    replaceValue(Replaceable::STATIC_SERVER, before);

    EXPECT_EQ(statusLine(relayed), "HTTP/1.1 200 OK");
    EXPECT_EQ(headerValue(relayed, "Service-Worker-Allowed"), "/");
    EXPECT_EQ(headerValue(relayed, "Cache-Control"), "no-cache");
    // The remote server's 404 is not passed on: the requester sees 502, a failure behind the
    // sharing server.
    EXPECT_EQ(statusLine(failed).substr(0, 12), "HTTP/1.1 502");
    EXPECT_NE(bodyOf(failed).find("Failed to fetch from remote server"), std::string::npos);
}

} // namespace
} // namespace pwk
