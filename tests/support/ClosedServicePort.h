#pragma once

// A loopback port that this process holds bound but never listens on, so every connection to
// it is refused at once, and the environment that points the program's service requests at it.
// Tests and benchmarks put it into every child they start, so nothing they run asks the public
// service (nor a name server for its host).
//
//   ::setenv("FILESHARE_TEST", test::closedServiceURL().c_str(), 0);   // this process
//   test::addClosedServiceEnv(env);                                  // a child's own list

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace pwk::test {

// The port: bound once for the life of the process, never listening. Without SO_REUSEADDR no
// other socket can take it while this process runs.
inline int closedServicePort() {
    static const int port = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 9; // the discard port: closed on any machine that runs tests
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            return 9;
        }
        return static_cast<int>(ntohs(a.sin_port)); // fd stays open until the process ends
    }();
    return port;
}

inline std::string closedServiceURL() {
    return "http://127.0.0.1:" + std::to_string(closedServicePort());
}

// The variables a child gets unless its test sets its own. The tunnel stays the built-in one,
// so no run looks for the service's tunnel hosts unless its test asks for that. The static
// server (which a signed-in run probes for its logo), the error-report endpoint (which
// reporting sends to) and the pages that tell whether a proxy is Tor are the closed port too.
inline std::map<std::string, std::string> closedServiceEnv() {
    return {{"FILESHARE_TEST", closedServiceURL()},
            {"ONLY_BUILTIN_TUNNEL", "True"},
            {"STATIC_SERVER", closedServiceURL()},
            {"PWK_REPORTING_DSN",
             "http://0123456789abcdef@127.0.0.1:" + std::to_string(closedServicePort()) + "/2"},
            {"TOR_CHECK_URL", closedServiceURL() + "/check"},
            {"TOR_IP_ECHO_URL", closedServiceURL() + "/ip"},
            {"TOR_EXIT_LIST_URL", closedServiceURL() + "/exit-addresses"},
            {"TOR_RELAY_SEARCH_URL", closedServiceURL() + "/details"}};
}

// For a child whose download page a browser or curl loads: the page's scripts come from the
// share itself, as in a run without STATIC_SERVER (no account there, so nothing is probed).
inline const char* const LOCAL_PAGE_SCRIPTS = "STATIC_SERVER=.";

// Sets them in this process where they are not set yet.
inline void setClosedServiceEnv() {
    for (const auto& [name, value] : closedServiceEnv())
        ::setenv(name.c_str(), value.c_str(), 0);
}

// Adds them to a "NAME=value" list that does not name them.
inline void addClosedServiceEnv(std::vector<std::string>& env) {
    for (const auto& [name, value] : closedServiceEnv()) {
        bool given = false;
        for (const auto& entry : env)
            given = given || entry.rfind(name + "=", 0) == 0;
        if (!given) env.push_back(name + "=" + value);
    }
}

// Adds them to a name-to-value map that does not name them.
inline void addClosedServiceEnv(std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : closedServiceEnv())
        env.emplace(name, value);
}

} // namespace pwk::test
