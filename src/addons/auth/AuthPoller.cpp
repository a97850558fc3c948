/*
 * Repeats an authentication request on a background thread until a reply carries the wanted
 * fields, and hands that reply to a waiting caller. run calls pollOnce and stores the outcome,
 * while waitForResult watches for it; both share the flags and the result under mutex_ and signal
 * through changed_. A poller serves one run: after a stop or a result, start does nothing.
 */
#include "addons/auth/AuthPoller.h"

#include "addons/API/DefaultAPIHandler.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.auth.AuthPoller"); }

} // namespace

AuthPoller::AuthPoller(std::shared_ptr<APIHandlerBase> api, AuthPollerParams params,
                       std::chrono::milliseconds interval)
    : api_(std::move(api)), params_(std::move(params)), interval_(interval) {}

AuthPoller::~AuthPoller() {
    stop();
    // Waits for a request still under way, so that run never touches members already destroyed.
    if (thread_.joinable()) thread_.join();
}

void AuthPoller::start() {
    {
        std::lock_guard lock(mutex_);
        if (running_ || complete_ || stopped_) return;
        running_ = true;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void AuthPoller::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        // Set before the stop request: the wait in run returns this flag when the stop token wakes
        // it, and must find it true to leave the loop.
        stopped_ = true;
    }
    thread_.request_stop();
    changed_.notify_all();
}

bool AuthPoller::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<std::string> AuthPoller::pollError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<Dict> AuthPoller::pollOnce(std::stop_token stop) {
    Dict query{{"deviceId", Value(params_.deviceId)},
               {"clientVersion", Value(params_.clientVersion)}};
    // Token and email count only as a pair; with just one of them the query falls back to the
    // session, if there is one.
    bool codePhase = params_.token && params_.email;
    if (codePhase) {
        query.set("token", Value(*params_.token));
        query.set("email", Value(*params_.email));
    } else if (params_.session) {
        query.set("session", Value(*params_.session));
    }
    // The progress callback keeps its own copy of the stop token and answers false once a stop is
    // requested, which is how a stop reaches a transfer in progress.
    Dict options{{"namespace", Value()},
                 {"timeout", Value(accountRequestSeconds())},
                 {"onProgress",
                  Value::object(ApiProgressFn([stop] { return !stop.stop_requested(); }))}};
    try {
        Value reply = api_->get("user/authentication", Value(std::move(query)), options);
        if (!reply.isDict()) return std::nullopt;
        const Dict& d = reply.asDict();
        // Tests only that the keys are present; their types and emptiness are left to the caller.
        if (codePhase ? d.contains("token") : (d.contains("email") && d.contains("token")))
            return d;
    } catch (const std::exception& e) {
        // The texts of the API errors name the address without its query, which holds the
        // query token, the e-mail address and the session.
        log().error("[POLL-THREAD] Authentication polling error: {}", e.what());
    }
    return std::nullopt;
}

void AuthPoller::run(std::stop_token stop) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!running_ || complete_ || stop.stop_requested()) break;
        }
        try {
            if (std::optional<Dict> result = pollOnce(stop)) {
                {
                    std::lock_guard lock(mutex_);
                    result_ = std::move(result);
                    complete_ = true;
                    running_ = false;
                }
                changed_.notify_all();
                return;
            }
        } catch (const std::exception& e) {
            // Request errors end inside pollOnce, so error_ gets only what is thrown outside its
            // try block.
            log().error("[POLL-THREAD] Polling error: {}", e.what());
            std::lock_guard lock(mutex_);
            error_ = e.what();
        }
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, stop, interval_, [&] { return stopped_; })) break;
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    changed_.notify_all();
}

std::optional<Dict> AuthPoller::waitForResult(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Checked before the stop and the deadline, so a result that arrives together with either
        // still counts.
        if (complete_) return result_;
        // A joinable thread that no longer runs has ended without a result. A poller that was not
        // started has no such thread and waits until the deadline.
        if (stopped_ || (!running_ && thread_.joinable() && !complete_)) {
            // stop locks the same non-recursive mutex, so holding it here would deadlock.
            lock.unlock();
            stop();
            return std::nullopt;
        }
        if (Interrupt::requested()) {
            lock.unlock();
            stop();
            throw UserInterrupt();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            lock.unlock();
            stop();
            return std::nullopt;
        }
        // Nothing here signals changed_ on Ctrl+C, so the wait is cut up to look for it: 500 ms
        // left gives waits of 200, 200 and 100 ms.
        auto slice = std::min<std::chrono::steady_clock::duration>(WAIT_SLICE, deadline - now);
        changed_.wait_for(lock, slice);
    }
}

} // namespace pwk
