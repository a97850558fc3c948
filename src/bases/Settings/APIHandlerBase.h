#pragma once

// What the core asks of a service API handler. The service addon supplies the real ones (its
// "createAPIHandler" object); without it the settings getter hands out DummyAPIHandler.
// Replies are the decoded JSON object; an error status fails with APIError or an HTTP error.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"

namespace pwk {

class APIHandlerBase {
public:
    virtual ~APIHandlerBase() = default;
    // `params`, `data` and `json` may be null (absent); `options` holds any further named values.
    virtual Value get(const std::string& endpoint, const Value& params, const Dict& options) = 0;
    virtual Value post(const std::string& endpoint, const Value& data, const Value& json,
                       const Dict& options) = 0;
    virtual Value put(const std::string& endpoint, const Value& data, const Dict& options) = 0;
    virtual std::string getServerURL() const = 0;

    Value get(const std::string& endpoint, const Value& params = {}) {
        return get(endpoint, params, Dict());
    }
    Value post(const std::string& endpoint, const Value& data = {}, const Value& json = {}) {
        return post(endpoint, data, json, Dict());
    }
    Value put(const std::string& endpoint, const Value& data = {}) {
        return put(endpoint, data, Dict());
    }
};

// The type of the service addon's "createAPIHandler" object: (apiType, extra named values).
using CreateAPIHandlerFn = std::function<std::shared_ptr<APIHandlerBase>(
    const std::optional<std::string>& apiType, const Dict& extra)>;

} // namespace pwk
