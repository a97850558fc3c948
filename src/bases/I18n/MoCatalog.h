#pragma once

// A compiled message catalogue (the GNU .mo format), read into memory.
//
//   MoCatalog cat = MoCatalog::load("locales/zh_Hant/LC_MESSAGES/messages.mo");
//   if (const std::string* t = cat.gettext("Progress")) use(*t);
//   cat.ngettext("{n} file", 3);    // the form that the catalogue's plural rule picks for 3
//
// Lookups answer nothing for texts without a translation, so callers choose the fallback.
// The header entry (the empty message) is not a translation; context entries ("ctx\x04id")
// never answer a lookup of "id".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bases/I18n/PluralExpression.h"

namespace pwk {

class MoCatalog {
public:
    // An empty catalogue: every lookup answers nothing.
    MoCatalog() = default;

    // Parses the bytes of a .mo file; throws ValueError for anything malformed, including a
    // plural rule that does not parse.
    static MoCatalog parse(std::string_view data);
    // Reads and parses a file; throws OSError when it cannot be read, ValueError as parse.
    static MoCatalog load(const std::filesystem::path& path);

    // The translation of a singular message. For a message that exists only in plural form,
    // its form for the count 1.
    const std::string* gettext(std::string_view msgid) const;
    // The form for the count n of the plural entry whose singular is `singular`; nothing when
    // the entry is missing, the rule fails (division by zero) or picks a form that is absent.
    const std::string* ngettext(std::string_view singular, std::int64_t n) const;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<std::string> forms;
        bool plural = false;
    };
    const std::string* pluralForm(const Entry& entry, std::int64_t n) const;

    std::unordered_map<std::string, Entry> entries_;
    PluralExpression plural_;
};

} // namespace pwk
