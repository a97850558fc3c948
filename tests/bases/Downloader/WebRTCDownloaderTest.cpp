// The download client as a whole against a real sharing server on 127.0.0.1 (and a python
// stand-in for the replies the real server never gives): the road it says it takes,
// protected and encrypted shares, the key prompt, the settings it reads and missing links.

#include <gtest/gtest.h>

#include <signal.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Downloader/TransferSettings.h"
#include "bases/E2EE/UploadStreamEncryptor.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace downloadertest;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The line before an HTTP download names why no peer-to-peer attempt was made: a setting of
// this recipient, the sender's choice, or no peer-to-peer support on this side. Only the last is
// "not supported".
TEST(Downloader, TheHTTPRoadSaysWhyNoPeerToPeerAttemptWasMade) {
    // One row of the table: three conditions that each decide whether peer-to-peer is possible,
    // and the line the client has to print for them. An empty disableWebRTC means the recipient
    // set nothing.
    struct Case {
        std::string what;
        std::optional<std::string> disableWebRTC;
        bool senderOffersPeerToPeer;
        bool attemptHere; // this side can attempt a peer-to-peer download
        std::string said;
    };
    // Each row spoils one condition and leaves the other two in favour of peer-to-peer, so the
    // printed line can be put down to that condition alone.
    const std::vector<Case> cases{
        {"recipient's setting", "True", true, true,
         "Peer-to-peer transfer is switched off (DISABLE_WEBRTC), using HTTP download..."},
        {"sender's --force-relay", std::nullopt, false, true,
         "The sender switched peer-to-peer transfer off, using HTTP download..."},
        {"not possible here", std::nullopt, true, false,
         "WebRTC not supported, using HTTP download..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv disable("DISABLE_WEBRTC", c.disableWebRTC);
        Workspace w(4000);
        ServerConfig config;
        config.defaultWebRTC = c.senderOffersPeerToPeer;
        Share share(w, config);
        Client client;
        // The hook below sets this flag when the client calls it. In the first two rows a working
        // hook is installed, so a false flag shows that the client turned to HTTP before it tried;
        // in the third row the hook is empty.
        bool attempted = false;
        if (c.attemptHere)
            client.downloader.setWebRTCAttempt(
                [&](const WebRTCDownloader::WebRTCAttemptArgs& args, std::stop_token) {
                    attempted = true;
                    return args.url;
                });
        else
            client.downloader.setWebRTCAttempt({});
        client.downloader.downloadFile(share.link(), w.out().string());
        EXPECT_FALSE(attempted);
        EXPECT_TRUE(client.said(c.said)) << ::testing::PrintToString(client.lines);
        // Both sides have to agree: "not supported" is expected in the output of the third row and
        // has to be absent from the first two, where peer-to-peer was switched off rather than
        // impossible.
        EXPECT_EQ(client.said("not supported"), c.said.find("not supported") != std::string::npos);
        EXPECT_TRUE(client.said("Checksum verified"));
    }
}

TEST(Downloader, PasswordAndPickupProtectedShare) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    Workspace w(5000);
    ServerConfig config;
    // The share gets two locks, basic credentials and a pickup code, so that the rows below can
    // fail one while the other is satisfied.
    config.authUser = "user";
    config.authPassword = "s3cret";
    auto auth = std::make_shared<RecipientAuth>(
        RecipientAuth::create("pickup", std::nullopt, std::string("123456")));
    config.recipientAuth = auth;
    Share share(w, config);

    // Each refusal names the option to give, and its run leaves no output file.
    struct Case {
        // An empty credentials or code field is an option the recipient did not give, which has to
        // be told apart from a wrong one.
        const char* what;
        std::optional<BasicCredentials> credentials;
        std::optional<std::string> code;
        std::string message;
    };
    const BasicCredentials good("user", "s3cret");
    // The first two rows carry the right code and fail on the password; the last two carry the
    // right password and fail on the code. Of the four, only the last gets a wrong code past an
    // accepted password, so the table counts one code failure.
    const std::vector<Case> cases{
        {"no password", std::nullopt, "123456",
         "This share needs a password: --auth-password PASSWORD"},
        {"wrong password", BasicCredentials("user", "guess"), "123456",
         "The password was not accepted: check --auth-password PASSWORD and --auth-user "
         "USERNAME"},
        {"no code", good, std::nullopt, "This share needs a pickup code: --pickup-code CODE"},
        {"wrong code", good, "000000",
         "The pickup code was not accepted: check --pickup-code CODE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        try {
            client.downloader.downloadFile(share.link(), w.out("got.bin").string(), c.credentials,
                                           false, c.code);
            ADD_FAILURE() << "no refusal";
        } catch (const DownloadRefused& e) {
            // Only a DownloadRefused is caught here. An exception of another type leaves the test
            // body and fails the test, so the type is checked as well as the text.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(fs::exists(w.out("got.bin")));
    }
    // Each run that offered a wrong code counts one failure of the code check (one that offered
    // none does not): the fifth locks it, and the locked reply says when to try again.
    EXPECT_FALSE(share.running.server->authRateLimiter().isLocked("pickup"));
    // One failure is already counted by the "wrong code" row, so four more runs make 1 + 4 = 5.
    // The share is checked as unlocked before this loop and as locked after it, which pins the
    // limit to that range.
    for (int i = 0; i < 4; ++i) {
        Client client;
        failureOf([&] {
            client.downloader.downloadFile(share.link(), w.out().string(), good, false,
                                           std::string("000000"));
        });
    }
    EXPECT_TRUE(share.running.server->authRateLimiter().isLocked("pickup"));
    Client locked;
    // This run offers the right code, 123456, and is refused all the same: the lock is looked at
    // before the code, and a correct code does not lift it.
    EXPECT_EQ(failureOf([&] {
                  locked.downloader.downloadFile(share.link(), w.out().string(), good, false,
                                                 std::string("123456"));
              }),
              "Too many failed attempts on this share: try again in 5 minutes");
    // Recording a success on the server's limiter clears the lock, so the last download can go
    // through without waiting out the five minutes.
    share.running.server->authRateLimiter().recordSuccess("pickup");
    Client right;
    std::string path = right.downloader.downloadFile(share.link(), w.out().string(),
                                                     BasicCredentials("user", "s3cret"), false,
                                                     std::string("123456"));
    EXPECT_TRUE(readFile(path) == w.content);
}

TEST(Downloader, RecipientKeyProofOpensTheMatchingChallenge) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    Workspace w(4000);
    registerCryptoBackends();
    CryptoInterface crypto;
    // Two unrelated pairs: the share is made for both public keys, while the client will hold only
    // the private half of the second.
    auto other = crypto.generateRSAKeyPair();
    auto mine = crypto.generateRSAKeyPair();
    fs::path otherPub = w.dir / "other.pwkpub", minePub = w.dir / "mine.pwkpub",
             mineKey = w.dir / "mine.pwkkey";
    writeFile(otherPub, crypto.serializeRSAPublicKey(other.publicKey));
    writeFile(minePub, crypto.serializeRSAPublicKey(mine.publicKey));
    writeFile(mineKey, crypto.serializeRSAPrivateKeyPKCS8(mine.privateKey));
    ServerConfig config;
    // The key files are given as one comma-separated list with the foreign key first. A client
    // that answered just the first challenge would fail, so it has to find the one its own key
    // opens.
    config.recipientAuth = std::make_shared<RecipientAuth>(
        RecipientAuth::create("pubkey", otherPub.string() + "," + minePub.string()));
    Share share(w, config);

    Client client;
    std::string path = client.downloader.downloadFile(share.link(), w.out().string(), std::nullopt,
                                                      false, std::nullopt, mineKey.string());
    EXPECT_TRUE(readFile(path) == w.content);
    // A key check this run cannot pass is not tried at all: no failure is counted.
    auto stranger = crypto.generateRSAKeyPair();
    fs::path strangerKey = w.dir / "stranger.pwkkey";
    writeFile(strangerKey, crypto.serializeRSAPrivateKeyPKCS8(stranger.privateKey));
    // Three rounds of two refusals make six runs, more than the five failures that lock the pickup
    // share in the test above. If each run were counted as a failed proof, the limiter check after
    // the loop would have something to show.
    for (int i = 0; i < 3; ++i) {
        Client without;
        EXPECT_EQ(failureOf([&] { without.downloader.downloadFile(share.link(), w.out().string()); }),
                  "This share needs the recipient's private key: --recipient-private-key FILE");
        Client wrongKey;
        // A key that fits neither challenge is reported with the path of its file, so the
        // recipient can see which key was tried.
        EXPECT_EQ(failureOf([&] {
                      wrongKey.downloader.downloadFile(share.link(), w.out().string(),
                                                       std::nullopt, false, std::nullopt,
                                                       strangerKey.string());
                  }),
                  "The private key " + strangerKey.string() +
                      " does not open this share: check --recipient-private-key FILE");
    }
    // The limiter is asked under the same name, "pubkey", that was given to RecipientAuth::create.
    EXPECT_FALSE(share.running.server->authRateLimiter().isLocked("pubkey"));
}

TEST(DownloaderStandIn, GenericAndMissingLinks) {
    Workspace w(3000);
    StandIn s(w, {});
    Client client;
    std::string missing = failureOf([&] {
        client.downloader.downloadFile("http://127.0.0.1:" + std::to_string(s.process.port()) +
                                           "/elsewhere/x.bin",
                                       w.out().string());
    });
    // rfind with position 0 is a test for the start of the text: only the prefix is fixed, and
    // what follows it is left open.
    EXPECT_EQ(missing.rfind("Invalid download URL: ", 0), 0u) << missing;

    // A web server of another kind: a plain download named after the URL.
    StandIn plain(w, {"--generic"});
    std::string host = "http://127.0.0.1:" + std::to_string(plain.process.port());
    Client generic;
    // The name comes from the last part of the path, without the query and with percent codes
    // decoded: "/files/plain%20one.tar?x=1" becomes "plain one.tar".
    std::string path =
        generic.downloader.downloadFile(host + "/files/plain%20one.tar?x=1", w.out().string());
    EXPECT_EQ(path, w.out("plain one.tar").string());
    EXPECT_TRUE(readFile(path) == w.content);
    EXPECT_TRUE(generic.said(
        "⚠️  This is not a Parcelwick URL, downloading directly via HTTP (like wget)..."));
    // The content still arrives whole, but a plain web download does not claim a verified
    // checksum.
    EXPECT_FALSE(generic.said("Checksum verified"));
    // A path that ends in a slash has no last part to take a name from, so the file is called
    // index.html.
    Client index;
    EXPECT_EQ(index.downloader.downloadFile(host + "/files/", w.out().string()),
              w.out("index.html").string());
}

TEST(DownloaderRules, SettingsComeFromTheEnvironmentWhenRead) {
    ::setenv("HTTP_CONNECT_TIMEOUT", "3", 1);
    ::setenv("HTTP_READ_TIMEOUT", "7.5", 1);
    loadDownloadTransferSettings();
    ::setenv("HTTP_READ_TIMEOUT", "99", 1); // too late: read once
    // The variables hold seconds and the settings milliseconds: "3" gives 3000 and "7.5" gives
    // 7500, so fractions count. The 99 set after the load has no effect on the loaded value.
    EXPECT_EQ(downloadTransferSettings().connectTimeout, 3000ms);
    EXPECT_EQ(downloadTransferSettings().readTimeout, 7500ms);
    ::setenv("HTTP_READ_TIMEOUT", "-4", 1);
    // A new value is seen only after another load, so the test has to call it again before it can
    // check how -4 is treated.
    loadDownloadTransferSettings();
    EXPECT_EQ(downloadTransferSettings().readTimeout, 600000ms); // unusable: the default
    ::unsetenv("HTTP_CONNECT_TIMEOUT");
    ::unsetenv("HTTP_READ_TIMEOUT");
    // The loaded settings outlive this test. Loading again with both variables gone puts the
    // defaults back for whatever runs later in the same process.
    loadDownloadTransferSettings();

    // Holds only while the surrounding environment sets none of the downloader's variables.
    EXPECT_EQ(readDownloaderSettings(), DownloaderSettings{});
    ::setenv("WEBRTC_CLI_CONNECTION_TIMEOUT", "5", 1);
    ::setenv("DISABLE_HTTP_FALLBACK", "True", 1);
    ::setenv("WEBRTC_CLI_SIMULATE_STALL", "true", 1); // only "True" switches on
    ::setenv("WEBRTC_CLI_STALL_AFTER_BYTES", "1234", 1);
    // The constructor reads the environment, so the variables have to be set before it runs. The
    // settings are copied into s because the downloader itself is a temporary that is gone after
    // this statement.
    DownloaderSettings s = WebRTCDownloader([](const std::string&) {}).settings();
    EXPECT_EQ(s.connectionTimeout, 5s);
    EXPECT_TRUE(s.disableHTTPFallback);
    EXPECT_FALSE(s.simulateStall);
    EXPECT_EQ(s.stallAfterBytes, 1234);
    // setenv changes the whole process, and unlike ScopedEnv nothing here undoes it, so each name
    // is removed by hand.
    for (const char* n : {"WEBRTC_CLI_CONNECTION_TIMEOUT", "DISABLE_HTTP_FALLBACK",
                          "WEBRTC_CLI_SIMULATE_STALL", "WEBRTC_CLI_STALL_AFTER_BYTES"})
        ::unsetenv(n);
}

TEST(DownloaderRules, AnEncryptedShareWithoutItsManifestIsNeverSavedAsCiphertext) {
    Workspace w(5000);
    struct Case {
        std::vector<std::string> extra;
        std::string failure;
    };
    for (const Case& c : std::vector<Case>{
             {{"--manifest-status", "500"}, "E2EE manifest request failed: HTTP 500"},
             {{"--manifest-status", "404"},
              "The share is marked encrypted but offers no E2EE manifest"},
             {{"--manifest-status", "200"}, // an object without "e2eeEnabled": true
              "The share is marked encrypted but offers no E2EE manifest"},
         }) {
        SCOPED_TRACE(c.failure);
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.end(), {"--mode", "HTTP+E2EE"});
        StandIn s(w, extra);
        Client client;
        EXPECT_EQ(failureOf([&] { client.downloader.downloadFile(s.link(), w.out().string()); }),
                  c.failure);
        // The whole output directory has to be empty, which also rules out a partial file under
        // another name.
        EXPECT_TRUE(fs::is_empty(w.out()));
        // The refusal comes before the ciphertext is asked for, so there is nothing on this side
        // that could be saved by mistake.
        EXPECT_TRUE(requests(s.process, "GET", "/download").empty());
        EXPECT_TRUE(client.said("End-to-end encryption detected"));
    }
}

// An encrypted upload as the service stores it: the ciphertext, and a page whose embedded
// data holds the manifest, the tags, the nonce base and the key commitment.
struct EncryptedUpload {
    explicit EncryptedUpload(const Workspace& w) {
        registerCryptoBackends();
        key = randomBytes(32);
        Bytes nonceBase = randomBytes(12);
        const std::size_t chunk = 4096;
        auto size = static_cast<std::int64_t>(w.content.size());
        UploadStreamEncryptor enc(key, nonceBase, "up.bin", size, chunk);
        std::string cipher;
        // The last piece may be short, as substr stops at the end of the content: 10000 bytes
        // become pieces of 4096, 4096 and 1808.
        for (std::size_t at = 0; at < w.content.size(); at += chunk) {
            std::string_view piece = std::string_view(w.content).substr(at, chunk);
            Bytes c = enc.encryptChunk(
                ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
            cipher.append(c.begin(), c.end());
        }
        // Asked for after the loop, once every piece has gone through the encryptor, because the
        // commit data carries the tags of the encrypted chunks.
        json e2ee = toOrderedJson(Value(enc.buildCommitData()));
        json embedded = {
            {"manifest", {{"filename", "up.bin"}, {"filesize", size}, {"chunkSize", chunk}}},
            {"tags", e2ee["tags"]},
            {"nonceBase", e2ee["nonceBase"]},
            {"commitment", e2ee["commitment"]}};
        std::string text = embedded.dump();
        // compressBound gives the largest size the packed text can reach. compress then replaces
        // packedSize with the real size, and the resize below cuts off the unused tail, which
        // would otherwise be encoded into the page.
        uLongf packedSize = compressBound(text.size());
        std::string packed(packedSize, '\0');
        compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                 reinterpret_cast<const Bytef*>(text.data()), text.size());
        packed.resize(packedSize);
        ciphertext = w.dir / "cipher.bin";
        page = w.dir / "page.html";
        writeFile(ciphertext, cipher);
        // Base64 has no quote characters, so the packed data can stand inside the single-quoted
        // script string without escaping.
        writeFile(page,
                  "<script>const EMBEDDED_E2EE_DATA = '" + base64Encode(packed) + "';</script>");
    }
    std::vector<std::string> standInArgs() const {
        return {"python3",
                fixturePath("downloader/share_standin.py"),
                ciphertext.string(),
                "--uid",
                UID,
                "--mode",
                "HTTP+E2EE+Upload",
                "--page",
                page.string()};
    }
    // The key is in neither file: a test has to hand it to the client itself, in the link or at
    // the prompt.
    Bytes key;
    fs::path ciphertext, page;
};

TEST(DownloadCommandRules, TheKeyPromptStaysOffPipedContent) {
    // The tests of the command start the built program as a child process, so they are skipped
    // where it does not exist.
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(10000);
    EncryptedUpload upload(w);
    FixtureProcess s(upload.standInArgs());
    std::string link = "http://127.0.0.1:" + std::to_string(s.port()) + "/" + UID;
    // A 16-byte key in the link is not the key: the prompt asks, and the right one is typed.
    std::string shortKey = base64Encode(std::string(16, 'k'));
    // Output and messages go to separate files: a prompt that strayed into standard output would
    // make the content comparison fail.
    fs::path out = w.dir / "plain.bin", err = w.dir / "err.txt";
    Outcome r = shell("echo " + base64Encode(upload.key) + " | " + pwkBinary().string() +
                      " --cli download --stdout \"" + link + "#" + shortKey + "\" >" +
                      out.string() + " 2>" + err.string());
    EXPECT_EQ(r.rc, 0) << readFile(err);
    EXPECT_TRUE(readFile(out) == w.content) << readFile(err);
    std::string said = readFile(err);
    EXPECT_NE(said.find("This file is encrypted. Please enter the encryption key:"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Encryption key: "), std::string::npos);
    EXPECT_NE(said.find("✓ Encryption key verified successfully"), std::string::npos);
    EXPECT_NE(said.find("Checksum verified"), std::string::npos);
    // The key in the fragment went to no request.
    for (const auto& line : s.lines())
        EXPECT_EQ(line.find(shortKey), std::string::npos) << line;

    // The right key in the link needs no prompt.
    Outcome direct = shell(pwkBinary().string() + " --cli download --stdout \"" + link + "#" +
                           base64Encode(upload.key) + "\" </dev/null 2>" + err.string() +
                           " | cmp - " + w.source.string());
    // The exit code of a shell pipeline is that of its last command, here cmp, so 0 means the
    // bytes equal the source file. With /dev/null as input, a prompt would have had no key to
    // read.
    EXPECT_EQ(direct.rc, 0) << readFile(err);
    EXPECT_EQ(readFile(err).find("Encryption key: "), std::string::npos);

    struct Case {
        std::string typed, failure;
    };
    // The second row is stopped by its length, 16 bytes; the third has the right length of 32 and
    // fails only when the key is verified.
    for (const Case& c : std::vector<Case>{
             {"", "Download failed: Invalid encryption key: Encryption key is required to "
                  "download this file"},
             {shortKey, "Download failed: Invalid encryption key: Invalid key length: 16 bytes "
                        "(expected 32 bytes for AES-256)"},
             {base64Encode(std::string(32, 'w')),
              "Download failed: Encryption key verification failed - incorrect key provided"},
         }) {
        SCOPED_TRACE(c.typed);
        // The link has no fragment here, so the typed text is the only key the command gets.
        Outcome bad = shell("echo \"" + c.typed + "\" | " + pwkBinary().string() +
                            " --cli download -o " + w.out("k.bin").string() + " " + link);
        EXPECT_EQ(bad.rc, 1) << bad.out;
        EXPECT_NE(bad.out.find(c.failure), std::string::npos) << bad.out;
        EXPECT_FALSE(fs::exists(w.out("k.bin")));
    }
}

TEST(DownloadCommandRules, CtrlCAtTheKeyPromptEndsAtOnce) {
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(10000);
    EncryptedUpload upload(w);
    FixtureProcess s(upload.standInArgs());
    std::string link = "http://127.0.0.1:" + std::to_string(s.port()) + "/" + UID;
    // Standard input stays open and empty: only Ctrl+C can end the prompt.
    FixtureProcess command({"sh", "-c",
                            "echo pid=$$; exec " + pwkBinary().string() + " --cli download -o " +
                                w.out("k.bin").string() + " " + link + " 2>&1"},
                           false);
    // The shell prints its own process id and then turns into pwk through exec, which keeps that
    // id, so the signal reaches the program and not a shell around it. In "pid=4711" the equals
    // sign is at index 3 and the number is read from index 4.
    auto pid = command.waitFor("pid=", 30s);
    ASSERT_TRUE(pid);
    // This hint is waited for before the signal is sent, so that Ctrl+C meets the key prompt and
    // not the start of the program.
    ASSERT_TRUE(
        command.waitFor("(The key should be provided by the person who shared this file)", 60s));
    // The prompt reads a standard input that never ends: the download ends by Ctrl+C alone.
    ::kill(std::atoi(pid->c_str() + pid->find('=') + 1), SIGINT);
    auto ended = command.waitFor("Download cancelled by user", 60s);
    ASSERT_TRUE(ended) << "Ctrl+C did not end the key prompt";
    EXPECT_NE(ended->find("Download failed: Download cancelled by user"), std::string::npos)
        << *ended;
    // The command was still waiting for a key, so it must not have asked for the ciphertext yet.
    EXPECT_TRUE(requests(s, "GET", "/download").empty());
}

} // namespace
} // namespace pwk
