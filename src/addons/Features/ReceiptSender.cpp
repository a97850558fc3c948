#include "addons/Features/ReceiptSender.h"

#include <utility>

#include "addons/API/DefaultAPIHandler.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.Features.Receipts"); }

} // namespace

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
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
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
        send(notice);
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
}

void ReceiptSender::send(const Dict& notice) {
    std::string addresses;
    if (const Value* list = notice.find("emails"); list && list->isList())
        for (const auto& e : list->asList())
            addresses += (addresses.empty() ? "" : ", ") + e.toString();
    try {
        DefaultAPIHandler api;
        api.post("receipt/notify/?language=" + quoteAll(language_), Value(), Value(notice),
                 Dict{{"timeout", Value(static_cast<double>(SEND_TIMEOUT.count()))}});
        logger().info("Receipt notification sent to {}", addresses);
    } catch (const std::exception& e) {
        logger().warning("Failed to send receipt notification: {}", e.what());
    }
}

} // namespace pwk
