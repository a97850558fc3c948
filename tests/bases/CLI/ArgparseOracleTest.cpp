/*
 * Compares the command line parser with Python's argparse as the reference. The rows are
 * preprocessed here, then written as JSON together with a description of the parser; a python3
 * script reads that file and prints one result per row. The same words then go through
 * parseKnownArgs(), and the record and leftovers, or the exit code and message, must agree with
 * Python's. Results are matched to rows by position, so both sides have to keep the same order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "CLITestSupport.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Utils/Json.h"
#include "support/RunCommand.h"

namespace pwk {
namespace {

std::string runCommand(const std::string& command) { return test::runShell(command).out; }

// The exported parser set, rebuilt with Python's argparse, must parse every row as we do.
TEST(ArgparseOracle, SameRecordsAndLeftoversAsPythonArgparse) {
    test::ensureKernel();
    CLIParsers p = configureCLIParser();
    using Words = std::vector<std::string>;
    // The last check of the test uses row 2 by its index, so a row added above it would change
    // what that check sees.
    const std::vector<Words> rows = {
        {"a.txt"},
        {"https://h/x"},
        {"--log-level", "DEBUG", "file"},
        {"--log-level=DEBUG", "file"},
        {"--upload", "file"},
        {"--upload", "7 days", "file"},
        {"file", "--upload"},
        {"a", "--json", "x", "b", "c"},
        {"share", "--qr", "a.txt"},
        {"--qr=x.png", "a"},
        {"a", "--timeout", "-5"},
        {"a", "--port=80"},
        {"a", "--port", "8080", "--max-downloads", "2"},
        {"a", "--", "-b"},
        {"--zzz", "b"},
        {"share", "a", "--zzz", "b"},
        {"--cli", "a"},
        {"a", "--cli"},
        {"a", "-nname.bin", "--name=x", "-n", "y"},
        {"a", "--stdin-cache", "maybe"},
        {"a", "--cli=1"},
        {"a", "--recipient-auth", "email", "--pickup-code", "123456"},
        {"download", "http://h/x", "-o", "-", "--stdout"},
        {"download"},
        {"upgrade", "v1.2.3"},
        {"upgrade", "./pwk", "latest"},
        {"keygen", "--name", "bob", "--share"},
        {"a", "--pause"},
        {"a", "--pause", "x"},
        {"-h"},
        {"download", "-h"},
        {"--cli"},
        {"--log-level", "info"},
    };
    // Preprocessing is ours; the oracle checks the parse that follows it.
    std::vector<Words> words;
    for (const auto& r : rows)
        words.push_back(
            preprocessArguments(r, p.commandNames, *p.shareSubparser, *p.globalsParent));

    test::TempDir dir{"pwk-cli"};
    List jsonRows;
    for (const auto& w : words) {
        List l;
        for (const auto& s : w)
            l.emplace_back(s);
        jsonRows.emplace_back(std::move(l));
    }
    // `jsonRows` holds the preprocessed words, not `rows`, so both parsers start from the same
    // input.
    std::string input =
        dir.write("in.json", toJson(Value(Dict{{"parser", Value(p.mainParser->describe())},
                                               {"rows", Value(std::move(jsonRows))}}),
                                    JSON_COMPACT_UTF8));
    std::string out =
        runCommand("python3 " + std::string(PWK_FIXTURES_DIR) + "/cli_argparse_oracle.py " + input);
    Value results = parseJson(out);
    // The loop below indexes the results by row, so a wrong number of them has to stop the test
    // here; `out` then shows what the script printed.
    ASSERT_EQ(results.asList().size(), rows.size()) << out;

    std::set<std::string> globals;
    for (const auto& o : p.globalsParent->options())
        globals.insert(o->dest);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Dict& want = results.asList()[i].asDict();
        std::string name;
        for (const auto& w : words[i])
            name += w + " ";
        // Adds the words of the row to each failure reported in this round of the loop.
        SCOPED_TRACE(name);
        try {
            ParseOutcome got = p.mainParser->parseKnownArgs(words[i]);
            // A null `exit` means that Python accepted the row. Because this is an ASSERT, a
            // mismatch ends the whole test and later rows are not compared.
            ASSERT_TRUE(want.at("exit").isNull()) << "python: " << want.get("message").toString();
            // Python lets the command's defaults overwrite globals given before the command
            // word; we keep them. That is the one difference allowed.
            std::size_t commandAt = 0;
            while (commandAt < words[i].size() &&
                   std::find(p.commandNames.begin(), p.commandNames.end(), words[i][commandAt]) ==
                       p.commandNames.end())
                ++commandAt;
            // When the words open with a command word, commandAt is 0 and every field is compared.
            // With the command word in third place it is 2, and the global fields are left out.
            // Without a command word it stops at `words[i].size()`.
            bool globalsBefore = commandAt > 0;
            const Dict& wantArgs = want.at("args").asDict();
            // The loop below visits only the keys Python returned; the size check is what notices
            // a field that only our record has.
            EXPECT_EQ(got.args.dict()->size(), wantArgs.size());
            for (const auto& [key, value] : wantArgs) {
                if (globalsBefore && globals.count(key)) continue;
                EXPECT_EQ(got.args.get(key), value) << key;
            }
            List extras;
            for (const auto& e : got.extras)
                extras.emplace_back(e);
            EXPECT_EQ(Value(extras), want.at("extras"));
        } catch (const HelpRequested&) {
            EXPECT_EQ(want.at("exit"), Value(0));
        } catch (const UsageError& e) {
            EXPECT_EQ(want.at("exit"), Value(2));
            EXPECT_EQ(Value(e.message()), want.get("message"));
        }
    }
    // The merged globals: given before the command, kept in the record.
    ParseOutcome merged = p.mainParser->parseKnownArgs(words[2]);
    // The loop above skips globals given before the command, so the value from `--log-level DEBUG
    // file` is checked on its own here.
    EXPECT_EQ(merged.args.str("logLevel"), "DEBUG");
}

} // namespace
} // namespace pwk
