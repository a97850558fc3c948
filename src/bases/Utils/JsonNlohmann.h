#pragma once

// The byte-exact JSON writer of Json.h for code that works with nlohmann's ordered_json.
// Include this only from .cpp files: nlohmann is heavy and stays out of shared headers.
//
//   OrderedJson body = {{"code", 200}, {"name", name}};
//   std::string text = dumpJson(body, JSON_COMPACT_ASCII);
//
// Use OrderedJson, never nlohmann::json: converting to nlohmann::json silently sorts members.

#include <nlohmann/json.hpp>

#include <string>

#include "bases/Kernel/Value.h"
#include "bases/Utils/Json.h"

namespace pwk {

using OrderedJson = nlohmann::ordered_json;

// Same rules as toJson: explicit style, ordered members, Python float text, NaN/Inf as null,
// invalid UTF-8 replaced by U+FFFD. Binary values throw TypeError.
std::string dumpJson(const OrderedJson& json, JsonStyle style);

// Conversions between the two trees. Bytes and opaque objects without `fields` throw
// TypeError; integers above the int64 range become doubles. Arrays and objects nested more
// than `maxDepth` deep throw JsonTooDeepError.
OrderedJson toOrderedJson(const Value& value);
Value fromOrderedJson(const OrderedJson& json, std::size_t maxDepth = JSON_MAX_DEPTH);

} // namespace pwk
