/*
 * Exercises the macOS context-menu integration against a temporary HOME and checks the files it
 * leaves there. The fixture redirects HOME before a test builds its MacIntegration, so setEnabled
 * writes the workflow bundles below the temp directory and status reads its record back from the
 * same place. The tests parse the property lists with python3, run or syntax-check the generated
 * scripts in a shell, and rewrite the metadata file to see how status reacts. Bundle lookup and
 * the refusals made by ShellIntegration::build are checked without installing anything.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "addons/ShellIntegration/MacIntegration.h"
#include "addons/ShellIntegration/ShellTestSupport.h"
#include "support/RunCommand.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace pwk {
namespace {

using shelltest::slurp;
using shelltest::writeExecutable;
using test::shellQuote;

// The file parsed by plistlib, printed as JSON with sorted keys.
std::string parsedAsJson(const fs::path& file) {
    // The Python code sits in single quotes for the shell, so it may use double quotes itself, and
    // the path travels separately as argv[1]. Sorted keys make the text independent of the order
    // in the file. A Python traceback lands in r.out through 2>&1 and so shows up in the failure
    // message. print adds the newline that the expected strings end with.
    auto r = test::runShell("python3 -c 'import json,plistlib,sys; "
                            "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\")),"
                            "sort_keys=True))' " +
                            shellQuote(file.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// The members are destroyed in reverse order, so env_ goes before dir_, the directory its HOME
// value points into.
class MacIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<test::ScopedEnv>("HOME", dir_ / "home");
        // The space, & and < > in the name have to be quoted in the shell script and escaped in
        // XML, so a missing step in either shows up in the comparisons.
        app_ = dir_.mkdir("Applications/Parcel & <wick>.app");
    }
    test::TempDir dir_{"pwk-shell-mac"};
    std::unique_ptr<test::ScopedEnv> env_;
    std::string app_;
};

// Each bundle is checked the same way: two property lists, then the script text, its mode bits and
// its syntax.
TEST_F(MacIntegrationTest, BundlesMatchTheServiceLayout) {
    // With true as the third argument the generated script starts the bundle through open -a. The
    // script test below passes false and gets the words of the second argument run directly.
    MacIntegration mi(app_, {app_}, true);
    IntegrationStatus s = mi.setEnabled(true);
    EXPECT_TRUE(s.enabled);
    fs::path services = dir_.path() / "home" / "Library" / "Services";
    // Four bundles are written, but servicePath names only the first.
    EXPECT_EQ(s.servicePath, (services / "Parcelwick Share.workflow").string());

    // The second string is the text expected between --args and "$1". It brings its own leading
    // space, so the empty one leaves a single space: --args "$1" against --args "--e2ee" "$1".
    const std::vector<std::pair<std::string, std::string>> bundles{
        {"Parcelwick Share", ""},
        {"Parcelwick Share Once", " \"--max-downloads\" \"1\""},
        {"Parcelwick Share Encrypted", " \"--e2ee\""},
        {"Parcelwick Share Encrypted Once", " \"--e2ee\" \"--max-downloads\" \"1\""},
    };
    // plistutil is optional: without it the other checks still run, and the test is marked skipped
    // only at its end.
    bool hasPlistutil = ::access("/usr/bin/plistutil", X_OK) == 0;
    for (const auto& [name, options] : bundles) {
        SCOPED_TRACE(name);
        fs::path contents = services / (name + ".workflow") / "Contents";
        // Derives the identifier suffix: "Parcelwick Share Once" becomes "parcelwick.share.once".
        // The cast to unsigned char is needed because std::tolower is undefined for negative char
        // values.
        std::string id = name;
        for (auto& c : id)
            c = c == ' ' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(parsedAsJson(contents / "Info.plist"),
                  "{\"CFBundleIdentifier\": \"net.parcelwick.service." + id +
                      "\", \"CFBundleName\": \"" + name +
                      "\", \"CFBundlePackageType\": \"BNDL\", \"CFBundleVersion\": \"1\"}\n");

        fs::path script = contents / "Resources" / "pwk-context-menu.sh";
        // This is the command as JSON shows it, with a backslash before each quote. The value in
        // the workflow itself is "<script path>" "$@", and it must be the same under
        // COMMAND_STRING and source.
        std::string command = "\\\"" + script.string() + "\\\" \\\"$@\\\"";
        EXPECT_EQ(
            parsedAsJson(contents / "document.wflow"),
            "{\"AMApplicationBuild\": \"554\", \"AMApplicationVersion\": \"2.10\", \"actions\": "
            "[{\"action\": {\"AMAccepts\": {\"Container\": \"List\", \"Optional\": false, "
            "\"Types\": [\"com.apple.cocoa.path\"]}, \"AMActionVersion\": \"2.4.1\", "
            "\"AMApplication\": \"Automator\", \"AMProvides\": {\"Container\": \"List\", "
            "\"Types\": [\"com.apple.cocoa.path\"]}, \"ActionBundlePath\": "
            "\"/System/Library/Automator/Run Shell Script.action\", \"ActionName\": \"Run Shell "
            "Script\", \"ActionParameters\": {\"COMMAND_STRING\": \"" +
                command +
                "\", \"CheckedForUserDefaultShell\": true, \"inputMethod\": 1, \"shell\": "
                "\"/bin/zsh\", \"source\": \"" +
                command +
                "\"}}, \"isViewVisible\": false}], \"connectors\": [], \"workflowMetaData\": "
                "{\"serviceApplicationBundleIdentifier\": \"com.apple.finder\", "
                "\"serviceInputTypeIdentifier\": \"com.apple.Automator.fileSystemObject\", "
                "\"serviceOutputTypeIdentifier\": \"com.apple.Automator.nothing\", "
                "\"serviceProcessesInput\": 0}}\n");

        // The argument count is tested before "$1" is used, since set -u would turn an empty
        // selection into an error. Double quotes are enough around this app path, as it holds no
        // dollar sign, backtick, backslash or quote.
        EXPECT_EQ(slurp(script), "#!/bin/sh\nset -eu\nif [ \"$#\" -lt 1 ]; then\n  exit 0\nfi\n"
                                 "/usr/bin/open -a \"" +
                                     app_ + "\" --args" + options + " \"$1\"\n");
        // An ASSERT, because st says nothing about the script if stat failed.
        struct stat st {};
        ASSERT_EQ(::stat(script.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0111, 0111u);
        // sh -n parses the script without running it, so open is not needed on the test machine.
        EXPECT_EQ(test::runShell("sh -n " + shellQuote(script.string())).status, 0);
        // Only the first bundle carries the metadata record, which stands for the whole
        // installation.
        EXPECT_EQ(fs::exists(contents / "pwk-service-metadata.plist"), name == "Parcelwick Share");

        // A second parser reads both files; its output is dropped and only the exit status counts.
        if (hasPlistutil) {
            for (const char* file : {"Info.plist", "document.wflow"}) {
                auto r = test::runShell("plistutil -i " + shellQuote((contents / file).string()) +
                                        " -f xml >/dev/null 2>&1");
                EXPECT_EQ(r.status, 0) << file;
            }
        }
    }
    EXPECT_EQ(parsedAsJson(services / "Parcelwick Share.workflow" / "Contents" /
                           "pwk-service-metadata.plist"),
              "{\"execPath\": \"" + app_ + "\", \"mode\": \"macos-services\"}\n");
    // Comes last because GTEST_SKIP returns from the test, and nothing after it would run.
    if (!hasPlistutil) GTEST_SKIP() << "plistutil is not installed (scripts/install-deps)";
}

// Runs a generated script for real, with a stub as the program that writes down its arguments.
TEST_F(MacIntegrationTest, DevelopmentScriptQuotesWordsAndSkipsAnEmptySelection) {
    fs::path record = dir_.path() / "argv";
    // Left unquoted or merely double-quoted, $HOME and the backticks would be expanded and the
    // stub would not be found.
    fs::path stub = dir_.path() / "odd $HOME `id` \"x\"" / "pwk";
    // The redirection creates the record even when the stub gets no arguments, so a missing record
    // proves that the stub was not started.
    writeExecutable(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                              shellQuote(record.string()) + "\n");
    MacIntegration mi(stub.string(), {stub.string(), "--cli"}, false);
    mi.setEnabled(true);
    fs::path script = dir_.path() / "home/Library/Services/Parcelwick Share Encrypted.workflow" /
                      "Contents/Resources/pwk-context-menu.sh";
    // With no arguments the script must succeed and start nothing.
    EXPECT_EQ(test::runShell(shellQuote(script.string())).status, 0);
    EXPECT_FALSE(fs::exists(record));
    // 'a b' arrives as one word after --cli and --e2ee, and the second selected item is dropped.
    EXPECT_EQ(test::runShell(shellQuote(script.string()) + " 'a b' second").status, 0);
    EXPECT_EQ(slurp(record), "--cli\n--e2ee\na b\n");
}

TEST_F(MacIntegrationTest, StatusComparesTheRecordedProgram) {
    MacIntegration mi(app_, {app_}, true);
    EXPECT_FALSE(mi.status().enabled);
    mi.setEnabled(true);
    fs::path metadata = dir_.path() / "home/Library/Services/Parcelwick Share.workflow/Contents" /
                        "pwk-service-metadata.plist";
    std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                         "<dict>\n";
    // Three readable records that do not name this app: another execPath, another appBundle, and
    // no program at all. They mean disabled, not broken, so no reason is expected.
    const std::vector<std::pair<std::string, bool>> table{
        {header + "<key>execPath</key><string>/Other.app</string></dict></plist>\n", false},
        {header + "<key>appBundle</key><string>/Other.app</string></dict></plist>\n", false},
        {header + "<key>mode</key><string>macos-services</string></dict></plist>\n", false},
    };
    for (const auto& [doc, enabled] : table) {
        // The temporary stream is closed at the end of this statement, so status reads the
        // complete text.
        std::ofstream(metadata, std::ios::trunc) << doc;
        IntegrationStatus s = mi.status();
        EXPECT_EQ(s.enabled, enabled) << doc;
        EXPECT_FALSE(s.reason) << doc;
    }
    // The appBundle key counts only without execPath; with the right bundle it is enabled.
    std::string escaped;
    // Escaping goes character by character, so the & of an inserted entity is not escaped again:
    // "& <wick>" becomes "&amp; &lt;wick&gt;".
    for (char c : app_)
        escaped += c == '&'   ? std::string("&amp;")
                   : c == '<' ? std::string("&lt;")
                   : c == '>' ? std::string("&gt;")
                              : std::string(1, c);
    std::ofstream(metadata, std::ios::trunc)
        << header << "<key>appBundle</key><string>" << escaped << "</string></dict></plist>\n";
    EXPECT_TRUE(mi.status().enabled);

    // A directory in place of the file exists but cannot be read as one, which sets a read failure
    // apart from a missing record.
    fs::remove(metadata);
    fs::create_directory(metadata);
    IntegrationStatus broken = mi.status();
    EXPECT_FALSE(broken.enabled);
    EXPECT_EQ(broken.reason,
              std::optional<std::string>("Parcelwick could not read the macOS Services "
                                         "registration."));

    // The bundle is now without its metadata, and disabling must still remove the folder.
    fs::remove(metadata);
    mi.setEnabled(false);
    EXPECT_FALSE(fs::exists(dir_.path() / "home/Library/Services/Parcelwick Share.workflow"));
}

// The link lies inside Outer.app and points into the fixture's app, so searching the path as
// written and searching the resolved path give different answers. A bundle also counts as its own
// enclosing bundle, and a path in no bundle gives nullopt.
TEST_F(MacIntegrationTest, FindsTheNearestEnclosingBundle) {
    std::string exe = dir_.mkdir("Applications/Parcel & <wick>.app/Contents/MacOS") + "/pwk";
    std::ofstream(exe) << "x";
    fs::create_directories(dir_.path() / "Outer.app" / "bin");
    fs::create_symlink(exe, dir_.path() / "Outer.app" / "bin" / "pwk");
    fs::create_directories(dir_.path() / "plain");
    const std::vector<std::pair<fs::path, std::optional<fs::path>>> table{
        {app_, fs::path(app_)},
        {exe, fs::path(app_)},
        {dir_.path() / "Outer.app" / "bin" / "pwk", fs::path(app_)}, // the link's target wins
        {dir_.path() / "plain", std::nullopt},
    };
    for (const auto& [path, expected] : table)
        EXPECT_EQ(MacIntegration::findAppBundle(path), expected) << path;
}

// Works without the fixture's HOME, since it only builds integrations and queries them.
TEST(MacIntegrationCreate, RefusalsCarryTheirReasons) {
    test::TempDir dir("pwk-shell-mac-create");
    std::string exe = dir.write("bin/pwk", "x");
    IntegrationContext store;
    store.platform = "Darwin";
    store.appleStore = true;
    store.exePath = fs::path(exe);
    // The executable lies outside a bundle in both contexts, so the store context meets two
    // obstacles and must report the sandbox one. Clearing appleStore brings out the other.
    IntegrationContext loose = store;
    loose.appleStore = false;
    const std::vector<std::pair<IntegrationContext, std::string>> table{
        {store, "OS context menu integration is unavailable in sandboxed macOS builds."},
        {loose, "OS context menu integration on macOS requires the packaged .app bundle."},
    };
    for (const auto& [context, reason] : table) {
        auto integration = ShellIntegration::build(context);
        EXPECT_FALSE(integration->supported());
        EXPECT_EQ(integration->status().reason, std::optional<std::string>(reason));
        EXPECT_FALSE(integration->status().mode);
    }
    // Development mode lifts the bundle requirement, and the command becomes the bare executable
    // plus --cli.
    IntegrationContext dev = loose;
    dev.development = true;
    auto integration = ShellIntegration::build(dev);
    // Stops here on a refusal, because the reference cast below would throw for another type.
    ASSERT_TRUE(integration->supported());
    EXPECT_EQ(dynamic_cast<MacIntegration&>(*integration).commandArgs(),
              (std::vector<std::string>{exe, "--cli"}));
}

} // namespace
} // namespace pwk
