/*
 * Reads a compiled .mo catalogue into a map from original text to translated forms and answers
 * lookups from it. load reads the bytes and hands them to parse, which goes through Reader's
 * bounds-checked calls and copies the strings into the map, so the file's buffer is not needed
 * afterwards. The plural rule comes from the header entry and is compiled after the loop;
 * pluralForm later uses it to choose among an entry's forms. Lookups return pointers into the
 * catalogue, valid only while it lives, and null when there is no translation.
 */
#include "bases/I18n/MoCatalog.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "bases/Kernel/Errors.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// Both constants are the magic number as read in little-endian order. The bytes de 12 04 95 give
// the first and mean a little-endian file; 95 04 12 de give the second and mean that each word
// must be read the other way round.
constexpr std::uint32_t MO_MAGIC = 0x950412de;
constexpr std::uint32_t MO_MAGIC_SWAPPED = 0xde120495;

class Reader {
public:
    Reader(std::string_view data, bool swapped) : data_(data), swapped_(swapped) {}

    // Assembles the word byte by byte, so neither the machine's byte order nor alignment matters.
    // The offset has 64 bits, so adding 4 to a 32-bit value from the file cannot wrap round.
    std::uint32_t word(std::uint64_t offset) const {
        if (offset + 4 > data_.size()) throw ValueError("truncated .mo file");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            auto byte = static_cast<unsigned char>(data_[offset + static_cast<std::uint64_t>(i)]);
            v |= static_cast<std::uint32_t>(byte) << (swapped_ ? 8 * (3 - i) : 8 * i);
        }
        return v;
    }

    // The string named by the (length, offset) pair at `entry`; 64-bit sums cannot overflow.
    std::string_view string(std::uint64_t entry) const {
        std::uint64_t length = word(entry);
        std::uint64_t offset = word(entry + 4);
        if (offset > data_.size() || length > data_.size() - offset) {
            throw ValueError("string out of bounds in .mo file");
        }
        return data_.substr(offset, length);
    }

private:
    std::string_view data_;
    bool swapped_;
};

// Gives at least one part and keeps empty ones, because the plural rule picks a form by its index:
// dropping an empty form would shift those after it.
std::vector<std::string> splitAtNul(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find('\0', start);
        parts.emplace_back(s.substr(start, end == std::string_view::npos ? s.npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The "plural=" part of a header's "Plural-Forms: nplurals=3; plural=...;" line, if any.
std::optional<std::string> pluralRuleOf(std::string_view header) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find('\n', pos);
        std::string_view line = header.substr(pos, end == header.npos ? header.npos : end - pos);
        pos = end == header.npos ? header.size() : end + 1;
        std::size_t colon = line.find(':');
        if (colon == line.npos) continue;
        if (asciiLower(trimView(line.substr(0, colon))) != "plural-forms") continue;
        std::string_view value = line.substr(colon + 1);
        // "nplurals=" does not match, since an "s" stands before its "=". From " nplurals=2;
        // plural=n != 1;" the rule is "n != 1".
        std::size_t at = value.find("plural=");
        if (at == value.npos) throw ValueError("Plural-Forms header without a plural rule");
        std::string_view rule = value.substr(at + 7);
        rule = rule.substr(0, rule.find(';'));
        return std::string(trimView(rule));
    }
    return std::nullopt;
}

} // namespace

MoCatalog MoCatalog::parse(std::string_view data) {
    if (data.size() < 28) throw ValueError("truncated .mo file");
    // Read unswapped first, as this value tells how the other words must be read.
    std::uint32_t magic = Reader(data, false).word(0);
    if (magic != MO_MAGIC && magic != MO_MAGIC_SWAPPED) throw ValueError("bad magic number");
    Reader in(data, magic == MO_MAGIC_SWAPPED);
    std::uint32_t revision = in.word(4);
    if ((revision >> 16) > 1) throw ValueError("unknown .mo revision " + std::to_string(revision));
    std::uint64_t count = in.word(8);
    std::uint64_t originals = in.word(12);
    std::uint64_t translations = in.word(16);
    // Each table takes 8 bytes per message, a length and an offset. Checking here refuses a huge
    // count before the loop starts.
    if (originals + count * 8 > data.size() || translations + count * 8 > data.size()) {
        throw ValueError("string table out of bounds in .mo file");
    }

    MoCatalog catalog;
    std::optional<std::string> rule;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view original = in.string(originals + 8 * i);
        std::string_view translated = in.string(translations + 8 * i);
        if (original.empty()) {
            rule = pluralRuleOf(translated);
            continue;
        }
        Entry entry;
        std::size_t nul = original.find('\0');
        entry.plural = nul != original.npos;
        // The key is the singular alone: "{n} file\0{n} files" is stored under "{n} file". A later
        // entry with the same key replaces the earlier one.
        std::string key(original.substr(0, nul));
        if (entry.plural) {
            entry.forms = splitAtNul(translated);
        } else if (!translated.empty()) {
            entry.forms.emplace_back(translated);
        } else {
            continue; // an empty translation means "not translated"
        }
        catalog.entries_[std::move(key)] = std::move(entry);
    }
    // Without a rule, plural_ keeps its default, "n != 1".
    if (rule) catalog.plural_ = PluralExpression(*rule);
    return catalog;
}

MoCatalog MoCatalog::load(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw OSError("cannot open " + path.string() + ": " +
                      std::generic_category().message(errno));
    }
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw OSError("cannot read " + path.string());
    return parse(data);
}

const std::string* MoCatalog::pluralForm(const Entry& entry, std::int64_t n) const {
    auto index = plural_.evaluate(n);
    // parse does not compare the rule with the number of forms, so the index is checked at each
    // lookup: with two forms, a result of 2 gives null.
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= entry.forms.size()) {
        return nullptr;
    }
    const std::string& form = entry.forms[static_cast<std::size_t>(*index)];
    return form.empty() ? nullptr : &form;
}

const std::string* MoCatalog::gettext(std::string_view msgid) const {
    auto it = entries_.find(std::string(msgid));
    if (it == entries_.end()) return nullptr;
    // front() relies on parse, which stores a singular entry only with one non-empty form.
    if (!it->second.plural) return &it->second.forms.front();
    return pluralForm(it->second, 1);
}

const std::string* MoCatalog::ngettext(std::string_view singular, std::int64_t n) const {
    auto it = entries_.find(std::string(singular));
    if (it == entries_.end() || !it->second.plural) return nullptr;
    return pluralForm(it->second, n);
}

} // namespace pwk
