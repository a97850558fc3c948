/*
 * Tests plural rules and the .mo reader that uses them to pick among plural forms. Small file
 * images are built in memory with buildMo and handed to MoCatalog::parse; the lookups then return
 * pointers, where null means there is no translation. A malformed rule or image must end in
 * ValueError, while a rule that fails for one count just gives no answer. The compiled catalogues
 * on disk are read too, and compared query by query with the answers of a Python script.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "bases/I18n/MoCatalog.h"
#include "bases/I18n/PluralExpression.h"
#include "bases/I18n/TestSupport.h"
#include "bases/Kernel/Errors.h"

namespace pwk {
namespace {

const std::filesystem::path CATALOGUES = PWK_TEST_CATALOGUES;

TEST(PluralExpressionTest, EvaluatesRulesOfRealLanguages) {
    // Three forms, picked by the last digits of n: 21 ends in 1 and 21 % 100 is not 11, so it
    // gives 0; 22 ends in 2 and 22 % 100 is at least 20, so it gives 1; 111 ends in 1 but 111 %
    // 100 is 11, so both tests fail and it gives 2.
    const char* slavic =
        "n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2";
    // The arithmetic row pins precedence and left-to-right grouping: 2*3/2%4 is 6, then 3, then 3,
    // so with n = 5 the whole is 5+1-3 = 3. Comparisons and logical operators yield 0 or 1, which
    // then serves as the index of the form.
    struct Case {
        const char* rule;
        std::int64_t n;
        std::int64_t expected;
    } cases[] = {
        {"n != 1", 0, 1},      {"n != 1", 1, 0},
        {"n != 1", 2, 1},      {"0", 7, 0},
        {"(n != 1)", 1, 0},    {"n>1", 1, 0},
        {"n>1", 2, 1},         {"!n", 0, 1},
        {"!(n==1)", 1, 0},     {slavic, 1, 0},
        {slavic, 2, 1},        {slavic, 5, 2},
        {slavic, 11, 2},       {slavic, 21, 0},
        {slavic, 22, 1},       {slavic, 101, 0},
        {slavic, 111, 2},      {"n==1 ? 0 : n==2 ? 1 : 2", 2, 1},
        {"n+1-2*3/2%4", 5, 3}, {"n <= 1 || n >= 10", 5, 0},
        {"1 && 0 || 1", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PluralExpression(c.rule).evaluate(c.n), c.expected) << c.rule << " n=" << c.n;
    }
    EXPECT_EQ(PluralExpression().evaluate(1), 0); // no header: n != 1
    EXPECT_EQ(PluralExpression().evaluate(0), 1);
}

TEST(PluralExpressionTest, RejectsWhatIsNotARule) {
    // Some of these begin with a valid rule, such as "n != 1)" and "n != 1; exit": the parser has
    // to consume the whole text and may not stop at the first complete expression.
    for (const char* bad : {"", "n ==", "(n", "n ? 1", "m != 1", "n != 1)", "nn", "n = 1",
                            "n != 1; exit", "2 ** n", "-n"}) {
        EXPECT_THROW(PluralExpression{bad}, ValueError) << bad;
    }
    EXPECT_THROW(PluralExpression(std::string(5000, '(')), ValueError);
    // This text is well formed, since each "!" applies to what follows, so it can be refused only
    // for its depth. The row of parentheses above would fail for being unclosed as well.
    EXPECT_THROW(PluralExpression(std::string(300, '!') + "n"), ValueError);
}

TEST(PluralExpressionTest, DivisionByZeroGivesNothing) {
    // evaluate returns an optional, so a division by zero comes back as nullopt instead of
    // trapping. The second rule shows that the divisor is checked by its value at run time: n - n
    // is 0 for n = 3.
    EXPECT_EQ(PluralExpression("n / 0").evaluate(3), std::nullopt);
    EXPECT_EQ(PluralExpression("n % (n - n)").evaluate(3), std::nullopt);
    EXPECT_EQ(PluralExpression("n == 0 ? 1 : 6 / n").evaluate(0), 1); // the branch not taken
}

// A .mo image with the given (original, translation) pairs, in little-endian order.
std::string buildMo(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Shifting out the low byte first fixes the byte order whatever the host uses: 28 becomes the
    // bytes 1C 00 00 00.
    auto put = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::uint32_t n = static_cast<std::uint32_t>(entries.size());
    // Seven 4-byte words make the 28-byte header, and each entry takes 8 bytes, a length and an
    // offset, in both tables. With two entries the originals table is at 28, the translations
    // table at 44 and the string data at 60.
    std::uint32_t originals = 28, translations = originals + 8 * n;
    std::uint32_t data = translations + 8 * n;
    std::string head, tables, strings;
    put(head, 0x950412de);
    put(head, 0);
    put(head, n);
    put(head, originals);
    put(head, translations);
    put(head, 0);
    put(head, 0);
    std::string origTable, transTable;
    for (const auto& [o, t] : entries) {
        put(origTable, static_cast<std::uint32_t>(o.size()));
        // The offset is taken before the string is appended, so it points at the string's first
        // byte. The recorded length leaves out the NUL added after it.
        put(origTable, data + static_cast<std::uint32_t>(strings.size()));
        strings += o + '\0';
    }
    for (const auto& [o, t] : entries) {
        put(transTable, static_cast<std::uint32_t>(t.size()));
        put(transTable, data + static_cast<std::uint32_t>(strings.size()));
        strings += t + '\0';
    }
    return head + origTable + transTable + strings;
}

TEST(MoCatalogTest, ReadsEntriesByLengthNotByNul) {
    // The strings below with a NUL inside are built with an explicit length, because construction
    // from a plain literal would stop at that NUL. A NUL within an original separates the singular
    // id from the plural id, and within its translation it separates the forms.
    std::string header = "Plural-Forms: nplurals=2; plural=n != 1;\n";
    MoCatalog cat = MoCatalog::parse(buildMo({{"", header},
                                              {"file", std::string("fichier\0x", 9)},
                                              {std::string("a\0as", 4), std::string("un\0des", 6)},
                                              {"blank", ""},
                                              {std::string("ctx\x04Save", 8), "Enregistrer"}}));
    ASSERT_NE(cat.gettext("file"), nullptr);
    EXPECT_EQ(*cat.gettext("file"), std::string("fichier\0x", 9));
    EXPECT_EQ(*cat.ngettext("a", 1), "un");
    EXPECT_EQ(*cat.ngettext("a", 2), "des");
    EXPECT_EQ(*cat.gettext("a"), "un");       // plural-only entry: its form for 1
    EXPECT_EQ(cat.gettext("blank"), nullptr); // an empty translation is none
    EXPECT_EQ(cat.gettext("Save"), nullptr);  // a context entry answers only with its context
    EXPECT_EQ(cat.gettext(""), nullptr);      // the header is not a translation
    // The original "file" has no plural id, so a plural lookup finds nothing, even though its
    // translation holds a NUL.
    EXPECT_EQ(cat.ngettext("file", 2), nullptr);
}

TEST(MoCatalogTest, PluralRuleFailuresFallBack) {
    std::string twoForms = std::string("one\0two", 7);
    MoCatalog byZero = MoCatalog::parse(buildMo(
        {{"", "Plural-Forms: nplurals=2; plural=n / 0;\n"}, {std::string("x\0xs", 4), twoForms}}));
    EXPECT_EQ(byZero.ngettext("x", 2), nullptr);
    // The header promises three forms but the entry has two. For n = 1 the index is 1, which
    // exists; for n = 2 the index 2 is within nplurals but past the forms present, so the lookup
    // must test against the entry itself.
    MoCatalog beyond = MoCatalog::parse(buildMo(
        {{"", "Plural-Forms: nplurals=3; plural=n;\n"}, {std::string("x\0xs", 4), twoForms}}));
    EXPECT_EQ(*beyond.ngettext("x", 1), "two");
    EXPECT_EQ(beyond.ngettext("x", 2), nullptr);
    // A rule that cannot be parsed fails the whole load, unlike a valid rule that merely fails for
    // some count.
    EXPECT_THROW(MoCatalog::parse(buildMo({{"", "Plural-Forms: nplurals=2; plural=n !!= 1;\n"}})),
                 ValueError);
}

TEST(MoCatalogTest, RefusesMalformedFiles) {
    std::string good = buildMo({{"", "Plural-Forms: nplurals=1; plural=0;\n"}, {"a", "b"}});
    // Each patched case differs from the good image in a single 4-byte word, so its failure can be
    // tied to that field.
    auto withWord = [&](std::size_t offset, std::uint32_t v) {
        std::string s = good;
        std::memcpy(&s[offset], &v, 4);
        return s;
    };
    // The entry "a" is the second one, so its length is at 36 and its offset at 40. That offset is
    // 61, and adding the length 0xFFFFFFFF in 32 bits wraps to 60, which would pass a bounds check
    // done on the sum. The truncated case cuts the 102-byte image to 99, while the text "b" starts
    // at 100.
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"short header", good.substr(0, 20)},
        {"bad magic", withWord(0, 0x12345678)},
        {"unknown major revision", withWord(4, 0x00020000)},
        {"huge count", withWord(8, 0xFFFFFFFF)},
        {"table beyond the end", withWord(12, 0xFFFFFFF0)},
        {"string beyond the end", withWord(28 + 8 + 4, static_cast<std::uint32_t>(good.size()))},
        {"length overflowing the offset", withWord(28 + 8, 0xFFFFFFFF)},
        {"truncated strings", good.substr(0, good.size() - 3)},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(MoCatalog::parse(c.data), ValueError) << c.what;
    }
    // The unpatched image must parse, or the failures above would prove nothing about the patched
    // fields.
    EXPECT_NO_THROW(MoCatalog::parse(good));
}

// Our reader and Python's gettext module answer the same table of queries on the same files.
TEST(MoCatalogTest, AgreesWithPythonGettext) {
    std::vector<std::string> ids = {"Hello",       "Progress", "{n} file",     "{n} files",
                                    "{n} day",     "Save",     "Hello {name}", "Line one\nLine two",
                                    "Missing text"};
    std::vector<std::int64_t> counts = {0, 1, 2, 5, 11, 21, 101};
    nlohmann::json queries = nlohmann::json::array();
    for (const auto& id : ids)
        queries.push_back({"gettext", id});
    for (const auto& id : ids) {
        // The made-up plural differs from the id, so a comparison can tell which of the two a
        // fallback returned. Nine ids and seven counts give 63 plural queries besides the 9 plain
        // ones.
        for (auto n : counts)
            queries.push_back({"ngettext", id, id + " (plural)", n});
    }
    test::TempDir scratch{"pwk-i18n"};
    test::writeFile(scratch.path() / "queries.json", queries.dump());

    std::vector<std::filesystem::path> files;
    std::string command =
        "python3 " + test::shellQuote(std::string(PWK_FIXTURES_DIR) + "/i18n/gettext_oracle.py") +
        " " + test::shellQuote(scratch / "queries.json");
    for (const char* order : {"little", "big"}) {
        for (const char* lang : {"en", "zh_Hant", "zh_Hans", "ru"}) {
            files.push_back(CATALOGUES / order / lang / "LC_MESSAGES" / "messages.mo");
            ASSERT_TRUE(std::filesystem::exists(files.back())) << files.back();
            command += " " + test::shellQuote(files.back().string());
        }
    }
    // One Python run answers for the whole list of files. Its output is a JSON object keyed by the
    // path exactly as it was passed on the command line.
    auto python = nlohmann::json::parse(test::runCommand(command));

    int compared = 0;
    for (const auto& mo : files) {
        MoCatalog ours = MoCatalog::load(mo);
        const auto& answers = python.at(mo.string());
        ASSERT_EQ(answers.size(), queries.size());
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const auto& q = queries[i];
            std::string expected = answers[i].get<std::string>();
            std::string got;
            if (q[0] == "gettext") {
                std::string id = q[1].get<std::string>();
                const std::string* t = ours.gettext(id);
                // The reader reports a miss as null, whereas Python's gettext returns the text it
                // was asked for, so the same fallback is applied here before comparing.
                got = t ? *t : id;
            } else {
                std::string s = q[1].get<std::string>(), p = q[2].get<std::string>();
                std::int64_t n = q[3].get<std::int64_t>();
                const std::string* t = ours.ngettext(s, n);
                got = t ? *t : (n == 1 ? s : p);
            }
            EXPECT_EQ(got, expected) << mo << ": " << q.dump();
            ++compared;
        }
    }
    // Eight files with 72 queries each make 576 comparisons.
    EXPECT_EQ(compared, 8 * static_cast<int>(queries.size()));
    // The ids really hit translations, so agreement is not just "both untranslated".
    MoCatalog ru = MoCatalog::load(CATALOGUES / "big" / "ru" / "LC_MESSAGES" / "messages.mo");
    EXPECT_EQ(*ru.ngettext("{n} file", 21), "{n} файл");
    EXPECT_EQ(*ru.ngettext("{n} file", 5), "{n} файлов");
}

TEST(MoCatalogTest, LoadingAMissingFileThrowsOSError) {
    // A file that cannot be opened is reported as OSError, distinct from the ValueError for bad
    // contents.
    EXPECT_THROW(MoCatalog::load("/nonexistent/messages.mo"), OSError);
}

} // namespace
} // namespace pwk
