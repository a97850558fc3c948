#pragma once

// The sender of one share's receipt notices: POSTs each JSON notice to the service's
// "receipt/notify/" in the order they came, on a thread of its own, so the thread that fired
// the completion never waits for the service. Destruction sends what is still queued; after
// Ctrl+C the rest gets INTERRUPTED_BUDGET in all, and what did not go out is counted in a
// warning.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bases/Kernel/Value.h"

namespace pwk {

// Sends JSON notices to the service's "receipt/notify/" one after another on its own thread.
class ReceiptSender {
public:
    static constexpr std::chrono::seconds SEND_TIMEOUT{10};
    static constexpr std::chrono::seconds INTERRUPTED_BUDGET{3};

    explicit ReceiptSender(std::string language);
    // Sends what is still queued, then stops.
    ~ReceiptSender();
    ReceiptSender(const ReceiptSender&) = delete;
    ReceiptSender& operator=(const ReceiptSender&) = delete;

    void enqueue(Dict notice);
    // Waits until every queued notice has been sent or has failed; once Ctrl+C was pressed, at
    // most INTERRUPTED_BUDGET longer, then drops the rest (the notice in flight included).
    void drain();

private:
    void run();
    // False when the notice did not go out.
    bool send(const Dict& notice);

    std::string language_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Dict> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<bool> abandoned_{false}; // the notice in flight ends, the queue is dropped
    bool lastFailed_ = false;            // whether the notice in flight failed
    std::thread worker_;
};

} // namespace pwk
