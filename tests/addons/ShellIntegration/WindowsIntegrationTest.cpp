/*
 * Checks the Windows menu entries against an in-memory registry. WindowsIntegration gets the
 * backend as a shared pointer and the test keeps its own, so it can list what was written and
 * plant, delete or block values between calls. Enabling writes a tree below KEY; status reads it
 * back and tells apart installed, absent, foreign and unreadable entries. Further tests cover path
 * normalisation, the recursive delete and the reasons for a refusal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "addons/ShellIntegration/WindowsIntegration.h"

namespace pwk {
namespace {

// The key of the parent menu item; its four entries lie below a shell subkey of its own.
const std::string KEY = "Software\\Classes\\AllFilesystemObjects\\shell\\Parcelwick.Share";

// Only builds the integration on the caller's registry. Nothing is written until setEnabled(true),
// which is why status may be asked first to see the uninstalled state.
WindowsIntegration installed(std::shared_ptr<RegistryBackend> reg) {
    WindowsIntegration wi("c:\\apps\\pwk.exe", {"c:\\apps\\pwk.exe"}, std::move(reg));
    return wi;
}

TEST(WindowsIntegration, InstallWritesTheMenuTree) {
    auto reg = std::make_shared<MemoryRegistry>();
    WindowsIntegration wi = installed(reg);
    IntegrationStatus s = wi.setEnabled(true);
    EXPECT_TRUE(s.enabled);
    const std::string sub = KEY + "\\shell\\";
    const std::string exe = "\"c:\\apps\\pwk.exe\"";
    // Each line reads key, value name, type and data, and an empty name is the key's default
    // value. The icon paths contain %SystemRoot% and so need REG_EXPAND_SZ, the type whose
    // variables readers expand. Options stand between the program and "%1", each in its own
    // quotes.
    const std::vector<std::string> golden{
        KEY + " |  | REG_SZ | ",
        KEY + " | Icon | REG_SZ | c:\\apps\\pwk.exe",
        KEY + " | MUIVerb | REG_SZ | Share with Parcelwick",
        KEY + " | MultiSelectModel | REG_SZ | Single",
        KEY + " | SubCommands | REG_SZ | ",
        sub + "01_Share |  | REG_SZ | Share",
        sub + "01_Share | Icon | REG_EXPAND_SZ | %SystemRoot%\\System32\\shell32.dll,264",
        sub + "01_Share\\command |  | REG_SZ | " + exe + " \"%1\"",
        sub + "02_OneTime |  | REG_SZ | Share  \u2014  One Download Only",
        sub + "02_OneTime | Icon | REG_EXPAND_SZ | %SystemRoot%\\System32\\shell32.dll,262",
        sub + "02_OneTime\\command |  | REG_SZ | " + exe + " \"--max-downloads\" \"1\" \"%1\"",
        sub + "03_E2EE |  | REG_SZ | Share Encrypted",
        sub + "03_E2EE | Icon | REG_EXPAND_SZ | %SystemRoot%\\System32\\imageres.dll,54",
        sub + "03_E2EE\\command |  | REG_SZ | " + exe + " \"--e2ee\" \"%1\"",
        sub + "04_E2EEOneTime |  | REG_SZ | Share Encrypted  \u2014  One Download Only",
        sub + "04_E2EEOneTime | Icon | REG_EXPAND_SZ | %SystemRoot%\\System32\\imageres.dll,73",
        sub + "04_E2EEOneTime\\command |  | REG_SZ | " + exe +
            " \"--e2ee\" \"--max-downloads\" \"1\" \"%1\"",
    };
    // dump returns its lines sorted, while the table follows the order of the menu.
    std::vector<std::string> sorted = golden;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(reg->dump(), sorted);

    // A second install starts from a deleted tree: the same listing, no leftovers.
    reg->createKey(KEY + "\\shell\\99_Stale\\command");
    wi.setEnabled(true);
    EXPECT_EQ(reg->dump(), sorted);
    // dump lists values, not bare keys: KEY\shell itself has no line in it. A leftover key without
    // values would therefore go unseen there, and the count catches it.
    EXPECT_EQ(reg->subkeyCount(KEY + "\\shell"), 4u);

    EXPECT_FALSE(wi.setEnabled(false).enabled);
    EXPECT_TRUE(reg->dump().empty());
    // An empty dump could still hide an empty key, so opening the key must fail as well.
    EXPECT_THROW(reg->openKey(KEY), RegistryNotFound);
    EXPECT_NO_THROW(wi.setEnabled(false)); // nothing installed
}

// create normalises the path it is given, so C:/Apps/PWK.exe appears as c:\apps\pwk.exe in both
// the command line and the identity.
TEST(WindowsIntegration, CommandLineAndNormalisedPaths) {
    IntegrationContext c;
    c.platform = "Windows";
    c.exePath = std::filesystem::path("C:/Apps/PWK.exe");
    auto integration = WindowsIntegration::create(c, std::make_shared<MemoryRegistry>());
    // Casting to a reference throws if create returned a refusal, so the test cannot go on with
    // the wrong type.
    auto& wi = dynamic_cast<WindowsIntegration&>(*integration);
    EXPECT_EQ(wi.commandLine({"--max-downloads", "1"}),
              "\"c:\\apps\\pwk.exe\" \"--max-downloads\" \"1\" \"%1\"");
    EXPECT_EQ(wi.identity(), (IntegrationIdentity{MODE_WINDOWS, "c:\\apps\\pwk.exe"}));

    // Windows paths get backslashes and lower case, also beyond ASCII. Other platforms keep their
    // case but have dot segments resolved: /Opt/./x/../pwk becomes /Opt/pwk. In the third row \xc3
    // would begin a two-byte letter, but a slash follows, so it is kept as a single byte. An empty
    // path gives no result.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> table{
        {"C:/Ä/Ünï.EXE", "Windows", "c:\\ä\\ünï.exe"},
        // Letters of every length of sequence; a byte of no sequence stays as it is.
        {"C:/ΣΩ/Я/\U00010400.EXE", "Windows", "c:\\σω\\я\\\U00010428.exe"},
        {"C:/A\xff\xc3/Ü", "Windows", "c:\\a\xff\xc3\\ü"},
        {"\\\\Server\\Share\\P.exe", "Windows", "\\\\server\\share\\p.exe"},
        {"/Opt/Ä/pwk", "Linux", "/Opt/Ä/pwk"},
        {"/Opt/./x/../pwk", "Darwin", "/Opt/pwk"},
        {"", "Windows", std::nullopt},
    };
    for (const auto& [in, platform, out] : table)
        EXPECT_EQ(BaseIntegration::normalizePath(in, platform), out) << in << " " << platform;
}

// Fails reads of one value with an access error, as a locked-down registry would.
class FailingRegistry : public MemoryRegistry {
public:
    // Only value reads fail; keys can still be opened and written. The error is a RegistryError
    // and not RegistryNotFound, so status must report it and not take it for a missing entry.
    RegistryValue queryValue(const std::string& path, const std::string& name) override {
        if (failReads) throw RegistryError("access denied", 5);
        return MemoryRegistry::queryValue(path, name);
    }
    bool failReads = false;
};

// Takes one registry through four states: empty, another program's command, unreadable, and a tree
// without SubCommands.
TEST(WindowsIntegration, StatusReadsTheFirstEntry) {
    auto reg = std::make_shared<FailingRegistry>();
    WindowsIntegration wi = installed(reg);
    IntegrationStatus none = wi.status();
    EXPECT_FALSE(none.enabled);
    EXPECT_FALSE(none.installedCommand);
    EXPECT_FALSE(none.reason);

    wi.setEnabled(true);
    // Names are compared without regard to case, as the registry does.
    EXPECT_EQ(reg->queryValue(KEY, "subcommands").data, "");
    const std::string command = KEY + "\\shell\\01_Share\\command";
    // Only the command of the first entry is replaced. The menu is then complete but runs another
    // program, so it is not enabled, yet its command is still reported.
    std::string foreign = "\"d:\\other\\pwk.exe\" \"%1\"";
    reg->setValue(command, "", {RegistryType::SZ, foreign});
    IntegrationStatus other = wi.status();
    EXPECT_FALSE(other.enabled);
    EXPECT_EQ(other.installedCommand, std::optional<std::string>(foreign));

    // Switched on after the tree is written, so that status alone meets the error.
    reg->failReads = true;
    IntegrationStatus broken = wi.status();
    EXPECT_FALSE(broken.enabled);
    EXPECT_FALSE(broken.installedCommand);
    EXPECT_EQ(broken.reason,
              std::optional<std::string>("Parcelwick could not read the Windows context menu "
                                         "registration."));
    reg->failReads = false;

    // Without SubCommands the entries do not show: not enabled, no command reported.
    wi.setEnabled(true);
    // Removes the whole tree, then puts back just the first command, which leaves KEY without
    // SubCommands.
    WindowsIntegration::deleteTree(*reg, KEY);
    reg->createKey(KEY + "\\shell\\01_Share\\command");
    reg->setValue(KEY + "\\shell\\01_Share\\command", "", {RegistryType::SZ, "x"});
    IntegrationStatus noSub = wi.status();
    EXPECT_FALSE(noSub.enabled);
    // This is the telling check: "x" is not our command, so enabled would be false anyway, but
    // with SubCommands present "x" would have been reported as the installed command.
    EXPECT_FALSE(noSub.installedCommand);
}

// A key that has subkeys cannot simply be deleted in the Windows registry, so the delete has to
// work from the leaves upwards.
TEST(WindowsIntegration, DeleteTreeRemovesNestedKeys) {
    MemoryRegistry reg;
    for (const char* k : {"A\\B\\C\\D", "A\\B\\E", "A\\F", "Keep\\Me"})
        reg.createKey(k);
    reg.createKey("a\\b\\c"); // the same key, other case
    // Gives a key in the middle of the tree both a value and a subkey, so the delete meets the two
    // together.
    reg.setValue("A\\B\\C", "v", {RegistryType::SZ, "1"});
    WindowsIntegration::deleteTree(reg, "A");
    EXPECT_THROW(reg.openKey("A"), RegistryNotFound);
    // The neighbouring tree must survive, and it is found here in other letter case.
    EXPECT_NO_THROW(reg.openKey("keep\\me"));
    // Deleting a tree that is already gone is no error.
    EXPECT_NO_THROW(WindowsIntegration::deleteTree(reg, "A"));
    // A tree that held the installed entries reads as not installed after deletion.
    auto shared = std::make_shared<MemoryRegistry>();
    WindowsIntegration wi = installed(shared);
    wi.setEnabled(true);
    // This key lies two levels above KEY, so the menu disappears along with its ancestor. Status
    // treats that as not installed and gives no reason.
    WindowsIntegration::deleteTree(*shared, "Software\\Classes\\AllFilesystemObjects");
    EXPECT_FALSE(wi.status().enabled);
    EXPECT_FALSE(wi.status().reason);
}

TEST(WindowsIntegration, RefusalsCarryTheirReasons) {
    IntegrationContext c;
    c.platform = "Windows";
    c.exePath = std::filesystem::path("C:/Apps/PWK.exe");
    // Each case breaks one condition: c is complete but gets no registry, store adds the store
    // flag, and missing has no program path.
    IntegrationContext store = c;
    store.windowsStore = true;
    IntegrationContext missing;
    missing.platform = "Windows";
    struct Row {
        IntegrationContext context;
        bool withRegistry;
        std::string reason;
    };
    const std::vector<Row> table{
        {c, false, "Windows registry support is unavailable in this runtime."},
        {store, true, "OS context menu integration is unavailable in Windows Store builds."},
        {missing, true, "Unable to locate the Parcelwick executable."},
    };
    for (const auto& row : table) {
        // A null backend stands for a runtime without registry support.
        auto integration = WindowsIntegration::create(
            row.context, row.withRegistry ? std::make_shared<MemoryRegistry>() : nullptr);
        EXPECT_FALSE(integration->supported()) << row.reason;
        IntegrationStatus s = integration->status();
        EXPECT_EQ(s.reason, std::optional<std::string>(row.reason));
        // A refusal carries only its reason; with mode and identity unset, it cannot be mistaken
        // for an installed integration.
        EXPECT_FALSE(s.mode);
        EXPECT_FALSE(s.identity);
    }
}

} // namespace
} // namespace pwk
