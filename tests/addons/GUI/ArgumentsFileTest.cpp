/*
 * Checks how the words of pwk_arguments.txt are split, where the file is looked for, and how its
 * values combine with others. Splitting is held against a Python reference script and against word
 * lists written out here, then failures, lookup, the early pass and the merge are tested one by
 * one. The last two tests take the whole way, from a form's values and a file beside the
 * executable to the final arguments. Files are written to a temporary folder, and log lines are
 * captured where a message is part of the expected behaviour.
 */
#include "addons/GUI/ArgumentsFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Kernel.h"
#include "fixtures/CaptureLog.h"
#include "support/RunCommand.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Keeps empty parts, so n separators give n + 1 words: "a,,b" split on a comma gives "a", "" and
// "b", and an empty text gives one empty word. This matters for options given an empty value, such
// as --json "".
Words splitOn(const std::string& s, char sep) {
    Words parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        // At the last part pos is npos, and npos - start is still at least the length left, so
        // substr() takes the rest. A separator at the very end leaves start equal to the size,
        // which substr() accepts and answers with an empty word.
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

// Gets the expected words from the fixture script. They come separated by the byte 1, which occurs
// in none of the test texts, so no quoting is needed. A failing script is recorded here and the
// comparison still runs.
Words oracleWords(const fs::path& file) {
    auto r = test::runShell("python3 " +
                            test::shellQuote(std::string(PWK_FIXTURES_DIR) + "/shlex_oracle.py") +
                            " file " + test::shellQuote(file.string()));
    EXPECT_EQ(r.status, 0);
    return splitOn(r.out, '\x01');
}

class ArgumentsFileTest : public ::testing::Test {
protected:
    void SetUp() override { loadKernel(); }
    test::TempDir dir_{"pwk-args-file"};
};

// All texts are converted with account lines left out (the second argument is true), and the
// reference has to agree word for word.
TEST_F(ArgumentsFileTest, ConvertsFilesAsTheScriptWouldSplitThem) {
    const std::vector<std::string> files = {
        // Words of several lines join; an option and its value may stand on two lines.
        "--max-downloads\n1\n--name report.pdf\n",
        // "#" only at a line's start; later it is an ordinary character.
        "--name \"a#b c.txt\"  # x\n# a comment\n   # indented comment\n",
        // Blank lines, CR LF and lone CR line ends, tabs.
        "\n\r\n--e2ee\r\n\t--timeout 30\r--port 8080\n",
        // Trimmed of every Unicode blank a script's strip() removes.
        "\xe3\x80\x80--e2ee\xc2\xa0\n\xc2\x85--max-downloads 2\xe2\x80\x83\n",
        // Account commands are left out whole; the same words elsewhere are not.
        "login --email a@b.c\nstatus\nlogout\nregister x\n--name status\n",
        // A broken line is skipped, the rest stays.
        "--auth-password don't-share\n--max-downloads 1\n\"unbalanced\n--e2ee\n",
        // Backslashes and quotes as the shell splitter reads them.
        "--name C:\\Users\\me\\f.txt\n--exclude \"a\\$b\" 'c\\d'\n--json \"\"\n",
        // A leading byte-order mark does not hide the first option.
        "\xef\xbb\xbf--max-downloads 1\n",
        "",
    };
    int n = 0;
    for (const auto& text : files) {
        // Each text gets a file of its own, so the files of earlier cases stay as they were.
        fs::path file = dir_.write("case" + std::to_string(n++) + ".txt", text);
        EXPECT_EQ(convertFileToArgv(file, true), oracleWords(file)) << text;
    }
}

// These lists are spelled out, so they hold even if the reference script and the code were to
// change in the same way. The two login cases differ only in shareOnly: true drops the whole line,
// false keeps its four words. "share" leads in each case, even when the file holds nothing but
// comments.
TEST_F(ArgumentsFileTest, PinsTheWordsOfHashesBomsAndAccountLines) {
    struct Case {
        std::string text;
        bool shareOnly;
        Words words;
    };
    const std::vector<Case> cases = {
        {"--name \"a#b c.txt\"  # x\n", true, {"share", "--name", "a#b c.txt", "#", "x"}},
        {"\xef\xbb\xbf--e2ee\n", true, {"share", "--e2ee"}},
        {"login --email a@b.c\n--e2ee\n", true, {"share", "--e2ee"}},
        {"login --email a@b.c\n--e2ee\n", false, {"share", "login", "--email", "a@b.c", "--e2ee"}},
        {"# only\n\n  \n", true, {"share"}},
    };
    for (const auto& c : cases) {
        fs::path file = dir_.write("pinned.txt", c.text);
        EXPECT_EQ(convertFileToArgv(file, c.shareOnly), c.words) << c.text;
    }
}

// Tells two failures apart: readError means the file gave nothing at all, while brokenLines lists
// single lines that were skipped and leaves the other words in argv.
TEST_F(ArgumentsFileTest, ReportsUnreadableFilesAndBrokenLines) {
    testing::CaptureLog log("addons.GUI");
    fs::path latin1 = dir_.write("latin1.txt", "# caf\xe9\n--max-downloads 1\n");
    ArgumentsFileContent bad = readArgumentsFile(latin1, true);
    EXPECT_TRUE(bad.readError);
    EXPECT_EQ(convertFileToArgv(latin1), Words{"share"});
    EXPECT_TRUE(log.contains("Error reading pwk_arguments.txt: "));

    fs::path broken = dir_.write("broken.txt", "--e2ee\n--auth-password don't-share\n");
    ArgumentsFileContent content = readArgumentsFile(broken, true);
    EXPECT_EQ(content.brokenLines, std::vector<int>{2});
    EXPECT_EQ(content.argv, (Words{"share", "--e2ee"}));
    EXPECT_TRUE(log.contains("Invalid syntax in pwk_arguments.txt line 2"));

    EXPECT_TRUE(readArgumentsFile(dir_.path() / "missing.txt").readError);
    fs::create_directory(dir_.path() / "folder.txt");
    EXPECT_TRUE(readArgumentsFile(dir_.path() / "folder.txt").readError);
    EXPECT_EQ(convertFileToArgv(dir_.path() / "folder.txt"), Words{"share"});
    // Root may read a file whatever its mode bits say, so the check would fail there.
    if (::geteuid() != 0) {
        fs::path locked = dir_.write("locked.txt", "--e2ee\n");
        ::chmod(locked.c_str(), 0);
        EXPECT_TRUE(readArgumentsFile(locked).readError);
    }
}

TEST_F(ArgumentsFileTest, LooksBesideTheExecutableFirstThenInTheStorageFolders) {
    fs::path exeDir = dir_.path() / "app";
    fs::path storage = dir_.path() / "storage";
    fs::create_directories(exeDir);
    fs::create_directories(storage);
    // Points the storage lookup at the test's own folder, so that an arguments file elsewhere on
    // the machine does not decide the result.
    test::ScopedEnv env("PWK_STORAGE_LOCATION", storage.string());
    // The program file is never created; the lookup needs only the folder of this path.
    fs::path exe = exeDir / "pwk";

    EXPECT_EQ(findArgumentsFile(exe), std::nullopt); // the locator's path does not exist
    dir_.write("storage/pwk_arguments.txt", "--e2ee\n");
    EXPECT_EQ(findArgumentsFile(exe), storage / ARGUMENTS_FILE_NAME);
    // With no executable path known, the storage folder is still searched.
    EXPECT_EQ(findArgumentsFile(std::nullopt), storage / ARGUMENTS_FILE_NAME);
    testing::CaptureLog log("addons.GUI");
    // Both files exist from here on, so the next result shows which place wins and not merely
    // which one has a file.
    dir_.write("app/pwk_arguments.txt", "--e2ee\n");
    EXPECT_EQ(findArgumentsFile(exe), exeDir / ARGUMENTS_FILE_NAME);
    EXPECT_TRUE(log.contains("Found pwk_arguments.txt in executable directory: "));
}

TEST_F(ArgumentsFileTest, EarlyPassKeepsTheGlobalOptionsAndIgnoresTheRest) {
    fs::path exe = dir_.path() / "pwk";
    dir_.write("pwk_arguments.txt",
               "--name x.bin --log-level debug\n--bogus value\n--proxy socks5h://127.0.0.1:9\n"
               "--max-downloads 1\n");
    // The unknown --bogus does not spoil the options around it, and the log level comes back in
    // capitals.
    auto early = parseEarlyArguments(exe);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->str("logLevel"), "DEBUG");
    EXPECT_EQ(early->str("proxy"), "socks5h://127.0.0.1:9");
    // A valid share option is left out too: the early result holds the global options only.
    EXPECT_FALSE(early->contains("maxDownloads"));

    // Early, a broken line costs only itself, and an unreadable file only the early options.
    dir_.write("pwk_arguments.txt", "--auth-password don't-share\n--proxy socks5h://127.0.0.1:9\n");
    ASSERT_TRUE(parseEarlyArguments(exe));
    EXPECT_EQ(parseEarlyArguments(exe)->str("proxy"), "socks5h://127.0.0.1:9");
    dir_.write("pwk_arguments.txt", "# caf\xe9\n--proxy socks5h://127.0.0.1:9\n");
    EXPECT_EQ(parseEarlyArguments(exe), std::nullopt);

    // The comment and the account line leave no words to parse, and that counts as no early result
    // rather than an empty one.
    dir_.write("pwk_arguments.txt", "# nothing\nlogin --email a@b.c\n");
    EXPECT_EQ(parseEarlyArguments(exe), std::nullopt);
    // A value the option refuses gives nothing early (the run's own pass reports it).
    dir_.write("pwk_arguments.txt", "--log-level LOUD\n");
    EXPECT_EQ(parseEarlyArguments(exe), std::nullopt);
}

// Null, zero and false do not override the base, while an empty string and an empty list do.
// "file" has rules of its own: an empty list leaves the base's paths in place, and a given path
// counts only if it exists.
TEST_F(ArgumentsFileTest, MergesOnlyValuesThatCanOverride) {
    // Real files, because the merge checks whether the paths exist.
    fs::path present = dir_.write("present.bin", "x");
    fs::path other = dir_.write("other.bin", "y");
    Arguments base;
    base.set("file", Value(List{Value(present.string())}));
    base.set("maxDownloads", Value(3));
    base.set("e2ee", Value(true));
    base.set("name", Value("kept"));
    base.set("ratio", Value(0.5));
    base.set("exclude", Value(List{Value("a")}));

    struct Case {
        std::string key;
        Value given;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"maxDownloads", Value(), Value(3)},
        {"maxDownloads", Value(0), Value(3)},
        {"maxDownloads", Value(1), Value(1)},
        {"ratio", Value(0.0), Value(0.5)},
        {"e2ee", Value(false), Value(true)},
        {"name", Value(""), Value("")},
        {"name", Value("new"), Value("new")},
        {"exclude", Value(List{}), Value(List{})},
        {"added", Value(true), Value(true)},
        {"file", Value(List{}), Value(List{Value(present.string())})},
        {"file", Value(), Value(List{Value(present.string())})},
        {"file", Value(other.string()), Value(List{Value(other.string())})},
        {"file", Value(List{Value(other.string()), Value(present.string())}),
         Value(List{Value(other.string()), Value(present.string())})},
        {"file", Value(List{Value(other.string()), Value((dir_.path() / "gone").string())}),
         Value(List{Value(present.string())})},
        {"file", Value(List{Value("-")}), Value(List{Value(present.string())})},
        {"file", Value(List{Value("vfs://127.0.0.1:1/x")}), Value(List{Value(present.string())})},
    };
    for (const auto& c : cases) {
        // Each case overrides one key of the same base, so no case depends on the one before it.
        Arguments over;
        over.set(c.key, c.given);
        Arguments merged = mergeNamespaces(base, over);
        EXPECT_EQ(merged.get(c.key), c.expected) << c.key << " = " << c.given.toString();
    }
    // The inputs stay as they were, lists included.
    Arguments over;
    over.set("exclude", Value(List{Value("b")}));
    Arguments merged = mergeNamespaces(base, over);
    // Changes the merged list in place; if it shared its storage with the base, the added element
    // would show up in base below.
    merged.get("file").asList().push_back(Value("changed"));
    EXPECT_EQ(base.get("exclude"), Value(List{Value("a")}));
    EXPECT_EQ(base.get("file"), Value(List{Value(present.string())}));

    testing::CaptureLog log("addons.GUI");
    Arguments missing;
    missing.set("file", Value(List{Value("/no/such/file.bin")}));
    // The result is not needed here, only the message that names the refused path.
    mergeNamespaces(base, missing);
    EXPECT_TRUE(
        log.contains("File specified in pwk_arguments.txt does not exist: /no/such/file.bin"));
}

class AdvancedArgumentsTest : public ArgumentsFileTest {
protected:
    // Builds what the form hands over. Upload is stated twice and both values must agree: without
    // a period noUpload is true and upload is null, with one noUpload is false and upload holds
    // it.
    Arguments form(const std::string& file, std::optional<std::string> upload = {}) {
        Arguments a;
        a.set("file", Value(file));
        a.set("noUpload", Value(!upload));
        a.set("upload", upload ? Value(*upload) : Value());
        return a;
    }
    // Lies in the temporary folder, so a pwk_arguments.txt written there is found beside the
    // executable.
    fs::path exe() const { return dir_.path() / "pwk"; }
};

TEST_F(AdvancedArgumentsTest, TheFileOverridesTheFormWhichOverridesTheDefaults) {
    fs::path chosen = dir_.write("chosen.bin", "1");
    fs::path fromFile = dir_.write("from file.bin", "2");
    fs::path more = dir_.write("more.bin", "3");

    // Without a file: the defaults with the form's file as a one-element list.
    Arguments plain = parseAdvancedArguments(form(chosen.string()), exe());
    EXPECT_EQ(plain.get("file"), Value(List{Value(chosen.string())}));
    EXPECT_EQ(plain.integer("maxDownloads"), 0);
    EXPECT_EQ(plain.str("command"), "share");
    EXPECT_FALSE(plain.flag("e2ee"));

    // The paths stand in single quotes because one of them contains a space, and so does the
    // upload period.
    dir_.write("pwk_arguments.txt", "--max-downloads 1 --e2ee\n--timeout 0\n'" + fromFile.string() +
                                        "' --json o.json '" + more.string() +
                                        "'\n--upload '3 days'\n");
    testing::CaptureLog log("addons.GUI");
    Arguments merged = parseAdvancedArguments(form(chosen.string()), exe());
    EXPECT_EQ(merged.integer("maxDownloads"), 1);
    EXPECT_EQ(merged.integer("timeout"), 0);
    EXPECT_TRUE(merged.flag("e2ee"));
    // Both paths of the file replace the form's chosen.bin; they are not added to it.
    EXPECT_EQ(merged.str("json"), "o.json");
    // Paths after an option that follows the first path are still the share's paths.
    EXPECT_EQ(merged.get("file"), Value(List{Value(fromFile.string()), Value(more.string())}));
    EXPECT_EQ(merged.str("upload"), "3 days");
    EXPECT_TRUE(log.contains("Successfully merged 11 arguments from pwk_arguments.txt"));
}

// This path is stricter than convertFileToArgv() and parseEarlyArguments(), which skip a broken
// line or go on without the file. Here the run stops, with UsageError for words the parser refuses
// and ArgumentsFileError for a file that cannot be split or read.
TEST_F(AdvancedArgumentsTest, ARejectedWordIsAUsageErrorAndABrokenFileStopsTheRun) {
    fs::path chosen = dir_.write("chosen.bin", "1");
    // A shortened option name is refused, not completed to --max-downloads.
    dir_.write("pwk_arguments.txt", "--max-down 1\n");
    EXPECT_THROW(parseAdvancedArguments(form(chosen.string()), exe()), UsageError);
    dir_.write("pwk_arguments.txt", "--max-downloads -1\n");
    EXPECT_THROW(parseAdvancedArguments(form(chosen.string()), exe()), UsageError);
    dir_.write("pwk_arguments.txt", "--auth-password don't-share\n");
    EXPECT_THROW(parseAdvancedArguments(form(chosen.string()), exe()), ArgumentsFileError);
    dir_.write("pwk_arguments.txt", "--auth-password caf\xe9\n");
    EXPECT_THROW(parseAdvancedArguments(form(chosen.string()), exe()), ArgumentsFileError);
    // A file without words is no error, and the form's values stand as if it were absent.
    dir_.write("pwk_arguments.txt", "# nothing here\n\n");
    EXPECT_EQ(parseAdvancedArguments(form(chosen.string()), exe()).get("file"),
              Value(List{Value(chosen.string())}));
}

} // namespace
} // namespace pwk
