#pragma once

// The option record: every destination of a parser with its value, absent ones as null.
//
// It is a shared dictionary so that event observers (argPolicy, addon commands) that adjust a
// field are seen by the caller, and so that addon fields travel with it untyped.
//
//   Arguments args = parser.parseArgs({"share", "a.txt", "--port", "8080"});
//   args.str("command");        // "share"
//   args.integer("port");       // 8080
//   args.strings("file");       // {"a.txt"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Value.h"

namespace pwk {

class Arguments {
public:
    Arguments() : data_(makeDict()) {}
    explicit Arguments(DictPtr data) : data_(data ? std::move(data) : makeDict()) {}

    // The dest is a field of the record (perhaps null).
    bool contains(std::string_view dest) const { return data_->contains(dest); }
    // The dest holds a value other than null.
    bool has(std::string_view dest) const;
    // The value, or null when missing.
    Value get(std::string_view dest) const { return data_->get(dest); }
    void set(const std::string& dest, Value value) { data_->set(dest, std::move(value)); }

    // A text field, absent when null or missing; a non-text value throws TypeError.
    std::optional<std::string> str(std::string_view dest) const;
    std::string strOr(std::string_view dest, const std::string& fallback) const;
    // The truth of the field (null and false are false; a text such as the path given to
    // "--qr FILE" is true).
    bool flag(std::string_view dest) const;
    std::optional<std::int64_t> integer(std::string_view dest) const;
    // A list of texts; a single text gives a one-element list, null an empty one.
    std::vector<std::string> strings(std::string_view dest) const;

    const DictPtr& dict() const { return data_; }
    Arguments copy() const; // a record of its own, lists copied too

    bool operator==(const Arguments& other) const { return *data_ == *other.data_; }

private:
    DictPtr data_;
};

} // namespace pwk
