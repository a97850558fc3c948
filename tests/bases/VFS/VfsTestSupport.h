#pragma once

// Shared pieces of the VFS tests: a raw request against a server and a parsed answer.

#include <cstdlib>
#include <optional>
#include <string>

#include "bases/Http/RawClient.h"
#include "support/TempDir.h"

namespace pwk::test {

struct RawAnswer {
    std::string statusLine;
    std::string head; // status line and headers
    std::string body;
    bool closed = false; // the server closed the connection after the answer (when checked)

    std::optional<std::string> header(const std::string& name) const {
        std::string lowerHead = head, lowerName = name + ": ";
        for (auto& c : lowerHead)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : lowerName)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto pos = lowerHead.find("\r\n" + lowerName);
        if (pos == std::string::npos) return std::nullopt;
        pos += 2 + lowerName.size();
        return head.substr(pos, head.find("\r\n", pos) - pos);
    }
    int status() const { return std::atoi(statusLine.substr(9, 3).c_str()); }
};

// One GET (or other method) on a fresh connection; `extra` holds further header lines, each
// ending in CRLF. Host is sent unless `extra` names one or `host` is empty.
inline RawAnswer rawRequest(std::uint16_t port, const std::string& target,
                            const std::string& extra = "", const std::string& method = "GET",
                            const std::string& version = "HTTP/1.1",
                            std::optional<std::string> host = std::nullopt,
                            bool checkClose = false) {
    testing::RawClient client(port);
    std::string hostLine;
    std::string hostValue = host ? *host : "127.0.0.1:" + std::to_string(port);
    if (!hostValue.empty() && extra.find("Host:") == std::string::npos)
        hostLine = "Host: " + hostValue + "\r\n";
    client.send(method + " " + target + " " + version + "\r\n" + hostLine + extra + "\r\n");
    std::string reply = client.readReply();
    RawAnswer a;
    auto headEnd = reply.find("\r\n\r\n");
    a.head = reply.substr(0, headEnd + 2);
    a.body = reply.substr(headEnd + 4);
    a.statusLine = reply.substr(0, reply.find("\r\n"));
    if (checkClose) a.closed = client.closedWithin(std::chrono::milliseconds(2000));
    return a;
}

} // namespace pwk::test
