/*
 * Checks how a comma-separated exclude text becomes a filter and which names that filter matches.
 * Items starting with "re:" are expressions searched for anywhere in the name, while other items
 * are wildcards that must cover the whole name. Fixed examples pin the special cases, and a large
 * cross product of patterns and names is compared with Python's answers through askOracle.
 */
#include <gtest/gtest.h>

#include "Oracle.h"
#include "bases/FileSystems/ExcludeFilter.h"
#include "bases/Kernel/Errors.h"

namespace pwk {
namespace {

using nlohmann::json;

TEST(ExcludeFilterTest, ExamplesOfTheExcludeOption) {
    struct Case {
        std::string patterns, name;
        bool excluded;
    } cases[] = {
        {"*.log, re:^\\.", "run.log", true},
        {"*.log, re:^\\.", ".git", true},
        {"*.log, re:^\\.", "run.log.txt", false},
        {"re:tmp", "mytmpfile", true},
        {"re:tmp", "TMP", false},
        {"node_modules", "node_modules", true},
        {"node_modules", "node_modules2", false},
        {"*.o", "x.O", false}, // exact case outside Windows
        {"  a.txt  ,, b.txt ", "b.txt", true},
        {"[^a]", "^", true}, // "^" is an ordinary character in a set
        {"[^a]", "b", false},
        {"[!a]", "b", true},
        {"?", "\xc3\xa9", true}, // one character, two bytes
        {"?", "\xff", true},     // an undecodable byte still counts as one character
        {"re:^.$", "\xc3\xa9", true},
        {"re:x",
         "a\xff"
         "x",
         true}, // invalid UTF-8 names are searched, not rejected
    };
    for (auto& c : cases) {
        ExcludeFilter f(c.patterns);
        EXPECT_EQ(f.matches(c.name), c.excluded) << "'" << c.patterns << "' on " << c.name;
    }
}

// Blank items are dropped rather than kept as empty patterns. A filter left without items converts
// to false and matches nothing, so callers can test it before use.
TEST(ExcludeFilterTest, OnlyCommasAndBlanksMeanNoFilter) {
    for (const char* text : {"", " ", ",", " , ,\t, "}) {
        ExcludeFilter f(text);
        EXPECT_FALSE(static_cast<bool>(f)) << "'" << text << "'";
        EXPECT_FALSE(f.matches("anything"));
    }
    ExcludeFilter f(" a , ,re:b ,");
    EXPECT_TRUE(static_cast<bool>(f));
    EXPECT_EQ(f.items(), (std::vector<std::string>{"a", "re:b"}));
}

TEST(ExcludeFilterTest, InvalidExpressionFailsWhenBuilt) {
    // One bad item fails the whole text, even behind a valid wildcard. A reversed range such as
    // [z-a] is an error only in an expression; as a wildcard, the next test expects a plain yes or
    // no for it.
    EXPECT_THROW(ExcludeFilter("*.txt, re:(unclosed"), ValueError);
    EXPECT_THROW(ExcludeFilter("re:[z-a]"), ValueError);
}

TEST(ExcludeFilterTest, WildcardsAndExpressionsAgreeWithThePythonRules) {
    const std::vector<std::string> patterns = {
        "[!x]", "[]]",  "*.[ch]", "[!]]",  "[",        "[a-",  "a[",      "*",     "?",
        ".*",   "*.",   "[a-c]*", "[z-a]", "[a-]",     "[-a]", "[!a-c]?", "*a*b*", "**",
        "\\*",  "[\\]", "é*",     "?é",    "*.tar.gz", "[[]",  "[!!]"};
    const std::vector<std::string> names = {
        "x",  "y",  "]",  "a.c", "a.h", "a.cc", "[",  "[a-", "a[",       "",     ".hidden", "é",
        "éa", "aé", "ab", "b",   "-",   "!",    "\\", "\\x", "x.tar.gz", "axxb", "ba"};
    const std::vector<std::string> expressions = {
        "^\\.", "tmp", "(?<=a)b", "(?P<n>x)(?P=n)", "(?i)TMP", "é$", "^\\w+$", "a|b", "\\d"};
    const std::vector<std::string> texts = {"a.c",  ".git", "ab",     "xx", "mytmpfile", "é",
                                            "ab_1", "b",    "TMPdir", "",   "x1"};
    // All questions go to Python in one run. The 25 patterns times 23 names give answers 0 to 574,
    // and the 9 expressions times 11 texts give 575 to 673. The loops that read the answers must
    // nest in the same order as those that ask, because `i` is the only link between them.
    json q = json::array();
    for (auto& p : patterns)
        for (auto& n : names)
            q.push_back({"fnmatch", p, n});
    for (auto& e : expressions)
        for (auto& t : texts)
            q.push_back({"research", e, t});
    json a = test::askOracle(q);
    std::size_t i = 0;
    for (auto& p : patterns)
        for (auto& n : names) {
            EXPECT_EQ(ExcludeFilter::wildcardMatch(p, n), a[i].get<bool>())
                << "pattern '" << p << "' name '" << n << "'";
            ++i;
        }
    for (auto& e : expressions) {
        // The filter splits its text at commas, so no expression in the list may contain one.
        ExcludeFilter f("re:" + e);
        for (auto& t : texts) {
            EXPECT_EQ(f.matches(t), a[i].get<bool>()) << "re '" << e << "' on '" << t << "'";
            ++i;
        }
    }
}

} // namespace
} // namespace pwk
