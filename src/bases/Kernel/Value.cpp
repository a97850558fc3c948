/*
 * Implements the dynamic Value and the insertion-ordered Dict. Typed accessors test which
 * alternative the variant holds and throw TypeError through one helper, while truthiness, text and
 * equality are worked out per alternative. Lists and dictionaries sit behind shared pointers, so
 * copies of a Value share their contents. Dict keeps its items in a vector and finds keys by
 * linear search, and its other operations build on that search.
 */
#include "bases/Kernel/Value.h"

#include <cmath>
#include <sstream>

#include "bases/Kernel/Errors.h"

namespace pwk {

// Moves the list into a new shared allocation; later copies of this Value point to that same list.
Value::Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
Value::Value(Dict d) : v_(std::make_shared<Dict>(std::move(d))) {}

namespace {
[[noreturn]] void wrongKind(const char* wanted, const Value& v) {
    // The message carries the offending value's text, so asInt() on the text "12" reports
    // "expected a whole-number value, got 12"; texts are not parsed.
    throw TypeError(std::string("expected a ") + wanted + " value, got " + v.toString());
}
} // namespace

bool Value::asBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    wrongKind("switch", *this);
}

std::int64_t Value::asInt() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    wrongKind("whole-number", *this);
}

double Value::asDouble() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    // Unlike asInt(), this takes no switch: true gives 1 there but throws here.
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    wrongKind("number", *this);
}

const std::string& Value::asString() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    wrongKind("text", *this);
}

const Bytes& Value::asBytes() const {
    if (auto* b = std::get_if<Bytes>(&v_)) return *b;
    wrongKind("bytes", *this);
}

List& Value::asList() const {
    // A null ListPtr passes isList() but is refused here, so the returned reference always has a
    // list behind it. The method is const yet returns a mutable reference, because the list
    // belongs to the shared pointer and writes reach every Value that shares it.
    if (auto* l = std::get_if<ListPtr>(&v_); l && *l) return **l;
    wrongKind("list", *this);
}

Dict& Value::asDict() const {
    if (auto* d = std::get_if<DictPtr>(&v_); d && *d) return **d;
    wrongKind("dictionary", *this);
}

const Opaque& Value::asOpaque() const {
    if (auto* o = std::get_if<OpaquePtr>(&v_); o && *o) return **o;
    wrongKind("object", *this);
}

bool Value::truthy() const {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            // The branches are chosen at compile time for each alternative. The last one serves
            // lists and dictionaries, where a null pointer counts as empty.
            if constexpr (std::is_same_v<T, std::monostate>)
                return false;
            else if constexpr (std::is_same_v<T, bool>)
                return x;
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return x != 0;
            else if constexpr (std::is_same_v<T, double>)
                return x != 0.0;
            else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>)
                return !x.empty();
            else if constexpr (std::is_same_v<T, OpaquePtr>)
                return x != nullptr;
            else
                return x && !x->empty();
        },
        v_);
}

std::string Value::toString() const {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "None";
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return std::to_string(x);
            else if constexpr (std::is_same_v<T, double>) {
                std::ostringstream os;
                // Default stream formatting keeps six significant digits, so 0.12345678 becomes
                // "0.123457" and 2.0 becomes "2". The text is not a lossless form of the number.
                os << x;
                return os.str();
            } else if constexpr (std::is_same_v<T, std::string>)
                return x;
            else if constexpr (std::is_same_v<T, Bytes>)
                return "<" + std::to_string(x.size()) + " bytes>";
            else if constexpr (std::is_same_v<T, ListPtr>) {
                std::string out = "[";
                if (x) {
                    for (std::size_t i = 0; i < x->size(); ++i) {
                        if (i) out += ", ";
                        out += (*x)[i].toString();
                    }
                }
                return out + "]";
            } else if constexpr (std::is_same_v<T, DictPtr>) {
                std::string out = "{";
                bool first = true;
                if (x) {
                    for (const auto& [k, v] : *x) {
                        if (!first) out += ", ";
                        first = false;
                        out += k + ": " + v.toString();
                    }
                }
                return out + "}";
            } else {
                return x ? "<" + x->typeName + ">" : "<null object>";
            }
        },
        v_);
}

bool Value::operator==(const Value& other) const {
    // Must precede the index check, since 1 and 1.0 are different alternatives yet compare equal.
    // Two whole numbers skip this branch and are compared exactly, without rounding through
    // double. A switch is not a number here, so true and 1 are unequal.
    if (isNumber() && other.isNumber() && (isDouble() || other.isDouble()))
        return asDouble() == other.asDouble();
    if (v_.index() != other.v_.index()) return false;
    if (auto* l = std::get_if<ListPtr>(&v_)) {
        const auto& r = std::get<ListPtr>(other.v_);
        // With a null pointer on either side, the two are equal only if both are null; a null list
        // differs from an empty one.
        if (!*l || !r) return *l == r;
        return **l == *r;
    }
    if (auto* d = std::get_if<DictPtr>(&v_)) {
        const auto& r = std::get<DictPtr>(other.v_);
        if (!*d || !r) return *d == r;
        return **d == *r;
    }
    // For opaque values this compares the shared pointers, so two separately wrapped objects are
    // unequal even with the same contents.
    return v_ == other.v_;
}

Dict::Dict(std::initializer_list<Item> items) {
    // Going through set() keeps keys unique: {a:1, b:2, a:3} ends as {a:3, b:2}.
    for (const auto& item : items)
        set(item.first, item.second);
}

bool Dict::contains(std::string_view key) const { return find(key) != nullptr; }

const Value* Dict::find(std::string_view key) const {
    for (const auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

// The pointer leads into the vector, so adding or removing an item may invalidate it.
Value* Dict::find(std::string_view key) {
    for (auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

const Value& Dict::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw KeyError("'" + std::string(key) + "'");
}

Value Dict::get(std::string_view key, Value fallback) const {
    if (const Value* v = find(key)) return *v;
    return fallback;
}

void Dict::set(std::string key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return;
    }
    items_.emplace_back(std::move(key), std::move(value));
}

Value& Dict::operator[](const std::string& key) {
    if (Value* v = find(key)) return *v;
    // A missing key is inserted with a null value, so even a read through this operator can grow
    // the dictionary; find() and get() do not.
    items_.emplace_back(key, Value());
    return items_.back().second;
}

bool Dict::erase(std::string_view key) { return take(key).has_value(); }

std::optional<Value> Dict::take(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == key) {
            // The value is moved out before erase() shifts the later items down, which keeps their
            // order. Returning at once also avoids using the invalidated iterator.
            Value v = std::move(it->second);
            items_.erase(it);
            return v;
        }
    }
    return std::nullopt;
}

// Order is ignored: equal sizes and unique keys mean that finding each key of one side in the
// other is enough. {a:1, b:2} equals {b:2, a:1}.
bool Dict::operator==(const Dict& other) const {
    if (size() != other.size()) return false;
    for (const auto& [k, v] : items_) {
        const Value* o = other.find(k);
        if (!o || !(*o == v)) return false;
    }
    return true;
}

} // namespace pwk
