#pragma once

// The name filter behind the exclude option: a comma list of shell-style wildcards and
// "re:" regular expressions, tested against single file or directory names.
//
//   ExcludeFilter f("*.log, re:^\\.");
//   f.matches("run.log");   // true
//   if (f) { ... }          // false when the text held no items

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

class ExcludeFilter {
public:
    // Throws ValueError with the expression engine's message for an invalid "re:" item.
    explicit ExcludeFilter(std::string_view patterns);
    ~ExcludeFilter();
    ExcludeFilter(ExcludeFilter&&) noexcept;
    ExcludeFilter& operator=(ExcludeFilter&&) noexcept;

    bool matches(std::string_view name) const;
    bool empty() const { return items_.empty(); }
    explicit operator bool() const { return !items_.empty(); }

    // The items after splitting and trimming, in order (as typed, "re:" included).
    const std::vector<std::string>& items() const { return texts_; }

    // Whole-name wildcard match with the rules of the exclude option: "*", "?", "[...]",
    // "[!...]", no escapes, an unclosed "[" taken literally; names compare by code point.
    static bool wildcardMatch(std::string_view pattern, std::string_view name,
                              bool ignoreCase = false);

private:
    struct Item;
    std::vector<std::string> texts_;
    std::vector<std::unique_ptr<Item>> items_;
};

} // namespace pwk
