#pragma once

// The operational errors of an upload: the driver catches each kind and tells the user what
// happened (and, with `action()`, what to do next).
//
//   throw ResumeValidationError("file no longer exists", path);
//   catch (const UploadOperationalException& e) { e.what(); e.action(); }

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

class UploadOperationalException : public Error {
public:
    explicit UploadOperationalException(const std::string& message,
                                        std::optional<std::string> action = std::nullopt)
        : Error(message), action_(std::move(action)) {}
    const std::optional<std::string>& action() const { return action_; }

private:
    std::optional<std::string> action_;
};

class PauseUploadError : public UploadOperationalException {
public:
    PauseUploadError(double percentage, std::int64_t completedChunks, std::int64_t totalChunks);
    double percentage;
    std::int64_t completedChunks;
    std::int64_t totalChunks;
};

class ResumeNotSupportedError : public UploadOperationalException {
public:
    explicit ResumeNotSupportedError(const std::string& strategyName = "this upload method");
    // The whole message given by the raise site.
    struct WholeMessage {
        std::string text;
    };
    explicit ResumeNotSupportedError(const WholeMessage& message);
    std::string strategyName;
};

// One path, several paths, or none.
using UploadPathArg = std::variant<std::monostate, std::string, std::vector<std::string>>;

class ResumeValidationError : public UploadOperationalException {
public:
    explicit ResumeValidationError(const std::string& reason, UploadPathArg filePath = {},
                                   std::optional<std::string> action = std::nullopt);
    std::string reason;
    UploadPathArg filePath;
};

// The content changed while it was uploaded (shorter, longer, modified or replaced): the
// upload is not ended, so nothing damaged is published.
class SourceChangedError : public UploadOperationalException {
public:
    explicit SourceChangedError(const std::string& reason);
    std::string reason;
};

class PauseNotSupportedError : public UploadOperationalException {
public:
    explicit PauseNotSupportedError(const std::string& strategyName = "this upload method");
    std::string strategyName;
};

class E2EENotSupportedError : public UploadOperationalException {
public:
    explicit E2EENotSupportedError(const std::string& strategyName = "this upload method");
    std::string strategyName;
};

class UploadParameterMismatchError : public UploadOperationalException {
public:
    UploadParameterMismatchError(const std::string& parameter, const std::string& originalValue,
                                 const std::string& requestedValue);
    std::string parameter;
    std::string originalValue;
    std::string requestedValue;
};

} // namespace pwk
