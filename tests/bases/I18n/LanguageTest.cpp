/*
 * Checks how language codes and locale names are turned into catalogue names such as "en" or
 * "zh_Hant". Table tests hand strings straight to the normalising, parsing and name-checking
 * functions, while the remaining tests set environment variables through ScopedEnv and look at
 * what detection makes of them. Those variables belong to the whole process, so a lookup has to
 * happen while its ScopedEnv objects are alive.
 */
#include <gtest/gtest.h>

#include "bases/I18n/Language.h"
#include "bases/I18n/TestSupport.h"

namespace pwk {
namespace {

using test::ScopedEnv;

TEST(LanguageTest, NormalisesCodes) {
    struct Case {
        const char* code;
        const char* expected;
    } cases[] = {
        {"", "en"},
        {"zh-TW", "zh_Hant"},
        {"zh_CN", "zh_Hans"},
        {"en-GB", "en"},
        {"fr", "fr"},
        {"zh_HK", "zh_Hant"},
        {"zh_MO", "zh_Hant"},
        {"zh_Hant_TW", "zh_Hant"},
        {"zh_Hant", "zh_Hant"},
        {"zh_hant", "zh_Hant"},
        {"zh-hans", "zh_Hans"},
        {"zh", "zh_Hans"},
        {"zh_SG", "zh_Hans"},
        // Either the script or the territory makes it traditional.
        {"zh_Hans_TW", "zh_Hant"},
        {"zh_Hans_HK", "zh_Hant"},
        {"zh_Hant_CN", "zh_Hant"},
        {"zh_Hans_CN", "zh_Hans"},
        // A locale name's codeset and modifier are not part of the identifier.
        {"zh_TW.UTF-8", "zh_Hant"},
        {"zh_CN.UTF-8", "zh_Hans"},
        {"zh_TW@euro", "zh_Hant"},
        {"zh_HK.Big5-HKSCS@stroke", "zh_Hant"},
        {"zh-TW.UTF-8", "zh_Hant"},
        {"en_US.UTF-8", "en"},
        {"fr_FR@euro", "fr"},
        {"../zh_Hant", "../zh_hant"}, // no locale name before the dot: kept, and no catalogue
        {"en_US", "en"},
        {"EN", "en"},
        {"fr_FR", "fr"},
        {"ja_JP", "ja"},
        // Not a locale identifier with "_": lower-cased, "-" made "_", kept in that form.
        {"fr-FR", "fr_fr"},
        {"zh-hk", "zh_Hant"},
        {"english", "english"},
        {"en-posix-x", "en"},
    };
    for (const auto& c : cases) {
        // The input code is added to the message because a failing row could not otherwise be told
        // from its neighbours.
        EXPECT_EQ(normalizeLanguageCode(c.code), c.expected) << c.code;
    }
}

TEST(LanguageTest, ParsesLocaleIdentifiers) {
    auto id = parseLocaleId("zh_hant_tw");
    // Stops here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(id);
    EXPECT_EQ(id->language, "zh");
    EXPECT_EQ(id->script, "Hant");
    EXPECT_EQ(id->territory, "TW");
    EXPECT_TRUE(parseLocaleId("es_419"));
    EXPECT_TRUE(parseLocaleId("ca_ES_valencia"));
    // Refused are a one-letter language, a hyphen as separator, an empty part on either side of
    // "_", a digit in the language and a letter outside ASCII.
    for (const char* bad : {"C", "zh-TW", "en_", "_US", "1en", "en_US_x_y", "e\xc3\xa9"}) {
        EXPECT_FALSE(parseLocaleId(bad)) << bad;
    }
}

// An empty optional leaves the variable unset, whereas "" sets it to an empty text. Rows below
// fill the fields by position, so their order matters.
struct LocaleEnv {
    std::optional<std::string> lcAll, lcMessages, lang, language;
};

class SystemLocaleTest : public ::testing::Test {
protected:
    // Sets or unsets all four variables, so the locale of the machine running the test cannot leak
    // in. Both lookups finish before the ScopedEnv objects go out of scope.
    std::string detectWith(const LocaleEnv& env, std::string* name = nullptr) {
        ScopedEnv a("LC_ALL", env.lcAll), b("LC_MESSAGES", env.lcMessages), c("LANG", env.lang),
            d("LANGUAGE", env.language);
        if (name) *name = systemLocaleName();
        return detectSystemLanguage();
    }
};

// With all four set, LC_ALL decides. An empty LC_ALL is passed over, so the second row takes
// "zh_CN" from LC_MESSAGES. LANGUAGE may be a list, of which "zh_TW:en_US" yields the first entry.
TEST_F(SystemLocaleTest, ReadsTheVariablesInOrder) {
    struct Case {
        LocaleEnv env;
        const char* name;
        const char* language;
    } cases[] = {
        {{"zh_TW.UTF-8", "de_DE", "fr_FR", "ja"}, "zh_TW", "zh_Hant"},
        {{"", "zh_CN.GB2312", "en_US", {}}, "zh_CN", "zh_Hans"},
        {{{}, {}, "zh_HK.UTF-8@stroke", {}}, "zh_HK", "zh_Hant"},
        {{{}, {}, {}, "zh_TW:en_US"}, "zh_TW", "zh_Hant"},
        {{{}, {}, "de_DE.UTF-8", {}}, "de_DE", "en"},
        {{{}, {}, "sr_RS@latin", {}}, "sr_RS", "en"},
        {{"C", {}, "zh_TW", {}}, "C", "en"},
        {{"POSIX", {}, {}, {}}, "POSIX", "en"},
        {{"C.UTF-8", {}, {}, {}}, "C", "en"},
        {{{}, {}, {}, {}}, "", "en"},
        {{{}, {}, "not a locale!", {}}, "not a locale!", "en"},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(detectWith(c.env, &name), c.language) << c.name;
        EXPECT_EQ(name, c.name);
    }
}

TEST_F(SystemLocaleTest, LogsWhyItFellBackToEnglish) {
    // Has to exist before the detection, because it lowers the logger to DEBUG and keeps only
    // records emitted from then on.
    test::LogCapture logs;
    detectWith({"C", {}, {}, {}});
    EXPECT_TRUE(logs.hasLevel(LogLevel::DEBUG)) << logs.dump();
    EXPECT_FALSE(logs.hasLevel(LogLevel::WARNING)) << logs.dump();
}

TEST(LanguageTest, EnvironmentLanguageIsNormalisedButNotChecked) {
    {
        ScopedEnv env("PWK_LANGUAGE", "zh-TW");
        EXPECT_EQ(environmentLanguage(), "zh_Hant");
    }
    {
        ScopedEnv env("PWK_LANGUAGE", "fr");
        EXPECT_EQ(environmentLanguage(), "fr");
    }
    {
        ScopedEnv env("PWK_LANGUAGE", "zh_TW.UTF-8");
        EXPECT_EQ(environmentLanguage(), "zh_Hant");
    }
    {
        // An empty value counts as not set, giving the same nullopt as a missing variable.
        ScopedEnv env("PWK_LANGUAGE", "");
        EXPECT_EQ(environmentLanguage(), std::nullopt);
    }
    {
        ScopedEnv env("PWK_LANGUAGE", std::nullopt);
        EXPECT_EQ(environmentLanguage(), std::nullopt);
    }
}

TEST(LanguageTest, OnlyPlainNamesCanNameACatalogue) {
    for (const char* ok : {"en", "zh_Hant", "messages", "fr_fr", "x1"})
        EXPECT_TRUE(isCatalogName(ok));
    // Separators and dots are refused, so a name cannot lead out of a folder. The normaliser alone
    // does not ensure this: it keeps the "../" of "../zh_Hant".
    for (const char* bad :
         {"", "..", "../etc", "a/b", "a\\b", "fr-FR", "zh.Hant", "a b", "caf\xc3\xa9"}) {
        EXPECT_FALSE(isCatalogName(bad)) << bad;
    }
}

} // namespace
} // namespace pwk
