#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bases/Readers/SourceReader.h"

namespace pwkbench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double secondsOf(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
        std::exit(1);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void writeContent(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(size - done, 1 << 20));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += static_cast<std::uint64_t>(n);
    }
    if (!out) {
        std::perror("writing the benchmark file");
        std::exit(1);
    }
}

bool portAnswers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::optional<pwk::ChildProcess> startNginx(const fs::path& work, const fs::path& root, int port,
                                            int workerConnections) {
    fs::path prefix = work / "nginx";
    fs::create_directories(prefix / "logs");
    fs::path conf = prefix / "nginx.conf";
    std::string p = prefix.string();
    std::ofstream(conf) << "worker_processes 1;\n"
                        << "worker_rlimit_nofile " << workerConnections * 2 + 64 << ";\n"
                        << "error_log " << p << "/logs/error.log;\n"
                        << "pid " << p << "/nginx.pid;\n"
                        << "events { worker_connections " << workerConnections << "; }\n"
                        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                        << "  client_body_temp_path " << p << "/body;\n"
                        << "  proxy_temp_path " << p << "/proxy;\n"
                        << "  fastcgi_temp_path " << p << "/fastcgi;\n"
                        << "  uwsgi_temp_path " << p << "/uwsgi;\n"
                        << "  scgi_temp_path " << p << "/scgi;\n"
                        << "  server { listen 127.0.0.1:" << port << " backlog=4096; root "
                        << root.string() << "; }\n}\n";
    pwk::ProcessOptions options;
    options.argv = {"nginx", "-p",         p, "-c", conf.string(), "-e", p + "/logs/error.log",
                    "-g",    "daemon off;"};
    options.newProcessGroup = true;
    try {
        pwk::ChildProcess nginx(std::move(options));
        for (int i = 0; i < 100 && !portAnswers(port); ++i)
            std::this_thread::sleep_for(50ms);
        if (!portAnswers(port)) {
            std::fprintf(stderr, "nginx did not start; see %s/logs/error.log\n", p.c_str());
            return std::nullopt;
        }
        return nginx;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nginx not started: %s\n", e.what());
        return std::nullopt;
    }
}

RunningShare::RunningShare(const fs::path& file, bool e2ee) {
    pwk::ServerConfig config;
    config.e2eeEnabled = e2ee;
    server = pwk::createServer(pwk::SourceReader::build(file.string()), 0, "bench", "localhost", {},
                               {}, config);
    server->setOutput([](const std::string&) {});
    loop = std::jthread([this] { server->start(); });
}

RunningShare::~RunningShare() {
    server->shutdown();
    loop.join();
}

} // namespace pwkbench
