#pragma once

// The service API handler that stands in when the service addon is absent: every call answers
// that no request was made.

#include <string>

#include "bases/Settings/APIHandlerBase.h"

namespace pwk {

class DummyAPIHandler : public APIHandlerBase {
public:
    using APIHandlerBase::get;
    using APIHandlerBase::post;
    using APIHandlerBase::put;

    static constexpr const char* MESSAGE = "Dummy API handler - no real requests made";

    // {"success": false, "message": MESSAGE}
    Value get(const std::string& endpoint, const Value& params, const Dict& options) override;
    Value post(const std::string& endpoint, const Value& data, const Value& json,
               const Dict& options) override;
    Value put(const std::string& endpoint, const Value& data, const Dict& options) override;
    // "http://127.0.0.1"
    std::string getServerURL() const override { return "http://127.0.0.1"; }
};

} // namespace pwk
