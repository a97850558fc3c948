/*
 * Defines the form's fields as ordinary parser options, so one definition carries both the widget
 * hints and the rules for parsing a run's words. Retention times are shown translated but travel
 * as their English labels. The helpers here convert between the two, and the type function of `-t`
 * uses the reverse mapping while parsing.
 */
#include "addons/GUI/GUIFields.h"

#include "bases/CLI/ArgumentParser.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Settings/Settings.h"
#include "bases/Utils/Console.h"

namespace pwk {

std::vector<std::string> retentionTimeTexts() {
    std::vector<std::string> texts;
    for (const auto& r : retentionTimes())
        texts.push_back(r.label);
    return texts;
}

std::string translateRetentionTime(const std::string& timeStr) {
    for (const auto& r : retentionTimes())
        if (r.label == timeStr) return translateText(r.label);
    return timeStr;
}

std::map<std::string, std::string> getRetentionTimeMapping() {
    std::map<std::string, std::string> mapping;
    // emplace keeps the first entry: if two labels shared one translation, it would stand for the
    // earlier label.
    for (const auto& r : retentionTimes())
        mapping.emplace(translateText(r.label), r.label);
    return mapping;
}

void configureGUIParser(ArgumentParser& parser, const std::string& defaultFile) {
    // Without a default the user must name a file; with one the word may be left out and the
    // default stands in.
    Option& file = parser.addPositional("file", defaultFile.empty() ? Nargs::ONE : Nargs::OPTIONAL,
                                        "", addonText("Choose a file or folder you want to share"),
                                        defaultFile.empty() ? Value() : Value(defaultFile));
    file.hints["label"] = addonText("File or Folder");
    file.hints["widget"] = "FileChooser";

    ArgumentGroup& section = parser.addArgumentGroup(addonText("Upload mode"));
    MutuallyExclusiveGroup& mode = section.addMutuallyExclusiveGroup(true);
    Option& direct = mode.addNegatedSwitch({"--no-upload"}, "noUpload", "");
    direct.hints["label"] =
        addonText("Directly share file (P2P, need to keep running for the others download)");

    Option upload;
    upload.flags = {"-t"};
    upload.dest = "upload";
    upload.kind = OptionKind::VALUE;
    upload.help = addonText("Share duration after upload");
    upload.hints["label"] = addonText("Upload file to Parcelwick server to share it");
    upload.hints["widget"] = "Dropdown";
    for (const auto& text : retentionTimeTexts())
        upload.choices.push_back(Choice{text, translateRetentionTime(text)});
    // A form may hand back the label it showed: it stands for its English text.
    upload.type = [](const std::string& word) -> Value {
        // Built anew at each conversion instead of being captured with the option. With Chinese
        // active, "3 天" becomes "3 days", while "3 days" is no key and passes unchanged.
        auto mapping = getRetentionTimeMapping();
        auto it = mapping.find(word);
        return Value(it == mapping.end() ? word : it->second);
    };
    mode.addOption(std::move(upload));
    // Relies on `--no-upload` having been added first; putting another option before it would
    // change the form's initial selection.
    mode.setInitialSelection(mode.options().front()->dest);
}

} // namespace pwk
