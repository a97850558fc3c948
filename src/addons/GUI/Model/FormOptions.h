#pragma once

// The window's fixed options, and the texts of the window layer itself (its buttons and run
// states) from the language files under the language folder.
//
//   FormOptions o = formOptions(settings.baseDir(), settings.staticRoot(), currentLanguage);
//   FormTexts texts(o.languageDir, o.language);
//   button->SetLabel(texts.get("&Start"));

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pwk::gui {

struct FormOptions {
    std::string programName; // translated
    std::string description; // translated
    int width = 610;
    int height = 630;
    std::string language; // the layer's language name ("english", ...)
    std::filesystem::path languageDir;
    std::filesystem::path imageDir;
    std::string progressPattern;
    bool hideProgressLines = true;
    bool clearConsoleBeforeRun = true;
    bool previewWarning = false;
    bool confirmStop = false;
    // The console keeps this many of a run's last lines (PWK_GUI_CONSOLE_LINES).
    std::size_t consoleLines = 5000;
};

// "en" gives "english", "zh_Hant" "traditional-chinese", "zh_Hans" "simplified-chinese",
// anything else "english".
std::string getFormLanguage(const std::string& languageCode);

// `baseDir` empty or absent: the language folder is the relative "locales/gui".
FormOptions formOptions(const std::optional<std::filesystem::path>& baseDir,
                        const std::filesystem::path& staticRoot, const std::string& languageCode);

// The layer's texts in one language: "{languageDir}/{language}.json", an object from the
// English text to its translation. A missing file, a broken one or a missing entry gives the
// English text.
class FormTexts {
public:
    FormTexts() = default;
    FormTexts(const std::filesystem::path& languageDir, const std::string& language);

    std::string get(const std::string& english) const;

private:
    std::map<std::string, std::string> texts_;
};

} // namespace pwk::gui
