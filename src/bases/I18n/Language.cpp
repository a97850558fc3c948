/*
 * Turns the language names that users and operating systems write into the program's codes.
 * normalizeLanguageCode and detectSystemLanguage both split a name with parseLocaleId and choose
 * the code with mapLocaleId, but only the second checks the result against supportedLanguages. The
 * first has a fallback for spellings that do not parse, such as "zh-TW". Apart from the logger and
 * the list of codes, nothing is kept between calls, so the environment is read afresh each time.
 */
#include "bases/I18n/Language.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& log = getLogger("bases.I18n.Language");
    return log;
}

// The range test comes first because std::isalpha follows the C locale and could accept bytes
// above 0x7F.
int asciiAlpha(int c) { return c < 0x80 && std::isalpha(c); }
int asciiDigit(int c) { return c >= '0' && c <= '9'; }
int asciiAlnum(int c) { return asciiAlpha(c) || asciiDigit(c); }

// Empty text gives false, so the empty part at the end of "en_" does not pass as letters. The
// lambda takes unsigned char so that bytes from 0x80 up do not reach the predicate as negative
// values.
bool allOf(std::string_view s, int (*pred)(int)) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [pred](unsigned char c) { return pred(c) != 0; });
}

// Traditional for the Hant script or a territory that writes it, simplified otherwise.
std::string chineseCode(const LocaleId& id) {
    if (id.script == "Hant" || id.territory == "TW" || id.territory == "HK" || id.territory == "MO")
        return "zh_Hant";
    return "zh_Hans";
}

// A locale name without its ".codeset" and "@modifier" ("zh_TW.UTF-8@euro" gives "zh_TW").
// Only a name comes before them: "../zh_Hant" keeps its dots.
std::string_view withoutCodesetAndModifier(std::string_view name) {
    for (char mark : {'@', '.'}) {
        auto pos = name.find(mark);
        if (pos != std::string_view::npos && pos > 0) name = name.substr(0, pos);
    }
    return name;
}

std::string mapLocaleId(const LocaleId& id) {
    return id.language == "zh" ? chineseCode(id) : id.language;
}

} // namespace

const std::vector<std::string>& supportedLanguages() {
    static const std::vector<std::string> codes{"en", "zh_Hant", "zh_Hans"};
    return codes;
}

// The comparison is exact, case included: "zh_hant" is not supported, so normalise a code before
// asking.
bool isSupportedLanguage(std::string_view code) {
    const auto& codes = supportedLanguages();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The parts are consumed from left to right, and i moves on only when a part has the shape of the
// next field, so optional fields may be absent but not reordered. "zh_hant_tw" gives zh, Hant and
// TW; "es_419" gives es with the territory 419; "zh-TW" is a single part with a hyphen and gives
// nothing.
std::optional<LocaleId> parseLocaleId(std::string_view identifier) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = identifier.find('_', start);
        parts.push_back(
            identifier.substr(start, end == identifier.npos ? identifier.npos : end - start));
        if (end == identifier.npos) break;
        start = end + 1;
    }
    LocaleId id;
    std::size_t i = 0;
    // Language subtags are 2-3 letters (5-8 for registered ones); "C" is no language.
    if (parts[i].size() < 2 || parts[i].size() > 8 || !allOf(parts[i], asciiAlpha)) {
        return std::nullopt;
    }
    id.language = asciiLower(parts[i++]);
    if (i < parts.size() && parts[i].size() == 4 && allOf(parts[i], asciiAlpha)) {
        id.script = asciiLower(parts[i++]);
        id.script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(id.script[0])));
    }
    if (i < parts.size() && ((parts[i].size() == 2 && allOf(parts[i], asciiAlpha)) ||
                             (parts[i].size() == 3 && allOf(parts[i], asciiDigit)))) {
        id.territory = parts[i++];
        std::transform(id.territory.begin(), id.territory.end(), id.territory.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    // A variant ("1996", "valencia") may follow; it does not change the language.
    if (i < parts.size() &&
        ((parts[i].size() == 4 && asciiDigit(static_cast<unsigned char>(parts[i][0]))) ||
         (parts[i].size() >= 5 && parts[i].size() <= 8 && allOf(parts[i], asciiAlnum)))) {
        ++i;
    }
    // A part that fitted no field is left over, as in "zh_TW_Hant" or "en_", and makes the whole
    // name invalid.
    if (i != parts.size()) return std::nullopt;
    return id;
}

std::string normalizeLanguageCode(std::string_view code) {
    if (code.empty()) return DEFAULT_LANGUAGE;
    code = withoutCodesetAndModifier(code);
    // A name that parses is decided here, so "pt_BR" gives "pt", while "pt-BR" falls through and
    // comes back as "pt_br".
    if (auto id = parseLocaleId(code)) return mapLocaleId(*id);
    std::string lowered = asciiLower(code);
    std::replace(lowered.begin(), lowered.end(), '-', '_');
    if (lowered == "zh_hant" || lowered == "zh_tw" || lowered == "zh_hk" || lowered == "zh_mo") {
        return "zh_Hant";
    }
    if (lowered == "zh_hans" || lowered == "zh_cn" || lowered == "zh_sg") return "zh_Hans";
    if (lowered.rfind("en", 0) == 0) return DEFAULT_LANGUAGE;
    return lowered;
}

std::optional<std::string> environmentLanguage() {
    auto raw = getEnvRaw("PWK_LANGUAGE");
    if (!raw || raw->empty()) return std::nullopt;
    return normalizeLanguageCode(*raw);
}

// The first usable variable decides, even when it says "C": with LC_ALL=C and LANG=zh_TW the
// result is "C", which detectSystemLanguage turns into English. A value that is empty once cut,
// such as "@euro", leaves the choice to the next variable.
std::string systemLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
        auto raw = getEnvRaw(name);
        if (!raw || raw->empty()) continue;
        std::string value = *raw;
        if (std::string_view(name) == "LANGUAGE") value = value.substr(0, value.find(':'));
        value = value.substr(0, value.find('@'));
        value = value.substr(0, value.find('.'));
        if (value.empty()) continue;
        return value;
    }
    return {};
}

std::string detectSystemLanguage() {
    try {
        std::string name = systemLocaleName();
        if (name.empty() || name == "C" || name == "POSIX") {
            logger().debug("No system language set (locale: '{}'), using {}", name,
                           DEFAULT_LANGUAGE);
            return DEFAULT_LANGUAGE;
        }
        auto id = parseLocaleId(name);
        if (!id) {
            logger().debug("Cannot parse system locale '{}', using {}", name, DEFAULT_LANGUAGE);
            return DEFAULT_LANGUAGE;
        }
        std::string code = mapLocaleId(*id);
        // "fr_FR" maps to "fr", which is not in the list, so the answer is "en".
        return isSupportedLanguage(code) ? code : DEFAULT_LANGUAGE;
    } catch (const std::exception& e) {
        logger().warning("Failed to detect OS language: {}", e.what());
        return DEFAULT_LANGUAGE;
    }
}

// Both "zh-Hant" and "../en" fail, as does a name of 65 characters.
bool isCatalogName(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return (c < 0x80 && std::isalnum(c)) || c == '_'; });
}

} // namespace pwk
