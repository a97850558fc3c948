#pragma once

// What the tests of the real pwk binary share: where the binary is, the fixed-URL tunnel
// configuration, file helpers and a loopback port nobody listens on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace clitest {

inline const std::filesystem::path BINARY = std::filesystem::path(PWK_BINARY_DIR) / "pwk";

// A "tunnels.json" whose preferred tunnel is this machine's own port.
inline const char* LOCAL_TUNNELS =
    R"j({"tunnels": {"local": {"name": "Local (this machine)", "enabled": true, )j"
    R"j("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": "local", )j"
    R"j("fallback_order": ["default"]}})j";

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A port on 127.0.0.1 where nothing listens (the probe socket is closed again).
inline int unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace clitest
