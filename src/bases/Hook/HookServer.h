#pragma once

// The receiving end of the hook channel: a small HTTP server on the loopback address that
// takes hook events by POST on one path, checks Basic credentials and hands each event to a
// callback whose map becomes the reply. The socket is bound at construction, so the URL to
// hand to a sending process is known before start().
//
//   HookServer server("127.0.0.1", 0, "/events", "pwk", std::nullopt,
//                     [](const std::string& event, const Dict& data) { ...; return Dict{}; });
//   server.start();
//   runChild({"pwk", "--hook", server.getHookURL(), "share", path});
//   server.stop();
//
// Each request has its own thread, so the callback must be safe to call from several at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bases/Hook/Types.h"
#include "bases/Http/HttpServer.h"

namespace pwk {

class HookServer {
public:
    // The reply map, or absent for {"status": "ok"}. An exception answers 500.
    using EventCallback =
        std::function<std::optional<Dict>(const std::string& event, const Dict& data)>;

    // Largest event body accepted; folder manifests make big ones.
    static constexpr std::size_t BODY_LIMIT = 64 * 1024 * 1024;
    // Deepest nesting of arrays and objects accepted in an event.
    static constexpr int DEPTH_LIMIT = 512;

    // Binds at once (OSError when the address is taken). Without a password a fresh token is
    // used; an empty path accepts every request target.
    HookServer(std::string host = "127.0.0.1", std::uint16_t port = 0, std::string path = "/events",
               std::optional<std::string> username = "pwk",
               std::optional<std::string> password = std::nullopt, EventCallback onEvent = {});
    ~HookServer();
    HookServer(const HookServer&) = delete;
    HookServer& operator=(const HookServer&) = delete;

    // Serves on a thread of its own; a second start throws HookError "Server already running".
    void start();
    // Stops serving and waits for the request threads; nothing when not running.
    void stop();
    bool running() const { return running_; }

    // "http://user:password@host:port/path" (credentials only when both are set).
    std::string getHookURL() const;
    // 16 random bytes from the secure source as 32 lower-case hex digits.
    static std::string generateToken();

    const std::string& host() const { return host_; }
    std::uint16_t port() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& password() const { return password_; }

    // One request, as the handler answers it; for the handler only.
    const EventCallback& onEvent() const { return onEvent_; }

private:
    std::string host_;
    std::string path_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    EventCallback onEvent_;
    std::mutex mutex_;
    std::atomic<bool> running_{false};
    std::unique_ptr<http::HttpServer> core_;
    std::jthread thread_; // after core_: joined before the core goes
};

// Nesting depth of arrays and objects in a JSON text (strings skipped), stopping early once it
// passes `limit`; a deep text is refused before it is parsed.
int jsonNestingDepth(std::string_view text, int limit);

} // namespace pwk
