#pragma once

// The dynamic values carried by event payloads, intercepted-call contexts and hook messages.
//
// A Value is null, a switch, a whole number, a fraction, a text, bytes, a list, a dictionary or
// an opaque object. Lists and dictionaries are shared by reference, so an observer that writes
// into a dictionary it received (argPolicy, context) is seen by the code that fired the event.
// Dictionaries keep insertion order, which the hook channel's JSON relies on.

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace pwk {

using Bytes = std::vector<std::uint8_t>;

class Value;
class Dict;
using List = std::vector<Value>;
using ListPtr = std::shared_ptr<List>;
using DictPtr = std::shared_ptr<Dict>;

// An object the payload carries without knowing its type (a reader, a server, a handler).
// `fields`, when set, describes it for serialisation.
struct Opaque {
    std::string typeName;
    std::any object;
    std::function<Dict()> fields;
};
using OpaquePtr = std::shared_ptr<Opaque>;

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                                 ListPtr, DictPtr, OpaquePtr>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    // A pointer would otherwise become a switch; wrap it with Value::object instead.
    template <class T> Value(T*) = delete;
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(ListPtr l) : v_(std::move(l)) {}
    Value(DictPtr d) : v_(std::move(d)) {}
    Value(OpaquePtr o) : v_(std::move(o)) {}
    Value(List l);
    Value(Dict d);

    // Wraps any C++ object as an opaque value.
    template <class T>
    static Value object(T obj, std::string typeName = typeid(T).name(),
                        std::function<Dict()> fields = {}) {
        auto o = std::make_shared<Opaque>();
        o->typeName = std::move(typeName);
        o->object = std::move(obj);
        o->fields = std::move(fields);
        return Value(std::move(o));
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(v_); }
    bool isDouble() const { return std::holds_alternative<double>(v_); }
    bool isNumber() const { return isInt() || isDouble(); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    bool isBytes() const { return std::holds_alternative<Bytes>(v_); }
    bool isList() const { return std::holds_alternative<ListPtr>(v_); }
    bool isDict() const { return std::holds_alternative<DictPtr>(v_); }
    bool isOpaque() const { return std::holds_alternative<OpaquePtr>(v_); }

    // Typed access; the wrong kind throws TypeError.
    bool asBool() const;
    std::int64_t asInt() const; // a double is truncated
    double asDouble() const;    // an int is widened
    const std::string& asString() const;
    const Bytes& asBytes() const;
    List& asList() const;
    Dict& asDict() const;
    const Opaque& asOpaque() const;

    // The opaque object as T, or nullptr when it holds something else.
    template <class T> const T* objectAs() const {
        if (!isOpaque()) return nullptr;
        return std::any_cast<T>(&std::get<OpaquePtr>(v_)->object);
    }

    // Truth as a script would see it: null, false, 0, "" and empty containers are false.
    bool truthy() const;

    // A short human-readable form (texts unquoted), for logs and messages.
    std::string toString() const;

    // Deep equality for data; lists and dictionaries by content, opaque values by identity.
    bool operator==(const Value& other) const;

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// An insertion-ordered dictionary from text keys to values.
class Dict {
public:
    using Item = std::pair<std::string, Value>;
    using iterator = std::vector<Item>::iterator;
    using const_iterator = std::vector<Item>::const_iterator;

    Dict() = default;
    Dict(std::initializer_list<Item> items);

    bool contains(std::string_view key) const;
    // The value under key, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The value under key; a missing key throws KeyError.
    const Value& at(std::string_view key) const;
    // The value under key, or `fallback` when it is missing.
    Value get(std::string_view key, Value fallback = {}) const;
    // Inserts or replaces, keeping the position of an existing key.
    void set(std::string key, Value value);
    Value& operator[](const std::string& key);
    // Removes the key; returns whether it was there.
    bool erase(std::string_view key);
    // Removes and returns the value under key, if any.
    std::optional<Value> take(std::string_view key);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    bool operator==(const Dict& other) const;

private:
    std::vector<Item> items_;
};

// The named values of one event firing.
using Payload = Dict;

inline DictPtr makeDict(Dict d = {}) { return std::make_shared<Dict>(std::move(d)); }
inline ListPtr makeList(List l = {}) { return std::make_shared<List>(std::move(l)); }

} // namespace pwk
