#pragma once

// JSON text with byte-exact layouts, over the program's dynamic values.
//
// Files, hook lines and replies are compared byte for byte by their readers, so every call
// names its layout and escaping; there is no default style.
//
//   toJson(payload, JSON_SPACED_ASCII)     // {"size": 12345, "name": "caf\u00e9"}
//   toJson(payload, JSON_COMPACT_ASCII)    // {"size":12345,"name":"caf\u00e9"}
//   toJson(payload, JSON_INDENT2_UTF8)     // two-space indent, non-ASCII kept as UTF-8
//
// Members keep insertion order. Fractions are written as the shortest text that reads back
// to the same double, in fixed notation for decimal exponents -4..15 ("1.0", "0.0001",
// "1000000000000000.0") and scientific otherwise ("1e-05", "1e+16"); NaN and infinities are
// written as null, since strict readers reject anything else. Invalid UTF-8 in texts and keys
// is replaced by U+FFFD. No trailing newline is written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

enum class JsonLayout {
    COMPACT, // "," and ":"
    SPACED,  // ", " and ": "
    INDENT2, // one member per line, two spaces per level, "," and ": "
};

enum class JsonEscape {
    ASCII, // everything from U+007F up as \uxxxx (surrogate pairs above the BMP)
    UTF8,  // only '"', '\\' and control characters below U+0020 are escaped
};

struct JsonStyle {
    JsonLayout layout;
    JsonEscape escape;
};

inline constexpr JsonStyle JSON_COMPACT_ASCII{JsonLayout::COMPACT, JsonEscape::ASCII};
inline constexpr JsonStyle JSON_COMPACT_UTF8{JsonLayout::COMPACT, JsonEscape::UTF8};
inline constexpr JsonStyle JSON_SPACED_ASCII{JsonLayout::SPACED, JsonEscape::ASCII};
inline constexpr JsonStyle JSON_SPACED_UTF8{JsonLayout::SPACED, JsonEscape::UTF8};
inline constexpr JsonStyle JSON_INDENT2_ASCII{JsonLayout::INDENT2, JsonEscape::ASCII};
inline constexpr JsonStyle JSON_INDENT2_UTF8{JsonLayout::INDENT2, JsonEscape::UTF8};

// The JSON text of a value. Bytes, and opaque objects without `fields`, throw TypeError
// ("Object of type bytes is not JSON serializable"); an opaque object with `fields` is
// written as the dictionary those give.
std::string toJson(const Value& value, JsonStyle style);
std::string toJson(const Dict& dict, JsonStyle style);

// Pieces of the writer, for callers that assemble JSON themselves.
// A quoted, escaped JSON string.
std::string jsonQuote(std::string_view text, JsonEscape escape);
// A number as Python's repr writes it; NaN and infinities give "null".
std::string jsonNumber(double d);

// Reads a JSON text. Objects become ordered dictionaries (a repeated name keeps its last value
// at its first position), whole numbers that fit become int64, other numbers double.
// parseJson throws ValueError("Invalid JSON: ...") on malformed input; tryParseJson gives
// nothing instead, for files whose damage means "use the defaults".
// Arrays and objects may nest JSON_MAX_DEPTH deep; deeper text throws JsonTooDeepError (a
// ValueError), so outside input cannot exhaust the stack. tryParseJson gives nothing then.
Value parseJson(std::string_view text);
std::optional<Value> tryParseJson(std::string_view text);

inline constexpr std::size_t JSON_MAX_DEPTH = 64;

class JsonTooDeepError : public ValueError {
public:
    JsonTooDeepError() : ValueError("Invalid JSON: nested too deeply") {}
};

} // namespace pwk
