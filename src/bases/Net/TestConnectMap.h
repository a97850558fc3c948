#pragma once

// Redirection of the tunnel's named connections to loopback stand-ins, for tests.
//
//   PWK_TEST_CONNECT_MAP="0.a.test:443=127.0.0.1:4431,a.test:443=127.0.0.1:4432"
//   FILESHARE_TEST=http://127.0.0.1:8000
//   TestConnectMap::fromEnvironment().lookup("0.a.test", 443);  // {"127.0.0.1", 4431}
//
// The map is honoured only while FILESHARE_TEST names a loopback URL, so a normal run never
// sends a tunnel connection anywhere but to the name it asked for, and only loopback targets
// are accepted. Callers apply it to direct connections only: a proxy resolves names itself.
// The TLS server name stays the original host, so certificates are checked as usual.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

struct ConnectTarget {
    std::string host;
    int port = 0;
    bool operator==(const ConnectTarget&) const = default;
};

// Whether `value` is an http or https URL whose host is a loopback address or "localhost".
bool namesLoopbackUrl(const std::optional<std::string>& value);

class TestConnectMap {
public:
    // "host:port=127.0.0.1:port", comma-separated; blanks around entries are ignored, and an
    // entry that is malformed or points away from the loopback address is dropped (DEBUG).
    static TestConnectMap parse(std::string_view text);
    // The map of these settings: empty unless `fileshareTest` names a loopback URL.
    static TestConnectMap fromValues(const std::optional<std::string>& mapText,
                                     const std::optional<std::string>& fileshareTest);
    // PWK_TEST_CONNECT_MAP under FILESHARE_TEST, read at each call.
    static TestConnectMap fromEnvironment();

    bool empty() const { return entries_.empty(); }
    // Where a connection to host:port goes instead (names compared without regard to case).
    std::optional<ConnectTarget> lookup(const std::string& host, int port) const;
    // The same map as libcurl's CONNECT_TO entries, "host:port:127.0.0.1:port".
    std::vector<std::string> curlConnectTo() const;

private:
    struct Entry {
        std::string host;
        int port = 0;
        ConnectTarget target;
    };
    std::vector<Entry> entries_;
};

} // namespace pwk
