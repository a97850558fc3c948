#pragma once

// What the loggers need from the error-reporting client. The client itself sends over HTTP and
// so lives above the kernel; start-up installs it here, and until then no report is made.
//
//   setErrorReportClient(&ErrorReporter::instance());   // once, before the first logger

#include <string>

namespace pwk {

struct LogRecord;

class ErrorReportClient {
public:
    virtual ~ErrorReportClient() = default;
    // Starts (or restarts) the client with the endpoint secret; throws an Error without any
    // part of the secret when it cannot be used.
    virtual void start(const std::string& secret) = 0;
    virtual bool isRunning() const = 0;
    // Queues a report for an ERROR record; `message` is the record in the reporting format.
    virtual void capture(const LogRecord& record, const std::string& message) = 0;
    // `text` with the secret, and every part of it that identifies the account, masked.
    virtual std::string scrub(std::string text) const = 0;
};

// The client must outlive every logger (in practice: never destroyed). nullptr removes it.
void setErrorReportClient(ErrorReportClient* client);
ErrorReportClient* errorReportClient();

} // namespace pwk
