/*
 * Answers get, post and put with one common reply, built anew for each call, and ignores the
 * endpoint, the data and the options.
 */
#include "bases/Settings/DummyAPIHandler.h"

namespace pwk {

namespace {
Value noRequestReply() {
    return Value(Dict{{"success", Value(false)}, {"message", Value(DummyAPIHandler::MESSAGE)}});
}
} // namespace

Value DummyAPIHandler::get(const std::string&, const Value&, const Dict&) {
    return noRequestReply();
}

Value DummyAPIHandler::post(const std::string&, const Value&, const Value&, const Dict&) {
    return noRequestReply();
}

Value DummyAPIHandler::put(const std::string&, const Value&, const Dict&) {
    return noRequestReply();
}

} // namespace pwk
