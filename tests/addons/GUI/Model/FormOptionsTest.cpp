#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "addons/GUI/Model/FormOptions.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

TEST(FormOptions, LanguageNamesAndFolders) {
    struct Case {
        std::string code;
        std::string language;
    };
    const Case cases[] = {{"en", "english"},
                          {"zh_Hant", "traditional-chinese"},
                          {"zh_Hans", "simplified-chinese"},
                          {"zh_TW", "english"},
                          {"", "english"},
                          {"fr", "english"}};
    for (const auto& c : cases)
        EXPECT_EQ(getFormLanguage(c.code), c.language) << c.code;

    FormOptions o = formOptions(std::filesystem::path("/opt/pwk"), "/opt/pwk/static", "zh_Hans");
    EXPECT_EQ(o.programName, "Parcelwick");
    EXPECT_EQ(o.description, "Parcelwick makes file sharing fast, simple, and secure.");
    EXPECT_EQ(o.width, 610);
    EXPECT_EQ(o.height, 630);
    EXPECT_EQ(o.language, "simplified-chinese");
    EXPECT_EQ(o.languageDir, "/opt/pwk/locales/gui");
    EXPECT_EQ(o.imageDir, "/opt/pwk/static/assets/gui");
    EXPECT_EQ(o.progressPattern, "GUI progress: (\\d+)");
    EXPECT_TRUE(o.hideProgressLines);
    EXPECT_TRUE(o.clearConsoleBeforeRun);
    EXPECT_FALSE(o.previewWarning);
    EXPECT_FALSE(o.confirmStop);
    EXPECT_EQ(formOptions(std::nullopt, "static", "en").languageDir, "locales/gui");
    EXPECT_EQ(formOptions(std::filesystem::path(), "static", "en").languageDir, "locales/gui");
}

TEST(FormTexts, TheShippedLanguageFilesTranslateTheButtonsAndFallBackToEnglish) {
    std::filesystem::path shipped = std::filesystem::path(PWK_SOURCE_DIR) / "locales" / "gui";
    EXPECT_EQ(FormTexts(shipped, "english").get("&Start"), "&Start");
    for (const char* language : {"traditional-chinese", "simplified-chinese"}) {
        FormTexts texts(shipped, language);
        for (const char* english : {"&Start", "S&top", "&Restart", "&Browse", "Running", "Finished",
                                    "Stopped", "Failed (exit status {status})"}) {
            EXPECT_NE(texts.get(english), english) << language << ": " << english;
        }
        EXPECT_EQ(texts.get("no such text"), "no such text");
    }
    test::TempDir dir("pwk-gui-texts");
    dir.write("broken.json", "{not json");
    EXPECT_EQ(FormTexts(dir.path(), "broken").get("&Start"), "&Start");
    EXPECT_EQ(FormTexts(dir.path(), "missing").get("&Start"), "&Start");
}

} // namespace
} // namespace pwk::gui
