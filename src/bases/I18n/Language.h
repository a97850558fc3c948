#pragma once

// Language codes: normalising what users and systems write ("zh-TW", "zh_CN.UTF-8") to the
// program's codes, and detecting the operating system's language.
//
//   normalizeLanguageCode("zh-TW");   // "zh_Hant"
//   normalizeLanguageCode("en_US");   // "en"
//   normalizeLanguageCode("fr-FR");   // "fr_fr": not a locale identifier, kept lower-cased

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

inline constexpr const char* DEFAULT_LANGUAGE = "en";
inline constexpr const char* MESSAGES_DOMAIN = "messages";
inline constexpr const char* ADDONS_DOMAIN = "addons";

// "en", "zh_Hant", "zh_Hans", in this order.
const std::vector<std::string>& supportedLanguages();
bool isSupportedLanguage(std::string_view code);

// A locale identifier split at "_": language (lower case), script (title case) and
// territory (upper case), the latter two possibly empty. Nothing when the text is not one.
struct LocaleId {
    std::string language, script, territory;
};
std::optional<LocaleId> parseLocaleId(std::string_view identifier);

// The program's code for a language code or locale name, without its ".codeset" and
// "@modifier". An empty code gives "en"; Chinese maps to "zh_Hant" for the Hant script or the
// territories TW, HK and MO, else to "zh_Hans"; other locale identifiers give their
// bare language; texts that are not identifiers are lower-cased with "-" as "_" and mapped by
// their known spellings, else returned in that form.
std::string normalizeLanguageCode(std::string_view code);

// PWK_LANGUAGE normalised, when set and not empty.
std::optional<std::string> environmentLanguage();

// The system's locale name from LC_ALL, LC_MESSAGES, LANG, then the first item of LANGUAGE
// (the first that is set and not empty), without its ".encoding" and "@modifier"; empty when
// none is set.
std::string systemLocaleName();

// The supported language that the system's locale names; "en" for anything else, "C",
// "POSIX", no locale at all, or a name that is not a locale identifier.
std::string detectSystemLanguage();

// True for a code that may name a catalogue folder: one path component of ASCII letters,
// digits and "_". Anything else (PWK_LANGUAGE is taken unchecked) finds no catalogue.
bool isCatalogName(std::string_view name);

} // namespace pwk
