#pragma once

// Small types of the settings module: the run mode, addon descriptors and failures, and the
// service API's error types.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// How the program was started.
enum class ExecutionMode {
    DEVELOPMENT = 1,       // from the source tree
    COSMOPOLITAN_LIBC = 2, // portable single-file build
    EXECUTABLE = 3,        // packaged executable
};

// One compiled-in addon, as the addons manager sees it.
//
//   AddonDescriptor{
//       .name = "Features",
//       .required = {"API"},
//       .init = [] { /* module initialisation: runs before the requirements load */ },
//       .load = [] { /* subscribe to events */ },
//       .objects = {{"createFeatureManager", Value::object(CreateFeatureManagerFn(...))}},
//   };
//
// `objects` are registered as "addons.<name>.<object>" with the name registry when the addon's
// module is brought in, after `init` returned. `init` or `load` may throw AddonUnavailableError
// for something the build lacks: that failure is silent (a debug line), like an absent descriptor.
struct AddonDescriptor {
    std::string name;
    std::vector<std::string> required;
    std::function<void()> init;
    std::function<void()> load;
    std::vector<std::pair<std::string, Value>> objects;
};

// Something an addon needs is not part of this build.
class AddonUnavailableError : public ImportError {
public:
    using ImportError::ImportError;
};

// Why an addon is not active. `kind` names the failure's exception type; it is absent for a
// requirement failure.
struct AddonFailure {
    std::string name;
    std::string message;
    std::optional<std::string> kind;

    bool operator==(const AddonFailure&) const = default;
};

// A failed service request. `response` carries the HTTP reply when there was one.
class APIError : public Error {
public:
    explicit APIError(const std::string& message, std::optional<int> statusCode = std::nullopt,
                      Value response = {})
        : Error(message), statusCode_(statusCode), response_(std::move(response)) {}

    std::optional<int> statusCode() const { return statusCode_; }
    const Value& response() const { return response_; }

private:
    std::optional<int> statusCode_;
    Value response_;
};

// Credentials missing or invalid.
class UnauthenticatedError : public APIError {
public:
    using APIError::APIError;
};

// The account lacks the right.
class UnauthorizedError : public APIError {
public:
    using APIError::APIError;
};

// The outcome of a compatibility check with the service.
struct CompatibilityResult {
    bool compatible = true;
    std::string serviceVersion;
    std::string minimumVersion;
};

} // namespace pwk
