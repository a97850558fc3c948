/*
 * Runs each report on its own jthread, kept in a list under a mutex. A thread sets its shared done
 * flag as its last act, and call() and running() first erase the entries so marked, which frees
 * their places under MAX_CALLS. How a report ended shows only in debug log lines; call() tells
 * just whether a thread was started.
 */
#include "bases/Server/DiagnosisCaller.h"

#include <atomic>

#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Server.StatusRoutes");
    return l;
}

} // namespace

DiagnosisCaller::DiagnosisCaller(Perform perform)
    : perform_(perform ? std::move(perform) : Perform(&DiagnosisCaller::performGet)) {}

DiagnosisCaller::~DiagnosisCaller() {
    std::list<Call> calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(calls_);
    }
    // All threads are asked to stop before the first is joined, so their waits overlap instead of
    // adding up.
    for (auto& c : calls)
        c.thread.request_stop();
    // Joined here, outside the lock, by the jthreads' own destructors.
}

void DiagnosisCaller::performGet(const std::string& url, std::stop_token stop) {
    HttpSession session; // its own easy handle, so calls never share state
    HttpRequest request;
    request.url = url;
    request.timeout = TIMEOUT;
    request.protocols = "http,https";
    request.followRedirects = false;
    request.onProgress = [&stop] { return !stop.stop_requested(); };
    HttpResult result = session.perform(request);
    if (!result) {
        log().debug("Diagnosis report to {} failed: {}", url, result.message);
    } else if (!result.success()) {
        log().debug("Diagnosis report to {} answered {}", url, result.response.status);
    }
}

void DiagnosisCaller::reapFinished() {
    for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->done->load())
            it = calls_.erase(it); // the jthread joins an ended thread
        else
            ++it;
    }
}

bool DiagnosisCaller::call(std::string url) {
    std::lock_guard lock(mutex_);
    reapFinished();
    if (calls_.size() >= MAX_CALLS) {
        log().debug("Diagnosis report to {} dropped: {} reports still running", url, calls_.size());
        return false;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread works on copies of the function and the flag, so it does not touch this object.
    Perform perform = perform_;
    calls_.push_back(
        Call{done, std::jthread([perform, url = std::move(url), done](std::stop_token stop) {
                 // An exception that left the thread function would end the whole process, and the
                 // done flag would stay unset.
                 try {
                     perform(url, stop);
                 } catch (const std::exception& e) {
                     log().debug("Diagnosis report to {} failed: {}", url, e.what());
                 }
                 done->store(true);
             })});
    return true;
}

std::size_t DiagnosisCaller::running() {
    std::lock_guard lock(mutex_);
    reapFinished();
    return calls_.size();
}

} // namespace pwk
