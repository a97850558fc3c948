// The real `pwk share` under clients that try to use it up, at the usual descriptor limit of
// 1024 (soft and hard, so the share cannot raise it): a flood of WebRTC offers, a thousand
// kept-alive connections parked after one request, clients that never read their download,
// silent visitors through the built-in tunnel, and strangers asking for what the recipient
// checks protect. Threads, descriptors and memory are read from /proc before and after.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Http/RawClient.h"
#include "bases/Utils/Port.h"
#include "fixtures/BuiltinTunnelStandIns.h"
#include "support/WaitFor.h"

namespace {

using namespace clitest;
using pwk::testing::RawClient;

std::size_t entriesOf(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

struct ProcessUse {
    std::size_t threads = 0, descriptors = 0, rssKiB = 0, peakKiB = 0;
};

ProcessUse useOf(pid_t pid) {
    ProcessUse u;
    fs::path proc = "/proc/" + std::to_string(pid);
    u.threads = entriesOf(proc / "task");
    u.descriptors = entriesOf(proc / "fd");
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stoul(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) u.peakKiB = std::stoul(line.substr(6));
    }
    return u;
}

// Whether the share's threads and descriptors come back to about what they were when idle
// (waited for up to a minute).
bool backToIdle(pid_t pid, const ProcessUse& idle) {
    return pwk::test::waitFor(
        [&] {
            ProcessUse u = useOf(pid);
            return u.threads <= idle.threads + 2 && u.descriptors <= idle.descriptors + 4;
        },
        60s);
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// `count` downloads of `path` at once, each on its own connection, all read in one poll loop;
// how many arrived with 200 and exactly `content`. Ends when every one has ended or none has
// moved for a minute.
int concurrentDownloads(int port, const std::string& path, const std::string& content,
                        int count) {
    struct Download {
        std::unique_ptr<RawClient> client;
        std::string head;
        std::size_t matched = 0;
        bool inBody = false, ok = true, done = false;
    };
    std::vector<Download> all(static_cast<std::size_t>(count));
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (auto& d : all) {
        d.client = std::make_unique<RawClient>(port);
        d.client->send(request);
    }
    std::vector<char> buffer(256 * 1024);
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Download*> open;
        for (auto& d : all)
            if (!d.done) {
                fds.push_back({d.client->fd(), POLLIN, 0});
                open.push_back(&d);
            }
        if (fds.empty()) break;
        if (std::chrono::steady_clock::now() - lastProgress > 60s) break;
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Download& d = *open[i];
            ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                d.done = true;
                continue;
            }
            lastProgress = std::chrono::steady_clock::now();
            const char* data = buffer.data();
            auto size = static_cast<std::size_t>(n);
            if (!d.inBody) {
                d.head.append(data, size);
                auto end = d.head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                d.ok = d.head.rfind("HTTP/1.1 200 ", 0) == 0;
                d.inBody = true;
                data = d.head.data() + end + 4;
                size = d.head.size() - end - 4;
            }
            if (d.matched + size > content.size() ||
                std::memcmp(content.data() + d.matched, data, size) != 0)
                d.ok = false;
            d.matched += size;
            if (d.matched >= content.size()) d.done = true;
        }
    }
    int good = 0;
    for (const auto& d : all)
        good += d.ok && d.matched == content.size() ? 1 : 0;
    return good;
}

class ShareHostileClients : public BinaryTest {
protected:
    void SetUp() override {
        BinaryTest::SetUp();
        if (HasFatalFailure()) return; // no folder of its own: write nothing anywhere
        // The test itself holds a socket per client.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
        fs::create_directories(dir_ / "tmp");
    }

    // `pwk share` under a descriptor limit of 1024, on its own port, without a relay unless
    // the words ask for one.
    std::unique_ptr<ProgramRun> share(const std::vector<std::string>& words,
                                      const std::vector<std::string>& env = {},
                                      bool limited = true) {
        port_ = pwk::getAvailablePort();
        std::vector<std::string> argv{"prlimit", "--nofile=1024:1024", BINARY.string(), "--cli",
                                      "share"};
        if (!limited) argv.erase(argv.begin(), argv.begin() + 2);
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"--port", std::to_string(port_)});
        std::vector<std::string> all{"TMPDIR=" + (dir_ / "tmp").string(),
                                     "WEBRTC_LOCAL_ADDRESS=127.0.0.1"};
        all.insert(all.end(), env.begin(), env.end());
        auto run = std::make_unique<ProgramRun>(dir_, argv, "share", all);
        link_ = run->waitForLine("http://127.0.0.1:");
        uid_ = link_.substr(link_.rfind('/') + 1);
        return run;
    }

    std::string request(const std::string& method, const std::string& path,
                        const std::string& extra = "", const std::string& body = "") {
        RawClient c(port_);
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
        if (method == "POST")
            head += "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
        c.send(head + "\r\n" + body);
        return c.readReply(method == "HEAD");
    }

    // curl's download of the link into `name`; true when it equals `content`.
    bool downloadEquals(const std::string& name, const std::string& content,
                        const std::vector<std::string>& extra = {}) {
        fs::path got = dir_ / name;
        std::vector<std::string> argv{"curl", "-fsS", "--max-time", "60", "-o", got.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(link_ + "/download");
        Outcome o = ProgramRun(dir_, argv, name + "-curl").wait(90s);
        return o.code == 0 && readFile(got) == content;
    }

    void endShare(ProgramRun& run) {
        ::kill(run.pid(), SIGINT);
        Outcome o = run.wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(entriesOf(dir_ / "tmp"), 0u) << "left in TMPDIR";
    }

    int port_ = 0;
    std::string link_, uid_;
};

TEST_F(ShareHostileClients, AnOfferFloodIsCappedAndItsPeersGoWithinTheOpenTime) {
    std::string content = patternedBytes(3 * 1024 * 1024 + 7, 131, 509);
    writeFile(dir_ / "source.bin", content);
    auto run = share({"source.bin"}, {"WEBRTC_CHANNEL_OPEN_TIMEOUT=3"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    ASSERT_TRUE(downloadEquals("warm.bin", content));
    ProcessUse idle = useOf(run->pid());

    int offered = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        std::string reply = request("GET", "/" + uid_ + "/offer");
        if (statusLine(reply) == "HTTP/1.1 200 OK" && reply.find("\"sdp\"") != std::string::npos)
            ++offered;
        else if (statusLine(reply) == "HTTP/1.1 403 Forbidden")
            ++refused;
    }
    ProcessUse flooded = useOf(run->pid());
    RecordProperty("idle", std::to_string(idle.threads) + " threads, " +
                               std::to_string(idle.descriptors) + " fds, " +
                               std::to_string(idle.rssKiB) + " KiB");
    RecordProperty("flooded", std::to_string(flooded.threads) + " threads, " +
                                  std::to_string(flooded.descriptors) + " fds, " +
                                  std::to_string(flooded.rssKiB) + " KiB");
    EXPECT_EQ(offered + refused, 200) << run->err();
    EXPECT_GE(offered, 1);
    // At most the cap alive at once; a few more may start as the first ones are closed.
    EXPECT_GE(refused, 150);
    ASSERT_TRUE(downloadEquals("during.bin", content)) << run->err();

    // Peers whose channel never opened are closed after the open time; the share is back to
    // its idle use (the stack may keep a few pool threads of its own).
    bool back = pwk::test::waitFor(
        [&] {
            ProcessUse u = useOf(run->pid());
            return u.threads <= idle.threads + 6 && u.descriptors <= idle.descriptors + 8;
        },
        120s);
    ProcessUse after = useOf(run->pid());
    EXPECT_TRUE(back) << "threads " << idle.threads << " -> " << after.threads << ", fds "
                      << idle.descriptors << " -> " << after.descriptors;
    EXPECT_LT(after.rssKiB, idle.rssKiB + 100 * 1024);
    ASSERT_TRUE(downloadEquals("after.bin", content));
    // A new offer is taken again once the peers are gone.
    EXPECT_EQ(statusLine(request("GET", "/" + uid_ + "/offer")), "HTTP/1.1 200 OK");
    endShare(*run);
}

TEST_F(ShareHostileClients, ParkedConnectionsAndClientsThatNeverReadDoNotLockTheShareOut) {
    std::string content = patternedBytes(24 * 1024 * 1024 + 5, 7919, 251);
    writeFile(dir_ / "source.bin", content);
    auto run = share({"source.bin", "--force-relay"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    ProcessUse idle = useOf(run->pid());

    // 1,013 connections parked after one request each: with the old 300 s keep-alive they
    // took every descriptor the share had.
    std::vector<std::unique_ptr<RawClient>> parked;
    for (int i = 0; i < 1013; ++i) {
        parked.push_back(std::make_unique<RawClient>(port_));
        parked.back()->send("GET /" + uid_ + "/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(statusLine(parked.back()->readReply()), "HTTP/1.1 200 OK") << i;
    }
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(downloadEquals("parked.bin", content)) << run->err();
    RecordProperty("download_after_parked_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()));
    EXPECT_LE(useOf(run->pid()).descriptors, 1024u);

    // 200 downloads whose clients never read hold their writes, not the workers.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port_));
        int small = 4096;
        ::setsockopt(stalled.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        stalled.back()->send("GET /" + uid_ + "/download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_TRUE(downloadEquals("stalled.bin", content)) << run->err();
    ProcessUse busy = useOf(run->pid());
    RecordProperty("under_load", std::to_string(busy.threads) + " threads, " +
                                     std::to_string(busy.descriptors) + " fds, " +
                                     std::to_string(busy.rssKiB) + " KiB");
    EXPECT_LE(busy.threads, idle.threads + 2 * 200 + 8);

    parked.clear();
    stalled.clear();
    bool back = backToIdle(run->pid(), idle);
    ProcessUse after = useOf(run->pid());
    EXPECT_TRUE(back) << "threads " << idle.threads << " -> " << after.threads << ", fds "
                      << idle.descriptors << " -> " << after.descriptors;
    EXPECT_LT(after.rssKiB, idle.rssKiB + 100 * 1024);
    endShare(*run);
}

// 450 downloads whose clients read their reply's head and then nothing: more than twice the
// share's 200 workers. Every one is served (none waits out its queue time for a 503), and a
// new download is served whole beside them.
TEST_F(ShareHostileClients, FourHundredFiftyClientsThatStopReadingLeaveRoomForANewDownload) {
    std::string content = patternedBytes(32 * 1024 * 1024 + 9, 7919, 251);
    writeFile(dir_ / "source.bin", content);
    auto run = share({"source.bin", "--force-relay"}, {}, false);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    ProcessUse idle = useOf(run->pid());

    constexpr std::size_t CLIENTS = 450;
    std::vector<std::unique_ptr<RawClient>> stalled;
    std::vector<std::string> heads(CLIENTS);
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port_));
        int small = 4096;
        ::setsockopt(stalled.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        stalled.back()->send("GET /" + uid_ + "/download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Each reads until its head has come, then stops; a hang guard of its own bounds the wait.
    std::vector<char> buffer(16384);
    std::size_t withHead = 0;
    for (auto end = std::chrono::steady_clock::now() + 120s;
         withHead < CLIENTS && std::chrono::steady_clock::now() < end;) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < CLIENTS; ++i)
            if (heads[i].find("\r\n\r\n") == std::string::npos) {
                fds.push_back({stalled[i]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            ssize_t n = ::recv(fds[k].fd, buffer.data(), buffer.size(), 0);
            std::string& head = heads[which[k]];
            if (n <= 0) head += "\r\n\r\n(closed)";
            else head.append(buffer.data(), static_cast<std::size_t>(n));
            if (head.find("\r\n\r\n") != std::string::npos) ++withHead;
        }
    }
    std::size_t served = 0;
    for (const auto& head : heads)
        served += head.rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(served, CLIENTS) << "of " << withHead << " answered";

    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(downloadEquals("beside.bin", content)) << run->err();
    RecordProperty("seconds_to_serve_beside_450",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                began)
                                      .count()));
    ProcessUse busy = useOf(run->pid());
    RecordProperty("share_peak_rss_kib", std::to_string(busy.peakKiB));
    EXPECT_LT(busy.peakKiB, 300u * 1024);
    EXPECT_LE(busy.threads, idle.threads + CLIENTS + 8);

    stalled.clear();
    bool back = backToIdle(run->pid(), idle);
    EXPECT_TRUE(back);
    endShare(*run);
}

// 7,000 strangers who open the built-in tunnel's public port and send nothing. Each used to
// cost the share a TLS connection, a local connection and two buffers until it left, which
// took every descriptor; now the share keeps no more of them than its idle cap and its
// descriptor limit allow (a TLS connection each), drops the rest on both sides (the waiting
// ones after a head time of 5 s), and serves a download through the tunnel among them.
TEST_F(ShareHostileClients, SilentTunnelVisitorsAreCappedAndADownloadStillArrives) {
    std::string content = patternedBytes(8 * 1024 * 1024 + 3, 7919, 251);
    writeFile(dir_ / "source.bin", content);
    writeFile(dir_ / "tunnels.json",
              R"({"tunnels": {}, "settings": {"preferred_tunnel": "default"}})");
    pwk::testing::BuiltinTunnelStandIns tunnel;
    std::vector<std::string> env = tunnel.environment();
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    env.push_back("PWK_REQUEST_HEAD_TIMEOUT=5");
    ProgramRun run(dir_,
                   {"prlimit", "--nofile=1024:1024", BINARY.string(), "--cli", "share",
                    "source.bin", "--proxy", tunnel.proxy(), "--port",
                    std::to_string(pwk::getAvailablePort())},
                   "share", env);
    std::string link = run.waitForLine("https://", 90s);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(link, m, std::regex("^https://(\\d+)\\.tunnel\\.test/([A-Za-z0-9]{8})$")))
        << link << run.out() << run.err();
    auto publicPort = static_cast<std::uint16_t>(std::stoi(m[1]));
    std::string visit = "http://127.0.0.1:" + std::to_string(publicPort) + "/" + m[2].str();
    ProcessUse idle = useOf(run.pid());

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> mostDescriptors{0};
    std::thread sampler([&] {
        while (sampling) {
            mostDescriptors = std::max(mostDescriptors.load(), useOf(run.pid()).descriptors);
            std::this_thread::sleep_for(20ms);
        }
    });
    constexpr std::size_t STRANGERS = 7000;
    std::vector<std::unique_ptr<RawClient>> silent;
    for (std::size_t i = 0; i < STRANGERS; ++i)
        silent.push_back(std::make_unique<RawClient>(publicPort));
    fs::path got = dir_ / "through-tunnel.bin";
    Outcome client =
        ProgramRun(dir_, {"curl", "-fsS", "--max-time", "120", "-o", got.string(), visit},
                   "tunnel-curl")
            .wait(180s);
    ProcessUse during = useOf(run.pid());
    EXPECT_EQ(client.code, 0) << client.err << run.err() << "; the tunnel server accepted "
                              << tunnel.bore.count("\"accept\"") << ", let "
                              << tunnel.bore.count("\"expired\"") << " expire, got "
                              << tunnel.bore.count("\"accept_unknown\"") << " late";
    EXPECT_TRUE(readFile(got) == content) << "the download through the tunnel differs";
    EXPECT_TRUE(
        pwk::test::waitFor([&] { return tunnel.bore.count("\"visitor\"") >= STRANGERS + 1; }, 120s))
        << tunnel.bore.count("\"visitor\"") << " visitors announced";
    // Every stranger is let go: dropped by the share, or never accepted and closed by the
    // tunnel server.
    std::size_t closed = 0;
    for (auto end = std::chrono::steady_clock::now() + 180s;
         closed < STRANGERS && std::chrono::steady_clock::now() < end;) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < silent.size(); ++i)
            if (silent[i]) {
                fds.push_back({silent[i]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(fds.data(), fds.size(), 500) <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            char byte;
            if (!fds[k].revents || ::recv(fds[k].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
            silent[which[k]].reset();
            ++closed;
        }
    }
    sampling = false;
    sampler.join();
    EXPECT_EQ(closed, STRANGERS);
    ProcessUse after = useOf(run.pid());
    RecordProperty("silent_visitors", std::to_string(STRANGERS));
    RecordProperty("share_most_descriptors", std::to_string(mostDescriptors.load()));
    RecordProperty("share_peak_rss_kib", std::to_string(after.peakKiB));
    RecordProperty("tunnel_accepted", std::to_string(tunnel.bore.count("\"accept\"")));
    // At most the idle cap of 512 silent visitors (fewer under this limit), with room for the
    // download and the program's own descriptors.
    EXPECT_LT(mostDescriptors.load(), idle.descriptors + 512 + 64)
        << "idle " << idle.descriptors << ", during the download " << during.descriptors;
    EXPECT_LT(after.peakKiB, 300u * 1024);
    silent.clear();
    EXPECT_TRUE(backToIdle(run.pid(), idle));
    endShare(run);
}

// A crowd beyond the share's 200 workers waits in the queue instead of being refused: with
// the default settings, 1,000 downloads at once all arrive whole.
TEST_F(ShareHostileClients, AThousandDownloadsAtOnceAreQueuedAndAllArriveWhole) {
    std::string content = patternedBytes(1024 * 1024, 7919, 251);
    writeFile(dir_ / "source.bin", content);
    auto run = share({"source.bin", "--force-relay"}, {}, false);
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    // Each counts only with its 200 and every byte: none was refused with 503.
    EXPECT_EQ(concurrentDownloads(port_, "/" + uid_ + "/download", content, 1000), 1000)
        << run->err();
    endShare(*run);
}

// Without the identifier, or before the checks, nobody gets the content key, the checksum
// record or a local path; `pwk download` with the code still decrypts and verifies.
TEST_F(ShareHostileClients, TheKeyTheChecksumAndTheStatusWaitForTheIdentifierAndTheChecks) {
    std::string content = patternedBytes(900 * 1024 + 3, 31, 97);
    writeFile(dir_ / "source.bin", content);
    auto run = share({"source.bin", "--e2ee", "--recipient-auth", "pickup", "--pickup-code",
                      "482913", "--force-relay"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    // Any RSA key would do for a stranger: the share's own check must refuse it.
    const std::string init =
        R"({"publicKey": "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo\n4lgOEePzNm0tRgeLezV6ffAt0gunVTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u\n+qKhbwKfBstIs+bMY2Zkp18gnTxKLxoS2tFczGkPLPgizskuemMghRniWaoLcyeh\nkd3qqGElvW/VDL5AaWTg0nLVkjRo9z+40RQzuVaE8AkAFmxZzow3x+VJYKdjykkJ\n0iT9wCS0DRTXu269V264Vf/3jvredZiKRkgwlL9xNAwxXFg0x/XFw005UWVRIkdg\ncKWTjpBP2dPwVZ4WWC+9aGVd+Gyn1o0CLelf4rEjGoXbAAEgAqeGUxrcIlbjXfbc\nmwIDAQAB\n-----END PUBLIC KEY-----\n"})";
    for (const auto& path : {std::string("/e2ee/init"), "/" + uid_ + "/e2ee/init"}) {
        std::string reply = request("POST", path, "", init);
        EXPECT_NE(statusLine(reply), "HTTP/1.1 200 OK") << path;
        EXPECT_EQ(reply.find("wrappedContentKey"), std::string::npos) << path;
    }
    for (const auto& path : {std::string("/status"), std::string("/checksum")})
        EXPECT_EQ(statusLine(request("GET", path)), "HTTP/1.1 403 Forbidden") << path;
    std::string head = request("HEAD", "/");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(head.find("source.bin"), std::string::npos) << head;
    EXPECT_EQ(head.find("PWK-FileSize"), std::string::npos) << head;

    fs::path got = dir_ / "got.bin";
    Outcome o = ProgramRun(dir_,
                           {BINARY.string(), "--cli", "download", link_, "-o", got.string(),
                            "--recipient-auth", "pickup", "--pickup-code", "482913"},
                           "download")
                    .wait(90s);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find("Checksum verified"), std::string::npos) << o.out << o.err;
    EXPECT_TRUE(readFile(got) == content);
    // The record is there now, and still only for the recipient.
    std::string bare = request("GET", "/" + uid_ + "/checksum");
    EXPECT_EQ(bare.find("\"checksum\""), std::string::npos) << bare;
    std::string mine = request("GET", "/" + uid_ + "/checksum", "X-PWK-Pickup: 482913\r\n");
    EXPECT_NE(mine.find("\"checksum\""), std::string::npos) << mine;
    endShare(*run);
}

// Strangers behind the same tunnel as the recipient ask without any code: they get the
// challenge and count nothing, so the recipient's right code still opens the share. Wrong
// codes still lock it.
TEST_F(ShareHostileClients, RequestsWithoutACodeDoNotLockTheRecipientOut) {
    std::string content = patternedBytes(300 * 1024 + 1, 31, 97);
    writeFile(dir_ / "source.bin", content);
    auto run = share({"source.bin", "--recipient-auth", "pickup", "--pickup-code", "482913",
                      "--force-relay"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    const std::string dl = "/" + uid_ + "/download", auth = "/" + uid_ + "/auth";
    struct Bare {
        const char* method;
        std::string path, extra, body;
    };
    const std::vector<Bare> bare{{"GET", dl, "", ""},
                                 {"GET", dl, "X-PWK-Pickup: \r\n", ""},
                                 {"POST", auth, "", "{}"},
                                 {"POST", auth, "", R"({"verify": "code"})"},
                                 {"GET", "/" + uid_ + "/offer", "", ""}};
    for (int i = 0; i < 20; ++i) {
        const Bare& b = bare[static_cast<std::size_t>(i) % bare.size()];
        SCOPED_TRACE(std::string(b.method) + " " + b.path + " " + b.body);
        EXPECT_EQ(statusLine(request(b.method, b.path, b.extra, b.body)),
                  "HTTP/1.1 401 Unauthorized");
    }
    std::string admitted = request("GET", dl, "X-PWK-Pickup: 482913\r\n");
    EXPECT_EQ(statusLine(admitted), "HTTP/1.1 200 OK");
    EXPECT_TRUE(admitted.size() >= content.size() &&
                admitted.compare(admitted.size() - content.size(), content.size(), content) == 0);

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(statusLine(request("GET", dl, "X-PWK-Pickup: 00000" + std::to_string(i) + "\r\n")),
                  "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusLine(request("GET", dl, "X-PWK-Pickup: 482913\r\n")),
              "HTTP/1.1 429 Too Many Requests");
    endShare(*run);
}

// Without the identifier, or under it without the code, no reply names the content or its
// size, in a header or in the body; the recipient with the code gets both.
TEST_F(ShareHostileClients, NameAndSizeOnlyPastTheIdentifierAndTheChecks) {
    const std::string name = "quarterly-secret.bin", size = "987659";
    writeFile(dir_ / name, patternedBytes(987659, 17, 89));
    auto run = share({name, "--e2ee", "--recipient-auth", "pickup", "--pickup-code", "482913",
                      "--force-relay"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    const std::string u = "/" + uid_;
    struct Probe {
        const char* method;
        std::string path;
        const char* body;
    };
    const std::vector<Probe> probes{
        {"GET", "/nonexistent", ""},        {"GET", "/download", ""},
        {"HEAD", "/download", ""},          {"GET", "/e2ee/manifest", ""},
        {"GET", "/checksum", ""},           {"GET", "/status", ""},
        {"GET", "/static/index.html", ""},  {"POST", "/complete", "{}"},
        {"GET", u + "/nonexistent", ""},    {"GET", u + "/download", ""},
        {"HEAD", u + "/download", ""},      {"GET", u, ""},
        {"GET", u + "/e2ee/manifest", ""},  {"GET", u + "/e2ee/tags?count=1", ""},
        {"GET", u + "/checksum", ""},       {"GET", u + "/status", ""},
        {"GET", u + "/offer", ""},          {"POST", u + "/auth", "{}"},
        {"POST", u + "/e2ee/init", "{}"},   {"POST", u + "/complete", "{}"},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::string(p.method) + " " + p.path);
        std::string reply = request(p.method, p.path, "", p.body);
        EXPECT_FALSE(statusLine(reply).empty());
        EXPECT_EQ(reply.find("quarterly"), std::string::npos) << reply.substr(0, 600);
        EXPECT_EQ(reply.find(size), std::string::npos) << reply.substr(0, 600);
        EXPECT_EQ(reply.find("PWK-FileName"), std::string::npos) << reply.substr(0, 600);
    }
    std::string manifest = request("GET", u + "/e2ee/manifest", "X-PWK-Pickup: 482913\r\n");
    EXPECT_EQ(statusLine(manifest), "HTTP/1.1 200 OK");
    EXPECT_NE(manifest.find("PWK-FileName: quarterly-secret.bin"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"filesize\": " + size), std::string::npos) << manifest;
    endShare(*run);
}

// Request heads whose end or whose target cannot be told for sure are refused at once: a
// Transfer-Encoding that does not end in chunked (the bytes after it would be read as a
// request of their own), a missing or doubled Host, and lines that end in a bare LF.
TEST_F(ShareHostileClients, AmbiguousRequestHeadsAreAnswered400AtOnce) {
    writeFile(dir_ / "source.bin", patternedBytes(64 * 1024, 3, 5));
    auto run = share({"source.bin", "--force-relay"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    const std::string status = "/" + uid_ + "/status";
    const std::string smuggled = "GET /" + uid_ + "/download HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::string status;
    };
    const std::vector<Case> cases{
        {"chunked, identity", "POST /" + uid_ + "/complete HTTP/1.1\r\nHost: a\r\n"
                              "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"identity alone", "POST /" + uid_ + "/complete HTTP/1.1\r\nHost: a\r\n"
                           "Transfer-Encoding: identity\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"chunked then gzip in two lines",
         "POST /" + uid_ + "/complete HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"no Host", "GET " + status + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"two Hosts", "GET " + status + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400"},
        {"bare LF", "GET " + status + " HTTP/1.1\nHost: a\n\n", "HTTP/1.1 400"},
        {"HTTP/1.0 without Host", "GET " + status + " HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
        {"chunked body", "POST /" + uid_ + "/complete HTTP/1.1\r\nHost: a\r\nConnection: "
                         "close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port_);
        client.send(c.bytes);
        // The hang guard: a head left waiting would show as no reply at all.
        std::string reply = client.readAll(std::chrono::milliseconds(5000));
        EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << reply.substr(0, 300);
        std::size_t replies = 0;
        for (std::size_t at = reply.find("HTTP/1."); at != std::string::npos;
             at = reply.find("HTTP/1.", at + 1))
            ++replies;
        EXPECT_EQ(replies, 1u) << reply.substr(0, 600);
    }
    endShare(*run);
}

// Floods of requests whose bytes go to the console (a 7,000-character method, client debug
// lines) print a bounded amount, while a download is served beside them.
TEST_F(ShareHostileClients, FloodsOfClientTextPrintLittleAndTheShareStillServes) {
    std::string content = patternedBytes(8 * 1024 * 1024 + 1, 101, 997);
    writeFile(dir_ / "source.bin", content);
    auto run = share({"source.bin", "--force-relay"}, {"JS_LOG_TO_SERVER_DEBUG=True"});
    ASSERT_FALSE(link_.empty()) << run->out() << run->err();
    const std::size_t printedBefore = run->out().size() + run->err().size();

    auto download = std::make_unique<ProgramRun>(
        dir_,
        std::vector<std::string>{"curl", "-fsS", "--limit-rate", "2M", "--max-time", "120", "-o",
                                 (dir_ / "during.bin").string(), link_ + "/download"},
        "during-curl");
    const std::string method(7000, 'M');
    const std::string entry =
        R"({"category": "flood", "sessionId": "s1", "message": ")" + std::string(4000, 'x') + "\"}";
    int refused = 0, forbidden = 0, accepted = 0;
    for (int i = 0; i < 2000; ++i) {
        refused += statusLine(request(method, "/" + uid_ + "/status")).find(" 501 ") !=
                   std::string::npos;
        std::string path = (i % 2 ? "/" + uid_ : std::string()) + "/debug/log";
        std::string reply = statusLine(request("POST", path, "", entry));
        forbidden += reply == "HTTP/1.1 403 Forbidden";
        accepted += reply == "HTTP/1.1 200 OK";
    }
    EXPECT_EQ(refused, 2000);
    EXPECT_EQ(forbidden, 1000); // without the identifier
    EXPECT_EQ(accepted, 1000);
    Outcome got = download->wait(150s);
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_TRUE(readFile(dir_ / "during.bin") == content);

    const std::size_t printed = run->out().size() + run->err().size() - printedBefore;
    RecordProperty("bytes_printed_by_floods", std::to_string(printed));
    EXPECT_LT(printed, 1024u * 1024);
    // The count of what a second held back is told with the first line of a later second: on a
    // fast machine the whole flood fits in one, so one more line comes once a second has passed.
    auto told = [&] {
        return (run->out() + run->err()).find("similar lines suppressed") != std::string::npos;
    };
    if (!told()) {
        std::this_thread::sleep_for(1100ms);
        statusLine(request("POST", "/" + uid_ + "/debug/log", "", entry));
    }
    EXPECT_TRUE(pwk::test::waitFor(told));
    EXPECT_EQ(run->err().find(std::string(300, 'M')), std::string::npos);
    endShare(*run);
}

} // namespace
