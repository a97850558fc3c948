// A normal download from a share that idle and slow-loris clients are pressing on: whether it
// arrives whole, how long it takes, and how many threads the share needs meanwhile.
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
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bases/Readers/SourceReader.h"
#include "bases/Server/Server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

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

} // namespace

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 2000;
    int loris = argc > 2 ? std::atoi(argv[2]) : 300;
    std::size_t megabytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    fs::path dir = fs::temp_directory_path() / ("pwk-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string content(megabytes * 1024 * 1024, '\0');
    std::mt19937 gen(11);
    for (auto& c : content)
        c = static_cast<char>(gen() & 0xff);
    std::ofstream(dir / "big.bin", std::ios::binary) << content;

    pwk::Server::clearInterrupt();
    auto server = pwk::createServer(pwk::SourceReader::build((dir / "big.bin").string()), 0, "uid1",
                                    "example.test");
    server->setOutput([](const std::string&) {});
    std::uint16_t port = server->port();
    std::jthread loop([&] { server->start(); });
    std::size_t baseline = threadCount();

    std::vector<int> held;
    for (int i = 0; i < idle; ++i)
        held.push_back(connectTo(port));
    std::vector<int> slow;
    for (int i = 0; i < loris; ++i) {
        int fd = connectTo(port);
        if (fd >= 0) ::send(fd, "GET /uid1/checksum HTTP/1.1\r\nX-Slow: ", 37, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    int failed = 0;
    for (int fd : held)
        failed += fd < 0;
    for (int fd : slow)
        failed += fd < 0;

    auto began = std::chrono::steady_clock::now();
    int fd = connectTo(port);
    std::string request = "GET /uid1/download HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    got.reserve(content.size() + 4096);
    std::size_t peakThreads = 0;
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
        if (headEnd != std::string::npos && got.size() - headEnd - 4 >= content.size()) break;
        if (++trickle % 64 == 0) {
            for (int s : slow)
                if (s >= 0) ::send(s, "a", 1, MSG_NOSIGNAL); // another header byte
            peakThreads = std::max(peakThreads, threadCount());
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    peakThreads = std::max(peakThreads, threadCount());
    bool whole =
        headEnd != std::string::npos && got.compare(headEnd + 4, std::string::npos, content) == 0;
    bool serving = !server->stopping();
    std::printf("idle=%d loris=%d connect-failures=%d size=%zuMiB\n", idle, loris, failed,
                megabytes);
    std::printf("download: %s in %.2f s (%.0f MiB/s)\n", whole ? "byte-identical" : "BROKEN",
                seconds, static_cast<double>(megabytes) / seconds);
    std::printf("threads: baseline %zu, peak %zu (cap %zu); share still serving: %s\n", baseline,
                peakThreads, pwk::shareServerOptions().maxConnections, serving ? "yes" : "no");
    ::close(fd);
    for (int s : held)
        if (s >= 0) ::close(s);
    for (int s : slow)
        if (s >= 0) ::close(s);
    server->shutdown();
    loop.join();
    server.reset();
    fs::remove_all(dir);
    return whole && serving && failed == 0 ? 0 : 1;
}
