/*
 * Drives the settings getter and what it depends on: execution mode and platform, program search,
 * addon lookups, the feature manager and API handler factories, values read at startup, and
 * opening a browser. Most getter tests build a local SettingsGetter and call initialize() with an
 * AddonsManager made for the case, so they stay clear of the process-wide instance. One test does
 * use that instance and needs it not to exist yet. The startup values and the replaceable ones are
 * process-wide too, so the test that changes them follows a fixed order and puts the replaceable
 * ones back.
 */
#include "bases/Settings/SettingsGetter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/DummyAPIHandler.h"
#include "bases/Settings/DummyFeatureManager.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/SettingsTestSupport.h"
#include "bases/Settings/StorageLocator.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::readText;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;

// The mode is set after writing because search and launch both depend on the execute bit; 0755
// gives it to owner, group and others.
void makeExecutable(const fs::path& p, const std::string& text) {
    writeText(p, text);
    ::chmod(p.c_str(), 0755);
}

// Waits for a file that a detached process writes; the browser is not our child to wait for.
bool waitForFile(const fs::path& p) {
    // 500 rounds of 20 ms give up after about 10 seconds, so a browser that never starts fails the
    // test rather than hanging it. The extra 50 ms once the file exists leaves its writer time to
    // finish.
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(p)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Replaces the process-wide argument list for one scope. The old list is copied before the new one
// is set, and the destructor puts it back even when a check leaves the scope early.
class ScopedArguments {
public:
    explicit ScopedArguments(std::vector<std::string> args) : old_(processArguments()) {
        setProcessArguments(std::move(args));
    }
    ~ScopedArguments() { setProcessArguments(old_); }

private:
    std::vector<std::string> old_;
};

// Stands in for the manager an addon would supply. Its versions, 9.9.9 and 9.0.0, and its
// incompatible result differ from the fallback's, and the two handler methods return their
// argument unchanged.
class StubFeatureManager : public FeatureManagerBase {
public:
    std::shared_ptr<const UserBase> user() const override { return std::make_shared<DummyUser>(); }
    CompatibilityResult checkCompatibility() override { return {false, "9.9.9", "9.0.0"}; }
    void invite(const std::string&, const Dict&) override {}
    Value getDownloadHandler(Value c) override { return c; }
    Value getWebRTCManager(Value c) override { return c; }
};

// Makes the arguments of the factory visible through getServerURL(), the one method it overrides;
// the other requests keep the dummy behaviour.
class StubAPIHandler : public DummyAPIHandler {
public:
    StubAPIHandler(std::optional<std::string> type, Dict extra)
        : type_(std::move(type)), extra_(std::move(extra)) {}
    // Type "device" with region "eu" gives "device:eu". A missing type becomes "none" and a
    // missing region "?", so "none:?" shows that neither was passed.
    std::string getServerURL() const override {
        return type_.value_or("none") + ":" + extra_.get("region", "?").toString();
    }

private:
    std::optional<std::string> type_;
    Dict extra_;
};

// Gives each test its own folders and a working folder inside them, with the storage and addon
// switches removed from the environment. root_ must stay the first member, since the working
// folder and the locator are built from its path.
class SettingsGetterTest : public ::testing::Test {
protected:
    SettingsGetterTest()
        : noOverride_(StorageLocator::STORAGE_ENV, std::nullopt),
          noDisable_("DISABLE_ADDONS", std::nullopt),
          cwdGuard_((fs::create_directories(root_.path() / "work"), root_.path() / "work")),
          locator_(StorageLocator::Folders{root_.path() / "home", root_.path() / "platform",
                                           root_.path() / "program"}) {}

    // Builds a descriptor from the three parts these tests vary: its name, the addons it requires,
    // and the named objects it offers, such as a factory. The two fields in between stay empty.
    static AddonDescriptor addon(const std::string& name, std::vector<std::string> required = {},
                                 std::vector<std::pair<std::string, Value>> objects = {}) {
        return {name, std::move(required), {}, {}, std::move(objects)};
    }

    TempDir root_;
    ScopedEnv noOverride_;
    ScopedEnv noDisable_;
    ScopedCwd cwdGuard_;
    StorageLocator locator_;
};

// The only test that touches the process-wide getter, so it sees the state before the entry
// point would have made it.
TEST(SettingsGetterGlobal, RefusedBeforeConstructionThenFirstConstructionWins) {
    // This has to run before instance() below: getInstance() only looks the getter up and throws
    // when there is none, and the refusal cannot be seen once one has been made.
    try {
        SettingsGetter::getInstance();
        FAIL() << "getInstance constructed a getter";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Get SettingsGetter before initialized it.");
    }

    // An addon whose load step looks the getter up while it is being constructed.
    std::optional<ExecutionMode> seenMode;
    registerBuiltinAddons({{"Tunnels",
                            {},
                            {},
                            [&seenMode] { seenMode = SettingsGetter::getInstance().exeMode(); },
                            {}}});
    ScopedEnv noOverride(StorageLocator::STORAGE_ENV, std::nullopt);
    ScopedEnv noDisable("DISABLE_ADDONS", std::nullopt);
    TempDir storage; // keeps a developer's own addons.json out of the way
    // The earlier guard removes any inherited value; this one then points storage at the temporary
    // folder. It must be in place before instance() runs, as that is when the addon settings are
    // looked for.
    ScopedEnv useStorage(StorageLocator::STORAGE_ENV, storage.path().string());
    writeText(storage.path() / "addons.json", "{}");

    // The addon's load step calls getInstance() from inside this call. So the getter must be
    // reachable, with its mode already set, before addons are loaded; publishing it only after
    // construction would make that step throw.
    SettingsGetter& made = SettingsGetter::instance(
        SettingsGetterOptions{.exeMode = ExecutionMode::EXECUTABLE, .platform = "Linux"});
    // Empties the built-in list, so a manager made from it later does not run the load step, which
    // refers to this test's local seenMode.
    registerBuiltinAddons({});
    EXPECT_EQ(&SettingsGetter::getInstance(), &made);
    EXPECT_EQ(seenMode, ExecutionMode::EXECUTABLE);
    EXPECT_TRUE(made.hasTunnelsSupport());
    EXPECT_TRUE(made.isLinux());

    // These options differ from the first ones in both mode and platform. They must be ignored,
    // since the instance already exists and other code may hold a reference to it.
    SettingsGetter& again = SettingsGetter::instance(
        SettingsGetterOptions{.exeMode = ExecutionMode::DEVELOPMENT, .platform = "Darwin"});
    EXPECT_EQ(&again, &made);
    EXPECT_TRUE(again.isRunOnExecutable());
    EXPECT_FALSE(again.isDarwin());
}

TEST_F(SettingsGetterTest, FieldsModesAndPlatforms) {
    AddonsManager addons({}, locator_);
    struct Case {
        ExecutionMode mode;
        std::optional<std::string> platform;
        bool exe, cosmo, dev, windows, linux, darwin;
    };
    // Mode and platform are independent, and exactly one mode flag is true in each row. The
    // platform is compared with exact case: "linux" sets none of the three flags, just like a
    // missing platform.
    const Case cases[] = {
        {ExecutionMode::EXECUTABLE, "Windows", true, false, false, true, false, false},
        {ExecutionMode::COSMOPOLITAN_LIBC, "Linux", false, true, false, false, true, false},
        {ExecutionMode::DEVELOPMENT, "Darwin", false, false, true, false, false, true},
        {ExecutionMode::DEVELOPMENT, std::nullopt, false, false, true, false, false, false},
        {ExecutionMode::DEVELOPMENT, "linux", false, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SettingsGetter s;
        s.initialize({.exeMode = c.mode, .platform = c.platform}, addons);
        EXPECT_EQ(s.isRunOnExecutable(), c.exe);
        EXPECT_EQ(s.isRunOnCosmopolitanLibc(), c.cosmo);
        EXPECT_EQ(s.isRunOnDevelopment(), c.dev);
        EXPECT_EQ(s.isWindows(), c.windows);
        EXPECT_EQ(s.isLinux(), c.linux);
        EXPECT_EQ(s.isDarwin(), c.darwin);
    }
    // The numbers are pinned so that reordering the enumerators cannot change them unnoticed.
    EXPECT_EQ(static_cast<int>(ExecutionMode::DEVELOPMENT), 1);
    EXPECT_EQ(static_cast<int>(ExecutionMode::COSMOPOLITAN_LIBC), 2);
    EXPECT_EQ(static_cast<int>(ExecutionMode::EXECUTABLE), 3);

    SettingsGetter defaults;
    defaults.initialize({}, addons);
    EXPECT_TRUE(defaults.isRunOnDevelopment());
    EXPECT_EQ(defaults.baseDir(), std::nullopt);
    EXPECT_EQ(defaults.exePath(), std::nullopt);
    // The default root is the relative "static", and without a base folder it is resolved against
    // the working folder, which the fixture has set to work.
    EXPECT_EQ(defaults.staticRoot(), root_.path() / "work" / "static");

    SettingsGetter based;
    based.initialize({.baseDir = root_.path() / "base", .exePath = "/opt/pwk/pwk"}, addons);
    EXPECT_EQ(based.staticRoot(), root_.path() / "base" / "static");
    EXPECT_EQ(based.exePath(), fs::path("/opt/pwk/pwk"));

    SettingsGetter absolute;
    // An absolute static root is kept as it is; the base folder applies to relative ones only.
    absolute.initialize({.baseDir = root_.path() / "base", .staticRoot = "/srv/static"}, addons);
    EXPECT_EQ(absolute.staticRoot(), fs::path("/srv/static"));
}

TEST_F(SettingsGetterTest, WhichSearchesThePath) {
    AddonsManager addons({}, locator_);
    fs::path bin = root_.path() / "bin";
    makeExecutable(bin / "tool", "#!/bin/sh\n");
    makeExecutable(bin / "wintool.exe", "#!/bin/sh\n");
    // Two near misses: a file without the execute bit, and a folder that has it. A search that
    // tested only for existence, or only for the bit, would wrongly accept one of them.
    writeText(bin / "plain", "not executable");
    fs::create_directories(bin / "folder");
    ::chmod((bin / "folder").c_str(), 0755);

    SettingsGetter s;
    s.initialize({.platform = "Linux"}, addons);
    // This pair of mode and platform is what makes the search try an added .exe; the plain Linux
    // getter does not.
    SettingsGetter portableWindows;
    portableWindows.initialize({.exeMode = ExecutionMode::COSMOPOLITAN_LIBC, .platform = "Windows"},
                               addons);

    // The first entry does not exist, so each hit below also shows that the search goes on to the
    // next one.
    ScopedEnv path("PATH", (root_.path() / "missing").string() + ":" + bin.string());
    EXPECT_EQ(s.which(""), std::nullopt);
    EXPECT_EQ(s.which("tool"), (bin / "tool").string());
    EXPECT_EQ(s.which("plain"), std::nullopt);
    EXPECT_EQ(s.which("folder"), std::nullopt);
    EXPECT_EQ(s.which("nothing-here"), std::nullopt);
    // A name that already contains a folder comes back unchanged instead of being joined to the
    // PATH entries.
    EXPECT_EQ(s.which((bin / "tool").string()), (bin / "tool").string());
    EXPECT_EQ(s.which("wintool"), std::nullopt);
    EXPECT_EQ(portableWindows.which("wintool"), (bin / "wintool.exe").string());
    // A name that already ends in .exe must be found as it is, not only as wintool.exe.exe.
    EXPECT_EQ(portableWindows.which("wintool.exe"), (bin / "wintool.exe").string());

    // An empty PATH means no folders to search, so a tool found a moment ago is no longer found.
    ScopedEnv empty("PATH", "");
    EXPECT_EQ(s.which("tool"), std::nullopt);
}

TEST_F(SettingsGetterTest, AddonPresenceAndCommandLineMode) {
    // Each addon names others from the same list as its requirements, so the chain from API
    // through Features and Upload to GUI can be satisfied in full.
    AddonsManager withGUI({addon("API"), addon("Features", {"API"}), addon("Upload", {"Features"}),
                           addon("GUI", {"Upload", "Features"})},
                          locator_);
    SettingsGetter gui;
    gui.initialize({}, withGUI);
    EXPECT_TRUE(gui.hasGUISupport());
    EXPECT_TRUE(gui.hasUploadSupport());
    EXPECT_TRUE(gui.hasFeaturesSupport());
    EXPECT_FALSE(gui.hasTunnelsSupport());
    EXPECT_TRUE(gui.hasSupport("API"));
    EXPECT_FALSE(gui.hasSupport("Brand"));

    AddonsManager none({}, locator_);
    SettingsGetter plain;
    plain.initialize({}, none);

    struct Case {
        std::vector<std::string> args;
        bool withGUI;
        bool expected;
    };
    // Command-line mode holds when the exact argument --cli is present or when there is no GUI
    // addon. The last row has no flag but still expects true because it uses the getter without
    // addons, and "--cli=1" does not count as the flag.
    const Case cases[] = {
        {{"pwk", "share", "--cli"}, true, true},
        {{"pwk", "share"}, true, false},
        {{"pwk", "--cli=1"}, true, false},
        {{"pwk", "share"}, false, true},
    };
    for (const Case& c : cases) {
        ScopedArguments args(c.args);
        EXPECT_EQ((c.withGUI ? gui : plain).isCLIMode(), c.expected) << c.args.back();
    }
}

TEST_F(SettingsGetterTest, FeatureManagerFallbackAndFactory) {
    AddonsManager none({}, locator_);
    SettingsGetter plain;
    plain.initialize({}, none);
    auto fm = plain.getFeatureManager();
    // Without a Features addon the getter hands out the shared dummy. Comparing addresses proves
    // that it is that very instance and not a copy, and the cast brings both sides to the same
    // base pointer type.
    EXPECT_EQ(fm.get(), static_cast<FeatureManagerBase*>(&DummyFeatureManager::getInstance()));
    // Asking again must give the same manager, as callers may keep state in it.
    EXPECT_EQ(plain.getFeatureManager(), fm);
    CompatibilityResult compat = fm->checkCompatibility();
    EXPECT_TRUE(compat.compatible);
    EXPECT_EQ(compat.serviceVersion, publicVersion());
    EXPECT_EQ(compat.minimumVersion, publicVersion());
    auto user = fm->user();
    // The fallback user still needs a serial number of ten decimal digits, though it has no name
    // and no email.
    EXPECT_EQ(user->serialNumber().size(), 10u);
    EXPECT_EQ(user->serialNumber().find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(user->name(), std::nullopt);
    EXPECT_EQ(user->email(), std::nullopt);
    EXPECT_EQ(fm->getDownloadHandler(Value("handler")), Value("handler"));
    EXPECT_EQ(fm->getWebRTCManager(Value("manager")), Value("manager"));

    // The addon's factory: used, given the getter, and called once.
    int calls = 0;
    SettingsGetter* given = nullptr;
    auto stub = std::make_shared<StubFeatureManager>();
    // Declaring the variable with this type matters: Value::object(create) then wraps a
    // CreateFeatureManagerFn and not the lambda's own unnamed type. The captures record how often
    // the factory ran and which getter it received.
    CreateFeatureManagerFn create = [&](SettingsGetter& s) {
        ++calls;
        given = &s;
        return std::static_pointer_cast<FeatureManagerBase>(stub);
    };
    AddonsManager withFeatures(
        {addon("API"),
         addon("Features", {"API"}, {{"createFeatureManager", Value::object(create)}})},
        locator_);
    SettingsGetter featured;
    featured.initialize({}, withFeatures);
    EXPECT_EQ(featured.getFeatureManager(), stub);
    EXPECT_EQ(featured.getFeatureManager(), stub);
    // Two requests but one factory call: the first result is kept and returned the second time.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(given, &featured);

    // A factory that gives nothing: the warning, then the fallback.
    CreateFeatureManagerFn empty = [](SettingsGetter&) { return nullptr; };
    AddonsManager emptyFactory(
        {addon("API"),
         addon("Features", {"API"}, {{"createFeatureManager", Value::object(empty)}})},
        locator_);
    SettingsGetter fallback;
    fallback.initialize({}, emptyFactory);
    // Capturing starts after initialize(), so the warning found below comes from the request for
    // the manager and not from loading the addons.
    LogCapture logs;
    EXPECT_EQ(fallback.getFeatureManager().get(),
              static_cast<FeatureManagerBase*>(&DummyFeatureManager::getInstance()));
    EXPECT_NE(logs.text().find("[WARNING] bases.Settings.SettingsGetter: Error creating "
                               "FeatureManager\n"),
              std::string::npos)
        << logs.text();

    // An error raised by the factory reaches the caller.
    CreateFeatureManagerFn failing = [](SettingsGetter&) -> std::shared_ptr<FeatureManagerBase> {
        throw RuntimeError("factory broke");
    };
    AddonsManager failingFactory(
        {addon("API"),
         addon("Features", {"API"}, {{"createFeatureManager", Value::object(failing)}})},
        locator_);
    SettingsGetter broken;
    broken.initialize({}, failingFactory);
    EXPECT_THROW(broken.getFeatureManager(), RuntimeError);
}

TEST_F(SettingsGetterTest, APIHandlerIsNewOnEveryCall) {
    AddonsManager none({}, locator_);
    SettingsGetter plain;
    plain.initialize({}, none);
    // Both handlers are alive when compared, so different addresses really mean two objects; a
    // freed one could have had its address reused.
    auto a = plain.getAPIHandler();
    auto b = plain.getAPIHandler("device");
    EXPECT_NE(a, b);
    // The dummy sends nothing. It answers get, post and put alike with this dictionary, whatever
    // the path, body or options.
    Value expected(Dict{{"success", Value(false)},
                        {"message", Value("Dummy API handler - no real requests made")}});
    EXPECT_EQ(a->get("/api/x"), expected);
    EXPECT_EQ(b->post("/api/x", Value("data"), Value(Dict{{"k", Value(1)}})), expected);
    EXPECT_EQ(b->put("/api/x", {}, Dict{{"timeout", Value(5)}}), expected);
    EXPECT_EQ(a->getServerURL(), "http://127.0.0.1");

    CreateAPIHandlerFn create = [](const std::optional<std::string>& type, const Dict& extra) {
        return std::static_pointer_cast<APIHandlerBase>(
            std::make_shared<StubAPIHandler>(type, extra));
    };
    AddonsManager withAPI({addon("API", {}, {{"createAPIHandler", Value::object(create)}})},
                          locator_);
    SettingsGetter served;
    served.initialize({}, withAPI);
    // The type and the extra options must reach the factory unchanged, which the stub's URL shows
    // as "device:eu". The second call passes neither, so the first call's values must not carry
    // over to it.
    auto h1 = served.getAPIHandler("device", Dict{{"region", Value("eu")}});
    auto h2 = served.getAPIHandler();
    EXPECT_NE(h1, h2);
    EXPECT_EQ(h1->getServerURL(), "device:eu");
    EXPECT_EQ(h2->getServerURL(), "none:?");
}

TEST(Settings, RetentionTimesKeepTheirOrder) {
    // The second number is the length in hours, so "7 days" is 7 * 24 = 168. Order is part of the
    // check, as the loop compares entries by index.
    const std::vector<std::pair<std::string, long>> expected = {
        {"3 hours", 3}, {"6 hours", 6},  {"12 hours", 12}, {"1 day", 24},
        {"3 days", 72}, {"7 days", 168}, {"14 days", 336}, {"30 days", 720}};
    ASSERT_EQ(retentionTimes().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(retentionTimes()[i].label, expected[i].first);
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::hours>(retentionTimes()[i].duration).count(),
            expected[i].second);
    }
    EXPECT_STREQ(DEFAULT_UPLOAD_DURATION, "6 hours");
    EXPECT_STREQ(DEFAULT_AUTH_USER_NAME, "pwk");
    EXPECT_STREQ(DEFAULT_STATIC_ROOT, "static");
}

TEST(Settings, TransferChunkSizeMustBeAWholeNumberOfAtLeastOne) {
    struct Case {
        std::optional<std::string> env;
        std::int64_t expected;
        bool problem;
    };
    // Spaces around the number and one leading plus are accepted; trailing letters, a fraction, a
    // second sign and empty text are not. 67108864 is the largest allowed value and one more is
    // refused. The twenty-digit value does not even fit in 64 bits, and it must be reported rather
    // than wrap into range. An unset variable gives 262144 without a problem, while a rejected one
    // gives the same number with a problem.
    const Case cases[] = {
        {std::nullopt, 262144, false},
        {"65536", 65536, false},
        {" 4096 ", 4096, false},
        {"+8", 8, false},
        {"1", 1, false},
        {"0", 262144, true},
        {"-1", 262144, true},
        {"abc", 262144, true},
        {"12abc", 262144, true},
        {"1.5", 262144, true},
        {"", 262144, true},
        {"++8", 262144, true},
        {"99999999999999999999", 262144, true},
        {"67108864", 67108864, false},
        {"67108865", 262144, true},
        {"99999999999", 262144, true},
    };
    for (const Case& c : cases) {
        ScopedEnv env("TRANSFER_CHUNK_SIZE", c.env);
        StartupSettings s = readStartupSettings();
        EXPECT_EQ(s.transferChunkSize, c.expected) << c.env.value_or("<unset>");
        EXPECT_EQ(s.chunkSizeProblem.has_value(), c.problem) << c.env.value_or("<unset>");
    }
    ScopedEnv env("TRANSFER_CHUNK_SIZE", "0");
    // The message repeats the text from the environment in quotes, so the user can see which value
    // was refused.
    EXPECT_EQ(*readStartupSettings().chunkSizeProblem,
              "TRANSFER_CHUNK_SIZE must be a whole number from 1 to 67108864, got '0'; using "
              "262144.");
}

TEST(Settings, ValuesReadAtLoadStayWhileReplaceableOnesChange) {
    // Taken before anything is loaded, while the value is still ".", and put back in the last line
    // for tests that run later in the same process.
    std::string original = replaceableValue(Replaceable::STATIC_SERVER);
    EXPECT_EQ(original, ".");
    {
        ScopedEnv server("STATIC_SERVER", "https://static.one.example");
        ScopedEnv chunk("TRANSFER_CHUNK_SIZE", "-1");
        LogCapture logs;
        // The first load in the process fixes the startup values, so both variables and the log
        // capture have to be in place before it.
        loadSettingsAtStartup();
        EXPECT_NE(logs.text().find("[WARNING] bases.Settings.Settings: TRANSFER_CHUNK_SIZE must be "
                                   "a whole number from 1 to 67108864, got '-1'; using 262144.\n"),
                  std::string::npos)
            << logs.text();
    }
    EXPECT_EQ(transferChunkSize(), 262144);
    EXPECT_EQ(defaultServer(), "https://static.one.example");
    EXPECT_EQ(replaceableValue(Replaceable::STATIC_SERVER), "https://static.one.example");
    {
        // Read once: later environment changes (".env") are not seen.
        ScopedEnv server("STATIC_SERVER", "https://other.example");
        ScopedEnv chunk("TRANSFER_CHUNK_SIZE", "1024");
        // The second call must leave everything as it was, although 1024 would be a valid size:
        // the size stays 262144, which the first load chose in place of "-1".
        loadSettingsAtStartup();
        EXPECT_EQ(transferChunkSize(), 262144);
        EXPECT_EQ(defaultServer(), "https://static.one.example");
    }

    // An addon replaces the static server: the getter follows, DEFAULT_SERVER and the fallback
    // user's update page keep the value read at load.
    std::string updateBefore = DummyUser().updateURL();
    EXPECT_EQ(updateBefore, "https://static.one.example/download");
    replaceValue(Replaceable::STATIC_SERVER, "https://replaced.example");
    // No initialize() here: the static server and the four texts below come from the replaceable
    // values and not from the getter's own options.
    SettingsGetter s;
    EXPECT_EQ(s.getStaticServer(), "https://replaced.example");
    EXPECT_EQ(defaultServer(), "https://static.one.example");
    EXPECT_EQ(DummyUser().updateURL(), updateBefore);

    // Pairs each replaceable value with the getter method that reads it, so one loop checks them
    // all. A mismatched pair would fail, since the getter would not show the new text.
    struct Swap {
        Replaceable which;
        std::string (SettingsGetter::*getter)() const;
    };
    const Swap swaps[] = {{Replaceable::SUPPORT_URL, &SettingsGetter::getSupportURL},
                          {Replaceable::INVITE_URL, &SettingsGetter::getInviteURL},
                          {Replaceable::COPYRIGHT, &SettingsGetter::getCopyright},
                          {Replaceable::DOWNLOAD_NOTE, &SettingsGetter::getDownloadNote}};
    for (const Swap& swap : swaps) {
        std::string before = (s.*swap.getter)();
        EXPECT_FALSE(before.empty());
        replaceValue(swap.which, "new value");
        EXPECT_EQ((s.*swap.getter)(), "new value");
        // Restored inside the loop, because these values are process-wide and the browser test
        // further down reads the invite address.
        replaceValue(swap.which, before);
    }
    replaceValue(Replaceable::STATIC_SERVER, original);
}

TEST(Settings, DefaultDownloadNote) {
    const std::string& note = defaultDownloadNote();
    // rfind with position 0 can only match at the very start, so a result of 0 means the note
    // begins with this text. What follows the opening of the link is left to the two searches
    // below.
    EXPECT_EQ(note.rfind("<div class=\"border-button\"><p style=\"font-size: 14px; margin-top: "
                         "10px; line-height: 1.2;\"><span data-i18n=\"Download:downloadFooter."
                         "message\">PS: Wishing you a great day! Download your free file sharing "
                         "app at</span> <a href=\"",
                         0),
              0u)
        << note;
    EXPECT_NE(note.find("target=\"_blank\""), std::string::npos);
    EXPECT_NE(note.find("</a><span data-i18n=\"Common:period\">.</span></p></div>"),
              std::string::npos);
}

TEST(Browser, FormEncoding) {
    // Form encoding turns a space into a plus, so a real plus must become %2B. Letters, digits and
    // the characters ~ _ . - stay, and a slash is escaped as well.
    EXPECT_EQ(formEncode("a b/c:d?e&f=g~h_i.j-k"), "a+b%2Fc%3Ad%3Fe%26f%3Dg~h_i.j-k");
    // Escaping works on bytes: the two UTF-8 bytes of the accented letter become %C3%A9.
    EXPECT_EQ(formEncode("caf\xc3\xa9+"), "caf%C3%A9%2B");
    EXPECT_EQ(formEncode({{"link", "https://x/y z"}, {"email", "a@b"}}),
              "link=https%3A%2F%2Fx%2Fy+z&email=a%40b");
}

TEST(Browser, InviteOpensTheBrowserDetachedWithTheQuery) {
    TempDir dir;
    fs::path script = dir.path() / "browser.sh";
    // The script records how it was started. $$ stays the script's own process inside the command
    // substitution, so readlink sees the script's standard output and not the pipe. Field 6 of its
    // stat entry is the session id. The arguments are written last and moved into place, so once
    // .out exists it is complete and the other two files are there as well.
    makeExecutable(script, "#!/bin/sh\n"
                           "fd1=$(readlink /proc/$$/fd/1)\n"
                           "echo \"$fd1\" > \"$0.fd1\"\n"
                           "cut -d' ' -f6 /proc/$$/stat > \"$0.sid\"\n"
                           "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    // BROWSER holds a colon-separated list of commands. The first program does not exist, so the
    // launch has to move on to the script, with the address put in place of %s.
    ScopedEnv browser("BROWSER", (dir.path() / "missing-browser").string() + ":" + script.string() +
                                     " --new-tab %s");
    DummyFeatureManager::getInstance().invite(
        "https://pwk.example/s/ab cd",
        Dict{{"deviceId", Value("dev/1")}, {"email", Value("a b@c:d")}});
    ASSERT_TRUE(waitForFile(dir.path() / "browser.sh.out"));
    // One argument per line: the option, then the address as a single argument. The link comes
    // first in the query, followed by the entries of the dictionary in their order, each
    // form-encoded.
    EXPECT_EQ(
        readText(dir.path() / "browser.sh.out"),
        "--new-tab\n" + replaceableValue(Replaceable::INVITE_URL) +
            "?link=https%3A%2F%2Fpwk.example%2Fs%2Fab+cd&deviceId=dev%2F1&email=a+b%40c%3Ad\n");
    EXPECT_EQ(readText(dir.path() / "browser.sh.fd1"), "/dev/null\n");
    std::string sid = readText(dir.path() / "browser.sh.sid");
    // A session id other than the test's own shows that the browser runs in a separate session, so
    // closing the program's terminal does not take the browser with it.
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));

    // Nothing usable: false, nothing run.
    ScopedEnv none("BROWSER", (dir.path() / "missing-browser").string());
    // PATH now holds only the test's folder, so no browser or opener installed on the machine can
    // be found as a fallback. It is changed only now because the script above needed cut, mv and
    // readlink.
    ScopedEnv path("PATH", dir.path().string());
    EXPECT_FALSE(openInBrowser("https://pwk.example/"));
}

} // namespace
} // namespace pwk
