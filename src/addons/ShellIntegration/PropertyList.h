#pragma once

// A small XML property-list model and writer, enough for the macOS Service bundles, and a
// reader of one text member of a flat dictionary.
//
//   PlistValue doc = PlistValue::dict({{"CFBundleName", "Share"}, {"Version", 1}});
//   std::string xml = writePropertyList(doc);

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pwk {

class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    using Members = std::vector<std::pair<std::string, PlistValue>>;

    PlistValue(std::string s) : v_(std::move(s)) {}
    PlistValue(const char* s) : v_(std::string(s)) {}
    PlistValue(bool b) : v_(b) {}
    PlistValue(int i) : v_(static_cast<std::int64_t>(i)) {}
    static PlistValue array(Array items) { return PlistValue(Wrap{std::move(items)}); }
    static PlistValue dict(Members members) { return PlistValue(std::move(members)); }

    const std::variant<std::string, bool, std::int64_t, Array, Members>& storage() const {
        return v_;
    }
    // The member `key` of a dictionary, or nullptr.
    const PlistValue* find(const std::string& key) const;

private:
    struct Wrap {
        Array items;
    };
    explicit PlistValue(Wrap w) : v_(std::move(w.items)) {}
    explicit PlistValue(Members m) : v_(std::move(m)) {}
    std::variant<std::string, bool, std::int64_t, Array, Members> v_;
};

// The whole document: declaration, DOCTYPE, <plist version="1.0">.
std::string writePropertyList(const PlistValue& root);

// The text of `<key>{key}</key><string>...</string>` at the top level of a document written
// above; nothing when absent. Throws ValueError for a document that is no property list.
std::optional<std::string> readPlistString(const std::string& document, const std::string& key);

} // namespace pwk
