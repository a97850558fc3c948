#include "addons/GUI/GUIMain.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "addons/GUI/ArgumentsFile.h"
#include "addons/GUI/GUIAddon.h"
#include "addons/GUI/GUIFields.h"
#include "addons/GUI/GUIProgressManager.h"
#include "addons/GUI/InProcessController.h"
#include "bases/CLI/CLIServices.h"
#include "bases/CLI/Types.h"
#include "bases/Hook/HookFileWriter.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Version.h"
#include "fixtures/CaptureLog.h"
#include "support/Files.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The catalogues of this build, with the language settings in a scratch folder.
class LanguageEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        test::ScopedEnv env("PWK_LANGUAGE", "en");
        CatalogI18nManager::instance(
            I18nPaths{scratch_.path() / "i18n.json", fs::path(PWK_BINARY_DIR) / "locales", {}});
        installUtilsTranslator();
    }

private:
    test::TempDir scratch_{"pwk-gui-i18n"};
};
const auto* const languages = ::testing::AddGlobalTestEnvironment(new LanguageEnvironment);

class LanguageScope {
public:
    explicit LanguageScope(const std::string& code) {
        I18nManager::getInstance().setLanguage(code);
    }
    ~LanguageScope() { I18nManager::getInstance().setLanguage("en"); }
};

// What the share driver was handed, and how often.
struct RecordedShare {
    std::mutex mutex;
    int calls = 0;
    Arguments args;
    std::optional<ProxyConfig> proxy;
    std::function<void()> whileSharing;

    ShareDriverFn driver(std::vector<std::string>* order = nullptr) {
        return [this, order](Arguments& a, const std::optional<ProxyConfig>& p) {
            {
                std::lock_guard guard(mutex);
                ++calls;
                args = a.copy();
                proxy = p;
                if (order) order->push_back("share");
            }
            if (whileSharing) whileSharing();
            return a.has("file") ? 0 : 1;
        };
    }
};

class GUIEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        loadKernel();
        guiSeams() = GUISeams{};
        savedServices_ = cliServices();
        // A share that names a retention passes the checks as with the upload addon present.
        cliServices().isAddonLoaded = [](const std::string& name) { return name == "Upload"; };
        cliServices().openHook = [](const std::string& hook) {
            auto writer = std::make_shared<HookFileWriter>(hook);
            return HookSink{makeHookForwarder(writer), [writer] { writer->close(); }};
        };
        setCompatibilityChecker({});
        setPrintSink([this](std::string_view line) {
            std::lock_guard guard(printedMutex_);
            printed_ += line;
        });
    }
    void TearDown() override {
        setPrintSink({});
        guiSeams() = GUISeams{};
        cliServices() = savedServices_;
        setCompatibilityChecker({});
    }

    std::string printed() {
        std::lock_guard guard(printedMutex_);
        return printed_;
    }
    void clearPrinted() {
        std::lock_guard guard(printedMutex_);
        printed_.clear();
    }
    std::vector<std::string> progressLines() {
        std::vector<std::string> lines;
        std::string all = printed();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            std::string line = all.substr(start, end - start);
            if (line.starts_with(GUIProgressManager::PROGRESS_PREFIX)) lines.push_back(line);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return lines;
    }

    // A worker's start: the form's values and the worker flag.
    GUIRunContext worker(Words formWords) const {
        formWords.push_back(WORKER_FLAG);
        return GUIRunContext{formWords, dir_.path() / "pwk", false, false};
    }
    void writeArguments(const std::string& text) { dir_.write("pwk_arguments.txt", text); }

    test::TempDir dir_{"pwk-gui-entry"};
    test::ScopedEnv noWorker_{{{"GUI_WORKER", "1"},
                               {"GUI_FORK", std::nullopt},
                               {"GUI_NO_FORK", std::nullopt},
                               {"PWK_HOOK_URL", std::nullopt},
                               {"HTTP_PROXY", std::nullopt},
                               {"HTTPS_PROXY", std::nullopt},
                               {"ALL_PROXY", std::nullopt},
                               {"NO_PROXY", std::nullopt},
                               {"http_proxy", std::nullopt},
                               {"https_proxy", std::nullopt},
                               {"all_proxy", std::nullopt},
                               {"no_proxy", std::nullopt}}};
    CLIServices savedServices_;
    std::mutex printedMutex_;
    std::string printed_;
};

TEST_F(GUIEntryTest, ARunGetsTheFilesProxyDespiteABrokenHookTheMergeAndTheEnglishRetention) {
    fs::path file = dir_.write("f b.bin", "data");
    writeArguments("--hook '" + (dir_.path() / "missing" / "h.jsonl").string() +
                   "'\n--proxy socks5h://127.0.0.1:9\n--max-downloads 1\n--e2ee\n--timeout 0\n"
                   "--name 'a#b c.txt'  # x\n");
    testing::CaptureLog log("addons.GUI");
    LanguageScope chinese("zh_Hans");
    std::string label = translateRetentionTime("3 days");
    ASSERT_NE(label, "3 days");
    RecordedShare share;
    int code = runGUIMain(share.driver(), worker({file.string(), "-t", label}));

    EXPECT_EQ(code, 0);
    ASSERT_EQ(share.calls, 1);
    ASSERT_TRUE(share.proxy);
    EXPECT_EQ(share.proxy->host, "127.0.0.1");
    EXPECT_EQ(share.proxy->port, 9);
    EXPECT_EQ(share.proxy->protocol, "socks5h");
    // The warning in the user's language, the log line as it stands.
    EXPECT_TRUE(log.contains(addonText("Failed to process early global arguments: ")));
    EXPECT_TRUE(log.contains("Applied early global settings from pwk_arguments.txt"));
    EXPECT_EQ(share.args.str("upload"), "3 days");
    EXPECT_EQ(share.args.integer("maxDownloads"), 1);
    EXPECT_EQ(share.args.integer("timeout"), 0);
    EXPECT_TRUE(share.args.flag("e2ee"));
    // "#" after the first character is part of the words: "--name" takes "a#b c.txt", and
    // "#" and "x" are further paths that do not exist, so the form's file stays.
    EXPECT_EQ(share.args.str("fileName"), "a#b c.txt");
    EXPECT_EQ(share.args.get("file"), Value(file.string()));
}

TEST_F(GUIEntryTest, AHookThatCannotBeOpenedIsLoggedWithoutItsPassword) {
    fs::path file = dir_.write("a.bin", "a");
    writeArguments("--hook 'http://pwk:s3cret@127.0.0.1:1/events'\n");
    cliServices().openHook = [](const std::string& hook) -> HookSink {
        throw ValueError("Missing hostname in URL: " + hook);
    };
    testing::CaptureLog log("addons.GUI");
    RecordedShare share;
    EXPECT_EQ(runGUIMain(share.driver(), worker({file.string(), "--no-upload"})), 0);
    EXPECT_EQ(share.calls, 1);
    ASSERT_TRUE(log.contains("Failed to process early global arguments: Missing hostname"));
    for (const auto& m : log.messages())
        EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST_F(GUIEntryTest, VersionInTheFileEndsTheStartAndUsageErrorsNeverReachTheDriver) {
    fs::path file = dir_.write("a.bin", "a");
    RecordedShare share;
    writeArguments("--version\n");
    EXPECT_EQ(runGUIMain(share.driver(), worker({file.string(), "--no-upload"})), 0);
    EXPECT_NE(printed().find("Parcelwick v" + publicVersion()), std::string::npos);

    writeArguments("--bogus\n");
    try {
        runGUIMain(share.driver(), worker({file.string(), "--no-upload"}));
        ADD_FAILURE() << "no usage error";
    } catch (const ParserExit& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_NE(e.text().find("usage: "), std::string::npos);
        EXPECT_NE(e.text().find("--bogus"), std::string::npos);
    }
    // The form's own fields: one upload mode is required.
    fs::remove(dir_.path() / "pwk_arguments.txt");
    EXPECT_THROW(runGUIMain(share.driver(), worker({file.string()})), UsageError);
    EXPECT_EQ(share.calls, 0);
}

TEST_F(GUIEntryTest, AFileThatCannotBeReadWholeEndsTheRunWithOne) {
    fs::path file = dir_.write("a.bin", "a");
    struct Case {
        std::string name, text, warning;
        bool locked = false, folder = false;
    };
    const std::vector<Case> cases = {
        {"broken quoting", "--max-downloads 1\n--auth-password don't-share\n",
         "Invalid syntax in pwk_arguments.txt line 2"},
        {"invalid UTF-8", "# caf\xe9\n--auth-password secret\n",
         "Error reading pwk_arguments.txt: "},
        {"unreadable", "--auth-password secret\n", "Error reading pwk_arguments.txt: ", true},
        {"a folder of that name", "", "Error reading pwk_arguments.txt: ", false, true},
    };
    fs::path args = dir_.path() / "pwk_arguments.txt";
    for (const auto& c : cases) {
        if (c.locked && ::geteuid() == 0) continue; // root reads any file
        fs::remove_all(args);
        if (c.folder)
            fs::create_directory(args);
        else
            dir_.write("pwk_arguments.txt", c.text);
        ::chmod(args.c_str(), c.locked ? 0 : 0755);
        testing::CaptureLog log("addons.GUI");
        clearPrinted();
        RecordedShare share;
        EXPECT_EQ(runGUIMain(share.driver(), worker({file.string(), "--no-upload"})), 1) << c.name;
        EXPECT_EQ(share.calls, 0) << c.name;
        EXPECT_TRUE(log.contains(c.warning)) << c.name;
        EXPECT_NE(printed().find(c.warning), std::string::npos) << "the console says why";
        ::chmod(args.c_str(), 0755);
    }
}

TEST_F(GUIEntryTest, StepsRunInOrderInTheWindowAndInAnInProcessRun) {
    std::vector<std::string> order;
    auto record = [&order](std::string step) { return [&order, step] { order.push_back(step); }; };
    GUISeams& seams = guiSeams();
    seams.enableErrorReportingByDefault = record("errorReporting");
    seams.reconcileShellIntegrationPreference = record("shellIntegration");
    seams.installInProcessController = record("inProcessController");
    seams.createMenu = [&] {
        order.push_back("menu");
        return List{Value(Dict{{"name", "Help"}})};
    };
    seams.startHookServer = [&] {
        order.push_back("hookServer");
        return std::string("http://pwk-gui:token@127.0.0.1:1/events");
    };
    GUIForm shown;
    seams.runWindow = [&](const GUIForm& form) {
        order.push_back("window");
        shown = form;
        return 0;
    };
    setCompatibilityChecker([&] {
        order.push_back("compatibility");
        return CompatibilityAnswer{true, publicVersion(), publicVersion()};
    });
    seams.applyRecipientConfig = [&](Arguments&) {
        order.push_back("recipient");
        return true;
    };
    seams.consumePendingUpload = [&] {
        order.push_back("pendingUpload");
        return std::optional<PendingUpload>();
    };
    seams.applyPreferences = [&](Arguments&, std::optional<ProxyConfig>&) {
        order.push_back("preferences");
        return true;
    };
    seams.confirmResume = [&](const std::string&, const std::string&) {
        order.push_back("resume");
        return true;
    };
    fs::path file = dir_.write("a.bin", "a");
    RecordedShare share;

    // The window process of worker-process mode: the receiver starts, the window takes over.
    {
        test::ScopedEnv window("GUI_WORKER", std::nullopt);
        EXPECT_EQ(runGUIMain(share.driver(), GUIRunContext{{}, dir_.path() / "pwk", false, false}),
                  0);
        EXPECT_EQ(getEnvRaw("PWK_HOOK_URL"), "http://pwk-gui:token@127.0.0.1:1/events");
    }
    EXPECT_EQ(order, (Words{"errorReporting", "shellIntegration", "menu", "hookServer", "window"}));
    ASSERT_TRUE(shown.parser);
    EXPECT_TRUE(shown.parser->findFlag("--no-upload"));
    EXPECT_EQ(shown.menu.size(), 1u);
    EXPECT_EQ(shown.options.progressPattern, "GUI progress: (\\d+)");
    EXPECT_EQ(shown.options.width, 610);
    EXPECT_EQ(shown.options.height, 630);
    EXPECT_EQ(shown.options.programName, "Parcelwick");

    // An in-process run: the controller goes in before the menus, no receiver starts, and the
    // run's own steps follow in order up to the driver.
    order.clear();
    test::ScopedEnv inProcess("GUI_NO_FORK", "1");
    seams.usesInProcessController = [] { return true; };
    GUIRunContext thread{{file.string(), "-t", "3 days"}, dir_.path() / "pwk", false, true};
    EXPECT_EQ(runGUIMain(share.driver(&order), thread), 0);
    EXPECT_EQ(order, (Words{"errorReporting", "shellIntegration", "inProcessController", "menu",
                            "compatibility", "recipient", "pendingUpload", "preferences", "resume",
                            "share"}));
    EXPECT_TRUE(share.args.flag("resume"));
}

TEST_F(GUIEntryTest, APendingUploadReplacesTheFileAndAnIncompatibleServiceStopsTheRun) {
    fs::path chosen = dir_.write("chosen.bin", "a");
    fs::path pending = dir_.write("pending.bin", "b");
    testing::CaptureLog log("addons.GUI");
    guiSeams().consumePendingUpload = [&] { return PendingUpload{pending.string(), "7 days"}; };
    RecordedShare share;
    EXPECT_EQ(runGUIMain(share.driver(), worker({chosen.string(), "--no-upload"})), 0);
    EXPECT_EQ(share.args.get("file"), Value(pending.string()));
    EXPECT_EQ(share.args.str("upload"), "7 days");
    EXPECT_TRUE(log.contains("P2P\u2192upload: applying pending upload for " + pending.string() +
                             " (7 days)"));

    // A pending upload whose file went away leaves the form's choice.
    guiSeams().consumePendingUpload = [&] {
        return PendingUpload{(dir_.path() / "gone.bin").string(), "7 days"};
    };
    EXPECT_EQ(runGUIMain(share.driver(), worker({chosen.string(), "--no-upload"})), 0);
    EXPECT_EQ(share.args.get("file"), Value(chosen.string()));

    std::string notice;
    guiSeams().showErrorDialog = [&](const std::string& message) { notice = message; };
    setCompatibilityChecker([] { return CompatibilityAnswer{false, "99.0.0", "99.0.0"}; });
    int calls = share.calls;
    EXPECT_EQ(runGUIMain(share.driver(), worker({chosen.string(), "--no-upload"})), 1);
    EXPECT_EQ(share.calls, calls);
    EXPECT_NE(notice.find("VERSION INCOMPATIBLE"), std::string::npos);
}

// Threads of this process, as the kernel counts them.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(GUIEntryTest, RunsInOneProcessLeaveNoThreadsNoObserversAndNoStrayLines) {
    test::ScopedEnv inProcess("GUI_NO_FORK", "1");
    RecordedShare share;
    GUIRunContext failing{
        {(dir_.path() / "missing.bin").string(), "--no-upload"}, dir_.path() / "pwk", false, true};
    int threadsBefore = threadCount();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(runGUIMain(share.driver(), failing), 1);
    EXPECT_EQ(share.calls, 20);
    EXPECT_EQ(threadCount(), threadsBefore);

    // No earlier run's manager still listens: a link prints one full bar, from nobody.
    clearPrinted();
    PWKEvent::shareLinkCreate.trigger({{"link", "http://127.0.0.1:1/x"}});
    PWKEvent::downloadStarted.trigger({});
    PWKEvent::downloadCompleted.trigger({});
    EXPECT_EQ(progressLines(), Words{});

    // The 21st run starts its own bar from 1, with nothing of the runs before.
    fs::path file = dir_.write("a.bin", "a");
    share.whileSharing = [&] {
        ASSERT_TRUE(test::waitFor([&] { return !progressLines().empty(); }));
    };
    GUIRunContext ok{{file.string(), "--no-upload"}, dir_.path() / "pwk", false, true};
    EXPECT_EQ(runGUIMain(share.driver(), ok), 0);
    auto lines = progressLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "GUI progress: 1");
    EXPECT_EQ(threadCount(), threadsBefore);
}

// Every in-process run ends with Stop's interrupt; the arguments file's event file must still
// get the events of the runs that follow, and closes only when the window process ends.
TEST_F(GUIEntryTest, TheArgumentsFilesEventFileGetsEveryInProcessRunsEvents) {
    test::ScopedEnv window({{"GUI_WORKER", std::nullopt}, {"GUI_NO_FORK", "1"}});
    fs::path events = dir_.path() / "events.jsonl";
    writeArguments("--hook " + events.string() + "\n");
    fs::path file = dir_.write("a.bin", "a");
    guiSeams().usesInProcessController = InProcessController::installed;
    int runs = 0;
    auto driver = [&](Arguments&, const std::optional<ProxyConfig>&) {
        ++runs;
        PWKEvent::downloadCompleted.trigger({{"run", runs}});
        // What the share driver reports when Stop ends it.
        PWKEvent::applicationInterrupted.trigger({{"reason", "user-interrupt"}});
        return 0;
    };
    guiSeams().runWindow = [&](const GUIForm&) {
        InProcessController controller;
        for (int i = 0; i < 3; ++i) {
            auto run = controller.start({"/abs/pwk", WORKER_FLAG, file.string(), "--no-upload"});
            EXPECT_EQ(run->wait(), 0);
        }
        return 0;
    };
    EXPECT_EQ(runGUIMain(driver, GUIRunContext{{}, dir_.path() / "pwk", false, false}), 0);
    EXPECT_EQ(runs, 3);
    auto countOf = [&](const std::string& text) {
        std::string all = test::readAll(events);
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    for (int run = 1; run <= 3; ++run)
        EXPECT_EQ(countOf("\"run\": " + std::to_string(run)), 1) << test::readAll(events);
    // The window process's end closes it.
    PWKEvent::applicationShutdown.trigger();
    PWKEvent::downloadCompleted.trigger({{"run", 99}});
    EXPECT_EQ(countOf("\"run\": 99"), 0);
}

TEST(GUIRunMode, ForkBeatsNoForkThenTheStores) {
    struct Case {
        bool fork, noFork, apple, windows;
        std::string release;
        bool inProcess;
    };
    const std::vector<Case> cases = {
        {false, false, false, false, "", false},   {true, true, false, false, "", false},
        {false, true, false, false, "", true},     {true, false, true, true, "10", false},
        {false, false, true, false, "", true},     {false, false, false, true, "10", true},
        {false, false, false, true, "11", false},  {false, false, false, true, "", false},
        {false, false, false, false, "10", false}, {false, true, false, true, "11", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shouldRunInProcess(c.fork, c.noFork, c.apple, c.windows, c.release), c.inProcess)
            << c.fork << c.noFork << c.apple << c.windows << c.release;
    test::ScopedEnv both({{"GUI_FORK", "yes"}, {"GUI_NO_FORK", "1"}});
    guiSeams() = GUISeams{};
    EXPECT_FALSE(shouldRunInProcess());
    test::ScopedEnv noFork("GUI_FORK", "off");
    EXPECT_TRUE(shouldRunInProcess());
}

TEST(GUIDefaultFile, OnlyAPackagesOneDataFileIsPreselected) {
    struct Case {
        std::vector<std::string> files;
        bool packaged;
        std::string expected; // relative to the folder, "" for none
    };
    const std::vector<Case> cases = {
        {{"pwk_arguments.txt"}, true, ""},
        {{"pwk_arguments.txt", "report.pdf"}, true, "report.pdf"},
        {{".env", ".secret", ".credential", "gui_preferences.json", "addons.json", "tunnels.json",
          "i18n.json", "report.pdf"},
         true,
         "report.pdf"},
        {{"a.pdf", "b.pdf"}, true, ""},
        {{"report.pdf"}, false, ""},
        {{"folder/inside.txt"}, true, ""},
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir("pwk-gui-default");
        std::string exe = dir.write("Parcelwick", "binary");
        for (const auto& f : c.files)
            dir.write(f, "x");
        std::string expected = c.expected.empty() ? "" : (dir.path() / c.expected).string();
        EXPECT_EQ(getDefaultSharingFile(fs::path(exe), c.packaged), expected)
            << c.files.size() << " files, packaged " << c.packaged;
    }
    EXPECT_EQ(getDefaultSharingFile(std::nullopt, true), "");
}

TEST(GUISearchPath, DesktopFoldersAreAddedAsElementsNotAsText) {
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {"/opt/usr/bin:/opt/usr/local/bin",
         "/opt/usr/bin:/opt/usr/local/bin:/usr/bin:/usr/local/bin"},
        {"/usr/bin:/bin", "/usr/bin:/bin:/usr/local/bin"},
        {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
        {"", "/usr/bin:/usr/local/bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withDesktopSearchFolders(c.path), c.expected) << c.path;
    EXPECT_EQ(withDesktopSearchFolders("C:\\bin", ';'), "C:\\bin;/usr/bin;/usr/local/bin");
}

TEST(GUIFields, TheFormShowsTheFileAndTheRequiredUploadMode) {
    LanguageScope chinese("zh_Hans");
    ArgumentParser parser("pwk");
    configureGUIParser(parser, "/data/report.pdf");
    const Option* file = nullptr;
    for (const auto& o : parser.options())
        if (o->dest == "file") file = o.get();
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isPositional());
    EXPECT_EQ(file->hints.at("widget"), "FileChooser");
    EXPECT_EQ(file->hints.at("label"), addonText("File or Folder"));
    EXPECT_EQ(file->help, addonText("Choose a file or folder you want to share"));
    EXPECT_EQ(file->defaultValue, Value("/data/report.pdf"));

    const Option* direct = parser.findFlag("--no-upload");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->dest, "noUpload");
    EXPECT_EQ(direct->kind, OptionKind::SWITCH_FALSE);
    EXPECT_EQ(direct->defaultValue, Value(true));
    const Option* upload = parser.findFlag("-t");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->dest, "upload");
    EXPECT_EQ(upload->hints.at("widget"), "Dropdown");
    EXPECT_TRUE(upload->defaultValue.isNull());
    Words values, displays;
    for (const auto& c : upload->choices) {
        values.push_back(c.value);
        displays.push_back(c.display);
    }
    EXPECT_EQ(values, (Words{"3 hours", "6 hours", "12 hours", "1 day", "3 days", "7 days",
                             "14 days", "30 days"}));
    EXPECT_EQ(displays.front(), "3 小时");
    EXPECT_EQ(displays[4], "3 天");

    ASSERT_EQ(parser.mutexGroups().size(), 1u);
    const auto& group = *parser.mutexGroups().front();
    EXPECT_TRUE(group.required());
    EXPECT_EQ(group.container().title(), addonText("Upload mode"));
    EXPECT_EQ(group.initialSelection(), "noUpload");
    EXPECT_EQ(group.options().front()->dest, "noUpload");

    // Without a default file the path is required; with one it may be left out.
    EXPECT_EQ(parser.parseArgs({"--no-upload"}).get("file"), Value("/data/report.pdf"));
    ArgumentParser bare("pwk");
    configureGUIParser(bare, "");
    EXPECT_THROW(bare.parseArgs({"--no-upload"}), UsageError);
    EXPECT_EQ(bare.parseArgs({"x", "-t", "3 天"}).str("upload"), "3 days");
}

TEST(GUIRetention, TranslatedLabelsMapBackAndOthersPassUnchanged) {
    LanguageScope chinese("zh_Hant");
    auto mapping = getRetentionTimeMapping();
    EXPECT_EQ(mapping.size(), 8u);
    for (const auto& english : retentionTimeTexts()) {
        std::string label = translateRetentionTime(english);
        EXPECT_NE(label, english);
        EXPECT_EQ(mapping.at(label), english);
    }
    EXPECT_EQ(translateRetentionTime("2 days"), "2 days");
    EXPECT_EQ(translateRetentionTime(""), "");
    EXPECT_EQ(mapping.count("2 days"), 0u);
}

TEST(GUIAddon, RequiresOnlyTheNeededAddonsTheBuildHasAndLoadsOnlyForAWorker) {
    EXPECT_EQ(guiRequiredAddons({"API", "Tunnels", "ShellIntegration"}), Words{});
    EXPECT_EQ(guiRequiredAddons({"API", "Features", "Upload", "Tunnels"}),
              (Words{"Upload", "Features"}));
    EXPECT_EQ(guiRequiredAddons({"Features"}), Words{"Features"});
    EXPECT_THROW(checkGUIAvailable({"pwk", "a.bin", "--no-upload"}), AddonUnavailableError);
    EXPECT_NO_THROW(checkGUIAvailable({"pwk", "a.bin", "--no-upload", "--ignore-gui"}));

    // Both states through the addons manager, with a fake table: a requirement the table
    // lacks never blocks the form; one it has and that fails does.
    test::TempDir dir("pwk-gui-addon");
    test::ScopedEnv storage("PWK_STORAGE_LOCATION", dir.str());
    StorageLocator locator;
    auto describe = [](std::vector<std::string> built) {
        AddonDescriptor gui = guiAddon(built);
        gui.init = [] {}; // as in a worker
        return gui;
    };
    AddonsManager alone({describe({"API"})}, locator);
    EXPECT_TRUE(alone.loadAddon("GUI"));
    EXPECT_TRUE(alone.getAddonObject("GUI", "runGUI")->objectAs<GUIEntryFn>());

    AddonDescriptor failingUpload{.name = "Upload",
                                  .required = {},
                                  .init = [] { throw AddonUnavailableError("no upload here"); },
                                  .load = {},
                                  .objects = {}};
    AddonsManager withUpload({failingUpload, describe({"Upload", "GUI"})}, locator);
    EXPECT_FALSE(withUpload.loadAddon("GUI"));
}

// The window's toolkit is carried inside the program, so a test program (which carries none)
// sees what a build without it would: the addon refuses to load, and a window run says why.
TEST(GUIAddon, TheWindowIsLoadedOnlyForAWindowRunAndAMissingModuleIsSaid) {
    GUISeams& seams = guiSeams();
    auto kept = seams.runWindow;
    struct Restore {
        GUISeams& seams;
        std::function<int(const GUIForm&)> runWindow;
        ~Restore() { seams.runWindow = runWindow; }
    } restore{seams, kept};
    seams.runWindow = nullptr;
    test::ScopedEnv display({{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", ""}});

    // A display alone does not make a window: this program carries no module.
    EXPECT_THROW(checkGUIAvailable({"pwk", "a.bin"}), AddonUnavailableError);
    EXPECT_NO_THROW(checkGUIAvailable({"pwk", "a.bin", "--ignore-gui"}));

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool windowInstalled;
        bool runs;
        bool saysWhy;
    };
    const std::vector<Case> cases = {
        {"worker", {"pwk", "a.bin", "--ignore-gui"}, false, true, false},
        {"window side linked in", {"pwk", "a.bin"}, true, true, false},
        {"window run without the module", {"pwk", "a.bin"}, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seams.runWindow = c.windowInstalled ? [](const GUIForm&) { return 0; }
                                            : std::function<int(const GUIForm&)>();
        ::testing::internal::CaptureStdout();
        bool runs = loadWindowForRun(c.arguments);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(printed.find("The window cannot be opened: ") != std::string::npos, c.saysWhy)
            << printed;
        if (c.saysWhy) {
            EXPECT_NE(printed.find("pwk-toolkit.so"), std::string::npos) << printed;
        }
    }
}

} // namespace
} // namespace pwk
