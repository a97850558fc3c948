#pragma once

// Decoding byte strings whose encoding the caller does not know.
//
//   auto text = _unicode(Value(bytes));            // detected encoding, then the fallbacks
//   std::string u = utf8(Value(bytes));            // the same, as UTF-8 bytes

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// No candidate encoding decoded the whole byte string.
class UnicodeDecodeError : public ValueError {
public:
    using ValueError::ValueError;
};

// The decoding fallbacks, fixed on first use: the locale's encoding (when known; start-up sets
// LC_CTYPE from the environment first), then "cp950" unless the locale's already is.
const std::vector<std::string>& decodingFallbacks();

// The charset that detection names for `data`, if any.
std::optional<std::string> detectCharset(std::string_view data);

// How sure a detected charset is, 0 to 1: 1.0 for multi-byte and Unicode charsets and ASCII,
// whose rules bytes of another charset rarely satisfy; 0.5 for single-byte charsets, which
// accept any bytes.
double charsetConfidence(const std::string& charset);

// Decodes `data` from `encoding` into UTF-8; nothing when it is not valid in that encoding
// (a truncated tail included) or the encoding is unknown.
std::optional<std::string> decodeAs(std::string_view data, const std::string& encoding);

// A text is returned unchanged, bytes are decoded, any other value gives its text form.
// Candidates: the caller's `encodings` (extended in place when given), then the detected
// encoding and the fallbacks: detected first when its confidence is above `confidence`, else
// last. Detection names a charset without a score; charsetConfidence stands in for it.
// When nothing decodes: UnicodeDecodeError with `throwError`, else nothing. `strict` is
// ignored.
std::optional<std::string> _unicode(const Value& s, bool strict = false,
                                    std::vector<std::string>* encodings = nullptr,
                                    bool throwError = true, double confidence = 0.8);

// The UTF-8 bytes of a text, or of the decoded bytes (same rules as _unicode).
std::optional<std::string> utf8(const Value& s, std::vector<std::string>* encodings = nullptr,
                                bool throwError = true);

// The folder that holds the program's code: the running executable's folder.
std::string getApplicationPath();

} // namespace pwk
