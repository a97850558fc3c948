/*
 * Delivers receipt notices from a background thread, so a caller only pays for a queue push.
 * enqueue() appends to queue_ and wakes run(), which takes notices from the front one at a time
 * and posts each through send() with the mutex released. drain() waits for an idle worker while
 * watching for an interrupt; the destructor lets the worker empty the queue and joins it. mutex_
 * guards the queue and the plain flags, while abandoned_ is atomic because the progress callback
 * reads it without the lock.
 */
#include "addons/Features/ReceiptSender.h"

#include <optional>
#include <utility>

#include "addons/API/DefaultAPIHandler.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.Features.Receipts"); }

} // namespace

// worker_ is the last member of the class, so the mutex, the queue and the flags already exist
// when run() starts.
ReceiptSender::ReceiptSender(std::string language)
    : language_(std::move(language)), worker_([this] { run(); }) {}

ReceiptSender::~ReceiptSender() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void ReceiptSender::enqueue(Dict notice) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(notice));
    }
    wake_.notify_all();
}

void ReceiptSender::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    auto done = [this] { return queue_.empty() && !busy_; };
    // Ctrl+C does not notify idle_, so the wait wakes every 100 ms to look for it. The budget
    // starts at the first wake that sees the request: seen at 0.1 s, it ends at 3.1 s.
    while (!idle_.wait_for(lock, std::chrono::milliseconds(100), done)) {
        if (!Interrupt::requested()) continue;
        auto now = std::chrono::steady_clock::now();
        if (!giveUpAt) giveUpAt = now + INTERRUPTED_BUDGET;
        if (now < *giveUpAt) continue;
        // The budget is spent: the rest is dropped and the notice in flight ends.
        std::size_t unsent = queue_.size();
        bool inFlight = busy_;
        queue_.clear();
        abandoned_ = true;
        idle_.wait(lock, done);
        abandoned_ = false;
        // run() sets lastFailed_ before it clears busy_, so the flag is current here. Three
        // notices in the queue and a failed one in flight are reported as four.
        if (inFlight && lastFailed_) ++unsent;
        if (unsent > 0) {
            lock.unlock();
            logger().warning(
                formatAddonText("{count} receipt notice(s) not sent: the share was interrupted",
                                fmt::arg("count", unsent)));
            lock.lock();
        }
        return;
    }
}

void ReceiptSender::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break; // stopping, and everything went out
        Dict notice = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        bool sent = send(notice);
        lock.lock();
        lastFailed_ = !sent;
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
}

bool ReceiptSender::send(const Dict& notice) {
    std::string addresses;
    if (const Value* list = notice.find("emails"); list && list->isList())
        for (const auto& e : list->asList())
            addresses += (addresses.empty() ? "" : ", ") + e.toString();
    try {
        DefaultAPIHandler api;
        api.post("receipt/notify/?language=" + quoteAll(language_), Value(), Value(notice),
                 Dict{{"timeout", Value(static_cast<double>(SEND_TIMEOUT.count()))},
                      {"onProgress",
                       Value::object(ApiProgressFn([this] { return !abandoned_.load(); }))}});
        logger().info("Receipt notification sent to {}", addresses);
        return true;
    } catch (const std::exception& e) {
        // An exception leaving the worker thread would terminate the process, so a failure becomes
        // a log line and a false result.
        logger().warning("Failed to send receipt notification: {}", e.what());
        return false;
    }
}

} // namespace pwk
