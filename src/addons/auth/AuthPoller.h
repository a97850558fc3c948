#pragma once

// Polls the service until a login completes, on a thread of its own.
//
//   AuthPoller poller(api, {.deviceId = publicId, .clientVersion = v, .session = s});
//   poller.start();
//   std::optional<Dict> reply = poller.waitForResult(std::chrono::seconds(300));
//
// One poll is GET "user/authentication" (no namespace) with "deviceId", "clientVersion", then
// "token" and "email" (the code phase: a reply with "token" is the result) or "session" (the
// browser's e-mail phase: a reply with "email" and "token"). Between polls it waits 2 s; a
// stop ends the wait and a running request within about a second. Errors are logged without
// the request's query and polling goes on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bases/Kernel/Value.h"
#include "bases/Settings/APIHandlerBase.h"

namespace pwk {

struct AuthPollerParams {
    std::string deviceId; // public
    std::string clientVersion;
    std::optional<std::string> token;
    std::optional<std::string> email;
    std::optional<std::string> session;
};

class AuthPoller {
public:
    static constexpr std::chrono::milliseconds POLL_INTERVAL{2000};
    static constexpr std::chrono::milliseconds WAIT_SLICE{200};
    static constexpr std::chrono::seconds DEFAULT_WAIT{60};

    AuthPoller(std::shared_ptr<APIHandlerBase> api, AuthPollerParams params,
               std::chrono::milliseconds interval = POLL_INTERVAL);
    // Stops and joins the thread.
    ~AuthPoller();
    AuthPoller(const AuthPoller&) = delete;
    AuthPoller& operator=(const AuthPoller&) = delete;

    void start();
    void stop();
    // The result, or nothing at the deadline or after a stop (the poller is stopped then).
    // Ctrl+C stops the poller and raises UserInterrupt.
    std::optional<Dict> waitForResult(std::chrono::milliseconds timeout = DEFAULT_WAIT);

    bool isRunning() const;
    // The last unexpected error's text, if any.
    std::optional<std::string> pollError() const;

    // One poll: the result, or nothing (errors logged).
    std::optional<Dict> pollOnce(std::stop_token stop);

private:
    void run(std::stop_token stop);

    std::shared_ptr<APIHandlerBase> api_;
    AuthPollerParams params_;
    std::chrono::milliseconds interval_;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool running_ = false;
    bool complete_ = false;
    bool stopped_ = false;
    std::optional<Dict> result_;
    std::optional<std::string> error_;
    std::jthread thread_;
};

} // namespace pwk
