/*
 * Holds splitShellWords to the behaviour of python3's shlex.split, then pins its error texts and
 * its edge cases directly. For the comparison, the sample lines go into one file, a Python script
 * splits them, and its output is cut at the NUL bytes. ours() brings our own result into the same
 * one-string form, so that word lists and errors are compared alike. The first test needs python3
 * on the path.
 */
#include "bases/Utils/ShellWords.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCommand.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

// Lines whose splitting the form's arguments file depends on, each against python3's shlex.split.
const std::vector<std::string> LINES = {
    "--name report.pdf",
    "  --max-downloads\t1  \r\n",
    R"(--name "a b.txt" 'c d')",
    R"(--name "it's" 'say "hi"')",
    R"("outer 'inner' still")",
    R"('outer "inner" still')",
    R"(a"b"'c'd)",
    R"(C:\Users\me\f.txt)",
    R"("a\$b" "q\"q" "b\\s" 'no\escape')",
    R"(back\ slash\ space)",
    R"(--name "a#b c.txt"  # x)",
    "#leading hash",
    R"(value#hash)",
    R"("" '' x "")",
    "",
    "   ",
    "tab\tseparated\nnew\rline",
    "caf\xc3\xa9 \"\xe5\x90\x8d \xe5\xad\x97\"",
    R"(\"escaped quote)",
    R"(trailing\)",
    R"("inside\)",
    R"(--auth-password don't-share)",
    R"("unbalanced)",
    R"('unbalanced)",
    R"(ok "then 'broken)",
};

std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        // For the last piece pos is npos, so the length is larger than what is left and substr
        // stops at the end. A text that ends in the separator yields a final empty piece, so an
        // empty last result still counts.
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

// Our outcome in the oracle's framing: words joined by \x01, or \x02 and the error.
std::string ours(const std::string& line) {
    try {
        auto words = splitShellWords(line);
        std::string joined;
        for (std::size_t i = 0; i < words.size(); ++i)
            joined += (i ? "\x01" : "") + words[i];
        return joined;
    } catch (const ShellSyntaxError& e) {
        // The \x02 in front keeps an error apart from a word list that happens to have the same
        // text.
        return std::string("\x02") + e.what();
    }
}

TEST(ShellWords, SplitsEveryLineAsPythonShlexDoes) {
    test::TempDir dir("pwk-shlex");
    std::string input;
    // NUL is the separator because the lines hold tabs, carriage returns and newlines of their
    // own.
    for (std::size_t i = 0; i < LINES.size(); ++i)
        input += (i ? std::string(1, '\0') : std::string()) + LINES[i];
    std::string in = dir.write("lines", input);
    auto r = test::runShell("python3 " +
                            test::shellQuote(std::string(PWK_FIXTURES_DIR) + "/shlex_oracle.py") +
                            " lines" + " " + test::shellQuote(in));
    ASSERT_EQ(r.status, 0);
    auto expected = splitOn(r.out, '\0');
    // Stops here on a mismatch, since the loop below would read past the end of expected.
    ASSERT_EQ(expected.size(), LINES.size());
    for (std::size_t i = 0; i < LINES.size(); ++i)
        EXPECT_EQ(ours(LINES[i]), expected[i]) << "line: " << LINES[i];
}

TEST(ShellWords, NamesTheTwoSyntaxErrors) {
    struct Case {
        std::string line, error;
    };
    // In the last case both the quote and the escape are open; the missing escaped character is
    // what gets reported.
    for (const Case& c : std::vector<Case>{{R"(a "b)", "No closing quotation"},
                                           {"a 'b", "No closing quotation"},
                                           {R"(a\)", "No escaped character"},
                                           {R"("a\)", "No escaped character"}}) {
        try {
            splitShellWords(c.line);
            ADD_FAILURE() << "no error for " << c.line;
        } catch (const ShellSyntaxError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.line;
        }
    }
    // The kinds the form's reader reports are ordinary value errors.
    EXPECT_THROW(splitShellWords("'"), ValueError);
}

TEST(ShellWords, KeepsEmptyQuotedWordsAndDropsBlankRuns) {
    EXPECT_EQ(splitShellWords(R"(--name "" x)"), (std::vector<std::string>{"--name", "", "x"}));
    EXPECT_EQ(splitShellWords(" \t\r\n "), std::vector<std::string>{});
    // Outside quotes a backslash goes and the character after it stays, so a Windows path loses
    // its separators.
    EXPECT_EQ(splitShellWords(R"(C:\Users\me\f.txt)"), std::vector<std::string>{"C:Usersmef.txt"});
}

} // namespace
} // namespace pwk
