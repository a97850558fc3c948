#pragma once

// A small client for an error-reporting service that speaks the Sentry protocol.
//
//   installErrorReporter();   // at start-up, before the first logger: the loggers' client
//
// ERROR log records become events, sent as envelopes by one background worker over HTTP(S)
// through the program's HTTP client.
// The queue is bounded (records beyond it are dropped), every request has short time-outs, and
// at exit pending events get a bounded flush, silently. The secret (the DSN) and the key in it
// never appear in a log line or an error text; the key travels only in the auth header.
// The reporter's own troubles are logged at debug level and never reported.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bases/Kernel/ErrorReportClient.h"

namespace pwk {

// "{scheme}://{key}[:{secret}]@{host}[:{port}]/{path/}{project}"
struct ReporterDsn {
    std::string envelopeUrl; // {scheme}://{host}[:{port}]/{path/}api/{project}/envelope/
    std::string publicKey;
    std::string secretKey;
    std::string projectId;

    // Nothing when the text is not a usable DSN.
    static std::optional<ReporterDsn> parse(std::string_view dsn);
};

class ErrorReporter : public ErrorReportClient {
public:
    static constexpr std::size_t QUEUE_LIMIT = 100;
    static constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
    static constexpr std::chrono::milliseconds REQUEST_TIMEOUT{5000};
    static constexpr std::chrono::milliseconds EXIT_FLUSH_LIMIT{2000};

    static ErrorReporter& instance();

    // Starts (or restarts with a new DSN) the worker. Throws RuntimeError("Invalid DSN") with
    // no part of the text when it cannot be used.
    void start(const std::string& dsn) override;
    bool isRunning() const override;

    // Queues an event for the record; `message` is the record formatted for reporting.
    void capture(const LogRecord& record, const std::string& message) override;
    // Waits until the queue is empty and nothing is in flight, at most `timeout`.
    bool flush(std::chrono::milliseconds timeout);

    // Counters, for diagnostics and tests.
    std::size_t sentCount() const;
    std::size_t droppedCount() const;

    // The DSN and its key, if known, replaced by "[Filtered]" in `text`.
    std::string scrub(std::string text) const override;

    struct Impl;

private:
    ErrorReporter();
    Impl* impl_;
};

// Makes the reporter the loggers' error-reporting client.
void installErrorReporter();

} // namespace pwk
