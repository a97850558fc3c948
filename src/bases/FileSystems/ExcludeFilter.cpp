/*
 * Decides whether a name is excluded by a comma-separated list of patterns. The constructor
 * prepares each entry once, as a PCRE2 expression after "re:" or else as wildcard tokens, and
 * matches tries them in order until one fits. Wildcards work on decoded code points and must cover
 * the whole name, while an expression sees the raw bytes and may match any part of it. Matching
 * changes no item, which lets several threads use one filter at once.
 */
#include "bases/FileSystems/ExcludeFilter.h"

// PCRE2 needs this before its header is included; 8 selects the functions that take byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cwctype>

#include "bases/Kernel/Errors.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// Decodes UTF-8 into code points; a byte that is not part of a valid sequence becomes
// U+DC80..U+DCFF, the way the platform decodes undecodable file names.
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The leading bits give the sequence length; 0 marks a byte that cannot start one. For C3
        // A9 the length is 2, and 3 shifted by 6 bits plus 0x29 gives U+00E9.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (c & 0x3f);
        }
        if (ok) {
            // The smallest code point that needs each length. C0 AF would decode to 0x2F, below
            // 0x80, so it is refused and its two bytes become U+DCC0 and U+DCAF.
            static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minimum[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (!ok) {
            out.push_back(0xdc00 + b);
            // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

char32_t fold(char32_t c, bool ignoreCase) {
    if (!ignoreCase) return c;
    // wint_t has 16 bits on Windows, so larger code points are left as they are instead of being
    // cut.
    return c < 0x10000 ? static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))) : c;
}

// One element of a wildcard pattern: any run, one character, a literal or a set.
struct Token {
    enum Kind { STAR, ANY, LITERAL, SET };
    Kind kind;
    // Used by LITERAL alone, and already folded when case is ignored.
    char32_t ch = 0;
    bool negate = false;
    // Inclusive ends as written in the pattern, not folded; a single character is stored as a
    // range from itself to itself.
    std::vector<std::pair<char32_t, char32_t>> ranges;

    explicit Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
};

std::vector<Token> tokenize(const std::u32string& p, bool ignoreCase) {
    std::vector<Token> tokens;
    std::size_t i = 0, n = p.size();
    while (i < n) {
        char32_t c = p[i++];
        if (c == U'*') {
            // A run of stars matches the same names as one star, so only the first is kept.
            if (tokens.empty() || tokens.back().kind != Token::STAR)
                tokens.emplace_back(Token::STAR);
        } else if (c == U'?') {
            tokens.emplace_back(Token::ANY);
        } else if (c == U'[') {
            std::size_t j = i;
            if (j < n && p[j] == U'!') ++j;
            // A bracket placed first belongs to the set instead of closing it: "[]a]" holds "]"
            // and "a".
            if (j < n && p[j] == U']') ++j;
            while (j < n && p[j] != U']')
                ++j;
            if (j >= n) {
                // Without a closing bracket the "[" stands for itself. i still points just after
                // it, so "[ab" becomes three literals.
                tokens.emplace_back(Token::LITERAL, fold(U'[', ignoreCase));
                continue;
            }
            Token t(Token::SET);
            std::size_t k = i;
            if (p[k] == U'!') {
                t.negate = true;
                ++k;
            }
            // Items are single characters or "a-z" ranges; a range whose ends are out of
            // order matches nothing.
            while (k < j) {
                char32_t lo = p[k];
                // Both ends must lie inside the brackets, so in "[a-]" the dash is an ordinary
                // member.
                if (k + 2 < j && p[k + 1] == U'-') {
                    char32_t hi = p[k + 2];
                    if (lo <= hi) t.ranges.emplace_back(lo, hi);
                    k += 3;
                } else {
                    t.ranges.emplace_back(lo, lo);
                    ++k;
                }
            }
            tokens.push_back(std::move(t));
            i = j + 1;
        } else {
            tokens.emplace_back(Token::LITERAL, fold(c, ignoreCase));
        }
    }
    return tokens;
}

bool matchOne(const Token& t, char32_t c, bool ignoreCase) {
    switch (t.kind) {
    case Token::ANY:
        return true;
    case Token::LITERAL:
        return t.ch == c;
    case Token::SET: {
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
            if (c >= lo && c <= hi)
                in = true;
            else if (ignoreCase) {
                // c arrives folded but the range does not, so its members are folded one by one:
                // "[A-Z]" accepts "q" through "Q". The limit of 0x10000 steps bounds the work for
                // a huge range.
                for (char32_t x = lo; x <= hi && x - lo < 0x10000 && !in; ++x)
                    in = fold(x, true) == c;
            }
            if (in) break;
        }
        return in != t.negate;
    }
    default:
        return false;
    }
}

// Walks the name once and, on a mismatch, goes back to the latest star and lets it take one more
// character. Earlier stars need no retry. For "*ab" and "aab" the first try fails at the second
// "a"; the star then takes one "a" and the rest fits.
bool matchTokens(const std::vector<Token>& tokens, const std::u32string& name, bool ignoreCase) {
    std::size_t ti = 0, ni = 0;
    std::size_t starT = std::string::npos, starN = 0;
    while (ni < name.size()) {
        char32_t c = fold(name[ni], ignoreCase);
        if (ti < tokens.size() && tokens[ti].kind == Token::STAR) {
            // The star first takes nothing; these two positions are where a later mismatch
            // resumes.
            starT = ti++;
            starN = ni;
        } else if (ti < tokens.size() && matchOne(tokens[ti], c, ignoreCase)) {
            ++ti;
            ++ni;
        } else if (starT != std::string::npos) {
            ti = starT + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up, and only stars can match the empty rest.
    while (ti < tokens.size() && tokens[ti].kind == Token::STAR)
        ++ti;
    return ti == tokens.size();
}

#ifdef _WIN32
// Applies to the wildcards of a filter; "re:" expressions are compiled without a case option on
// any platform.
constexpr bool IGNORE_CASE = true;
#else
constexpr bool IGNORE_CASE = false;
#endif

} // namespace

// One entry of the list: a non-null regex means an expression, otherwise the tokens are used. The
// item owns the compiled code and frees it.
struct ExcludeFilter::Item {
    std::vector<Token> tokens;
    pcre2_code* regex = nullptr;
    ~Item() {
        if (regex) pcre2_code_free(regex);
    }
};

ExcludeFilter::ExcludeFilter(std::string_view patterns) {
    std::size_t pos = 0;
    // pos ends one past the size, so the last entry is read even without a comma after it, and an
    // empty list gives one empty entry that is skipped.
    while (pos <= patterns.size()) {
        auto comma = patterns.find(',', pos);
        if (comma == std::string_view::npos) comma = patterns.size();
        std::string text(trimView(patterns.substr(pos, comma - pos)));
        pos = comma + 1;
        if (text.empty()) continue;
        auto item = std::make_unique<Item>();
        if (text.rfind("re:", 0) == 0) {
            std::string expr = text.substr(3);
            int code = 0;
            PCRE2_SIZE offset = 0;
            // Patterns are read as UTF-8 with Unicode classes, and the last option lets names with
            // invalid UTF-8 be searched instead of failing with an error.
            std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
            item->regex = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.data()), expr.size(),
                                        options, &code, &offset, nullptr);
            if (!item->regex) {
                PCRE2_UCHAR buf[256];
                pcre2_get_error_message(code, buf, sizeof buf);
                // The position counts from after the "re:" prefix. Items built before the throw
                // are freed with their owners.
                throw ValueError(std::string(reinterpret_cast<char*>(buf)) + " at position " +
                                 std::to_string(offset));
            }
        } else {
            item->tokens = tokenize(decode(text), IGNORE_CASE);
        }
        // Both lists grow together, so a text and its item share one position.
        texts_.push_back(std::move(text));
        items_.push_back(std::move(item));
    }
}

// Defaulted here, where Item is complete, because destroying the owned items needs its definition.
ExcludeFilter::~ExcludeFilter() = default;
ExcludeFilter::ExcludeFilter(ExcludeFilter&&) noexcept = default;
ExcludeFilter& ExcludeFilter::operator=(ExcludeFilter&&) noexcept = default;

bool ExcludeFilter::matches(std::string_view name) const {
    std::u32string decoded;
    bool haveDecoded = false;
    for (const auto& item : items_) {
        if (item->regex) {
            // Match data is per call: walks run on several threads at once.
            pcre2_match_data* md = pcre2_match_data_create_from_pattern(item->regex, nullptr);
            int rc = pcre2_match(item->regex, reinterpret_cast<PCRE2_SPTR>(name.data()),
                                 name.size(), 0, 0, md, nullptr);
            pcre2_match_data_free(md);
            // Negative results cover both no match and matching errors, so an expression that hits
            // a PCRE2 limit does not exclude the name.
            if (rc >= 0) return true;
        } else {
            // Decoded at most once per call, and not at all when only expressions are tried.
            if (!haveDecoded) {
                decoded = decode(name);
                haveDecoded = true;
            }
            if (matchTokens(item->tokens, decoded, IGNORE_CASE)) return true;
        }
    }
    return false;
}

// Takes the pattern as one wildcard: commas and "re:" have no special meaning here, and the caller
// chooses the case rule.
bool ExcludeFilter::wildcardMatch(std::string_view pattern, std::string_view name,
                                  bool ignoreCase) {
    return matchTokens(tokenize(decode(pattern), ignoreCase), decode(name), ignoreCase);
}

} // namespace pwk
