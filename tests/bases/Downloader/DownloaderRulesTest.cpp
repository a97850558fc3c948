// The download client's rules pinned against loopback servers: the classification and its
// headers, encrypted shares that must never be saved as ciphertext, resume ranges, names a
// sender chooses, special outputs, the key prompt, a stalled server, a corrupting relay, the
// task loop and the hand-over from a failed peer-to-peer attempt.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <random>

#include "bases/Checksum/Blake2.h"
#include "bases/Downloader/DownloaderLoop.h"
#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/ReceiveHasher.h"
#include "bases/Downloader/TransferSettings.h"
#include "bases/E2EE/UploadStreamEncryptor.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using namespace downloadertest;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The JSON request lines the stand-in logged, of one method and a path ending.
std::vector<json> requests(FixtureProcess& p, const std::string& method,
                           const std::string& pathEnd) {
    std::vector<json> out;
    for (const auto& line : p.lines()) {
        // With exceptions switched off, text that is not JSON parses to a discarded value, which
        // is_object() then rejects; ordinary log lines are skipped this way.
        json j = json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("method") || j["method"] != method) continue;
        std::string path = j["path"].get<std::string>();
        // Cuts the query so the ending is matched on the path alone: "/u/download?x=1" becomes
        // "/u/download". Without a '?' find gives npos and substr keeps everything.
        path = path.substr(0, path.find('?'));
        if (path.ends_with(pathEnd)) out.push_back(j);
    }
    return out;
}

// Newlines pass, as they end ordinary output lines; tab, escape and delete count. The cast matters
// where char is signed: UTF-8 bytes from 0x80 up would be negative there and be taken for control
// bytes.
bool hasControlByte(const std::string& text) {
    for (char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) return true;
    return false;
}

// Runs a shell command line; its output and exit code.
struct Outcome {
    std::string out;
    // Stays -1 until shell() has read a code from the output.
    int rc = -1;
};
// Runs the line in an inner bash with stderr joined to stdout, and lets the outer shell print the
// exit code behind it. The line sits between single quotes, so it must contain none itself;
// variables such as $! are left for the inner bash to expand.
Outcome shell(const std::string& line) {
    Outcome r;
    r.out = testing::runCommand("bash -c '" + line + "' 2>&1; echo \"rc=$?\"");
    // Searches from the end, so an "rc=" printed by the command itself is not mistaken for the
    // appended one. For "done\nrc=1\n" the code becomes 1 and the output is cut back to "done\n".
    auto at = r.out.rfind("rc=");
    r.rc = std::atoi(r.out.c_str() + at + 3);
    r.out.resize(at);
    return r;
}

// ---- pure rules -----------------------------------------------------------------------------

TEST(DownloaderRules, LinkSplittingEdgeCases) {
    struct Case {
        std::string url, base, uid;
    };
    // The identifier is the last path segment, with query and fragment dropped. A trailing slash
    // stays in the base behind an identifier but goes when the link names only a host.
    for (const Case& c : std::vector<Case>{
             {"https://h.test/uid7", "https://h.test/uid7", "uid7"},
             {"https://h.test/uid7/", "https://h.test/uid7/", "uid7"},
             {"https://h.test/", "https://h.test", ""},
             {"https://h.test", "https://h.test", ""},
             {"http://h.test:81/a/uid7?q=1#frag", "http://h.test:81/a/uid7", "uid7"},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(splitLink(c.url).baseURL, c.base);
        EXPECT_EQ(splitLink(c.url).uid, c.uid);
    }
    // The identifier is dropped only from "https://host/<one segment>[/]".
    EXPECT_EQ(buildDownloadURL("https://h.test/uid7", "/checksum", true),
              "https://h.test/checksum");
    // The same link over plain http keeps its identifier, so the scheme takes part in the choice.
    EXPECT_EQ(buildDownloadURL("http://h.test/uid7", "/checksum", true),
              "http://h.test/uid7/checksum");
    EXPECT_EQ(buildDownloadURL("https://h.test/a/b", "x", true), "https://h.test/a/b/x");
    // A parameter without a value is left out altogether, a space becomes '+', and '&' is escaped
    // so that it can't start another parameter.
    EXPECT_EQ(buildDownloadURL("https://h.test/u", "/offer", false,
                               {{"offset", std::nullopt}, {"peer", "a b&c"}}),
              "https://h.test/u/offer?peer=a+b%26c");
}

TEST(DownloaderRules, SenderNamesNeverCarryControlBytesNorReplaceFiles) {
    struct Case {
        std::string disposition, name;
    };
    // Control bytes become '_' one by one: "%1B%5B31m" decodes to an escape and "[31m", and only
    // the escape is replaced. The encoded filename* wins over a plain filename, and of "../../x"
    // only the last segment remains.
    for (const Case& c : std::vector<Case>{
             {"attachment; filename*=UTF-8''ctl%1B%5B31mred%07.txt", "ctl_[31mred_.txt"},
             {"attachment; filename=victim%00.txt", "victim_.txt"},
             {"attachment; filename*=UTF-8''na%C3%AFve.txt", "naïve.txt"},
             {"attachment; filename=\"q u.txt\"", "q u.txt"},
             {"attachment; filename=a.txt; filename*=UTF-8''b%C3%A9.txt", "bé.txt"},
             {"attachment; filename*=UTF-8''..%2F..%2Fx", "x"},
             {"attachment; filename=del%7F.txt", "del_.txt"},
             // "-" is standard output only when the user says so; dots alone name a folder.
             {"attachment; filename=-", "download.bin"},
             {"attachment; filename=...", "download.bin"},
             {"attachment; filename=.bashrc", "_bashrc"},
         }) {
        SCOPED_TRACE(c.disposition);
        // The two steps work as a pair: remoteFileName gets the name out of the header or URL,
        // safeFileName makes it fit for the disk.
        EXPECT_EQ(safeFileName(remoteFileName(c.disposition, "http://h/u", false)), c.name);
    }
    Workspace w(1);
    writeFile(w.out("report.pdf"), "mine");
    writeFile(w.out("report (1).pdf"), "mine too");
    writeFile(w.out(".bashrc"), "rc");
    // With the plain name and "(1)" both taken, the count goes on to 2. The number goes before the
    // extension, but ".bashrc" has none, so there it goes at the end.
    EXPECT_EQ(freeOutputPath(w.out("report.pdf").string()), w.out("report (2).pdf").string());
    EXPECT_EQ(freeOutputPath(w.out(".bashrc").string()), w.out(".bashrc (1)").string());
    EXPECT_EQ(freeOutputPath(w.out("new.bin").string()), w.out("new.bin").string());

    // Output paths: a name from the server moves aside unless a resume finds the part file of
    // that very name; a path from the user keeps the rule that the file is replaced.
    WebRTCDownloader d([](const std::string&) {});
    struct PathCase {
        std::optional<std::string> output;
        std::string name;
        bool resume;
        fs::path expected;
    };
    writeFile(w.out("notes.txt"), "mine");
    // This part file is what lets a resume keep the name "notes.txt" though that file exists;
    // "report.pdf" has no part file and so moves aside even with resume on.
    writeFile(w.out("notes.txt.part"), "half");
    fs::create_symlink(w.out("notes.txt"), w.out("linked.txt.part"));
    // When the output is a folder, the name from the server is used inside it. A full file path is
    // the user's own choice and comes back unchanged, as does "-".
    for (const PathCase& c : std::vector<PathCase>{
             {w.out().string(), "report.pdf", false, w.out("report (2).pdf")},
             {w.out().string(), "report.pdf", true, w.out("report (2).pdf")},
             {w.out().string(), "notes.txt", true, w.out("notes.txt")},
             {w.out().string(), "notes.txt", false, w.out("notes (1).txt")},
             {w.out().string(), "linked.txt", true, w.out("linked.txt")},
             {w.out("report.pdf").string(), "report.pdf", false, w.out("report.pdf")},
             {std::string("-"), "report.pdf", false, "-"},
         }) {
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(d._chooseOutputPath(c.output, c.name, c.resume), c.expected.string());
    }
}

TEST(DownloaderRules, ResumePositionTable) {
    Workspace w(1);
    WebRTCDownloader d([](const std::string&) {});
    fs::path f = w.out("part.bin");
    struct Case {
        std::string what;
        std::size_t existing; // bytes in the file before; npos: no file
        std::int64_t size;
        bool allowResume;
        // The chunk size of an encrypted transfer; nullopt stands for a plain one, which can go on
        // from any byte.
        std::optional<std::size_t> chunk;
        std::int64_t position;
        std::size_t after; // npos: file deleted
    };
    const auto none = std::string::npos;
    // The position returned and the file left on disk must agree, as the next bytes are added
    // there. For 1500 bytes in chunks of 1024, only one whole chunk counts: the position is 1024
    // and the file is cut to 1024.
    for (const Case& c : std::vector<Case>{
             {"no file", none, 5000, true, std::nullopt, 0, none},
             {"partial, resume", 1000, 5000, true, std::nullopt, 1000, 1000},
             {"partial, no resume", 1000, 5000, false, std::nullopt, 0, none},
             {"complete", 5000, 5000, true, std::nullopt, 5000, 5000},
             {"unknown size, resume", 700, -1, true, std::nullopt, 700, 700},
             {"unknown size, no resume", 700, -1, false, std::nullopt, 0, none},
             {"encrypted, inside a chunk", 1500, 5000, true, 1024, 1024, 1024},
             // Complete first: a whole file that is not a chunk multiple is not cut.
             {"encrypted, complete", 5000, 5000, true, 1024, 5000, 5000},
         }) {
        SCOPED_TRACE(c.what);
        // Each row starts from its own file state, so what the row before left has to go first.
        fs::remove(f);
        if (c.existing != none) writeFile(f, std::string(c.existing, 'a'));
        EXPECT_EQ(d._handleResumeLogic(f.string(), c.size, c.allowResume, c.chunk), c.position);
        if (c.after == none)
            EXPECT_FALSE(fs::exists(f));
        else
            EXPECT_EQ(fs::file_size(f), c.after);
    }
    // A device is written afresh and never deleted.
    EXPECT_EQ(d._handleResumeLogic("/dev/null", 5000, true), 0);
    EXPECT_TRUE(fs::exists("/dev/null"));
    // A symbolic link is no part file of ours: it goes, and what it points to stays as it was.
    fs::path target = w.out("target.bin");
    writeFile(target, std::string(1000, 't'));
    // The last row of the table left a regular file here, and create_symlink fails on a name that
    // exists.
    fs::remove(f);
    fs::create_symlink(target, f);
    EXPECT_EQ(d._handleResumeLogic(f.string(), 5000, true), 0);
    // symlink_status looks at the link itself; a plain exists() would follow it and report on the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f)));
    EXPECT_EQ(readFile(target), std::string(1000, 't'));
}

TEST(DownloaderRules, SettingsComeFromTheEnvironmentWhenRead) {
    ::setenv("HTTP_CONNECT_TIMEOUT", "3", 1);
    ::setenv("HTTP_READ_TIMEOUT", "7.5", 1);
    // Takes the two variables into settings shared by the process. Values are in seconds and may
    // have a fraction: "7.5" becomes 7500 ms.
    loadDownloadTransferSettings();
    ::setenv("HTTP_READ_TIMEOUT", "99", 1); // too late: read once
    EXPECT_EQ(downloadTransferSettings().connectTimeout, 3000ms);
    EXPECT_EQ(downloadTransferSettings().readTimeout, 7500ms);
    ::setenv("HTTP_READ_TIMEOUT", "-4", 1);
    // Only this second load sees the changed environment. A negative time-out is refused and the
    // default of 600000 ms taken, rather than the earlier 7500 ms being kept.
    loadDownloadTransferSettings();
    EXPECT_EQ(downloadTransferSettings().readTimeout, 600000ms); // unusable: the default
    ::unsetenv("HTTP_CONNECT_TIMEOUT");
    ::unsetenv("HTTP_READ_TIMEOUT");
    // The loaded settings outlive this test, so they are read once more with the variables gone,
    // to give later tests the defaults.
    loadDownloadTransferSettings();

    // Holds only if the test process was started with none of the downloader's variables set.
    EXPECT_EQ(readDownloaderSettings(), DownloaderSettings{});
    ::setenv("WEBRTC_CLI_CONNECTION_TIMEOUT", "5", 1);
    ::setenv("DISABLE_HTTP_FALLBACK", "True", 1);
    ::setenv("WEBRTC_CLI_SIMULATE_STALL", "true", 1); // only "True" switches on
    ::setenv("WEBRTC_CLI_STALL_AFTER_BYTES", "1234", 1);
    // The variables must be set before the downloader is built, as its settings come from the
    // environment at that point.
    DownloaderSettings s = WebRTCDownloader([](const std::string&) {}).settings();
    EXPECT_EQ(s.connectionTimeout, 5s);
    EXPECT_TRUE(s.disableHTTPFallback);
    EXPECT_FALSE(s.simulateStall);
    EXPECT_EQ(s.stallAfterBytes, 1234);
    for (const char* n : {"WEBRTC_CLI_CONNECTION_TIMEOUT", "DISABLE_HTTP_FALLBACK",
                          "WEBRTC_CLI_SIMULATE_STALL", "WEBRTC_CLI_STALL_AFTER_BYTES"})
        ::unsetenv(n);
}

TEST(DownloaderRules, TheHashingThreadSeesEveryByteInOrder) {
    // The piece sizes below are built from the hasher's own block size, so they keep hitting the
    // block edges if that constant changes.
    const std::size_t block = ReceiveHasher::BLOCK_SIZE;
    std::string data = seededBytes(5 * block + 12345, 9);
    // Piece sizes that end before, on and across block boundaries, and many tiny ones.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, block - 1, block, block + 1,
                              3 * block + 17, data.size()}) {
        SCOPED_TRACE(piece);
        // One-byte pieces stop after 100000 bytes, so the reference below must hash `total` bytes
        // and not the whole of `data`.
        std::size_t total = piece == 1 ? 100000 : data.size();
        ReceiveHasher hasher;
        for (std::size_t at = 0; at < total; at += piece) {
            std::size_t n = std::min(piece, total - at);
            hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n));
        }
        Blake2bHasher reference;
        reference.update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), total));
        EXPECT_EQ(hasher.hexDigest(), reference.hexDigest());
        // Asking for the digest closes the hasher: even an empty update is refused afterwards.
        EXPECT_THROW(hasher.update(ByteView()), RuntimeError);
    }
    // With no update at all the digest is that of empty input, so a transfer of zero bytes can be
    // checked as well.
    ReceiveHasher empty;
    EXPECT_EQ(empty.hexDigest(), Blake2bHasher().hexDigest());
}

// ---- the task loop and the hand-over to HTTP --------------------------------------------------

TEST(DownloaderLoopTest, RunsWorkInOrderAndClosesWhileATaskHangs) {
    DownloaderLoop loop;
    // The loop's thread appends and this one reads; waiting on both results first puts the writes
    // before the read.
    std::vector<int> order;
    auto a = loop.post([&] {
        order.push_back(1);
        return 1;
    });
    auto b = loop.post([&] {
        order.push_back(2);
        return std::string("two");
    });
    EXPECT_EQ(DownloaderLoop::waitInterruptibly(a), 1);
    EXPECT_EQ(DownloaderLoop::waitInterruptibly(b), "two");
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The exception travels through the task's result and is thrown again in the waiting thread,
    // so the loop survives it and can run the next task.
    auto thrown = loop.post([]() -> int { throw ValueError("inside"); });
    EXPECT_THROW(DownloaderLoop::waitInterruptibly(thrown), ValueError);

    // Ctrl+C ends the wait, not the task.
    std::promise<void> release;
    // The lambda keeps its own copy of the shared future, so the gate stays valid for the task
    // however long it runs.
    auto gate = release.get_future().share();
    auto hung = loop.post([gate] {
        gate.wait();
        return 0;
    });
    // Set before the wait begins: the wait must notice a request already made, not only one that
    // arrives meanwhile.
    Interrupt::request();
    EXPECT_THROW(DownloaderLoop::waitInterruptibly(hung), UserInterrupt);
    Interrupt::reset();
    loop.close(); // gives up waiting for the hung task
    EXPECT_TRUE(loop.running());
    // Has to come before get() and the second close(), as the task would otherwise still be
    // waiting at the gate.
    release.set_value();
    EXPECT_EQ(hung.get(), 0);
    loop.close();
    EXPECT_FALSE(loop.running());
}

TEST(DownloaderLoopTest, AFailedPeerToPeerAttemptHandsOverToHTTPFromItsBytes) {
    Workspace w(400000);
    Share share(w);
    fs::path out = w.out("data.bin");
    // An attempt that fails before it chose its output; meanwhile files of the same names
    // appeared that this run did not write.
    auto partial = [&](const WebRTCDownloader::WebRTCAttemptArgs& args, std::stop_token) {
        EXPECT_NE(std::this_thread::get_id(), std::thread::id());
        // Both files hold bytes that differ from the share's, so resuming from either would spoil
        // the content compared below.
        writeFile(out, std::string(123456, 'u'));
        writeFile(out.string() + ".part", std::string(123456, 'p'));
        // The return after the throw is never reached, but it gives the lambda its return type;
        // without it the type would be void, which does not fit an attempt that yields a path.
        throw RuntimeError("WebRTC connection failed before download completed");
        return args.url;
    };
    {
        Client client;
        // Puts the lambda in place of the real peer-to-peer attempt, so its failure is certain and
        // needs no network.
        client.downloader.setWebRTCAttempt(partial);
        ::setenv("DISABLE_WEBRTC", "False", 1);
        std::string path = client.downloader.downloadFile(share.link(), out.string());
        EXPECT_EQ(path, out.string());
        // The user named this path, so the file the attempt wrote there is replaced and not moved
        // aside from.
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_FALSE(fs::exists(out.string() + ".part"));
        EXPECT_TRUE(client.said("Attempting WebRTC download..."));
        // None of those bytes counted: the whole content came and was verified.
        EXPECT_TRUE(client.said("Checksum verified"));
    }
    {
        ::setenv("DISABLE_WEBRTC", "True", 1);
        Client client;
        client.downloader.setWebRTCAttempt(partial);
        client.downloader.downloadFile(share.link(), out.string());
        // With the switch on, the attempt is passed over and HTTP used directly, and the user is
        // told why.
        EXPECT_TRUE(client.said("Peer-to-peer transfer is switched off (DISABLE_WEBRTC), using "
                                "HTTP download..."));
        EXPECT_TRUE(client.said("Checksum verified"));
        ::unsetenv("DISABLE_WEBRTC");
    }
    {
        ::setenv("DISABLE_HTTP_FALLBACK", "True", 1);
        // Built while the variable is set and keeps the setting, so the variable can be taken away
        // again before the download starts.
        Client client;
        ::unsetenv("DISABLE_HTTP_FALLBACK");
        client.downloader.setWebRTCAttempt(partial);
        // With the fallback off, the attempt's own error reaches the caller unchanged instead of
        // starting an HTTP download.
        EXPECT_EQ(failureOf([&] { client.downloader.downloadFile(share.link(), out.string()); }),
                  "WebRTC connection failed before download completed");
    }
    {
        // Ctrl+C while the attempt runs: it is told to stop, and the interrupt goes on.
        Client client;
        // Atomic because the attempt sets it while running under the downloader and this thread
        // reads it afterwards.
        std::atomic<bool> stopped{false};
        client.downloader.setWebRTCAttempt(
            [&](const WebRTCDownloader::WebRTCAttemptArgs&, std::stop_token stop) {
                Interrupt::request();
                // Leaves only when told to stop, so if the interrupt were not passed on as a stop
                // request this test would hang rather than fail.
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(10ms);
                stopped = true;
                return std::string();
            });
        EXPECT_THROW(client.downloader.downloadFile(share.link(), out.string()), UserInterrupt);
        Interrupt::reset();
        // Already true when downloadFile has thrown, so the call waits for the attempt to end; the
        // lambda's references to local variables depend on that.
        EXPECT_TRUE(stopped.load());
    }
}

// ---- against the stand-in -------------------------------------------------------------------

TEST(DownloaderRules, EveryRequestCarriesTheCredentialsAndRecipientHeaders) {
    Workspace w(20000);
    const std::string ua = WebRTCDownloader::USER_AGENT;
    // Modes: PWK headers on every reply; only "/download" says what it is; a reverse proxy
    // that hides the HEAD headers.
    for (std::vector<std::string> extra :
         std::vector<std::vector<std::string>>{{}, {"--mode-on-download-only"}, {"--caddy"}}) {
        // The password contains a space, so the checks below also show that it enters the header
        // as it stands.
        extra.insert(extra.end(), {"--auth", "ann:pa ss:1"});
        SCOPED_TRACE(extra.front());
        StandIn s(w, extra);
        Client client;
        // The folder is given as output, so the file takes the server's name; the credentials and
        // the pickup code are the values looked for in the request log.
        std::string path = client.downloader.downloadFile(s.link(), w.out().string(),
                                                          BasicCredentials("ann", "pa ss:1"), false,
                                                          std::string("424242"), std::nullopt);
        EXPECT_TRUE(readFile(path) == w.content);
        EXPECT_TRUE(client.said("Checksum verified"));
        // Frees the name for the next mode, where the file would otherwise be moved aside to a
        // numbered name.
        fs::remove(path);
        const std::string basic = "Basic " + base64Encode(std::string("ann:pa ss:1"));
        // Counted because the loop alone would also pass on a log without any request in it.
        std::size_t seen = 0;
        for (const auto& line : s.process.lines()) {
            json j = json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("headers")) continue;
            ++seen;
            EXPECT_EQ(j["headers"].value("Authorization", ""), basic) << line;
        }
        EXPECT_GE(seen, 4u);
        auto gets = requests(s.process, "GET", "/download");
        ASSERT_FALSE(gets.empty());
        // Looks at the last GET, the one that came after any earlier tries.
        EXPECT_EQ(gets.back()["headers"].value("X-PWK-Pickup", ""), "424242");
        EXPECT_EQ(gets.back()["headers"].value("User-Agent", ""), ua);
        for (const auto& status : requests(s.process, "GET", "/status"))
            EXPECT_EQ(status["headers"].value("X-PWK-Pickup", ""), "424242");
        auto heads = requests(s.process, "HEAD", "/download");
        ASSERT_FALSE(heads.empty());
        EXPECT_EQ(heads.back()["headers"].value("X-PWK-Pickup", ""), "424242");
    }
}

TEST(DownloaderRules, AnEncryptedShareWithoutItsManifestIsNeverSavedAsCiphertext) {
    Workspace w(5000);
    struct Case {
        std::vector<std::string> extra;
        std::string failure;
    };
    // Each row spoils the manifest in another way: a server error, a missing one, and a reply that
    // does not declare encryption. A server error is reported with its code, the other two as an
    // absent manifest.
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
        // The folder must be empty, so not even a part file may be left.
        EXPECT_TRUE(fs::is_empty(w.out()));
        // The failure has to come before the content is asked for, not after ciphertext has
        // arrived.
        EXPECT_TRUE(requests(s.process, "GET", "/download").empty());
        EXPECT_TRUE(client.said("End-to-end encryption detected"));
    }
}

TEST(DownloaderRules, APartialReplyMustStartWhereTheFileEnds) {
    Workspace w(5000);
    fs::path out = w.out("standin.bin");
    {
        StandIn wrong(w, {"--range-start", "0"});
        writeFile(out, w.content.substr(0, 1000));
        Client client;
        EXPECT_EQ(failureOf([&] {
                      client.downloader.downloadFile(wrong.link(), out.string(), std::nullopt,
                                                     true);
                  }),
                  "Server does not support resume");
        // The user's partial file became the part file, unchanged.
        EXPECT_TRUE(readFile(out.string() + ".part") == w.content.substr(0, 1000));
        EXPECT_FALSE(fs::exists(out));
    }
    {
        // Goes on from the part file the block above left behind, so the two blocks must run in
        // this order.
        StandIn right(w, {});
        Client client;
        client.downloader.downloadFile(right.link(), out.string(), std::nullopt, true);
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_FALSE(fs::exists(out.string() + ".part"));
        EXPECT_TRUE(client.said("Resuming download from 1K / 5K"));
        // The bytes on disk were hashed first: the whole file is verified.
        EXPECT_TRUE(client.said("Checksum verified"));
        auto gets = requests(right.process, "GET", "/download");
        // A single request must do: the 1000 bytes held are offsets 0 to 999, so the range asks
        // from 1000 to the end.
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0]["range"], "bytes=1000-");
    }
}

TEST(DownloaderRules, ATransferCutAtRandomPointsResumesToTheSameBytes) {
    Workspace w(300000, "cut.bin", 11);
    // The fixed seed gives the same cuts on every run, and SCOPED_TRACE names the one that failed.
    std::mt19937 random(20261216);
    // Both ends are included, so a cut leaves at least one byte on disk and at least one still to
    // come.
    std::uniform_int_distribution<std::size_t> point(1, w.content.size() - 1);
    fs::path out = w.out("standin.bin");
    StandIn s(w, {});
    for (int i = 0; i < 10; ++i) {
        std::size_t cut = point(random);
        SCOPED_TRACE(cut);
        // Clears what the round before left, so the first download starts from nothing and its
        // part file holds exactly `cut` bytes.
        fs::remove(out);
        fs::remove(out.string() + ".part");
        s.process.send("cut " + std::to_string(cut));
        ASSERT_TRUE(s.process.waitFor("{\"armed\": " + std::to_string(cut) + "}", 10s));
        Client first;
        std::string failure =
            failureOf([&] { first.downloader.downloadFile(s.link(), out.string()); });
        // rfind with position 0 matches only at the start, so this reads as "begins with"; the
        // rest of the message may vary.
        EXPECT_EQ(failure.rfind("Network error during HTTP download: ", 0), 0u) << failure;
        EXPECT_EQ(fs::file_size(out.string() + ".part"), cut);
        EXPECT_FALSE(fs::exists(out));
        // A new client knows nothing of the first one, so the resume has to work from the part
        // file alone.
        Client second;
        second.downloader.downloadFile(s.link(), out.string(), std::nullopt, true);
        EXPECT_TRUE(readFile(out) == w.content);
        EXPECT_TRUE(second.said("Checksum verified"));
    }
}

TEST(DownloaderRules, ChecksumRecordsThatSkipOrFail) {
    Workspace w(4000);
    struct Case {
        std::string mode, failure;
        bool verified;
    };
    // A record that is not ready, or belongs to the other transport, is passed over: the download
    // succeeds but is not called verified. A record that should count but has an empty checksum is
    // a failure instead.
    for (const Case& c : std::vector<Case>{
             {"not-ready", "<no failure>", false},
             {"webrtc", "<no failure>", false},
             {"empty", "Checksum verification failed: remote checksum is empty", false},
             {"good", "<no failure>", true},
             // This transfer's record comes after an earlier one of another road.
             {"late", "<no failure>", true},
         }) {
        SCOPED_TRACE(c.mode);
        StandIn s(w, {"--checksum", c.mode});
        Client client;
        // All rows save under the same name, and a failed one leaves its part file, so both names
        // are cleared.
        fs::remove(w.out("standin.bin"));
        fs::remove(w.out("standin.bin.part"));
        EXPECT_EQ(failureOf([&] { client.downloader.downloadFile(s.link(), w.out().string()); }),
                  c.failure);
        EXPECT_EQ(client.said("Checksum verified"), c.verified);
        // A failed check keeps the bytes out of the final name.
        bool failed = c.failure != "<no failure>";
        // The bytes are whole in either case; only the name tells whether the check let them
        // through.
        EXPECT_TRUE(readFile(w.out(failed ? "standin.bin.part" : "standin.bin")) == w.content);
        EXPECT_EQ(fs::exists(w.out("standin.bin")), !failed);
    }
}

TEST(DownloaderRules, TextModeShowsTheFinalProgressLine) {
    Workspace w(70000);
    StandIn s(w, {});
    Client client;
    client.downloader.downloadFile(s.link(), w.out().string());
    bool final = false;
    // Searches every line shown, so the full percentage may be followed by other messages.
    for (const auto& l : client.lines)
        final = final || l.find("(100.00%)") != std::string::npos;
    EXPECT_TRUE(final);
}

// ---- the command ----------------------------------------------------------------------------

TEST(DownloadCommandRules, SenderNamesNeitherReplaceFilesNorReachTheTerminalRaw) {
    // The command tests run the built program and are skipped, not failed, where it is absent.
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(3000);
    writeFile(w.out(".bashrc"), "export MINE=1\n");
    writeFile(w.out("report.pdf"), "my report");
    struct Case {
        std::string disposition, saved;
    };
    for (const Case& c : std::vector<Case>{
             {"attachment; filename=.bashrc", "_bashrc"},
             {"attachment; filename=report.pdf", "report (1).pdf"},
             {"attachment; filename*=UTF-8''ctl%1B%5B31mred%07.txt", "ctl_[31mred_.txt"},
             {"attachment; filename=victim%00.txt", "victim_.txt"},
         }) {
        SCOPED_TRACE(c.saved);
        StandIn s(w, {"--disposition", c.disposition});
        // Without -o the file goes to the current folder, so the command first changes to the one
        // that holds the user's files.
        Outcome r = shell("cd " + w.out().string() + " && " + pwkBinary().string() +
                          " --cli download " + s.link());
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_NE(r.out.find("Downloaded: " + c.saved), std::string::npos) << r.out;
        auto at = r.out.find("Downloaded: ");
        ASSERT_NE(at, std::string::npos);
        // Only the text from "Downloaded: " to the end of its line is searched for control bytes;
        // the bell character is looked for in the whole output.
        EXPECT_FALSE(hasControlByte(r.out.substr(at, r.out.find('\n', at) - at))) << r.out;
        EXPECT_EQ(r.out.find('\x07'), std::string::npos);
        EXPECT_TRUE(readFile(w.out(c.saved)) == w.content);
    }
    // Both files must still have their old content, although the server offered their names.
    EXPECT_EQ(readFile(w.out(".bashrc")), "export MINE=1\n");
    EXPECT_EQ(readFile(w.out("report.pdf")), "my report");
}

TEST(DownloadCommandRules, DevicesAndNamedPipesAreOutputs) {
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(600000);
    Share share(w);
    Outcome toNull =
        shell(pwkBinary().string() + " --cli download " + share.link() + " -o /dev/null");
    // The device gives nothing back to read, so the verified checksum must come from the bytes as
    // they arrived.
    EXPECT_EQ(toNull.rc, 0) << toNull.out;
    EXPECT_NE(toNull.out.find("Checksum verified"), std::string::npos) << toNull.out;

    fs::path fifo = w.dir / "pipe", got = w.dir / "got.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader starts first, in the background, because opening a pipe for writing blocks until
    // someone reads. The download's exit code is kept in rc across the wait, and waiting for cat
    // makes sure got.bin is complete before it is compared.
    Outcome toFifo = shell("cat " + fifo.string() + " >" + got.string() + " & reader=$!; " +
                           pwkBinary().string() + " --cli download " + share.link() + " -o " +
                           fifo.string() + "; rc=$?; wait $reader; exit $rc");
    EXPECT_EQ(toFifo.rc, 0) << toFifo.out;
    EXPECT_TRUE(readFile(got) == w.content);
    // Still a pipe, so the content was written into it and no finished file was moved over its
    // name.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(DownloadCommandRules, AStalledServerIsCutAfterTheStallTimeOut) {
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(400000);
    // Half the body, then silence until the client leaves: only the stall time-out ends it
    // (a client that waits gets the rest at last, and succeeds).
    StandIn s(w, {"--stall"});
    // The variable stands before the program's name and so applies to this one command, with a
    // stall limit of 2 seconds.
    Outcome r = shell("HTTP_DEFAULT_MIN_STALL_TIMEOUT_SECONDS=2 " + pwkBinary().string() +
                      " --cli download " + s.link() + " -o " + w.out("x.bin").string());
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("Download failed: Network error during HTTP download: "),
              std::string::npos)
        << r.out;
    // Half of the 400000 bytes had arrived before the silence.
    EXPECT_EQ(fs::file_size(w.out("x.bin.part")), 200000u); // kept for a resume
    EXPECT_FALSE(fs::exists(w.out("x.bin")));
}

TEST(DownloadCommandRules, ACorruptedByteInTransitFailsTheDownload) {
    test::ScopedEnv httpRoad("DISABLE_WEBRTC", "True"); // the HTTP road itself
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(500000);
    Share share(w);
    // The relay is given the share's port, sits between the two and changes a byte on the way, so
    // sender and receiver both work normally.
    FixtureProcess relay({"python3", fixturePath("downloader/flip_proxy.py"),
                          std::to_string(share.running.port()), "--offset", "333333"});
    // Same identifier as the share's link, but with the relay's port.
    std::string link = "http://127.0.0.1:" + std::to_string(relay.port()) + "/" + UID;
    Outcome r =
        shell(pwkBinary().string() + " --cli download " + link + " -o " + w.out("x.bin").string());
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("Download failed: Checksum verification failed: local="),
              std::string::npos)
        << r.out;
    // Shows that the relay really changed a byte, so the failure above has the cause the test
    // means.
    EXPECT_TRUE(relay.waitFor("\"flipped\"", 5s));
    // What failed its check never gets the final name.
    EXPECT_FALSE(fs::exists(w.out("x.bin")));
    // A changed byte leaves the length as it was, so a size check would pass and only the digest
    // can tell.
    EXPECT_EQ(fs::file_size(w.out("x.bin.part")), w.content.size());
    // The same share without the relay is fine.
    Outcome direct = shell(pwkBinary().string() + " --cli download " + share.link() +
                           " --stdout | cmp - " + w.source.string());
    // A pipeline ends with the code of its last command: 0 is cmp finding the streamed bytes equal
    // to the source.
    EXPECT_EQ(direct.rc, 0) << direct.out;
}

// An encrypted upload as the service stores it: the ciphertext, and a page whose embedded
// data holds the manifest, the tags, the nonce base and the key commitment.
struct EncryptedUpload {
    // Encrypts the content chunk by chunk with a random key, then packs what a recipient needs
    // into a page: the manifest, tags, nonce base and commitment as JSON, compressed and
    // base64-coded. The key is left out of the page, so it must come from the link or the prompt.
    explicit EncryptedUpload(const Workspace& w) {
        registerCryptoBackends();
        key = randomBytes(32);
        Bytes nonceBase = randomBytes(12);
        const std::size_t chunk = 4096;
        auto size = static_cast<std::int64_t>(w.content.size());
        UploadStreamEncryptor enc(key, nonceBase, "up.bin", size, chunk);
        std::string cipher;
        // The last chunk may be short: 10000 bytes give pieces of 4096, 4096 and 1808. The order
        // matters, as the ciphertext is joined in the order of encryption.
        for (std::size_t at = 0; at < w.content.size(); at += chunk) {
            std::string_view piece = std::string_view(w.content).substr(at, chunk);
            Bytes c = enc.encryptChunk(
                ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
            cipher.append(c.begin(), c.end());
        }
        // Asked for only after the last chunk, since the tags cover all the chunks encrypted
        // before.
        json e2ee = toOrderedJson(Value(enc.buildCommitData()));
        json embedded = {
            {"manifest", {{"filename", "up.bin"}, {"filesize", size}, {"chunkSize", chunk}}},
            {"tags", e2ee["tags"]},
            {"nonceBase", e2ee["nonceBase"]},
            {"commitment", e2ee["commitment"]}};
        std::string text = embedded.dump();
        // compressBound gives the largest size the result can have. compress() then puts the real
        // size into packedSize, and the resize cuts the unused end, which would otherwise be
        // encoded into the page.
        uLongf packedSize = compressBound(text.size());
        std::string packed(packedSize, '\0');
        compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                 reinterpret_cast<const Bytef*>(text.data()), text.size());
        packed.resize(packedSize);
        ciphertext = w.dir / "cipher.bin";
        page = w.dir / "page.html";
        writeFile(ciphertext, cipher);
        writeFile(page,
                  "<script>const EMBEDDED_E2EE_DATA = '" + base64Encode(packed) + "';</script>");
    }
    // The paths point into the workspace, so it has to outlive the process started with these
    // arguments.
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
    // Kept so that a test can type it at the prompt or add it to the link.
    Bytes key;
    fs::path ciphertext, page;
};

TEST(DownloadCommandRules, TheKeyPromptStaysOffPipedContent) {
    if (!fs::exists(pwkBinary())) GTEST_SKIP() << "pwk not built";
    Workspace w(10000);
    EncryptedUpload upload(w);
    FixtureProcess s(upload.standInArgs());
    std::string link = "http://127.0.0.1:" + std::to_string(s.port()) + "/" + UID;
    // A 16-byte key in the link is not the key: the prompt asks, and the right one is typed.
    std::string shortKey = base64Encode(std::string(16, 'k'));
    fs::path out = w.dir / "plain.bin", err = w.dir / "err.txt";
    // Content and messages go to separate files, so a prompt written to standard output would show
    // up as a difference in the plain file. The link is in double quotes, which keep the shell
    // from taking the '#' part as a comment.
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
    // Standard input is /dev/null here, so no key could be typed; success means the one in the
    // link was enough.
    EXPECT_EQ(direct.rc, 0) << readFile(err);
    EXPECT_EQ(readFile(err).find("Encryption key: "), std::string::npos);

    struct Case {
        std::string typed, failure;
    };
    // The rows fail at different stages: nothing typed, a key of the wrong length, and one of the
    // right 32 bytes that only the verification can reject.
    for (const Case& c : std::vector<Case>{
             {"", "Download failed: Invalid encryption key: Encryption key is required to "
                  "download this file"},
             {shortKey, "Download failed: Invalid encryption key: Invalid key length: 16 bytes "
                        "(expected 32 bytes for AES-256)"},
             {base64Encode(std::string(32, 'w')),
              "Download failed: Encryption key verification failed - incorrect key provided"},
         }) {
        SCOPED_TRACE(c.typed);
        // The link has no fragment this time, so the typed line is the only source of a key.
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
    // The shell prints its own process number and then becomes pwk through exec, which keeps the
    // number, so the signal sent below reaches pwk itself.
    auto pid = command.waitFor("pid=", 30s);
    ASSERT_TRUE(pid);
    // The signal may go out only once the prompt's text is there; sooner, it would interrupt some
    // earlier step and not the prompt.
    ASSERT_TRUE(
        command.waitFor("(The key should be provided by the person who shared this file)", 60s));
    // The prompt reads a standard input that never ends: the download ends by Ctrl+C alone.
    ::kill(std::atoi(pid->c_str() + pid->find('=') + 1), SIGINT);
    auto ended = command.waitFor("Download cancelled by user", 60s);
    ASSERT_TRUE(ended) << "Ctrl+C did not end the key prompt";
    EXPECT_NE(ended->find("Download failed: Download cancelled by user"), std::string::npos)
        << *ended;
    // The cancelled prompt comes before any content is requested, so the log must show no
    // download.
    EXPECT_TRUE(requests(s, "GET", "/download").empty());
}

} // namespace
} // namespace pwk
