/*
 * Checks the JSON writer and parser against fixed texts and against Python itself. The comparison
 * tests write our output or numbers to a temporary file, run a python3 script on it and compare
 * its answer piece by piece, so they need python3 on the path. One table of values serves both the
 * Python comparison and the check that the nlohmann tree writes the same bytes and converts back
 * to equal values. The remaining tests cover refused values, cycles, repeated names and the
 * wording of parse errors.
 */
#include "bases/Utils/Json.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <unistd.h>

#include "bases/Kernel/Errors.h"
#include "bases/Utils/JsonNlohmann.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

const JsonStyle ALL_STYLES[] = {JSON_COMPACT_ASCII, JSON_COMPACT_UTF8,  JSON_SPACED_ASCII,
                                JSON_SPACED_UTF8,   JSON_INDENT2_ASCII, JSON_INDENT2_UTF8};

using test::TempDir;

// Binary mode keeps NUL bytes and line ends as they are. A file that can't be opened gives an
// empty string, so callers check the exit status as well.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(out.good());
}

// Runs the python3 oracle; returns its stdout, and its exit status through `status`.
std::string runOracle(const std::string& mode, const fs::path& input, int& status) {
    fs::path outPath = input.string() + ".out";
    std::string cmd = "python3 '" + std::string(PWK_FIXTURES_DIR) + "/json_oracle.py' " + mode +
                      " '" + input.string() + "' > '" + outPath.string() + "'";
    status = std::system(cmd.c_str());
    return readFile(outPath);
}

// Keeps empty pieces: "a\nb\n" split at the newline gives "a", "b" and "". An empty input gives
// one empty piece, never an empty vector.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        // On the last round pos is npos, and substr cuts the oversized length down to what is
        // left.
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return parts;
}

// Values added here must survive a round trip through the nlohmann tree, which rules out NaN and
// the infinities, since they are written as null, and broken UTF-8, since it is replaced on
// writing.
std::vector<Value> oracleTable() {
    // All 32 control characters including NUL; built in a loop because a literal with a NUL in it
    // would be cut short.
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    return {
        Value(),
        true,
        false,
        0,
        -7,
        Value(9007199254740993LL), // 2^53 + 1, beyond exact doubles
        Value(INT64_MAX),
        Value(INT64_MIN),
        1.0,
        1e-05,
        0.0001,
        1e15,
        1e16,
        1.2345678901234568e+17,
        -0.0,
        0.1,
        123456.789,
        5e-324,
        1.7976931348623157e308,
        "",
        controls,
        "tab\tquote\"back\\slash/",
        "del\x7f",
        "caf\xc3\xa9",         // é
        "\xe5\x90\x8d",        // 名
        "line\xe2\x80\xa8sep", // U+2028
        "\xf0\x9f\x98\x80",    // 😀
        List{},
        Dict{},
        List{List{}, Dict{}, List{Dict{}}},
        Dict{{"z", 1}, {"a", List{1, 2.5, "x"}}, {"m", Dict{{"inner", Dict{}}, {"k", Value()}}}},
        Dict{{"caf\xc3\xa9", "\xe5\x90\x8d"}, {"", List{Value(), true, false}}},
        List{Dict{{"a", List{}}}, List{1, List{2, List{3}}}},
    };
}

TEST(JsonTest, MatchesPythonJsonDumpsInEveryStyle) {
    TempDir tmp;
    std::vector<Value> table = oracleTable();
    std::string input;
    std::vector<std::vector<std::string>> ours;
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::vector<std::string> outs;
        for (JsonStyle s : ALL_STYLES)
            outs.push_back(toJson(table[i], s));
        // NUL parts the cases and 0x01 the styles within a case. The writer escapes control
        // characters, so neither byte can turn up inside a JSON text, not even for the entry that
        // holds all of them.
        if (i) input += '\0';
        for (std::size_t k = 0; k < outs.size(); ++k) {
            if (k) input += '\x01';
            input += outs[k];
        }
        ours.push_back(std::move(outs));
    }
    writeFile(tmp.path() / "cases", input);
    int status = -1;
    std::string reference = runOracle("dumps", tmp.path() / "cases", status);
    ASSERT_EQ(status, 0) << "python3 could not load some output";
    std::vector<std::string> cases = split(reference, '\0');
    // Stops here on a wrong count, because the loop below indexes both sides with the same number.
    ASSERT_EQ(cases.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::vector<std::string> theirs = split(cases[i], '\x01');
        ASSERT_EQ(theirs.size(), ours[i].size());
        for (std::size_t k = 0; k < theirs.size(); ++k)
            EXPECT_EQ(ours[i][k], theirs[k]) << "case " << i << " style " << k;
    }
}

TEST(JsonTest, FloatsMatchPythonRepr) {
    std::vector<double> values = {1.0,    1e-05,
                                  0.0001, 1e15,
                                  1e16,   1.2345678901234568e+17,
                                  -0.0,   0.1,
                                  1e-4,   9.999999999999999e15,
                                  123.0,  1e100,
                                  1e-100, 2.5e-5,
                                  0.3,    2.0 / 3.0,
                                  1e22,   1e21};
    // The fixed seed yields the same doubles on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 400; ++i) {
        double d;
        std::uint64_t bits = rng();
        // Using random bits as a double reaches all exponents, tiny and huge, where a uniform
        // range would give mostly values of similar size. Bit patterns that are NaN or infinite
        // are dropped, so fewer than 400 may be added.
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
    }
    // Values near the fixed/scientific boundaries, where layouts are easiest to get wrong.
    for (int e = -7; e <= 18; ++e) {
        // The layout changes between 1e-05 and 0.0001 and again between 1e15 and 1e16; exponents
        // -7 to 18 pass both points with room on either side.
        values.push_back(std::pow(10.0, e));
        values.push_back(1.5 * std::pow(10.0, e));
        values.push_back(-std::pow(10.0, e) * 9.87654321);
    }
    TempDir tmp;
    std::string input;
    for (double d : values) {
        char buf[64];
        // Hexadecimal digits carry the exact double to Python, so no decimal rounding can hide or
        // cause a difference. to_chars writes no ending NUL, hence the append up to r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::hex);
        input.append(buf, r.ptr);
        input += '\n';
    }
    writeFile(tmp.path() / "floats", input);
    int status = -1;
    std::vector<std::string> reprs = split(runOracle("repr", tmp.path() / "floats", status), '\n');
    ASSERT_EQ(status, 0);
    // Not an equality: a newline after the last number makes split return one more, empty, piece.
    ASSERT_GE(reprs.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(jsonNumber(values[i]), reprs[i]);
}

TEST(JsonTest, PinnedTexts) {
    struct Case {
        Value value;
        JsonStyle style;
        const char* expected;
    };
    // These need no Python. For the surrogate pair, U+1F600 minus 0x10000 is 0xF600; its upper ten
    // bits, 0x3D, give d83d and its lower ten, 0x200, give de00. DEL is escaped in the ASCII
    // styles but stays raw in the UTF-8 ones. In the broken texts a cut-off but valid beginning
    // becomes one replacement character, while the bytes of an encoded surrogate are replaced one
    // by one, giving three.
    const Case cases[] = {
        {1.0, JSON_COMPACT_ASCII, "1.0"},
        {1e-05, JSON_COMPACT_ASCII, "1e-05"},
        {0.0001, JSON_COMPACT_ASCII, "0.0001"},
        {1e15, JSON_COMPACT_ASCII, "1000000000000000.0"},
        {1e16, JSON_COMPACT_ASCII, "1e+16"},
        {1.2345678901234568e+17, JSON_COMPACT_ASCII, "1.2345678901234568e+17"},
        {-0.0, JSON_COMPACT_ASCII, "-0.0"},
        {std::nan(""), JSON_COMPACT_ASCII, "null"},
        {std::numeric_limits<double>::infinity(), JSON_SPACED_ASCII, "null"},
        {-std::numeric_limits<double>::infinity(), JSON_SPACED_ASCII, "null"},
        {"\xf0\x9f\x98\x80", JSON_COMPACT_ASCII, "\"\\ud83d\\ude00\""},
        {"\xf0\x9f\x98\x80", JSON_COMPACT_UTF8, "\"\xf0\x9f\x98\x80\""},
        {"a\x7f\x1f/", JSON_COMPACT_UTF8, "\"a\x7f\\u001f/\""},
        {"a\x7f", JSON_COMPACT_ASCII, "\"a\\u007f\""},
        {"\xe2\x80\xa8", JSON_COMPACT_UTF8, "\"\xe2\x80\xa8\""},
        {"\xe2\x80\xa8", JSON_COMPACT_ASCII, "\"\\u2028\""},
        {Dict{{"size", 12345}}, JSON_SPACED_ASCII, "{\"size\": 12345}"},
        {Dict{{"a", 1}, {"b", List{1, 2}}}, JSON_COMPACT_ASCII, "{\"a\":1,\"b\":[1,2]}"},
        {Dict{{"a", 1}, {"b", List{1, 2}}}, JSON_SPACED_ASCII, "{\"a\": 1, \"b\": [1, 2]}"},
        {Dict{{"a", Dict{}}, {"b", List{1, List{}}}}, JSON_INDENT2_ASCII,
         "{\n  \"a\": {},\n  \"b\": [\n    1,\n    []\n  ]\n}"},
        // Broken UTF-8: a stray continuation, a truncated sequence, an encoded surrogate,
        // an overlong form and 0xFF each become U+FFFD.
        {"a\x80"
         "b",
         JSON_COMPACT_ASCII, "\"a\\ufffdb\""},
        {"\xe5\x90", JSON_COMPACT_ASCII, "\"\\ufffd\""},
        {"\xed\xa0\x80", JSON_COMPACT_ASCII, "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xc0\xaf", JSON_COMPACT_ASCII, "\"\\ufffd\\ufffd\""},
        {"x\xff", JSON_COMPACT_UTF8, "\"x\xef\xbf\xbd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toJson(c.value, c.style), c.expected) << c.expected;
    // Keys go through the same escaping.
    EXPECT_EQ(toJson(Dict{{"\xff\n", 1}}, JSON_COMPACT_ASCII), "{\"\\ufffd\\n\":1}");
}

TEST(JsonTest, InvalidUtf8OutputIsReadableByPython) {
    TempDir tmp;
    std::string text = toJson(Dict{{"name", "file\xff\xfe.txt"}}, JSON_SPACED_ASCII);
    writeFile(tmp.path() / "in.json", text);
    // Single quotes keep the shell out of the script, which therefore uses only double quotes.
    // Exit code 3 means the text loaded but held something else; a text Python can't load also
    // ends nonzero.
    std::string cmd = "python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); "
                      "sys.exit(0 if v == {\"name\": \"file\\ufffd\\ufffd.txt\"} else 3)' '" +
                      (tmp.path() / "in.json").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(JsonTest, NlohmannTreeWritesTheSameBytes) {
    for (const Value& v : oracleTable()) {
        OrderedJson j = toOrderedJson(v);
        for (JsonStyle s : ALL_STYLES)
            EXPECT_EQ(dumpJson(j, s), toJson(v, s));
        EXPECT_EQ(fromOrderedJson(j), v) << toJson(v, JSON_COMPACT_ASCII);
    }
    // "z" before "a" shows that the names keep their order of insertion and aren't sorted.
    OrderedJson j = OrderedJson::parse(R"({"z":1,"a":2})");
    EXPECT_EQ(dumpJson(j, JSON_SPACED_ASCII), "{\"z\": 1, \"a\": 2}");
    j["bad"] = std::string("\xff");
    EXPECT_EQ(dumpJson(j, JSON_COMPACT_ASCII), "{\"z\":1,\"a\":2,\"bad\":\"\\ufffd\"}");
    // This number lies above INT64_MAX, so it would come out changed if the writer passed it
    // through a signed 64-bit integer.
    j["big"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_NE(dumpJson(j, JSON_COMPACT_ASCII).find("\"big\":18446744073709551615"),
              std::string::npos);
}

TEST(JsonTest, UnwritableValuesAreRefused) {
    EXPECT_THROW(toJson(Value(Bytes{1, 2}), JSON_COMPACT_ASCII), TypeError);
    EXPECT_THROW(toJson(Value::object(42, "Reader"), JSON_COMPACT_ASCII), TypeError);
    // An object can be written only if it brings a function that describes it; the dictionary that
    // function returns is written in its place.
    Value described = Value::object(42, "Reader", [] { return Dict{{"size", 3}}; });
    EXPECT_EQ(toJson(described, JSON_COMPACT_ASCII), "{\"size\":3}");
    auto loop = makeList();
    // The list now holds a shared pointer to itself, so a writer that didn't track the lists it is
    // inside would recurse without end.
    loop->push_back(Value(loop));
    EXPECT_THROW(toJson(Value(loop), JSON_COMPACT_ASCII), ValueError);
    loop->clear(); // break the cycle so the list is freed
    // The same list twice is fine: only nesting inside itself is a cycle.
    auto shared = makeList({1});
    EXPECT_EQ(toJson(Value(List{shared, shared}), JSON_COMPACT_ASCII), "[[1],[1]]");
}

TEST(JsonTest, ParsesIntoOrderedValues) {
    // In the raw string the parser sees the escape itself, decodes it, and the ASCII style writes
    // it back. The last number is 2^53 + 1, which a detour through double would round.
    Value v = parseJson(R"({"b": 1, "a": [true, null, 2.5, "x\u00e9"], "b2": 9007199254740993})");
    EXPECT_EQ(toJson(v, JSON_COMPACT_ASCII),
              R"({"b":1,"a":[true,null,2.5,"x\u00e9"],"b2":9007199254740993})");
    EXPECT_TRUE(v.asDict().at("a").asList()[2].isDouble());
    // A repeated name keeps its last value at its first position, as Python does.
    EXPECT_EQ(toJson(parseJson(R"({"k": 1, "j": 2, "k": 3})"), JSON_COMPACT_ASCII),
              R"({"k":3,"j":2})");
    // The fraction decides the type: "1.0" stays a double and isn't shortened to 1.
    EXPECT_EQ(toJson(parseJson("1.0"), JSON_COMPACT_ASCII), "1.0");
}

TEST(JsonTest, MalformedTextFailsClearlyWithoutQuotingIt) {
    // Broken UTF-8 is an error when read, although the writer replaces it. The third text holds a
    // recognisable word, so the test can tell whether the message repeats the input.
    const char* bad[] = {"", "{", "{\"a\": secretvalue}", "[1,]", "NaN", "\"\xff\""};
    for (const char* text : bad) {
        EXPECT_FALSE(tryParseJson(text).has_value()) << text;
        try {
            parseJson(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const ValueError& e) {
            std::string what = e.what();
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(what.rfind("Invalid JSON", 0), 0u) << what;
            EXPECT_EQ(what.find("secretvalue"), std::string::npos) << what;
        }
    }
    try {
        parseJson("{\n  \"a\": x}");
    } catch (const ValueError& e) {
        // Lines and columns count from 1: two blanks, three characters for the quoted name, the
        // colon and a blank fill columns 1 to 7, so the stray x is in column 8.
        EXPECT_STREQ(e.what(), "Invalid JSON: syntax error at line 2, column 8");
    }
    ASSERT_TRUE(tryParseJson("[]").has_value());
    EXPECT_TRUE(tryParseJson("[]")->asList().empty());
}

} // namespace
} // namespace pwk
