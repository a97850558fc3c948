// A normal download from a share that hostile clients are pressing on: whether it arrives
// whole, how long it takes beside the same download from an idle share, and how many threads
// the share needs meanwhile. The floods, one after another on the same share: idle and
// slow-loris sockets; 1,013 kept-alive connections parked after one request each; 200 WebRTC
// offers that never answer.
//
//   bench_hostile [idle=2000] [loris=300] [megabytes=100]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bases/Readers/SourceReader.h"
#include "bases/Server/Server.h"
#include "bases/WebRTC/WebRTCManager.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The kernel lists one entry per thread here. The share runs in this process, so its threads and
// the benchmark's own are counted together.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Returns a connected blocking socket that the caller must close, or -1. When socket() itself
// fails, connect is skipped and the negative value is passed on.
int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The directory being listed is itself open meanwhile, so its own descriptor is part of the count.
std::size_t descriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// One request on a fresh connection; the reply's status line.
std::string statusOf(std::uint16_t port, const std::string& request) {
    // Stays empty when the connection fails or nothing arrives; callers then match no status.
    int fd = connectTo(port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[65536];
    while (got.find("\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 20 s limit each wait for data, not the whole exchange.
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

// The outcome of one download: whether the body was exactly the content, and the seconds from
// before the connect to the last receive.
struct Timed {
    bool whole = false;
    double seconds = 0;
};

// The download of the share's content; `between` runs now and then while it arrives.
Timed timedDownload(std::uint16_t port, const std::string& content,
                    const std::function<void()>& between = {}) {
    auto began = std::chrono::steady_clock::now();
    // A failed connect gives -1, which poll ignores: the loop then ends at its 10 s timeout and
    // the download counts as not whole.
    int fd = connectTo(port);
    std::string request = "GET /uid1/download HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    // Reserved up front so that growing the string does not add copying to the measured time.
    got.reserve(content.size() + 4096);
    std::vector<char> buf(1 << 20);
    std::size_t headEnd = std::string::npos;
    int trickle = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        if (headEnd == std::string::npos) headEnd = got.find("\r\n\r\n");
        // The request leaves the connection open, so the end is found by length: with the blank
        // line at 196 and 1,000 bytes of content, the loop stops at 1,200 bytes.
        if (headEnd != std::string::npos && got.size() - headEnd - 4 >= content.size()) break;
        // Runs on every 64th receive, so how often depends on how the data is split up; a short
        // download may never reach it.
        if (between && ++trickle % 64 == 0) between();
    }
    Timed t;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The comparison runs to the end of what was received, so missing, wrong and surplus bytes all
    // fail, as does an error page.
    t.whole =
        headEnd != std::string::npos && got.compare(headEnd + 4, std::string::npos, content) == 0;
    ::close(fd);
    return t;
}

void printDownload(const char* under, const Timed& t, std::size_t megabytes, const Timed& idle) {
    std::printf("download %-30s %s in %.2f s (%.0f MiB/s; idle share %.2f s)\n", under,
                t.whole ? "byte-identical" : "BROKEN", t.seconds,
                static_cast<double>(megabytes) / t.seconds, idle.seconds);
}

} // namespace

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 2000;
    int loris = argc > 2 ? std::atoi(argv[2]) : 300;
    std::size_t megabytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of every loopback connection live in this process, so a connection the share has
    // accepted takes two descriptors: 2,300 of them take 4,600.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    fs::path dir = fs::temp_directory_path() / ("pwk-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string content(megabytes * 1024 * 1024, '\0');
    // The fixed seed gives the same content in each run, and `content` stays in memory as the
    // reference for each download.
    std::mt19937 gen(11);
    for (auto& c : content)
        c = static_cast<char>(gen() & 0xff);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // share is built from it.
    std::ofstream(dir / "big.bin", std::ios::binary) << content;

    pwk::Server::clearInterrupt();
    // Peers of the offer flood on loopback only.
    ::setenv("WEBRTC_LOCAL_ADDRESS", "127.0.0.1", 1);
    ::setenv("WEBRTC_STUN_SERVER", "", 1);
    pwk::WebRTCManagerFactory webRTC = [](const pwk::WebRTCManagerCallbacks& callbacks) {
        return std::make_unique<pwk::WebRTCManager>(callbacks);
    };
    auto server = pwk::createServer(pwk::SourceReader::build((dir / "big.bin").string()), 0, "uid1",
                                    "example.test", {}, webRTC);
    server->setOutput([](const std::string&) {});
    std::uint16_t port = server->port();
    // start() gets a thread of its own, so that this one is free to play the clients.
    std::jthread loop([&] { server->start(); });
    std::size_t baseline = threadCount();
    // The reference for the later downloads, taken before any flood.
    Timed quiet = timedDownload(port, content);
    printDownload("on an idle share:", quiet, megabytes, quiet);

    std::vector<int> held;
    // Failed connects are kept as -1, to be counted below; these sockets never send a byte.
    for (int i = 0; i < idle; ++i)
        held.push_back(connectTo(port));
    std::vector<int> slow;
    for (int i = 0; i < loris; ++i) {
        int fd = connectTo(port);
        // 37 is the length of this text. It stops inside a header line with no blank line after
        // it, so the request stays unfinished.
        if (fd >= 0) ::send(fd, "GET /uid1/checksum HTTP/1.1\r\nX-Slow: ", 37, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    int failed = 0;
    for (int fd : held)
        failed += fd < 0;
    for (int fd : slow)
        failed += fd < 0;

    std::size_t peakThreads = 0;
    // The callback runs on this thread, inside timedDownload, so peakThreads needs no lock. It
    // keeps the slow requests alive with one more byte each.
    Timed pressed = timedDownload(port, content, [&] {
        for (int s : slow)
            if (s >= 0) ::send(s, "a", 1, MSG_NOSIGNAL); // another header byte
        peakThreads = std::max(peakThreads, threadCount());
    });
    // Sampled once more, since the callback may not have run at all.
    peakThreads = std::max(peakThreads, threadCount());
    bool whole = pressed.whole;
    bool serving = !server->stopping();
    std::printf("idle=%d loris=%d connect-failures=%d size=%zuMiB\n", idle, loris, failed,
                megabytes);
    printDownload("under idle and slow-loris:", pressed, megabytes, quiet);
    std::printf("threads: baseline %zu, peak %zu (cap %zu); share still serving: %s\n", baseline,
                peakThreads, pwk::shareServerOptions().maxConnections, serving ? "yes" : "no");
    // The first flood is closed before the next begins, so that each download meets only one kind
    // of pressure from open clients.
    for (int s : held)
        if (s >= 0) ::close(s);
    for (int s : slow)
        if (s >= 0) ::close(s);

    // Kept-alive connections parked after one request each.
    std::vector<int> parked;
    const std::string status = "GET /uid1/status HTTP/1.1\r\nHost: x\r\n\r\n";
    char reply[4096];
    for (int i = 0; i < 1013; ++i) {
        // A failed connect ends the flood early, while a connection closed without a reply is only
        // skipped. One whose reply does not come within 10 s is still parked.
        int c = connectTo(port);
        if (c < 0) break;
        ::send(c, status.data(), status.size(), MSG_NOSIGNAL);
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 10000) > 0 && ::recv(c, reply, sizeof reply, 0) <= 0) {
            ::close(c);
            continue;
        }
        parked.push_back(c);
    }
    Timed afterParked = timedDownload(port, content);
    printDownload("after 1013 parked keep-alive:", afterParked, megabytes, quiet);
    // Counted while the parked connections are still open.
    std::printf("descriptors of this process (share and clients): %zu\n", descriptorCount());
    for (int c : parked)
        ::close(c);

    // Offers that are never answered; each keeps a peer until its channel's open time.
    std::size_t beforeOffers = threadCount();
    // statusOf hangs up after the status line and no answer is ever sent. Replies other than 200
    // and 403, an empty one included, go into neither count, so the two may add up to less than
    // 200.
    int offered = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        std::string line = statusOf(port, "GET /uid1/offer HTTP/1.1\r\nHost: x\r\n\r\n");
        if (line.rfind("HTTP/1.1 200", 0) == 0)
            ++offered;
        else if (line.rfind("HTTP/1.1 403", 0) == 0)
            ++refused;
    }
    // Taken before the next download, whose own threads would otherwise be included.
    std::size_t offerThreads = threadCount();
    Timed underOffers = timedDownload(port, content);
    printDownload("after 200 offers:", underOffers, megabytes, quiet);
    std::printf("offers: %d taken, %d refused; threads %zu before, %zu after the flood\n", offered,
                refused, beforeOffers, offerThreads);
    whole = whole && quiet.whole && afterParked.whole && underOffers.whole;
    // The order matters: shutdown comes first so that the loop can end, the join then makes sure
    // no thread is still inside start(), and only after that may the server be destroyed and its
    // file removed.
    server->shutdown();
    loop.join();
    server.reset();
    fs::remove_all(dir);
    // Success needs all four downloads whole, the share still serving after the first flood, and
    // no failed connect among the idle and slow sockets.
    return whole && serving && failed == 0 ? 0 : 1;
}
