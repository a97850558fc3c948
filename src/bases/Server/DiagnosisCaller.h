#pragma once

// The server's stall reports to its own public address, each one GET on a thread of its own
// so the status reply is not delayed. A call holds copies only (its URL), never a handler or
// the server; at most MAX_CALLS run at once and the destructor stops and joins them.
//
//   DiagnosisCaller caller;
//   caller.call("https://relay.example/abc/diagnosis?type=http&...");

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace pwk {

class DiagnosisCaller {
public:
    static constexpr std::size_t MAX_CALLS = 8;
    static constexpr std::chrono::seconds TIMEOUT{10};

    // Performs one call; the default is a GET through the program's HTTP client (http and
    // https only, no redirects, the process proxy, TLS verified). It should return soon
    // after `stop` is requested.
    using Perform = std::function<void(const std::string& url, std::stop_token stop)>;

    explicit DiagnosisCaller(Perform perform = {});
    ~DiagnosisCaller();
    DiagnosisCaller(const DiagnosisCaller&) = delete;
    DiagnosisCaller& operator=(const DiagnosisCaller&) = delete;

    // Starts the call; false when MAX_CALLS are still running (the report is dropped).
    bool call(std::string url);
    // Calls still running.
    std::size_t running();

    static void performGet(const std::string& url, std::stop_token stop);

private:
    struct Call {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    void reapFinished(); // with mutex_ held

    Perform perform_;
    std::mutex mutex_;
    std::list<Call> calls_; // the jthreads stop and join when the list goes
};

} // namespace pwk
