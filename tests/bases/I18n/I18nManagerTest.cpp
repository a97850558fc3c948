/*
 * Tests how a manager chooses its language, looks texts up and saves a changed choice. The fixture
 * clears the language variables, and make() then initializes a new manager over a scratch config
 * file and a folder of catalogues, so a test prepares the environment and the config first.
 * Failures of the config or a catalogue are expected to show up in the captured log while lookups
 * go on in English. Tests of the free functions use the shared instance instead, and initialize it
 * themselves before relying on it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bases/I18n/I18nManager.h"
#include "bases/I18n/TestSupport.h"
#include "bases/Utils/Console.h"

namespace pwk {
namespace {

using test::LogCapture;
using test::ScopedEnv;

// The managers here read one byte order; the reader's own tests cover both.
const std::filesystem::path LITTLE_CATALOGUES = std::filesystem::path(PWK_TEST_CATALOGUES) / "little";
const std::filesystem::path BUILT_LOCALES = std::filesystem::path(PWK_BINARY_DIR) / "locales";

// A manager over a scratch "i18n.json" and the test catalogues, with the language settings of
// the environment cleared so the host's locale does not leak in.
class ManagerTest : public ::testing::Test {
protected:
    // A value of nullopt stands for an unset variable. Tests that need a language set it with a
    // further ScopedEnv of their own before they call make().
    ScopedEnv pwkLanguage{"PWK_LANGUAGE", std::nullopt};
    ScopedEnv lcAll{"LC_ALL", std::nullopt};
    ScopedEnv lcMessages{"LC_MESSAGES", std::nullopt};
    ScopedEnv lang{"LANG", std::nullopt};
    ScopedEnv language{"LANGUAGE", std::nullopt};
    test::TempDir scratch{"pwk-i18n"};
    // Counts the calls of the storage callback handed out by paths().
    int ensureCalls = 0;

    // The callback only counts and creates no folder. It captures the fixture, so it may be called
    // only while the fixture lives.
    I18nPaths paths(std::filesystem::path localeDir = LITTLE_CATALOGUES) {
        return {scratch.path() / "store" / "i18n.json", std::move(localeDir),
                [this] { ++ensureCalls; }};
    }
    // Must name the same file as paths() does, or the tests would write and read a config the
    // manager never sees.
    std::filesystem::path configPath() const { return scratch.path() / "store" / "i18n.json"; }
    void writeConfig(const std::string& json) { test::writeFile(configPath(), json); }

    // Gives a manager separate from the shared instance, so calling it twice in one test shows
    // what survives in the file and not in memory.
    std::unique_ptr<CatalogI18nManager> make(std::filesystem::path localeDir = LITTLE_CATALOGUES) {
        auto m = std::make_unique<CatalogI18nManager>();
        m->initialize(paths(std::move(localeDir)));
        return m;
    }
};

// The order of precedence is PWK_LANGUAGE, then the saved language, then detection from LANG. A
// source that is present but unusable does not always pass to the next: a saved "ja" gives "en"
// even with LANG set to zh_TW, while a file that cannot be parsed is treated like a missing one
// and detection runs. The code "fr" is accepted from the environment though it is not in the
// supported list.
TEST_F(ManagerTest, ChoosesTheLanguage) {
    struct Case {
        const char* what;
        std::optional<std::string> pwkLanguage, config, systemLang;
        const char* expected;
    } cases[] = {
        {"environment wins over the file", "zh-TW", R"({"language": "zh_Hans"})", {}, "zh_Hant"},
        {"environment skips the support test", "fr", {}, {}, "fr"},
        {"environment en-GB", "en-GB", {}, "zh_TW", "en"},
        {"environment locale name with codeset", "zh_TW.UTF-8", {}, {}, "zh_Hant"},
        {"environment locale name with modifier", "zh_CN@stroke", {}, "zh_TW", "zh_Hans"},
        {"saved language",
         {},
         R"({"language": "zh_Hans", "auto_detect": true})",
         "zh_TW",
         "zh_Hans"},
        {"unsupported saved language", {}, R"({"language": "ja"})", "zh_TW", "en"},
        {"no detection without language", {}, R"({"auto_detect": false})", "zh_TW", "en"},
        {"detection when switched on", {}, R"({"auto_detect": true})", "zh_TW.UTF-8", "zh_Hant"},
        {"detection when the switch is missing", {}, R"({"other": 1})", "zh_CN", "zh_Hans"},
        {"detection for an empty object", {}, "{}", "zh_HK", "zh_Hant"},
        {"no file, zh_HK", {}, {}, "zh_HK", "zh_Hant"},
        {"no file, de_DE", {}, {}, "de_DE", "en"},
        {"broken file detects", {}, "{not json", "zh_SG", "zh_Hans"},
        {"top level not an object", {}, R"(["zh_Hans"])", "zh_TW", "zh_Hant"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("PWK_LANGUAGE", c.pwkLanguage);
        ScopedEnv sys("LANG", c.systemLang);
        std::error_code ec;
        // All rows share one scratch folder, so the file of the row before has to go, or a row
        // without a config would read it. The error code overload keeps an absent file from
        // throwing.
        std::filesystem::remove(configPath(), ec);
        if (c.config) writeConfig(*c.config);
        EXPECT_EQ(make()->getLanguage(), c.expected) << c.what;
    }
}

TEST_F(ManagerTest, WarnsAboutAnUnsupportedSavedLanguage) {
    writeConfig(R"({"language": "ja"})");
    // The capture has to exist before make(), because the saved language is checked during
    // initialize.
    LogCapture logs;
    auto m = make();
    EXPECT_EQ(m->getLanguage(), "en");
    EXPECT_TRUE(logs.has(LogLevel::WARNING, "Language 'ja' is not supported, falling back to 'en'"))
        << logs.dump();
}

TEST_F(ManagerTest, WarnsAboutABrokenConfig) {
    writeConfig("{not json");
    LogCapture logs;
    make();
    EXPECT_TRUE(logs.hasLevel(LogLevel::WARNING)) << logs.dump();
    // Only the fixed start and end of the message are compared; the error detail between them is
    // left open.
    EXPECT_NE(logs.dump().find("Failed to load i18n config: "), std::string::npos);
    EXPECT_NE(logs.dump().find(", using defaults"), std::string::npos);
}

TEST_F(ManagerTest, TranslatesByLanguageAndDomain) {
    ScopedEnv env("PWK_LANGUAGE", "zh_Hant");
    auto m = make();
    EXPECT_EQ(m->_("Hello"), "你好");
    EXPECT_EQ(m->_("Hello", "messages"), "你好");
    EXPECT_EQ(m->_("Not in the catalogue"), "Not in the catalogue");
    // The empty id belongs to the catalogue's header entry, so a plain lookup that did not exclude
    // it would show the header to the user.
    EXPECT_EQ(m->_(""), "");
    EXPECT_EQ(m->_("Save"), "Save"); // only under a context
    EXPECT_EQ(m->ngettext("{n} file", "{n} files", 5), "{n} 個檔案");
    // zh_Hant has no "addons" catalogue: addon texts stay English, core texts do not.
    LogCapture logs;
    // The capture began after make(), so the debug line checked below comes from this lookup: the
    // addons catalogue is looked for on first use and not during initialize.
    EXPECT_EQ(m->_("Hello", ADDONS_DOMAIN), "Hello");
    EXPECT_EQ(m->_("Hello"), "你好");
    std::string missing = (LITTLE_CATALOGUES / "zh_Hant" / "LC_MESSAGES" / "addons.mo").string();
    EXPECT_TRUE(
        logs.has(LogLevel::DEBUG, "Translation file not found: " + missing + ", using fallback"))
        << logs.dump();
}

TEST_F(ManagerTest, AddonDomainHasItsOwnCatalogue) {
    ScopedEnv env("PWK_LANGUAGE", "zh-CN");
    auto m = make();
    // The same id has a different translation in each domain, which shows that the catalogues are
    // kept apart and that loading one does not replace the other.
    EXPECT_EQ(m->_("Hello", ADDONS_DOMAIN), "你好（插件）");
    EXPECT_EQ(m->_("Hello"), "你好（简体）");
}

TEST_F(ManagerTest, UntranslatedPluralsFollowTheCount) {
    ScopedEnv env("PWK_LANGUAGE", "fr");
    auto m = make();
    EXPECT_EQ(m->getLanguage(), "fr");
    EXPECT_EQ(m->_("Hello"), "Hello");
    EXPECT_EQ(m->ngettext("{n} file", "{n} files", 1), "{n} file");
    // Without a catalogue the English rule applies: 1 takes the singular and other counts the
    // plural, so 0 gives "files" although French itself would use the singular.
    EXPECT_EQ(m->ngettext("{n} file", "{n} files", 0), "{n} files");
    EXPECT_EQ(m->ngettext("{n} file", "{n} files", 2), "{n} files");
}

TEST_F(ManagerTest, BrokenCatalogueGivesEnglish) {
    test::TempDir locales{"pwk-i18n"};
    auto broken = locales.path() / "zh_Hant" / "LC_MESSAGES" / "messages.mo";
    std::string good = test::readFile(LITTLE_CATALOGUES / "zh_Hant" / "LC_MESSAGES" / "messages.mo");
    // Half a file still exists and can be opened, so the failure arises in parsing and must be
    // caught by the manager, not thrown at the caller of the lookup.
    test::writeFile(broken, good.substr(0, good.size() / 2)); // truncated
    ScopedEnv env("PWK_LANGUAGE", "zh_Hant");
    LogCapture logs;
    auto m = make(locales.path());
    EXPECT_EQ(m->_("Hello"), "Hello");
    EXPECT_EQ(m->ngettext("{n} file", "{n} files", 3), "{n} files");
    EXPECT_NE(
        logs.dump().find("WARNING Failed to load translation for zh_Hant (domain: messages): "),
        std::string::npos)
        << logs.dump();
    // A directory where the file should be is just as broken, and not fatal either.
    test::TempDir other{"pwk-i18n"};
    // The last component becomes a folder too, so a check for mere existence passes and the
    // failure comes on reading.
    std::filesystem::create_directories(other.path() / "zh_Hant" / "LC_MESSAGES" / "messages.mo");
    EXPECT_EQ(make(other.path())->_("Hello"), "Hello");
}

TEST_F(ManagerTest, CodesThatAreNotPlainNamesFindNoCatalogue) {
    // A catalogue reachable through "..": the code must not be allowed to walk there.
    test::TempDir root{"pwk-i18n"};
    std::filesystem::create_directories(root.path() / "inner");
    std::filesystem::copy(LITTLE_CATALOGUES / "zh_Hant", root.path() / "zh_Hant",
                          std::filesystem::copy_options::recursive);
    ScopedEnv env("PWK_LANGUAGE", "../zh_Hant");
    auto m = make(root.path() / "inner");
    // The code is kept as the language, only lowercased, since codes from the environment are not
    // held against the supported list. The lookup below then answers in English.
    EXPECT_EQ(m->getLanguage(), "../zh_hant");
    EXPECT_EQ(m->_("Hello"), "Hello");
}

TEST_F(ManagerTest, SetLanguageSavesAndKeepsOtherMembers) {
    // The members stand in an order that is neither the default one nor sorted in full, and
    // include a non-ASCII key and nested values, so a save that rebuilt the file from known
    // settings would be noticed.
    writeConfig("{\n  \"auto_detect\": false,\n  \"language\": \"en\",\n  \"théme\": \"暗\",\n"
                "  \"nested\": {\"a\": [1, 2.5, null]}\n}");
    auto m = make();
    EXPECT_EQ(m->getLanguage(), "en");
    LogCapture logs;
    m->setLanguage("zh-hans");
    EXPECT_EQ(m->getLanguage(), "zh_Hans");
    // A lookup after the change must use the new language's catalogue, not one kept from "en".
    EXPECT_EQ(m->_("Hello"), "你好（简体）");
    EXPECT_TRUE(logs.has(LogLevel::INFO, "Language changed to: zh_Hans")) << logs.dump();
    // Loading and one save together make exactly one call.
    EXPECT_EQ(ensureCalls, 1);
    std::string saved = test::readFile(configPath());
    // Just the value of "language" differs; the nested array is spread over lines by the two-space
    // indent, non-ASCII text stays unescaped and no newline ends the file.
    EXPECT_EQ(saved,
              "{\n  \"auto_detect\": false,\n  \"language\": \"zh_Hans\",\n  \"théme\": \"暗\",\n"
              "  \"nested\": {\n    \"a\": [\n      1,\n      2.5,\n      null\n    ]\n  }\n}");
    // Byte for byte what Python writes for the same content.
    std::string python = test::runCommand(
        "python3 " + test::shellQuote(std::string(PWK_FIXTURES_DIR) + "/i18n/json_indent2.py") +
        " " + test::shellQuote(configPath().string()));
    EXPECT_EQ(saved, python);
}

TEST_F(ManagerTest, SetLanguageWritesTheDefaultsWhenThereIsNoFile) {
    auto m = make();
    m->setLanguage("zh_TW");
    // The comparison is on the text, so the order of the default members counts as well as their
    // values.
    EXPECT_EQ(
        test::readFile(configPath()),
        "{\n  \"language\": \"zh_Hant\",\n  \"auto_detect\": true,\n"
        "  \"supported_languages\": [\n    \"en\",\n    \"zh_Hant\",\n    \"zh_Hans\"\n  ]\n}");
    // A new manager reads the choice back.
    EXPECT_EQ(make()->getLanguage(), "zh_Hant");
}

TEST_F(ManagerTest, UnsupportedLanguageChangesNothing) {
    writeConfig(R"({"language": "zh_Hant"})");
    auto m = make();
    LogCapture logs;
    m->setLanguage("ja");
    EXPECT_TRUE(logs.has(LogLevel::WARNING, "Unsupported language: ja, ignoring")) << logs.dump();
    EXPECT_EQ(m->getLanguage(), "zh_Hant");
    // The file is still in its compact form. A save would have indented it, so this also catches a
    // rewrite that stores the same language.
    EXPECT_EQ(test::readFile(configPath()), R"({"language": "zh_Hant"})");
}

TEST_F(ManagerTest, SaveFailureKeepsTheLanguageForThisRun) {
    auto m = std::make_unique<CatalogI18nManager>();
    // A folder where the file should be cannot be written as a file.
    std::filesystem::create_directories(scratch.path() / "blocked" / "i18n.json");
    m->initialize({scratch.path() / "blocked" / "i18n.json", LITTLE_CATALOGUES, {}});
    LogCapture logs;
    m->setLanguage("zh_Hant");
    // The change in memory does not depend on the save: the error is logged, the new language
    // stays in use and the change is still announced.
    EXPECT_EQ(m->getLanguage(), "zh_Hant");
    EXPECT_NE(logs.dump().find("ERROR Failed to save i18n config: "), std::string::npos)
        << logs.dump();
    EXPECT_TRUE(logs.has(LogLevel::INFO, "Language changed to: zh_Hant"));
}

TEST_F(ManagerTest, BrokenTranslationFormatsTheEnglishText) {
    ScopedEnv env("PWK_LANGUAGE", "zh_Hant");
    auto m = make();
    // The zh_Hant fixture translates "Hello {name}" as "你好 {nmae}".
    EXPECT_EQ(m->_("Hello {name}"), "你好 {nmae}");
    // formatTranslation takes no manager and goes through the shared instance, so the local one
    // above cannot serve. The instance is initialized after the environment is set, because that
    // is when it picks its language.
    auto& active = CatalogI18nManager::getInstance();
    active.initialize(paths());
    LogCapture logs;
    // The translation asks for an argument "nmae" that was not passed, so formatting it fails. The
    // English text is then formatted with the same arguments and gives "Hello Ann".
    EXPECT_EQ(formatTranslation("Hello {name}", fmt::arg("name", "Ann")), "Hello Ann");
    EXPECT_TRUE(logs.hasLevel(LogLevel::WARNING)) << logs.dump();
    EXPECT_EQ(formatTranslation("Progress"), "進度");
}

TEST_F(ManagerTest, LookupsFromManyThreads) {
    ScopedEnv env("PWK_LANGUAGE", "zh_Hant");
    // No lookup is made before the threads start, so the first search for the addons catalogue
    // happens while they compete.
    auto m = make();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference, which holds because the threads are joined before those locals
        // end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (m->_("Hello") != "你好") ++wrong;
                // Odd threads ask the addons domain and get the English text, even ones get the
                // translation. Either way the result must not be empty. Eight threads with 500
                // rounds of two lookups make 8000 in all.
                if (m->_("Hello", t % 2 ? ADDONS_DOMAIN : MESSAGES_DOMAIN).empty()) ++wrong;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DummyManagerTest, TranslatesNothing) {
    ScopedEnv env("PWK_LANGUAGE", std::nullopt);
    DummyI18nManager m;
    EXPECT_EQ(m.getLanguage(), "en");
    EXPECT_EQ(m._("Hello"), "Hello");
    EXPECT_EQ(m.ngettext("a", "b", 1), "a");
    EXPECT_EQ(m.ngettext("a", "b", 0), "b");
    EXPECT_EQ(m.getSupportedLanguages(), std::vector<std::string>{"en"});
    LogCapture logs;
    // Even a code that the catalogue manager supports is turned down here, with a warning and no
    // change of language.
    m.setLanguage("zh_Hant");
    EXPECT_TRUE(logs.hasLevel(LogLevel::WARNING));
    EXPECT_EQ(m.getLanguage(), "en");
}

// The program's own catalogues, compiled by the build: every text has its translations.
TEST_F(ManagerTest, ShippedCataloguesTranslateTheProgramsTexts) {
    struct Case {
        const char* lang;
        const char* msgid;
        const char* expected;
    } cases[] = {
        {"zh_Hant", "Please try again or try later.", "請重試或稍後再試。"},
        {"zh_Hans", "Please try again or try later.", "请重试或稍后再试。"},
        {"zh_Hant", "The link has been copied to the clipboard.", "連結已複製到剪貼簿。"},
        {"zh_Hans", "Progress", "进度"},
        {"zh_Hant", "We will fix the problem as soon as possible.\n", "我們會盡快修正這個問題。\n"},
        {"en", "Progress", "Progress"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("PWK_LANGUAGE", c.lang);
        // A new manager is made for each row, after the row's language has been set.
        EXPECT_EQ(make(BUILT_LOCALES)->_(c.msgid), c.expected) << c.lang << " " << c.msgid;
    }
    // Every entry of the sources is translated in both Chinese catalogues, with the same fields.
    for (const char* lang : {"zh_Hant", "zh_Hans"}) {
        ScopedEnv env("PWK_LANGUAGE", lang);
        auto m = make(BUILT_LOCALES);
        std::string po = test::readFile(std::filesystem::path(PWK_SOURCE_DIR) / "locales" / "en" /
                                        "LC_MESSAGES" / "messages.po");
        int count = 0;
        // The leading newline ties the match to the start of a line, and the space and quote after
        // the keyword keep "msgid_plural" out. The pattern is 8 characters long, which is why the
        // id starts at at + 8.
        for (std::size_t at = po.find("\nmsgid \""); at != std::string::npos;
             at = po.find("\nmsgid \"", at + 1)) {
            // Single-line ids only; the multi-line ones are checked in the table above.
            std::size_t start = at + 8, end = po.find("\"\n", start);
            std::string id = po.substr(start, end - start);
            // An empty id is the header or the first line of a multi-line id. An id with a
            // backslash is in its escaped form, which would not match the text used for the
            // lookup.
            if (id.empty() || id.find('\\') != std::string::npos) continue;
            // A missing translation comes back as the id itself, so inequality stands for
            // translated. An entry whose translation equals the English would fail here too.
            EXPECT_NE(m->_(id), id) << lang << ": " << id;
            ++count;
        }
        // Guards against a scan that matches few or no entries and would pass without checking
        // anything.
        EXPECT_GE(count, 15);
    }
}

TEST_F(ManagerTest, SupportedLanguagesAreACopy) {
    auto m = make();
    auto codes = m->getSupportedLanguages();
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "zh_Hant", "zh_Hans"}));
    // Emptying the returned list must not reach the manager's own.
    codes.clear();
    EXPECT_EQ(m->getSupportedLanguages().size(), 3u);
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

TEST_F(ManagerTest, DefaultPathsFindTheCompiledCatalogues) {
    I18nPaths p = defaultI18nPaths();
    EXPECT_EQ(p.configPath.filename(), "i18n.json");
    EXPECT_TRUE(std::filesystem::exists(p.localeDir / "zh_Hant" / "LC_MESSAGES" / "messages.mo"))
        << p.localeDir;
    // The callback is tested for being set but is not called.
    EXPECT_TRUE(p.ensureStorageDir);
}

TEST_F(ManagerTest, UtilitiesTranslateThroughTheActiveManager) {
    ScopedEnv env("PWK_LANGUAGE", "zh_Hant");
    CatalogI18nManager::getInstance().initialize(paths(BUILT_LOCALES));
    // From here translateText reaches the catalogues through the installed translator. That hook
    // is global, so the last line of the test resets it for the tests that follow in the same
    // process.
    installUtilsTranslator();
    EXPECT_EQ(translateText("Please try again or try later."), "請重試或稍後再試。");
    EXPECT_EQ(_("The link has been copied to the clipboard."), "連結已複製到剪貼簿。");
    setTranslator({});
}

TEST_F(ManagerTest, AddonTextsAreLookedUpInTheAddonsCatalogue) {
    ScopedEnv env("PWK_LANGUAGE", "zh_Hant");
    CatalogI18nManager::getInstance().initialize(paths(BUILT_LOCALES));
    const char* help = "Set preferred tunnel for future runs. Available: {tunnels}";
    // The translated pattern keeps the {tunnels} field, which is filled after the lookup;
    // addonText below returns the same pattern with the field still in place.
    EXPECT_EQ(formatAddonText(help, fmt::arg("tunnels", "bore, default")),
              "設定之後執行時優先使用的通道。可用的通道：bore, default");
    EXPECT_EQ(addonText(N_ADDON(help)), "設定之後執行時優先使用的通道。可用的通道：{tunnels}");
    EXPECT_EQ(_(help), help); // not a text of the core
    // A miss in the addons catalogue does not go on to the core one. It gives the English text,
    // and for plurals the form that fits the count.
    EXPECT_EQ(addonText("Progress"), "Progress"); // not a text of the addons
    EXPECT_EQ(addonNgettext("{n} file", "{n} files", 2), "{n} files");
}

} // namespace
} // namespace pwk
