/*
 * Fills the form window's fixed settings and loads the translations of its own labels. The
 * language name picked from the language code also names the JSON table, so formOptions yields
 * both values the FormTexts constructor needs. The table is read once, in that constructor; get
 * only looks into the resulting map.
 */
#include "addons/GUI/Model/FormOptions.h"

#include <fstream>
#include <sstream>

#include "addons/GUI/Model/ConsoleFeed.h"
#include "addons/GUI/Model/Types.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"

namespace pwk::gui {

std::string getFormLanguage(const std::string& languageCode) {
    if (languageCode == "zh_Hant") return "traditional-chinese";
    if (languageCode == "zh_Hans") return "simplified-chinese";
    return "english";
}

FormOptions formOptions(const std::optional<std::filesystem::path>& baseDir,
                        const std::filesystem::path& staticRoot, const std::string& languageCode) {
    FormOptions o;
    o.programName = addonText("Parcelwick");
    o.description = addonText("Parcelwick makes file sharing fast, simple, and secure.");
    o.language = getFormLanguage(languageCode);
    std::filesystem::path relative = std::filesystem::path("locales") / "gui";
    // The relative form is resolved against the working directory once a file in it is opened.
    o.languageDir = baseDir && !baseDir->empty() ? *baseDir / relative : relative;
    o.imageDir = staticRoot / "assets" / "gui";
    o.progressPattern = PROGRESS_PATTERN;
    o.consoleLines = consoleLineLimit(getEnvRaw(CONSOLE_LINES_ENV));
    return o;
}

FormTexts::FormTexts(const std::filesystem::path& languageDir, const std::string& language) {
    auto file = languageDir / (language + ".json");
    // A std::exception from reading or parsing ends here, so a broken table costs translations and
    // not the window.
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        std::ostringstream text;
        text << in.rdbuf();
        Value table = parseJson(text.str());
        if (!table.isDict()) return;
        for (const auto& [key, value] : table.asDict()) {
            // Values that are not strings are skipped singly; the other entries still load.
            if (value.isString()) texts_[key] = value.asString();
        }
    } catch (const std::exception& e) {
        getLogger("addons.GUI").debug("No window texts from {}: {}", file.string(), e.what());
    }
}

std::string FormTexts::get(const std::string& english) const {
    auto it = texts_.find(english);
    // An empty translation counts as missing, so it cannot blank a label.
    return it == texts_.end() || it->second.empty() ? english : it->second;
}

} // namespace pwk::gui
