/*
 * Writes two kinds of tree, Value and OrderedJson, as JSON text, converts each into the other, and
 * parses text into Values. Both trees are written through one Writer, which carries the style, the
 * output and the containers still open, so quoting, number format and layout agree between them.
 * Parsing builds an OrderedJson first and then converts it under a depth limit. Bytes have no JSON
 * form and raise TypeError in either direction.
 */
#include "bases/Utils/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Utils/JsonNlohmann.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void appendU16(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void appendQuoted(std::string& out, std::string_view text, JsonEscape escape) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // This call moves i past the character read; nothing else in the loop advances it.
        std::uint32_t cp = nextCodePoint(text, i);
        switch (cp) {
        case '"':
            out += "\\\"";
            // Here continue goes on with the while loop; a break would fall through to the code
            // below the switch and write the character a second time.
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        // Control characters without a short form are escaped in both modes, as JSON forbids them
        // raw. 0x7F and above are escaped only in ASCII mode.
        if (cp < 0x20) {
            appendU16(out, cp);
        } else if (escape == JsonEscape::ASCII && cp >= 0x7F) {
            if (cp >= 0x10000) {
                // Code points beyond 16 bits become a surrogate pair. For U+1F600, v is 0xF600;
                // its upper ten bits give 0xD83D and its lower ten 0xDE00.
                std::uint32_t v = cp - 0x10000;
                appendU16(out, 0xD800 | (v >> 10));
                appendU16(out, 0xDC00 | (v & 0x3FF));
            } else {
                appendU16(out, cp);
            }
        } else {
            appendUtf8(out, cp);
        }
    }
    out += '"';
}

void appendNumber(std::string& out, double d) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits, then laid out the way Python's repr does.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t ePos = sci.find('e');
    std::string_view mantissa = sci.substr(0, ePos);
    int exponent = 0;
    // from_chars accepts a minus but no plus, so a plus is skipped: "e+16" is read as 16, "e-05"
    // as -5.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    // Very small and very large numbers keep the scientific form: 0.00001 stays "1e-05" and 1e16
    // stays "1e+16", while 0.0001 is laid out in full below.
    if (exponent < -4 || exponent >= 16) {
        out += sci;
        return;
    }
    bool negative = mantissa.front() == '-';
    if (negative) {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    if (exponent < 0) {
        out += "0.";
        // 0.0025 arrives as "2.5e-03": digits "25" and exponent -3, so two zeros go between the
        // point and the digits.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // Number of digits before the point. 12.5 arrives as "1.25e+01", so two of the digits "125" go
    // in front of it.
    auto intLen = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intLen) {
        out += digits;
        // 1500 has digits "15" and intLen 4, so two zeros are added. The ".0" keeps it a
        // floating-point number when the text is parsed again.
        out.append(intLen - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, intLen);
        out += '.';
        out.append(digits, intLen, std::string::npos);
    }
}

// Layout shared by both trees: where separators, line breaks and indentation go.
struct Writer {
    // The entry points fill this struct by position, so the order of these three fields matters.
    JsonStyle style;
    std::string out;
    std::vector<const void*> open; // containers being written, to refuse cycles

    const char* itemSeparator() const { return style.layout == JsonLayout::SPACED ? ", " : ","; }
    const char* keySeparator() const { return style.layout == JsonLayout::COMPACT ? ":" : ": "; }
    void newline(int depth) {
        // Outside the indented layout this writes nothing, which lets array and object call it
        // unconditionally.
        if (style.layout != JsonLayout::INDENT2) return;
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    // Compares addresses with the containers still open, not with all those seen, so the same list
    // may appear twice side by side but not inside itself. Each enter needs its leave. An
    // exception skips the leave, which does no harm because the Writer is dropped with it.
    void enter(const void* container) {
        for (const void* p : open)
            if (p == container) throw ValueError("Circular reference detected");
        open.push_back(container);
    }
    void leave() { open.pop_back(); }

    template <class Range, class Each> void array(const Range& items, int depth, Each each) {
        // An empty container stays on one line even in the indented layout.
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += itemSeparator();
            first = false;
            newline(depth + 1);
            each(item, depth + 1);
        }
        // The closing bracket takes the container's own depth, one level less than its items: at
        // depth 0 the items are indented by two spaces and the bracket by none.
        newline(depth);
        out += ']';
    }

    template <class Range, class Each> void object(const Range& items, int depth, Each each) {
        if (items.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : items) {
            if (!first) out += itemSeparator();
            first = false;
            newline(depth + 1);
            appendQuoted(out, key, style.escape);
            out += keySeparator();
            each(item, depth + 1);
        }
        newline(depth);
        out += '}';
    }

    void value(const Value& v, int depth);
    void dict(const Dict& d, int depth) {
        enter(&d);
        object(d, depth, [this](const Value& item, int dd) { value(item, dd); });
        leave();
    }
    void json(const OrderedJson& j, int depth);
};

// Picks the branch at compile time from the type held. The last branch takes whatever the others
// leave over, so a new alternative in Value needs a branch of its own before it.
void Writer::value(const Value& v, int depth) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                appendNumber(out, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                appendQuoted(out, x, style.escape);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                throw TypeError("Object of type bytes is not JSON serializable");
            } else if constexpr (std::is_same_v<T, ListPtr>) {
                if (!x) {
                    out += "null";
                    return;
                }
                enter(x.get());
                array(*x, depth, [this](const Value& item, int dd) { value(item, dd); });
                leave();
            } else if constexpr (std::is_same_v<T, DictPtr>) {
                if (!x) {
                    out += "null";
                    return;
                }
                dict(*x, depth);
            } else {
                if (!x) {
                    out += "null";
                    return;
                }
                // Such an object can be written only if it supplies a fields function; the
                // dictionary that returns is written in its place.
                if (!x->fields)
                    throw TypeError("Object of type " + x->typeName + " is not JSON serializable");
                dict(x->fields(), depth);
            }
        },
        v.storage());
}

// Needs no enter and leave: an OrderedJson owns its children by value and so cannot contain
// itself.
void Writer::json(const OrderedJson& j, int depth) {
    using T = OrderedJson::value_t;
    switch (j.type()) {
    case T::null:
    case T::discarded:
        out += "null";
        return;
    case T::boolean:
        out += j.get<bool>() ? "true" : "false";
        return;
    case T::number_integer:
        out += std::to_string(j.get<std::int64_t>());
        return;
    // Kept apart from the signed case, because values above the signed 64-bit maximum would come
    // out negative there.
    case T::number_unsigned:
        out += std::to_string(j.get<std::uint64_t>());
        return;
    case T::number_float:
        appendNumber(out, j.get<double>());
        return;
    case T::string:
        appendQuoted(out, j.get_ref<const std::string&>(), style.escape);
        return;
    case T::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
    case T::array:
        array(j, depth, [this](const OrderedJson& item, int dd) { json(item, dd); });
        return;
    case T::object:
        // Iterating over j itself would give values without keys; the underlying object type gives
        // the pairs that object() unpacks.
        object(j.get_ref<const OrderedJson::object_t&>(), depth,
               [this](const OrderedJson& item, int dd) { json(item, dd); });
        return;
    }
}

} // namespace

std::string jsonQuote(std::string_view text, JsonEscape escape) {
    std::string out;
    appendQuoted(out, text, escape);
    return out;
}

std::string jsonNumber(double d) {
    std::string out;
    appendNumber(out, d);
    return out;
}

std::string toJson(const Value& value, JsonStyle style) {
    Writer w{style, {}, {}};
    w.value(value, 0);
    // A member of a local is not moved on return by itself; without std::move the whole text would
    // be copied.
    return std::move(w.out);
}

std::string toJson(const Dict& dict, JsonStyle style) {
    Writer w{style, {}, {}};
    w.dict(dict, 0);
    return std::move(w.out);
}

std::string dumpJson(const OrderedJson& json, JsonStyle style) {
    Writer w{style, {}, {}};
    w.json(json, 0);
    return std::move(w.out);
}

// Builds the library's tree by recursion, with null pointers of any kind becoming null. Doubles
// are passed on as they are, so a NaN turns into null only when the result is written.
OrderedJson toOrderedJson(const Value& value) {
    return std::visit(
        [](const auto& x) -> OrderedJson {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
                return x;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                throw TypeError("Object of type bytes is not JSON serializable");
            } else if constexpr (std::is_same_v<T, ListPtr>) {
                OrderedJson arr = OrderedJson::array();
                if (!x) return nullptr;
                for (const auto& item : *x)
                    arr.push_back(toOrderedJson(item));
                return arr;
            } else if constexpr (std::is_same_v<T, DictPtr>) {
                if (!x) return nullptr;
                OrderedJson obj = OrderedJson::object();
                for (const auto& [k, item] : *x)
                    obj[k] = toOrderedJson(item);
                return obj;
            } else {
                if (!x) return nullptr;
                if (!x->fields)
                    throw TypeError("Object of type " + x->typeName + " is not JSON serializable");
                // Wrapped in a Value so that the dictionary branch above does the conversion.
                return toOrderedJson(Value(x->fields()));
            }
        },
        value.storage());
}

namespace {

// `depth` containers enclose `json`; the recursion is bounded by the limit.
Value convertJson(const OrderedJson& json, std::size_t depth, std::size_t maxDepth) {
    using T = OrderedJson::value_t;
    switch (json.type()) {
    case T::null:
    case T::discarded:
        return Value();
    case T::boolean:
        return Value(json.get<bool>());
    case T::number_integer:
        return Value(json.get<std::int64_t>());
    // The library's parser stores non-negative integers as unsigned, so ordinary numbers such as 5
    // come through here too. Those beyond the signed 64-bit range become doubles and lose their
    // low digits: 18446744073709551615 turns into 1.8446744073709552e+19.
    case T::number_unsigned: {
        auto u = json.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
        return Value(static_cast<std::int64_t>(u));
    }
    case T::number_float:
        return Value(json.get<double>());
    case T::string:
        return Value(json.get<std::string>());
    case T::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
    case T::array: {
        // Only containers count towards the limit. With a limit of 2, [[1]] passes, while the
        // innermost list of [[[1]]] is met at depth 2 and refused.
        if (depth >= maxDepth) throw JsonTooDeepError();
        List list;
        list.reserve(json.size());
        for (const auto& item : json)
            list.push_back(convertJson(item, depth + 1, maxDepth));
        return Value(std::move(list));
    }
    case T::object: {
        if (depth >= maxDepth) throw JsonTooDeepError();
        Dict dict;
        for (const auto& [k, item] : json.get_ref<const OrderedJson::object_t&>())
            dict.set(k, convertJson(item, depth + 1, maxDepth));
        return Value(std::move(dict));
    }
    }
    // Each listed type returns above; this covers a type value outside the enumeration.
    return Value();
}

} // namespace

Value fromOrderedJson(const OrderedJson& json, std::size_t maxDepth) {
    return convertJson(json, 0, maxDepth);
}

Value parseJson(std::string_view text) {
    try {
        return fromOrderedJson(OrderedJson::parse(text));
    } catch (const nlohmann::json::parse_error& e) {
        // Only the position: the library's message quotes the text, which may be a secret.
        std::size_t line = 1, column = 1;
        // The library counts bytes from 1 and points at the last one read, so byte - 1 bytes
        // precede the error. The position may lie past the end when the text stops too early,
        // hence the clamp.
        std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ValueError("Invalid JSON: syntax error at line " + std::to_string(line) +
                         ", column " + std::to_string(column));
    } catch (const nlohmann::json::exception&) {
        // Catches the library's other errors, which carry no position. parse_error derives from
        // this type, so its handler has to stay first.
        throw ValueError("Invalid JSON");
    }
}

std::optional<Value> tryParseJson(std::string_view text) {
    // The false turns the library's exceptions off; a syntax error then yields a discarded value
    // instead.
    OrderedJson j = OrderedJson::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    try {
        return fromOrderedJson(j);
    } catch (const JsonTooDeepError&) {
        // Text nested too deeply is reported just like malformed text, so the caller cannot tell
        // the two apart.
        return std::nullopt;
    }
}

} // namespace pwk
