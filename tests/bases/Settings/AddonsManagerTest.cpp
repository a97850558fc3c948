/*
 * Tests how the addon manager decides which addons to load, loads them with their requirements,
 * and records and logs what fails. Most tests build a table of fake descriptors whose init and
 * load steps write to a trace, hand it to a manager with a temporary storage locator, then compare
 * the loaded and failed lists, the trace and the captured log text. The disabled list comes from
 * addons.json or an environment variable, so each test runs in its own temporary working folder.
 * Tests change a table before building the manager from it. The last test uses the process-wide
 * table instead and must empty it again.
 */
#include "bases/Settings/AddonsManager.h"

#include <gtest/gtest.h>

#include <map>

#include "bases/Settings/SettingsTestSupport.h"
#include "bases/Settings/StorageLocator.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using test::countOf;
using test::LogCapture;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;
using Names = std::vector<std::string>;

// The seven addons with the requirements they declare; every step is recorded in `trace`.
std::vector<AddonDescriptor> fullTable(Names& trace) {
    // Brand is left out on purpose of the full list test: the manager knows the name but finds no
    // descriptor for it.
    const std::pair<const char*, Names> table[] = {
        {"API", {}},     {"Features", {"API"}},    {"Upload", {"Features"}},
        {"Tunnels", {}}, {"ShellIntegration", {}}, {"GUI", {"Upload", "Features"}},
        {"Preview", {}},
    };
    std::vector<AddonDescriptor> out;
    for (const auto& [name, required] : table) {
        // The steps capture this copy by value, since the loop variable is gone when they run. The
        // trace is captured by reference and must outlive any manager using the table.
        std::string n = name;
        out.push_back({n,
                       required,
                       [&trace, n] { trace.push_back("init:" + n); },
                       [&trace, n] { trace.push_back("load:" + n); },
                       {}});
    }
    return out;
}

// The pointer leads into the vector and holds until the vector is resized or destroyed. An unknown
// name gives null, which the callers do not check, so pass only names from fullTable.
AddonDescriptor* byName(std::vector<AddonDescriptor>& table, const std::string& name) {
    for (auto& d : table) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

class AddonsManagerTest : public ::testing::Test {
protected:
    // The comma expression creates the work folder before the guard makes it the current one. The
    // locator's folders all lie under the temporary root, away from the user's real settings.
    AddonsManagerTest()
        : noOverride_(StorageLocator::STORAGE_ENV, std::nullopt),
          noDisable_("DISABLE_ADDONS", std::nullopt), noRaise_("RAISE_EXCEPTION", std::nullopt),
          cwdGuard_((fs::create_directories(root_.path() / "work"), root_.path() / "work")),
          locator_(StorageLocator::Folders{root_.path() / "home", root_.path() / "platform",
                                           root_.path() / "program"}) {}

    // This file lies in the folder that cwdGuard_ makes current.
    fs::path addonsJson() const { return root_.path() / "work" / "addons.json"; }

    // Must stay the first member: cwdGuard_ and locator_ use its path while they are built, and
    // members are destroyed in reverse order, so it also goes last.
    TempDir root_;
    ScopedEnv noOverride_;
    ScopedEnv noDisable_;
    ScopedEnv noRaise_;
    ScopedCwd cwdGuard_;
    StorageLocator locator_;
    Names trace_;
};

TEST_F(AddonsManagerTest, FullListLoadsInFixedOrderAndBrandFailsSilently) {
    AddonsManager manager(fullTable(trace_), locator_);
    LogCapture logs;
    manager.loadAllAddons();
    EXPECT_EQ(manager.getLoadedAddons(), (Names{"API", "Features", "Upload", "Tunnels",
                                                "ShellIntegration", "GUI", "Preview"}));
    ASSERT_EQ(manager.getFailedAddons().size(), 1u);
    // An addon without a descriptor is recorded as a failure of kind AddonUnavailableError but
    // logged only at debug level, which is why the warning and error checks below find nothing.
    EXPECT_EQ(manager.getFailedAddons()[0],
              (AddonFailure{"Brand", "No module named 'addons.Brand'", "AddonUnavailableError"}));
    const std::string& text = logs.text();
    EXPECT_EQ(countOf(text, "[DEBUG] bases.Settings.AddonsManager: Could not import addon Brand: "
                            "No module named 'addons.Brand'\n"),
              1u)
        << text;
    EXPECT_EQ(countOf(text, "[INFO] bases.Settings.AddonsManager: Successfully loaded addon: "),
              7u);
    EXPECT_EQ(text.find("[WARNING]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
    for (const char* name : {"API", "GUI", "Preview"})
        EXPECT_TRUE(manager.isAddonLoaded(name));
    EXPECT_FALSE(manager.isAddonLoaded("Brand"));
}

TEST_F(AddonsManagerTest, ModuleInitRunsBeforeRequirementsAndLoadAfter) {
    AddonsManager manager(fullTable(trace_), locator_);
    EXPECT_TRUE(manager.loadAddon("GUI"));
    // Going down, GUI, Upload, Features and API run init; coming back up, they run load in
    // reverse. GUI also requires Features directly, but by then it is loaded through Upload, so it
    // appears once.
    EXPECT_EQ(trace_, (Names{"init:GUI", "init:Upload", "init:Features", "init:API", "load:API",
                             "load:Features", "load:Upload", "load:GUI"}));
    EXPECT_EQ(manager.getLoadedAddons(), (Names{"API", "Features", "Upload", "GUI"}));

    LogCapture logs;
    EXPECT_TRUE(manager.loadAddon("GUI"));
    EXPECT_NE(logs.text().find("Addon GUI is already loaded, skipping"), std::string::npos);
    // Still four inits and four loads: the second call returned true without running any step.
    EXPECT_EQ(trace_.size(), 8u);
}

TEST_F(AddonsManagerTest, MissingRequirementsFailWithTheMessageAndSkipLoad) {
    struct Case {
        const char* disabled;
        Names messages;
        Names loaded;
    };
    // A failure spreads along the requirements. Disabling API stops Features, then Upload, then
    // GUI, while each message names only the direct requirements that are unavailable.
    const Case cases[] = {
        {"Features",
         {"Addon Upload requires unavailable addons: Features. Required: Features",
          "Addon GUI requires unavailable addons: Upload, Features. Required: Upload, Features"},
         {"API", "Tunnels", "ShellIntegration", "Preview"}},
        {"API",
         {"Addon Features requires unavailable addons: API. Required: API",
          "Addon Upload requires unavailable addons: Features. Required: Features",
          "Addon GUI requires unavailable addons: Upload, Features. Required: Upload, Features"},
         {"Tunnels", "ShellIntegration", "Preview"}},
    };
    for (const Case& c : cases) {
        ScopedEnv env("DISABLE_ADDONS", c.disabled);
        // The trace belongs to the fixture, so steps from the previous row would otherwise count
        // here.
        trace_.clear();
        AddonsManager manager(fullTable(trace_), locator_);
        LogCapture logs;
        manager.loadAllAddons();
        const std::string& text = logs.text();
        EXPECT_EQ(manager.getLoadedAddons(), c.loaded) << c.disabled;
        // Each search starts where the previous message was found, so the warnings must appear in
        // the listed order.
        std::size_t pos = 0;
        for (const auto& message : c.messages) {
            std::size_t at =
                text.find("[WARNING] bases.Settings.AddonsManager: " + message + "\n", pos);
            ASSERT_NE(at, std::string::npos) << message << "\n" << text;
            pos = at;
            // Upload is wanted by the full list and again by GUI, yet its warning must be logged
            // once.
            EXPECT_EQ(countOf(text, message), 1u) << message;
        }
        for (const auto& f : manager.getFailedAddons()) {
            // Brand fails for its own reason, having no descriptor, and does carry a kind.
            if (f.name == "Brand") continue;
            // No kind is recorded because no exception was caught; the requirement check itself
            // refused the addon.
            EXPECT_EQ(f.kind, std::nullopt) << f.name;
            EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), f.message), c.messages.end());
        }
        for (const char* name : {"Upload", "GUI", "Features"}) {
            bool failed = std::find(c.loaded.begin(), c.loaded.end(), name) == c.loaded.end();
            bool ran = std::find(trace_.begin(), trace_.end(), std::string("load:") + name) !=
                       trace_.end();
            // Only load is checked, since init runs before the requirements are looked at and so
            // may appear for a failed addon.
            EXPECT_EQ(ran, !failed) << name << " with " << c.disabled;
        }
    }
}

TEST_F(AddonsManagerTest, DisabledListFromFileOrEnvironment) {
    struct Case {
        const char* what;
        // Without a value there is no addons.json in that row; likewise for the variable below.
        std::optional<std::string> file;
        std::optional<std::string> env;
        Names disabled;
        const char* logLine; // a line that must appear, or nullptr
    };
    // An object in the file settles the matter even when it is empty or its "disabled" field has
    // the wrong type: the variable is then ignored. Only a missing file, invalid JSON or a top
    // level that is not an object lets the variable decide.
    const Case cases[] = {
        {"file wins over the variable",
         R"({"disabled": ["GUI"]})",
         "Tunnels",
         {"GUI"},
         "[DEBUG] bases.Settings.AddonsManager: Disabled addons from addons.json: GUI\n"},
        {"empty object disables nothing", "{}", "Tunnels", {}, nullptr},
        {"blanks and empty items",
         std::nullopt,
         " Tunnels , ,Preview ",
         {"Preview", "Tunnels"},
         "[INFO] bases.Settings.AddonsManager: Disabled addons: Preview, Tunnels\n"},
        {"variable order kept in its debug line",
         std::nullopt,
         "Tunnels,Preview",
         {"Preview", "Tunnels"},
         "[DEBUG] bases.Settings.AddonsManager: Disabled addons from DISABLE_ADDONS: Tunnels, "
         "Preview\n"},
        {"invalid JSON falls back to the variable",
         "{oops",
         "GUI",
         {"GUI"},
         "[DEBUG] bases.Settings.AddonsManager: Could not read addons.json config: "},
        {"array at the top falls back to the variable",
         R"(["GUI"])",
         "Tunnels",
         {"Tunnels"},
         nullptr},
        {"not an array",
         R"({"disabled": "GUI"})",
         "Tunnels",
         {},
         "[WARNING] bases.Settings.AddonsManager: addons.json 'disabled' field should be an "
         "array, got: string\n"},
        {"only non-blank texts, trimmed",
         R"({"disabled": [" GUI ", "", 3, "  ", null]})",
         std::nullopt,
         {"GUI"},
         nullptr},
    };
    // One manager serves all rows, which works because the file and the variable are read again on
    // each call.
    AddonsManager manager(fullTable(trace_), locator_);
    for (const Case& c : cases) {
        // Clears the previous row's file; removing a file that does not exist is not an error.
        fs::remove(addonsJson());
        if (c.file) writeText(addonsJson(), *c.file);
        ScopedEnv env("DISABLE_ADDONS", c.env);
        LogCapture logs;
        Names enabled = manager.getEnabledAddons();
        Names expected;
        // The expected list is built from the fixed name order, so the test checks the order of
        // the enabled addons as well as which ones they are.
        for (const auto& name : AddonsManager::ADDON_NAMES()) {
            if (std::find(c.disabled.begin(), c.disabled.end(), name) == c.disabled.end()) {
                expected.push_back(name);
            }
        }
        EXPECT_EQ(enabled, expected) << c.what;
        if (c.logLine) {
            EXPECT_NE(logs.text().find(c.logLine), std::string::npos) << c.what << "\n"
                                                                      << logs.text();
        }
        if (c.disabled.empty()) {
            // The trailing colon and space keep this from matching the debug lines, which read
            // "Disabled addons from".
            EXPECT_EQ(logs.text().find("Disabled addons: "), std::string::npos) << c.what;
        }
    }

    // A folder named addons.json cannot be read: the variable decides.
    fs::remove(addonsJson());
    fs::create_directories(addonsJson());
    ScopedEnv env("DISABLE_ADDONS", "GUI");
    LogCapture logs;
    Names enabled = manager.getEnabledAddons();
    EXPECT_EQ(std::find(enabled.begin(), enabled.end(), "GUI"), enabled.end());
    EXPECT_NE(logs.text().find("Could not read addons.json config: "), std::string::npos);
}

TEST_F(AddonsManagerTest, WrongDisabledKindsAreNamedInTheWarning) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"disabled": {}})", "object"},  {R"({"disabled": 1})", "number"},
        {R"({"disabled": 1.5})", "number"}, {R"({"disabled": true})", "boolean"},
        {R"({"disabled": null})", "null"},  {R"({"disabled": "x"})", "string"},
    };
    AddonsManager manager(fullTable(trace_), locator_);
    // The names are JSON kinds, so 1 and 1.5 are both "number".
    for (const auto& [file, kind] : cases) {
        writeText(addonsJson(), file);
        LogCapture logs;
        // A field of the wrong kind disables nothing. The full count includes Brand, so being
        // enabled does not mean an addon can be loaded.
        EXPECT_EQ(manager.getEnabledAddons().size(), AddonsManager::ADDON_NAMES().size());
        EXPECT_NE(logs.text().find(std::string("'disabled' field should be an array, got: ") +
                                   kind + "\n"),
                  std::string::npos)
            << file << "\n"
            << logs.text();
    }
}

TEST_F(AddonsManagerTest, LoadFailuresAreRecordedOnceAndNeverRetried) {
    int calls = 0;
    auto table = fullTable(trace_);
    // Counts the attempts, so the test can tell a remembered failure from a second run that fails
    // the same way.
    byName(table, "Tunnels")->load = [&calls] {
        ++calls;
        throw RuntimeError("boom");
    };
    // Thrown from init, this kind means the module is missing and is logged at debug level; the
    // RuntimeError above is logged as an error.
    byName(table, "Preview")->init = [] { throw AddonUnavailableError("No module named 'x'"); };
    AddonsManager manager(table, locator_);
    LogCapture logs;
    EXPECT_FALSE(manager.loadAddon("Tunnels"));
    // The recorded failure answers this call: it returns false and the load step does not run
    // again.
    EXPECT_FALSE(manager.loadAddon("Tunnels"));
    EXPECT_FALSE(manager.loadAddon("Preview"));
    EXPECT_EQ(calls, 1);
    const std::string& text = logs.text();
    EXPECT_EQ(
        countOf(text, "[ERROR] bases.Settings.AddonsManager: Error loading addon Tunnels: boom"),
        1u)
        << text;
    EXPECT_NE(text.find("Addon Tunnels previously failed to load, skipping"), std::string::npos);
    EXPECT_NE(text.find("[DEBUG] bases.Settings.AddonsManager: Could not import addon Preview: "
                        "No module named 'x'\n"),
              std::string::npos);
    EXPECT_EQ(countOf(text, "[ERROR]"), 1u);
    // Failures are kept in the order they happened, one entry per addon, with the exception's type
    // name as the kind.
    EXPECT_EQ(
        manager.getFailedAddons(),
        (std::vector<AddonFailure>{{"Tunnels", "boom", "RuntimeError"},
                                   {"Preview", "No module named 'x'", "AddonUnavailableError"}}));
}

TEST_F(AddonsManagerTest, RaiseExceptionOnlyForTheExactTextTrue) {
    auto table = fullTable(trace_);
    byName(table, "Tunnels")->load = [] { throw RuntimeError("boom"); };
    {
        // With lowercase "true" the exception is swallowed and loadAddon only returns false.
        ScopedEnv env("RAISE_EXCEPTION", "true");
        AddonsManager manager(table, locator_);
        EXPECT_FALSE(manager.loadAddon("Tunnels"));
    }
    ScopedEnv env("RAISE_EXCEPTION", "True");
    // A new manager is needed: one that had already recorded the failure would return false
    // without running the step, and nothing would be thrown.
    AddonsManager manager(table, locator_);
    EXPECT_THROW(manager.loadAddon("Tunnels"), RuntimeError);
    // A missing module stays silent even then.
    EXPECT_FALSE(manager.loadAddon("Brand"));
}

TEST_F(AddonsManagerTest, NamedObjectsOfLoadedAddonsOnly) {
    auto table = fullTable(trace_);
    // Named objects are plain values listed in the descriptor, so a text is enough to stand for a
    // factory here.
    byName(table, "API")->objects = {{"createAPIHandler", Value("factory")}};
    AddonsManager manager(table, locator_);
    {
        LogCapture logs;
        // Asking for an object does not load its addon; the answer is empty until loadAddon has
        // succeeded.
        EXPECT_EQ(manager.getAddonObject("API", "createAPIHandler"), std::nullopt);
        EXPECT_NE(
            logs.text().find("[DEBUG] bases.Settings.AddonsManager: Addon API is not loaded\n"),
            std::string::npos);
    }
    ASSERT_TRUE(manager.loadAddon("API"));
    EXPECT_EQ(manager.getAddonObject("API", "createAPIHandler"), std::optional<Value>("factory"));
    // For the same names getAddonClass gives the same value as getAddonObject.
    EXPECT_EQ(manager.getAddonClass("API", "createAPIHandler"), std::optional<Value>("factory"));
    LogCapture logs;
    // Even with the addon loaded, an unknown name gives an empty result and a log line, not an
    // exception.
    EXPECT_EQ(manager.getAddonObject("API", "nothing"), std::nullopt);
    EXPECT_NE(logs.text().find("Could not import addons.API.nothing: "), std::string::npos)
        << logs.text();
}

// Loading Tunnels asks for Preview, which asks for Tunnels again while it is still under way. That
// inner request counts as unavailable, so Preview fails first and Tunnels fails after it.
TEST_F(AddonsManagerTest, RequirementCycleFailsInsteadOfRecursing) {
    auto table = fullTable(trace_);
    byName(table, "Tunnels")->required = {"Preview"};
    byName(table, "Preview")->required = {"Tunnels"};
    AddonsManager manager(table, locator_);
    LogCapture logs;
    manager.loadAllAddons();
    EXPECT_FALSE(manager.isAddonLoaded("Tunnels"));
    EXPECT_FALSE(manager.isAddonLoaded("Preview"));
    EXPECT_NE(
        logs.text().find("Addon Preview requires unavailable addons: Tunnels. Required: Tunnels"),
        std::string::npos)
        << logs.text();
    // The cycle harms only its own members; the rest of the list still loads.
    EXPECT_TRUE(manager.isAddonLoaded("ShellIntegration"));
}

TEST_F(AddonsManagerTest, ReloadBringsTheModuleInAgain) {
    // Captured by reference, so the test can change the outcome of the same load step between
    // calls.
    bool fail = true;
    auto table = fullTable(trace_);
    byName(table, "Tunnels")->load = [&fail] {
        if (fail) throw RuntimeError("not yet");
    };
    AddonsManager manager(table, locator_);
    EXPECT_FALSE(manager.loadAddon("Tunnels"));
    fail = false;
    // A plain loadAddon would stop at the recorded failure. Reloading tries again, and success
    // removes the entry from the failed list.
    EXPECT_TRUE(manager.reloadAddon("Tunnels"));
    EXPECT_TRUE(manager.getFailedAddons().empty());

    EXPECT_TRUE(manager.loadAddon("API"));
    trace_.clear();
    EXPECT_TRUE(manager.reloadAddon("API"));
    // Both steps run again although API was already loaded, a case loadAddon would skip.
    EXPECT_EQ(trace_, (Names{"init:API", "load:API"}));

    fail = true;
    ScopedEnv env("RAISE_EXCEPTION", "True");
    LogCapture logs;
    // Unlike loadAddon, a failing reload returns false and logs the error even when
    // RAISE_EXCEPTION is "True".
    EXPECT_FALSE(manager.reloadAddon("Tunnels"));
    EXPECT_NE(logs.text().find("[ERROR] bases.Settings.AddonsManager: Error reloading addon "
                               "Tunnels: not yet\n"),
              std::string::npos)
        << logs.text();

    // Forgets both the loaded addons and the failures recorded so far.
    manager.reset();
    EXPECT_TRUE(manager.getLoadedAddons().empty());
    EXPECT_TRUE(manager.getFailedAddons().empty());
}

TEST_F(AddonsManagerTest, ProcessWideManagerUsesTheRegisteredTable) {
    // The process-wide manager reads the table at load time, so registering first is enough.
    Names trace;
    std::vector<AddonDescriptor> table;
    // The empty init shows that a descriptor may leave a step out. The load step refers to the
    // local trace, so it must not stay registered after this test.
    table.push_back({"Tunnels", {}, {}, [&trace] { trace.push_back("load:Tunnels"); }, {}});
    registerBuiltinAddons(table);
    AddonsManager manager; // built-in table, process-wide locator
    EXPECT_TRUE(manager.loadAddon("Tunnels"));
    // API is a known name, but the registered table holds only Tunnels, so loading it fails.
    EXPECT_FALSE(manager.loadAddon("API"));
    EXPECT_EQ(trace, Names{"load:Tunnels"});
    // Replaces the table before the trace goes out of scope, so no later user of the process-wide
    // table can call a step that refers to it.
    registerBuiltinAddons({});
}

} // namespace
} // namespace pwk
