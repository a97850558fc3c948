/*
 * Pins down what ArgumentParser prints, accepts and refuses. Several tests share the small parser
 * built by demoParser(), so a change to its options also changes the expected usage, help and
 * error texts. Parsing ends either in a record with leftover words or in a thrown exit: help with
 * code 0 for stdout, or a usage error with code 2 for stderr. parseKnownArgs() returns words it
 * does not know as extras, while parseArgs() turns them into an error. The last test measures
 * wrapped Chinese help in terminal columns.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "bases/CLI/ArgumentParser.h"

namespace pwk {
namespace {

// The same small parser in every test: one of each kind, a titled group, an exclusive pair
// and a command.
ArgumentParserPtr demoParser(bool withCommand = true) {
    auto p = std::make_shared<ArgumentParser>("demo", "A small demo parser.");
    // The expected texts below are broken for 80 columns, so the width is set here rather than
    // left to a default.
    p->setWidth(80);
    p->addSwitch({"--verbose"}, "verbose", "Say more");
    p->addValue({"--mode"}, "mode", "", "How to run", Value("fast")).choices = {{"fast", "Fast"},
                                                                                {"slow", "Slow"}};
    p->addValue({"--out", "-o"}, "out", "PATH",
                "Where the result goes, a rather long help text that needs wrapping onto the "
                "next line");
    auto& net = p->addArgumentGroup("network");
    // Accepts digits only, so a sign is refused as well. The test for an empty string is needed
    // because find_first_not_of() finds nothing wrong in one, and std::stoll would then throw an
    // exception of its own. The parser puts `argument --port: ` before the message thrown here.
    net.addValue({"--port"}, "port", "PORT", "Port").type = [](const std::string& s) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
            throw ArgumentTypeError("invalid int value: " + quoteForMessage(s));
        return Value(std::stoll(s));
    };
    auto& ex = p->addMutuallyExclusiveGroup();
    ex.addSwitch({"--json"}, "json", "JSON output");
    ex.addSwitch({"--text"}, "text", "Text output");
    ex.setInitialSelection("text");
    // The first value, true, is stored when `--qr` stands without a file; the second, false, is
    // the default when the flag is absent.
    p->addOptionalValue({"--qr"}, "qr", "FILE", Value(true), "QR code", Value(false));
    p->addPositional("items", Nargs::ZERO_OR_MORE, "ITEM", "Things", Value(List{}));
    p->addPositional("last", Nargs::OPTIONAL, "", "Optional last");
    if (!withCommand) return p;
    p->enableCommands("command", "Commands");
    p->addCommand("run", "Run it").addPositional("target", Nargs::ONE, "", "Target");
    return p;
}

// Belongs to the parser with the command. An option with two spellings appears once, under the
// first one declared, which is why `-o` is missing. The same text also opens each usage error
// checked below.
const char* DEMO_USAGE =
    "usage: demo [-h] [--verbose] [--mode {fast,slow}] [--out PATH] [--port PORT]\n"
    "            [--json | --text] [--qr [FILE]]\n"
    "            [ITEM ...] [last] {run} ...\n";

TEST(ArgumentParser, HelpHasTheConventionalLayout) {
    auto p = demoParser();
    // The help column follows the widest entry: 2 blanks, 19 characters of `--out PATH, -o PATH`
    // and 2 more blanks make 23. The text keeps two columns free of the 80. The first line of the
    // `--out` help ends at column 74, and adding ` needs` would reach 80, past the limit of 78, so
    // that word moves to the next line.
    std::string expected = std::string(DEMO_USAGE) +
                           "\n"
                           "A small demo parser.\n"
                           "\n"
                           "positional arguments:\n"
                           "  ITEM                 Things\n"
                           "  last                 Optional last\n"
                           "  {run}                Commands\n"
                           "    run                Run it\n"
                           "\n"
                           "options:\n"
                           "  -h, --help           show this help message and exit\n"
                           "  --verbose            Say more\n"
                           "  --mode {fast,slow}   How to run\n"
                           "  --out PATH, -o PATH  Where the result goes, a rather long help text "
                           "that\n"
                           "                       needs wrapping onto the next line\n"
                           "  --json               JSON output\n"
                           "  --text               Text output\n"
                           "  --qr [FILE]          QR code\n"
                           "\n"
                           "network:\n"
                           "  --port PORT          Port\n";
    EXPECT_EQ(p->formatHelp(), expected);
    // The command lays out its own column: 2 blanks, 10 characters of `-h, --help` and 2 blanks
    // make 14. Its usage line starts with the name of the main parser.
    EXPECT_EQ(p->findCommand("run")->formatHelp(),
              "usage: demo run [-h] target\n\npositional arguments:\n  target      Target\n\n"
              "options:\n  -h, --help  show this help message and exit\n");
}

TEST(ArgumentParser, HelpEndsTheRunWithCodeZeroOnStdout) {
    auto p = demoParser();
    for (auto words : {std::vector<std::string>{"-h"}, {"--verbose", "--help"}}) {
        try {
            p->parseKnownArgs(words);
            FAIL() << "no help";
        } catch (const HelpRequested& h) {
            EXPECT_EQ(h.code(), 0);
            EXPECT_FALSE(h.toStderr());
            EXPECT_EQ(h.text(), p->formatHelp());
        }
    }
    try {
        // After the command word, `-h` belongs to the command, so its help is expected and not
        // that of the main parser.
        p->parseKnownArgs({"run", "-h"});
        FAIL() << "no help";
    } catch (const HelpRequested& h) {
        EXPECT_EQ(h.text(), p->findCommand("run")->formatHelp());
    }
}

TEST(ArgumentParser, UsageErrorsCarryUsageMessageAndCodeTwo) {
    struct Row {
        std::vector<std::string> words;
        std::string message;
    };
    // With `--zzz a`, `items` and `last` may both stay empty but the command needs a word, so `a`
    // is taken as a command name and refused. `--verb` is not completed to `--verbose`; it is
    // reported only because parseArgs() refuses leftovers. That row also shows that leaving out
    // the command is no error.
    const Row rows[] = {
        {{"--mode", "x"}, "argument --mode: invalid choice: 'x' (choose from 'fast', 'slow')"},
        {{"--port"}, "argument --port: expected one argument"},
        {{"--port", "x1"}, "argument --port: invalid int value: 'x1'"},
        {{"--verbose=1"}, "argument --verbose: ignored explicit argument '1'"},
        {{"-h=x"}, "argument -h/--help: ignored explicit argument 'x'"},
        {{"--json", "--text"}, "argument --text: not allowed with argument --json"},
        {{"run"}, "the following arguments are required: target"},
        {{"--zzz", "a"}, "argument command: invalid choice: 'a' (choose from 'run')"},
        {{"--verb"}, "unrecognized arguments: --verb"}, // no prefixes
    };
    auto p = demoParser();
    for (const auto& row : rows) {
        try {
            p->parseArgs(row.words);
            ADD_FAILURE() << "accepted: " << row.words.front();
        } catch (const UsageError& e) {
            EXPECT_EQ(e.message(), row.message);
            EXPECT_EQ(e.code(), 2);
            EXPECT_TRUE(e.toStderr());
            // This holds for the `run` row too: the missing `target` is declared on the command,
            // yet the text carries the usage and name of the main parser.
            EXPECT_EQ(e.text(), std::string(DEMO_USAGE) + "demo: error: " + row.message + "\n");
        }
    }
}

TEST(ArgumentParser, ParsesValuesInEveryConventionalSpelling) {
    // Built without the command, as a plain word such as `a` would otherwise be taken as a command
    // name and refused.
    auto p = demoParser(false);
    struct Row {
        std::vector<std::string> words;
        Dict expected; // only the fields named
        std::vector<std::string> extras;
    };
    // A repeated option keeps its last value, so `--out=x -oy` gives `y`, and `-o=z` drops the
    // equals sign. Positionals are settled by the first run of plain words: in `a --verbose b c`,
    // `items` takes `a`, `last` gets nothing, and `b` and `c` are left over. `--` is removed and
    // makes `-b` a plain word, still in the same run as `a`. An unknown flag does not take the
    // next word, so `x y` lands in `items`. Giving `--json` twice does not conflict with itself.
    const Row rows[] = {
        {{},
         {{"verbose", false},
          {"mode", "fast"},
          {"qr", false},
          {"items", Value(List{})},
          {"last", Value()},
          {"out", Value()}},
         {}},
        {{"--out=x", "-oy"}, {{"out", "y"}}, {}},
        {{"-o", "-"}, {{"out", "-"}}, {}},
        {{"-o=z"}, {{"out", "z"}}, {}},
        {{"--port", "5", "--qr", "a"}, {{"port", 5}, {"qr", "a"}, {"items", Value(List{})}}, {}},
        {{"--qr", "--verbose"}, {{"qr", true}, {"verbose", true}}, {}},
        {{"--qr=x.png", "a"}, {{"qr", "x.png"}, {"items", Value(List{"a"})}}, {}},
        {{"--qr", "-"}, {{"qr", "-"}}, {}},
        {{"--out", "-5"}, {{"out", "-5"}}, {}},
        {{"a", "--verbose", "b", "c"},
         {{"items", Value(List{"a"})}, {"last", Value()}},
         {"b", "c"}},
        {{"a", "--", "-b"}, {{"items", Value(List{"a", "-b"})}}, {}},
        {{"a", "--zzz", "b"}, {{"items", Value(List{"a"})}, {"last", Value()}}, {"--zzz", "b"}},
        {{"--zzz=1", "--yyy", "x y"}, {{"items", Value(List{"x y"})}}, {"--zzz=1", "--yyy"}},
        {{"--json", "--json"}, {{"json", true}}, {}},
    };
    for (const auto& row : rows) {
        // The first row has no words, and front() on an empty vector is undefined.
        std::string name = row.words.empty() ? "(none)" : row.words.front();
        try {
            ParseOutcome out = p->parseKnownArgs(row.words);
            for (const auto& [key, value] : row.expected)
                EXPECT_EQ(out.args.get(key), value) << name << " field " << key;
            EXPECT_EQ(out.extras, row.extras) << name;
        } catch (const ParserExit& e) {
            ADD_FAILURE() << name << ": " << e.text();
        }
    }
    // The command takes everything after its word.
    ArgumentParser withCommand("cmd");
    withCommand.addSwitch({"--verbose"}, "verbose", "");
    withCommand.enableCommands("command", "");
    withCommand.addCommand("run", "").addPositional("target", Nargs::ONE, "", "");
    // Fields of the main parser and of the command end up in one record. `--zzz`, which the
    // command does not know, comes back through the extras of the outer call.
    ParseOutcome out = withCommand.parseKnownArgs({"--verbose", "run", "t", "--zzz"});
    EXPECT_EQ(out.args.get("command"), Value("run"));
    EXPECT_EQ(out.args.get("target"), Value("t"));
    EXPECT_EQ(out.extras, std::vector<std::string>{"--zzz"});
}

TEST(ArgumentParser, IsWalkableAsData) {
    auto p = demoParser();
    std::vector<std::string> titles;
    for (const auto* g : p->groups())
        titles.push_back(g->title());
    // The two standard groups come first, then those added by the caller. The exclusive pair is
    // not listed here: its options are shown under `options`, and the pair itself is reached
    // through mutexGroups().
    EXPECT_EQ(titles, (std::vector<std::string>{"positional arguments", "options", "network"}));
    ASSERT_EQ(p->mutexGroups().size(), 1u);
    EXPECT_EQ(p->mutexGroups()[0]->initialSelection(), "text");
    EXPECT_EQ(p->mutexGroups()[0]->options().size(), 2u);
    const Option* mode = p->findFlag("--mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->choices[1].display, "Slow");
    EXPECT_EQ(p->groups()[2]->options()[0]->dest, "port");
    Dict d = p->describe();
    EXPECT_EQ(d.at("prog"), Value("demo"));
    EXPECT_EQ(d.at("commands").asList().size(), 1u);
    // A flag may be declared only once per parser, even when the second option stores into a
    // different field.
    EXPECT_THROW(p->addSwitch({"--verbose"}, "again", ""), ValueError);
}

TEST(ArgumentParser, RequiredExclusiveGroupNamesItsMembers) {
    ArgumentParser p("pick");
    p.setWidth(80);
    auto& g = p.addMutuallyExclusiveGroup(true);
    g.addSwitch({"--a"}, "a", "");
    g.addSwitch({"--b"}, "b", "");
    // Round brackets mark a group from which one option must be given; the optional pair in
    // DEMO_USAGE has square ones.
    EXPECT_EQ(p.formatUsage(), "usage: pick [-h] (--a | --b)\n");
    try {
        p.parseArgs({});
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_EQ(e.message(), "one of the arguments --a --b is required");
    }
    EXPECT_TRUE(p.parseArgs({"--b"}).flag("b"));
}

// Terminal columns of a line: Chinese characters and full-width marks take two.
int columns(const std::string& line) {
    int n = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Plain char may be signed, and then bytes from 0x80 up would be negative and fail the
        // comparison with 0xE0.
        auto c = static_cast<unsigned char>(line[i]);
        // Bytes of the form 10xxxxxx continue a UTF-8 character already counted at its first byte.
        // `檔 in` is 6 bytes but 5 columns: 2 for the character, and 1 each for the blank, `i` and
        // `n`.
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xE0 ? 2 : 1; // the texts below hold no other wide or multi-byte characters
    }
    return n;
}

TEST(ArgumentParser, HelpInChineseWrapsByColumnsBetweenCharacters) {
    const std::string help = "要分享的檔案或資料夾。用 '-' 表示標準輸入，用 '@filelist.txt' "
                             "從檔案讀取路徑。可指定多個檔案：file1 file2 file3，"
                             "以及（括號內的說明）與更多文字讓這一行一定要折成好幾行才放得下";
    for (int width : {40, 52, 80}) {
        ArgumentParser p("demo");
        // The formatter leaves two columns unused, so a setting of 42 must give lines of at most
        // 40.
        p.setWidth(width + 2);
        p.addValue({"--in"}, "in", "X", help);
        std::string text = p.formatHelp();
        // The newline and two blanks tie the match to the option list; the usage line also
        // contains `--in X`, but inside brackets.
        std::size_t at = text.find("\n  --in X");
        ASSERT_NE(at, std::string::npos) << text;
        std::string joined;
        int lines = 0;
        std::istringstream in(text.substr(at + 1));
        // Ends at the first blank line or at the end of the text, so only the entry for `--in` is
        // read.
        for (std::string line; std::getline(in, line) && !line.empty();) {
            EXPECT_LE(columns(line), width) << width << ": " << line;
            std::string body = line.substr(line.find_first_not_of(' '));
            if (body.starts_with("--in X")) body = body.substr(6);
            // When the help starts below the flag, nothing is left of this line once the 6
            // characters of `--in X` are cut. Without the skip, the substr() below would get npos
            // and throw.
            if (body.find_first_not_of(' ') == std::string::npos) continue;
            body = body.substr(body.find_first_not_of(' '));
            // Closing punctuation has to stay with the character before it, and an opening bracket
            // with the one after it.
            for (const char* mark : {"，", "。", "：", "）"})
                EXPECT_FALSE(body.starts_with(mark)) << "begins with " << mark << ": " << line;
            EXPECT_FALSE(body.ends_with("（")) << line;
            joined += body;
            ++lines;
        }
        // Makes sure the text really was wrapped, as the checks in the loop prove nothing when no
        // line is read.
        EXPECT_GT(lines, 2) << text;
        // Nothing lost, and no blank put between two characters where the text had none.
        auto withoutBlanks = [](std::string t) { return std::erase(t, ' '), t; };
        // Wrapping removes the blank at a break, so blanks are dropped on both sides before
        // comparing. The lambda takes its argument by value and edits that copy, leaving `help` as
        // it is for the next width.
        EXPECT_EQ(withoutBlanks(joined), withoutBlanks(help)) << width;
        // The comparison above cannot see added blanks, so two places where the help has none are
        // looked up in the full text.
        EXPECT_EQ(text.find("檔 案"), std::string::npos) << text;
        EXPECT_EQ(text.find("。 "), std::string::npos) << text;
    }
}

} // namespace
} // namespace pwk
