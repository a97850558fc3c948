#pragma once

// The request handler of one VFS connection: the Host check, Basic authentication, then the
// GET routes /meta, /list, /stat, /open and /file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Http/AuthMixin.h"
#include "bases/Http/HttpServer.h"

namespace pwk {

class VFSServer;
class Dict;

class VfsHandler : public http::RequestHandler, public AuthMixin {
public:
    static constexpr const char* REALM = "VFS Protected Resource";

    VfsHandler(VFSServer& server, http::ConnectionInfo connection);

    void handle(http::Exchange& exchange) override;

    std::string realm() const override { return REALM; }
    HTTPAuth auth() const override;

    using Query = std::map<std::string, std::vector<std::string>>;
    // Form-encoded query: "&" separates, "+" is a space, blank values are dropped.
    static Query parseQuery(std::string_view text);

    // A Range value for a file of `size` bytes: the first and last byte, or absent when the
    // range cannot be served (416).
    struct ByteRange {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };
    static std::optional<ByteRange> parseRange(std::string_view value, std::uint64_t size);

    // Whether a Host header names this server: loopback names or the server's host, with
    // the bound port.
    static bool hostAllowed(std::string_view hostHeader, const std::string& serverHost,
                            std::uint16_t port);

protected:
    std::optional<std::string> _requestHeader(std::string_view name) const override;
    std::optional<std::string> _clientHost() const override;
    void _sendAuthReply(int status, const http::Headers& headers, std::string_view body) override;

private:
    void route(const std::string& path, const Query& query);
    void handleMeta();
    void handleList(const std::optional<std::string>& id);
    void handleStat(const std::optional<std::string>& id);
    void handleOpen(const std::optional<std::string>& id);
    void handleFile(const std::optional<std::string>& id);

    void sendJson(int status, const Dict& body);
    void sendJsonError(int status, const std::string& error);
    void sendText(int status, const std::string& text);
    // The status line and headers with this request's Connection header added.
    void sendHead(int status, http::Headers headers);
    bool keepAlive() const;

    VFSServer& server_;
    http::ConnectionInfo connection_;
    http::Exchange* exchange_ = nullptr;
    int lastStatus_ = 0;
    bool closeAfter_ = false;
};

} // namespace pwk
