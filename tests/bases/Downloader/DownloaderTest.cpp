// The download command's client against a real sharing server on 127.0.0.1 (and a python
// stand-in for the replies the real server never gives): bytes, resume, E2EE, checksums,
// names, the status watch, Ctrl+C, and the command itself piped into head.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/WebRTCDownloader.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/ServerTestSupport.h"
#include "bases/Server/Types.h"
#include "bases/crypto/CryptoInterface.h"
#include "fixtures/FixtureProcess.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace downloadertest;

// ---- pure helpers -----------------------------------------------------------------------------

TEST(LinkSupport, SplitsLinks) {
    struct Case {
        std::string url, base, uid, fragment;
    };
    for (const Case& c : std::vector<Case>{
             {"https://h.test/abc123", "https://h.test/abc123", "abc123", ""},
             {"https://h.test/abc123/", "https://h.test/abc123/", "abc123", ""},
             {"https://h.test/", "https://h.test", "", ""},
             {"http://127.0.0.1:8080/a/b?x=1#k3y", "http://127.0.0.1:8080/a/b", "b", "k3y"},
         }) {
        SCOPED_TRACE(c.url);
        SplitLink s = splitLink(c.url);
        EXPECT_EQ(s.baseURL, c.base);
        EXPECT_EQ(s.uid, c.uid);
        EXPECT_EQ(s.fragment, c.fragment);
    }
    EXPECT_EQ(buildDownloadURL("https://h.test/uid/", "/e2ee/manifest", true),
              "https://h.test/e2ee/manifest");
    EXPECT_EQ(buildDownloadURL("http://h.test/uid", "/e2ee/tags", true,
                               {{"start", "0"}, {"skip", std::nullopt}, {"n", "a b"}}),
              "http://h.test/uid/e2ee/tags?start=0&n=a+b");
    EXPECT_EQ(buildDownloadURL("https://h.test/a/uid", "download", true),
              "https://h.test/a/uid/download");
}

TEST(LinkSupport, NamesAndOutputPaths) {
    struct Case {
        std::optional<std::string> disposition;
        std::string url;
        bool generic;
        std::string name;
    };
    for (const Case& c : std::vector<Case>{
             {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.bin", "http://h/u", false,
              "résumé.bin"},
             {"attachment; filename=\"a b.txt\"; size=3", "http://h/u", false, "a b.txt"},
             {"attachment; filename=r%C3%A9.bin", "http://h/u", false, "ré.bin"},
             {std::nullopt, "http://h/u", false, "download.bin"},
             {std::nullopt, "http://h/dir/", true, "index.html"},
             {std::nullopt, "http://h/dir/f%20x.tar?q=1", true, "f x.tar"},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(remoteFileName(c.disposition, c.url, c.generic), c.name);
    }
    Workspace w(1);
    EXPECT_EQ(resolveOutputPath(std::nullopt, "../../etc/passwd"), "passwd");
    EXPECT_EQ(resolveOutputPath(w.out().string(), "..\\x\\..\\evil.bin"),
              (w.out() / "evil.bin").string());
    EXPECT_EQ(resolveOutputPath(w.out().string(), ".."), (w.out() / "download.bin").string());
    EXPECT_EQ(resolveOutputPath("-", "a.bin"), "-");
    EXPECT_EQ(resolveOutputPath((w.out() / "new.bin").string(), "a.bin"),
              (w.out() / "new.bin").string());
    EXPECT_EQ(byteCountText(1234567), "1,234,567 bytes");
    EXPECT_EQ(byteCountText(-1), "unknown bytes");
}

// ---- against the real sharing server --------------------------------------------------------

TEST(Downloader, WholeFilesOfEverySizeArriveIntactAndVerified) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1048577}}) {
        SCOPED_TRACE(size);
        Workspace w(size, "file.bin", static_cast<unsigned>(size));
        Share share(w);
        Client client;
        std::string path = client.downloader.downloadFile(share.link(), w.out().string());
        EXPECT_EQ(path, w.out("file.bin").string());
        ASSERT_TRUE(fs::exists(path));
        int status = -1;
        testing::runCommand("cmp -s " + w.source.string() + " " + path, &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(client.said("Peer-to-peer transfer is switched off (DISABLE_WEBRTC), using "
                                "HTTP download..."));
        if (size > 0) {
            EXPECT_TRUE(client.said("Checksum verified"));
        }
    }
}

// The line before an HTTP download names why no peer-to-peer attempt was made: a setting of
// this recipient, the sender's choice, or no peer-to-peer support on this side. Only the last is
// "not supported".
TEST(Downloader, TheHTTPRoadSaysWhyNoPeerToPeerAttemptWasMade) {
    struct Case {
        std::string what;
        std::optional<std::string> disableWebRTC;
        bool senderOffersPeerToPeer;
        bool attemptHere; // this side can attempt a peer-to-peer download
        std::string said;
    };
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
        EXPECT_EQ(client.said("not supported"), c.said.find("not supported") != std::string::npos);
        EXPECT_TRUE(client.said("Checksum verified"));
    }
}

TEST(Downloader, ResumeKeepsThePartialFileAndAsksFromItsLength) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    Workspace w(300000);
    Share share(w);
    fs::path out = w.out("data.bin");
    // Bytes that differ from the source: kept only when the client asks for the rest alone,
    // and found out by the check of the whole file, which the sender hashes for a resume.
    writeFile(out, std::string(1000, 'X'));
    Client client;
    std::string failure = failureOf(
        [&] { client.downloader.downloadFile(share.link(), out.string(), std::nullopt, true); });
    EXPECT_EQ(failure.rfind("Checksum verification failed: local=", 0), 0u) << failure;
    // Never under the final name: the bytes stay in the part file.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(readFile(out.string() + ".part") ==
                std::string(1000, 'X') + w.content.substr(1000));
    EXPECT_TRUE(client.said("Resuming download from"));
    EXPECT_FALSE(client.said("Checksum verified"));

    // The sender's own first bytes: the resumed file is verified.
    fs::remove(out.string() + ".part");
    writeFile(out, w.content.substr(0, 1000));
    Client matching;
    matching.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_TRUE(matching.said("Resuming download from"));
    EXPECT_TRUE(matching.said("Checksum verified"));

    // Complete now: resuming again fetches nothing.
    auto before = share.events.count("/download/create");
    Client again;
    again.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(again.said("File already downloaded"));
    EXPECT_EQ(share.events.count("/download/create"), before);

    // Without resume an existing file is replaced by a fresh download.
    writeFile(out, std::string(500000, 'Y'));
    Client fresh;
    fresh.downloader.downloadFile(share.link(), out.string());
    EXPECT_TRUE(readFile(out) == w.content);
}

TEST(Downloader, CtrlCEndsTheTransferPromptlyAndTheRunResumes) {
    Workspace w(4 * 1048576);
    Share share(w);
    fs::path out = w.out("data.bin");
    Interrupt::reset();
    std::int64_t seen = 0;
    WebRTCDownloader interrupted([](const std::string&) {},
                                 [&seen](std::int64_t received, std::int64_t) {
                                     seen = received;
                                     if (received >= 100000) Interrupt::request();
                                 });
    EXPECT_THROW(interrupted.downloadFile(share.link(), out.string()), UserInterrupt);
    Interrupt::reset();
    EXPECT_FALSE(fs::exists(out)) << "a partial file under the final name";
    auto kept = fs::file_size(out.string() + ".part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, w.content.size());

    Client client;
    client.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(readFile(out) == w.content);
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
}

TEST(Downloader, EncryptedShareDecryptsAndResumesFromAChunkBoundary) {
    Workspace w(3 * 262144 + 1000, "secret.bin");
    Share share(w, e2eeConfig());
    Client client;
    std::string path = client.downloader.downloadFile(share.link(), w.out().string());
    EXPECT_TRUE(readFile(path) == w.content);
    EXPECT_TRUE(client.said("🔒 End-to-end encryption detected"));
    // Only an upload's embedded commitment is checked against a key the user holds.
    EXPECT_FALSE(client.said("Encryption key verified"));
    EXPECT_TRUE(client.said("Checksum verified")); // over the ciphertext, as the sender hashed

    // Plain bytes arrive a chunk at a time: progress reports only moves, never the same count
    // once per network read.
    std::vector<std::int64_t> reports;
    WebRTCDownloader counted(
        [](const std::string&) {},
        [&](std::int64_t received, std::int64_t) { reports.push_back(received); });
    counted.downloadFile(share.link(), w.out("counted.bin").string());
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::adjacent_find(reports.begin(), reports.end(), std::greater_equal<>()) ==
                reports.end());
    EXPECT_EQ(reports.back(), static_cast<std::int64_t>(w.content.size()));

    // A partial file that ends inside chunk 1 is cut back to the start of that chunk.
    fs::path out = w.out("secret.bin");
    writeFile(out, std::string(262144, 'X') + std::string(37856, 'Z'));
    Client resumed;
    resumed.downloader.downloadFile(share.link(), out.string(), std::nullopt, true);
    EXPECT_TRUE(readFile(out) == std::string(262144, 'X') + w.content.substr(262144));
}

TEST(Downloader, PasswordAndPickupProtectedShare) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    Workspace w(5000);
    ServerConfig config;
    config.authUser = "user";
    config.authPassword = "s3cret";
    auto auth = std::make_shared<RecipientAuth>(
        RecipientAuth::create("pickup", std::nullopt, std::string("123456")));
    config.recipientAuth = auth;
    Share share(w, config);

    // Each refusal names the option to give, and its run leaves no output file.
    struct Case {
        const char* what;
        std::optional<BasicCredentials> credentials;
        std::optional<std::string> code;
        std::string message;
    };
    const BasicCredentials good("user", "s3cret");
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
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(fs::exists(w.out("got.bin")));
    }
    // Each run that offered a wrong code counts one failure of the code check (one that offered
    // none does not): the fifth locks it, and the locked reply says when to try again.
    EXPECT_FALSE(share.running.server->authRateLimiter().isLocked("pickup"));
    for (int i = 0; i < 4; ++i) {
        Client client;
        failureOf([&] {
            client.downloader.downloadFile(share.link(), w.out().string(), good, false,
                                           std::string("000000"));
        });
    }
    EXPECT_TRUE(share.running.server->authRateLimiter().isLocked("pickup"));
    Client locked;
    EXPECT_EQ(failureOf([&] {
                  locked.downloader.downloadFile(share.link(), w.out().string(), good, false,
                                                 std::string("123456"));
              }),
              "Too many failed attempts on this share: try again in 5 minutes");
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
    auto other = crypto.generateRSAKeyPair();
    auto mine = crypto.generateRSAKeyPair();
    fs::path otherPub = w.dir / "other.pwkpub", minePub = w.dir / "mine.pwkpub",
             mineKey = w.dir / "mine.pwkkey";
    writeFile(otherPub, crypto.serializeRSAPublicKey(other.publicKey));
    writeFile(minePub, crypto.serializeRSAPublicKey(mine.publicKey));
    writeFile(mineKey, crypto.serializeRSAPrivateKeyPKCS8(mine.privateKey));
    ServerConfig config;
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
    for (int i = 0; i < 3; ++i) {
        Client without;
        EXPECT_EQ(failureOf([&] { without.downloader.downloadFile(share.link(), w.out().string()); }),
                  "This share needs the recipient's private key: --recipient-private-key FILE");
        Client wrongKey;
        EXPECT_EQ(failureOf([&] {
                      wrongKey.downloader.downloadFile(share.link(), w.out().string(),
                                                       std::nullopt, false, std::nullopt,
                                                       strangerKey.string());
                  }),
                  "The private key " + strangerKey.string() +
                      " does not open this share: check --recipient-private-key FILE");
    }
    EXPECT_FALSE(share.running.server->authRateLimiter().isLocked("pubkey"));
}

// ---- against the stand-in -------------------------------------------------------------------

TEST(DownloaderStandIn, ChecksumPassFailAndForeignTransport) {
    Workspace w(70000);
    {
        StandIn good(w, {});
        Client client;
        client.downloader.downloadFile(good.link(), w.out().string());
        EXPECT_TRUE(client.said("Checksum verified"));
        // The receipt goes to the sender with the id and the bytes received.
        EXPECT_TRUE(good.process.waitFor("receivedBytes\\\":70000", std::chrono::seconds(10)));
    }
    {
        StandIn bad(w, {"--checksum", "bad"});
        Client client;
        std::string failure =
            failureOf([&] { client.downloader.downloadFile(bad.link(), w.out().string()); });
        EXPECT_EQ(failure.rfind("Checksum verification failed: local=", 0), 0u) << failure;
        EXPECT_TRUE(readFile(w.out("standin.bin")) == w.content); // the file stays
    }
    {
        StandIn webrtc(w, {"--checksum", "webrtc"});
        Client client;
        client.downloader.downloadFile(webrtc.link(), w.out().string());
        EXPECT_FALSE(client.said("Checksum verified"));
        EXPECT_TRUE(readFile(w.out("standin.bin")) == w.content);
    }
}

TEST(DownloaderStandIn, ResumeRefusedWhenTheServerIgnoresRanges) {
    Workspace w(5000);
    StandIn s(w, {"--no-ranges"});
    fs::path out = w.out("standin.bin");
    writeFile(out, w.content.substr(0, 1000));
    Client client;
    EXPECT_EQ(failureOf([&] {
                  client.downloader.downloadFile(s.link(), out.string(), std::nullopt, true);
              }),
              "Server does not support resume");
    // Nothing appended: the partial file waits as the part file for a later resume.
    EXPECT_TRUE(readFile(out.string() + ".part") == w.content.substr(0, 1000));
    EXPECT_TRUE(s.process.waitFor("\"range\": \"bytes=1000-\"", std::chrono::seconds(5)));
}

TEST(DownloaderStandIn, HostileNameStaysInTheOutputFolder) {
    Workspace w(100);
    StandIn s(w, {"--disposition", "attachment; filename*=UTF-8''..%2F..%2Fevil.bin"});
    Client client;
    std::string path = client.downloader.downloadFile(s.link(), w.out().string());
    EXPECT_EQ(path, w.out("evil.bin").string());
    EXPECT_TRUE(readFile(path) == w.content);
    EXPECT_FALSE(fs::exists(w.dir / "evil.bin"));
}

TEST(DownloaderStandIn, SenderFailureEndsABlockedRead) {
    Workspace w(200000);
    StandIn s(w, {"--stall", "--status-error", "FolderChangedException"});
    Client client;
    client.downloader.statusPollInterval = std::chrono::milliseconds(100);
    auto started = std::chrono::steady_clock::now();
    try {
        client.downloader.downloadFile(s.link(), w.out().string());
        ADD_FAILURE() << "no failure";
    } catch (const FolderChangedException& e) {
        EXPECT_STREQ(e.what(), "The folder changed on the sender's side");
    }
    // The stand-in holds the body for 30 s; the watch ends it long before.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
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
    EXPECT_EQ(missing.rfind("Invalid download URL: ", 0), 0u) << missing;

    // A web server of another kind: a plain download named after the URL.
    StandIn plain(w, {"--generic"});
    std::string host = "http://127.0.0.1:" + std::to_string(plain.process.port());
    Client generic;
    std::string path =
        generic.downloader.downloadFile(host + "/files/plain%20one.tar?x=1", w.out().string());
    EXPECT_EQ(path, w.out("plain one.tar").string());
    EXPECT_TRUE(readFile(path) == w.content);
    EXPECT_TRUE(generic.said(
        "⚠️  This is not a Parcelwick URL, downloading directly via HTTP (like wget)..."));
    EXPECT_FALSE(generic.said("Checksum verified"));
    Client index;
    EXPECT_EQ(index.downloader.downloadFile(host + "/files/", w.out().string()),
              w.out("index.html").string());
}

// ---- the command ----------------------------------------------------------------------------

TEST(DownloadCommand, StdoutIntoHeadFailsAndTheDataComesAlone) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    fs::path pwk = fs::path(PWK_BINARY_DIR) / "pwk";
    if (!fs::exists(pwk)) GTEST_SKIP() << "pwk not built";
    Workspace w(3 * 1048576);
    Share share(w);
    fs::path head = w.dir / "head.bin", err = w.dir / "err.txt";
    int status = -1;
    std::string rc = testing::runCommand(
        "bash -c 'set -o pipefail; " + pwk.string() + " --cli download --stdout " + share.link() +
            " 2>" + err.string() + " | head -c 1000 >" + head.string() + "; echo $?'",
        &status);
    // The reader took 1000 bytes of 3 MiB: never reported as a complete download.
    EXPECT_EQ(rc, "1\n") << readFile(err);
    // Said in plain words, without the report block of unexpected failures.
    EXPECT_NE(readFile(err).find("The program reading standard output closed it: the download "
                                 "stopped early\n"),
              std::string::npos)
        << readFile(err);
    EXPECT_EQ(readFile(err).find("Oops"), std::string::npos) << readFile(err);
    EXPECT_TRUE(readFile(head) == w.content.substr(0, 1000));

    // The whole stream: data alone on standard output, the messages on standard error.
    fs::path whole = w.dir / "whole.bin";
    rc = testing::runCommand("bash -c '" + pwk.string() + " --cli download --stdout " +
                             share.link() + " 2>" + err.string() + " >" + whole.string() +
                             "; echo $?'");
    EXPECT_EQ(rc, "0\n") << readFile(err);
    EXPECT_TRUE(readFile(whole) == w.content);
    EXPECT_NE(readFile(err).find("Download complete"), std::string::npos);

    // To a file: "Downloaded: {path}".
    std::string said = testing::runCommand("cd " + w.out().string() + " && " + pwk.string() +
                                           " --cli download " + share.link() + " 2>&1; echo rc=$?");
    EXPECT_NE(said.find("Downloaded: data.bin"), std::string::npos) << said;
    EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
    EXPECT_TRUE(readFile(w.out("data.bin")) == w.content);
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

TEST(DownloadCommand, CtrlCEndsAStalledDownloadWithTheExitLine) {
    fs::path pwk = fs::path(PWK_BINARY_DIR) / "pwk";
    if (!fs::exists(pwk)) GTEST_SKIP() << "pwk not built";
    Workspace w(400000);
    StandIn s(w, {"--stall"}); // half the body, then 30 s of silence
    fs::path out = w.out("part.bin");
    fs::path part = w.out("part.bin.part");
    auto started = std::chrono::steady_clock::now();
    std::string said =
        testing::runCommand("bash -c '" + pwk.string() + " --cli download " + s.link() + " -o " +
                            out.string() + " >" + (w.dir / "log.txt").string() +
                            " 2>&1 & pid=$!; "
                            // Ctrl+C once the stand-in's half of the body has arrived.
                            "for i in $(seq 300); do [ \"$(stat -c %s " +
                            part.string() +
                            " 2>/dev/null)\" = 200000 ] && break; sleep 0.1; done; kill -INT $pid; "
                            "wait $pid; echo rc=$?'");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_NE(said.find("rc=130"), std::string::npos) << said; // interrupted is no success
    EXPECT_NE(readFile(w.dir / "log.txt").find("Exiting on user request (Ctrl+C)..."),
              std::string::npos)
        << readFile(w.dir / "log.txt");
    // What arrived before the stall stays for a resume.
    EXPECT_EQ(fs::file_size(part), 200000u);
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
} // namespace pwk
