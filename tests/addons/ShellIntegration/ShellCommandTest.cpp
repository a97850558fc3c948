#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "addons/ShellIntegration/LinuxIntegration.h"
#include "addons/ShellIntegration/ShellCommand.h"
#include "bases/CLI/ArgumentParser.h"
#include "bases/CLI/CLIParser.h"
#include "bases/CLI/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Utils/Console.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace pwk {
namespace {

// Collects what flushPrint writes for the life of the object.
class CapturedOutput {
public:
    CapturedOutput() {
        // The sink keeps a pointer to this object, so the object must stay where it is while
        // capturing. Text is appended as it comes, and the line breaks in the expected strings are
        // part of what was printed.
        setPrintSink([this](std::string_view line) { text_ += line; });
    }
    // Sets an empty sink and does not bring back an earlier one, so two captures must not overlap.
    ~CapturedOutput() { setPrintSink({}); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// An integration whose steps the test decides.
class ScriptedIntegration : public BaseIntegration {
public:
    // "plan9-menu" has no label of its own, so the status text shows it unchanged.
    ScriptedIntegration() : BaseIntegration("plan9-menu", "/bin/pwk", {"/bin/pwk"}, "Linux") {}
    IntegrationStatus status() const override {
        IntegrationStatus s = baseStatus();
        s.enabled = installed;
        return s;
    }
    bool installed = false;
    // When false, enable returns normally but installed stays false, which is how a registration
    // that did not take effect looks to the caller.
    bool verifies = true;
    bool failWithFileError = false;

protected:
    void enable() override {
        // Thrown before installed is touched, so a failed attempt leaves the state as it was.
        if (failWithFileError) throw OSError("[Errno 20] Not a directory: '/x'");
        installed = verifies;
    }
    void disable() override { installed = false; }
};

// Called directly, setEnabled throws. The install and uninstall commands turn the same refusal
// into an "Error: " line and exit code 1, while the status command reports it as a plain reason.
TEST(ShellCommand, UnsupportedIntegrationRefusesEveryAction) {
    UnsupportedIntegration store("OS context menu integration is unavailable in Windows Store "
                                 "builds.");
    EXPECT_THROW(store.setEnabled(true), ShellIntegrationError);
    {
        CapturedOutput out;
        EXPECT_EQ(cliInstall(store), 1);
        EXPECT_EQ(out.text(), "Error: OS context menu integration is unavailable in Windows "
                              "Store builds.\n");
    }
    {
        CapturedOutput out;
        EXPECT_EQ(cliUninstall(store), 1);
        EXPECT_EQ(out.text(), "Error: OS context menu integration is unavailable in Windows "
                              "Store builds.\n");
    }
    // Safe to open at function scope only because both earlier captures have ended with their
    // blocks.
    CapturedOutput out;
    cliStatus(store);
    EXPECT_EQ(out.text(), "OS Context Menu Integration\n  Status:   Unavailable\n  Reason:   OS "
                          "context menu integration is unavailable in Windows Store builds.\n");
}

// One integration passes through all the states in turn, so the blocks depend on their order: not
// installed, installed, removed, not verifiable, failing.
TEST(ShellCommand, InstallUninstallAndStatusTexts) {
    ScriptedIntegration si;
    {
        CapturedOutput out;
        cliStatus(si);
        EXPECT_EQ(out.text(), "OS Context Menu Integration\n  Platform: plan9-menu\n  Status:   "
                              "Not installed\n\nRun 'pwk shell --install' to add Parcelwick to "
                              "your OS context menu.\n");
    }
    {
        CapturedOutput out;
        // Success prints the confirmation, a blank line and then the status. The hint about
        // --install is gone because the integration is now installed.
        EXPECT_EQ(cliInstall(si), 0);
        EXPECT_EQ(out.text(), "OS context menu integration installed.\n\nOS Context Menu "
                              "Integration\n  Platform: plan9-menu\n  Status:   Installed\n");
    }
    {
        CapturedOutput out;
        EXPECT_EQ(cliUninstall(si), 0);
        // Removing what is already gone counts as success and prints the same line.
        EXPECT_EQ(cliUninstall(si), 0);
        EXPECT_EQ(out.text(), "OS context menu integration removed.\n"
                              "OS context menu integration removed.\n");
    }
    // The uninstalls above left installed false. enable now keeps it false, so install finds the
    // menu still disabled and returns 1.
    si.verifies = false;
    {
        CapturedOutput out;
        EXPECT_EQ(cliInstall(si), 1);
        EXPECT_EQ(out.text(), "Error: Parcelwick could not verify OS context menu "
                              "registration.\n");
    }
    // A file-system error is not a refusal: it goes on to the entry point.
    si.failWithFileError = true;
    CapturedOutput out;
    EXPECT_THROW(cliInstall(si), OSError);
    // The exception passes through before anything is printed, not even an "Error: " line.
    EXPECT_EQ(out.text(), "");
}

// Three modes have labels; an unknown mode is shown as it is, and a missing one as "Unknown".
TEST(ShellCommand, ModeLabels) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> table{
        {"windows-explorer", "Windows Explorer (Context Menu)"},
        {"macos-services", "macOS Services (Finder)"},
        {"linux-open-with", "Linux (Open With)"},
        {"other-mode", "other-mode"},
        {std::nullopt, "Unknown"},
    };
    for (const auto& [mode, label] : table)
        EXPECT_EQ(modeLabel(mode), label);
}

TEST(ShellCommand, RegistersAParserWithExclusiveOptions) {
    registerShellCommand(Payload{}); // no registry: nothing to do, no failure
    auto registry = makeDict();
    // The payload shares the dictionary with registry, so the new entry can be read from registry
    // afterwards.
    registerShellCommand(Payload{{"commandRegistry", Value(registry)}});
    const Value* entry = registry->find("shell");
    ASSERT_TRUE(entry && entry->isDict());
    EXPECT_EQ(entry->asDict().get("help").toString(),
              "Manage OS context menu (right-click) integration");
    // The entry holds a function that adds the options to a parser supplied by the caller, so the
    // test must run it before parsing.
    const CommandSetup* setup = entry->asDict().get("setupFunction").objectAs<CommandSetup>();
    ASSERT_TRUE(setup);
    ArgumentParser parser("pwk shell", "");
    (*setup)(parser);
    EXPECT_TRUE(parser.parseArgs({"--install"}).flag("shellInstall"));
    EXPECT_TRUE(parser.parseArgs({"--uninstall"}).flag("shellUninstall"));
    // The same parser has already seen both options, so this also shows that flags do not carry
    // over from one parse to the next.
    Arguments neither = parser.parseArgs({});
    EXPECT_FALSE(neither.flag("shellInstall"));
    EXPECT_FALSE(neither.flag("shellUninstall"));
    try {
        parser.parseArgs({"--install", "--uninstall"});
        // Reached only if no exception came. The message names the later option first, as that is
        // the one refused.
        FAIL() << "both options were accepted";
    } catch (const UsageError& e) {
        EXPECT_EQ(e.message(), "argument --uninstall: not allowed with argument --install");
    }
}

TEST(ShellCommand, OtherCommandsAreLeftAlone) {
    // exitCode starts as null, so a code set by mistake for the "share" command would be visible.
    auto policy = makeDict(Dict{{"exitCode", Value()}});
    CapturedOutput out;
    handleShellCommand(Payload{{"args", Value(makeDict(Dict{{"command", Value("share")}}))},
                               {"argPolicy", Value(policy)}});
    EXPECT_TRUE(policy->get("exitCode").isNull());
    EXPECT_EQ(out.text(), "");
}

TEST(ShellIntegrationBuild, PlatformsAndCommandWords) {
    test::TempDir dir("pwk-shell-build");
    std::string exe = dir.write("bin/pwk", "x");
    IntegrationContext other;
    // The executable exists, so the refusal can only come from the platform name.
    other.platform = "Plan9";
    other.exePath = fs::path(exe);
    auto unsupported = ShellIntegration::build(other);
    EXPECT_FALSE(unsupported->supported());
    EXPECT_EQ(unsupported->status().reason,
              std::optional<std::string>(
                  "OS context menu integration is not available on this platform."));

    IntegrationContext linux = other;
    linux.platform = "Linux";
    // One case of the program search; words without a value means that a refusal is expected.
    struct Row {
        bool development;
        std::optional<fs::path> exePath;
        fs::path running;
        std::optional<std::vector<std::string>> words;
    };
    // exePath is used when given, and runningExecutable supplies the program when it is absent. A
    // path that is missing or names a folder is refused. Development mode only adds --cli.
    const std::vector<Row> table{
        {false, fs::path(exe), {}, std::vector<std::string>{exe}},
        {true, fs::path(exe), {}, std::vector<std::string>{exe, "--cli"}},
        {false, std::nullopt, fs::path(exe), std::vector<std::string>{exe}},
        {false, fs::path(dir / "bin/missing"), {}, std::nullopt},
        {false, fs::path(dir / "bin"), {}, std::nullopt}, // a folder is no program
        {false, std::nullopt, {}, std::nullopt},
    };
    for (const auto& row : table) {
        IntegrationContext c = linux;
        c.development = row.development;
        c.exePath = row.exePath;
        c.runningExecutable = row.running;
        auto integration = ShellIntegration::build(c);
        SCOPED_TRACE(row.exePath.value_or("(none)").string());
        if (!row.words) {
            EXPECT_FALSE(integration->supported());
            EXPECT_EQ(integration->status().reason,
                      std::optional<std::string>("Unable to locate the Parcelwick executable."));
            // A refused integration is not a LinuxIntegration, so the cast below would give null.
            continue;
        }
        auto* li = dynamic_cast<LinuxIntegration*>(integration.get());
        ASSERT_TRUE(li);
        EXPECT_EQ(li->commandArgs(), *row.words);
        // The identity holds the program path without --cli, so the development row has the same
        // identity as the first row.
        EXPECT_EQ(li->identity(), (IntegrationIdentity{MODE_LINUX, exe}));
    }
    // By default the integration is off and no identity is recorded.
    EXPECT_FALSE(ShellIntegration::PREFERENCE_DEFAULTS.shellIntegrationEnabled);
    EXPECT_FALSE(ShellIntegration::PREFERENCE_DEFAULTS.shellIntegrationIdentity);
}

} // namespace
} // namespace pwk
