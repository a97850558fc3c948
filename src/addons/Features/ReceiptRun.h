#pragma once

// Download receipts: e-mail notices, sent through the service, that a recipient downloaded a
// share, and the recipient's confirmation when the sender asked for one.
//
// One ReceiptRun per share run, made from the run's options at "/cli/arguments/get": it holds
// the run's observers (unsubscribed when it goes), the share's dedup state and its sender
// worker, which sends one notice at a time off the firing thread and is drained when the run
// ends (each send at most SEND_TIMEOUT).

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "addons/Features/ReceiptSender.h"
#include "bases/Kernel/Event.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class DownloadHandler;

// The longest recipient reply forwarded, in bytes.
inline constexpr std::size_t RECEIPT_REPLY_LIMIT = 2048;

// `--receipt` / `--receipt-confirm` values: absent, "" (given without a value) or a value.
// Comma-separated addresses, trimmed, empty parts dropped.
std::vector<std::string> splitReceiptAddresses(const std::string& value);
// The recipient's reply as forwarded: trimmed, control characters removed, cut to `limit`
// bytes without splitting a UTF-8 sequence.
std::string cleanReceiptReply(const std::string& text, std::size_t limit = RECEIPT_REPLY_LIMIT);

// What one share's receipts need, read from its options.
struct ReceiptPlan {
    std::vector<std::string> noticeEmails;
    std::vector<std::string> confirmEmails;
    std::optional<std::string> confirmMessage;
    std::string language;
};

class ReceiptRun {
public:
    // `args` is the run's option record (the same map the share checks rewrite later).
    ReceiptRun(ReceiptPlan plan, DictPtr args);
    ~ReceiptRun();
    ReceiptRun(const ReceiptRun&) = delete;
    ReceiptRun& operator=(const ReceiptRun&) = delete;

    void drain();

    // What the observers capture (never the run itself: a delivery may still be under way
    // while the run ends).
    struct State {
        ReceiptPlan plan;
        DictPtr args;
        std::unique_ptr<ReceiptSender> sender;
        std::mutex mutex;
        std::set<std::string> notified;
        // Completed downloads not yet answered by a confirmation.
        int confirmsOpen = 0;
        Value link;
        Value fileName;
        std::string authMode = "none";
        Value identity;
    };

    static void onCompletion(State& state, const std::string& downloadId,
                             const std::string& connectionType, const Value& clientInfo);
    static void confirm(State& state, DownloadHandler& handler, const Dict& body);

private:
    void subscribe(const Event& event, Observer fn);

    std::shared_ptr<State> state_;
    std::vector<std::pair<const Event*, ObserverPtr>> subscriptions_;
};

// The current run's receipts; a new run replaces (and so ends) the previous one.
class ReceiptService : public Singleton<ReceiptService> {
public:
    void replace(std::unique_ptr<ReceiptRun> run);
    // Ends the current run after sending its queued notices.
    void finish();

private:
    std::mutex mutex_;
    std::unique_ptr<ReceiptRun> current_;
};

} // namespace pwk
