#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "addons/GUI/Model/FormModel.h"
#include "bases/CLI/ArgumentParser.h"

namespace pwk::gui {
namespace {

// The form's shape: a file operand with a chooser, and a required choice between sharing
// directly and uploading for a retention time.
std::unique_ptr<ArgumentParser> formParser() {
    auto parser = std::make_unique<ArgumentParser>("Parcelwick", "", false);
    Option& file = parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
    file.hints = {{"widget", "FileChooser"}, {"label", "File or Folder"}};
    auto& group = parser->addMutuallyExclusiveGroup(true);
    group.addNegatedSwitch({"--no-upload"}, "noUpload", "Directly share file");
    Option& upload = group.addValue({"-t"}, "upload", "upload", "Share duration after upload");
    upload.hints = {{"widget", "Dropdown"}, {"label", "Upload file"}};
    upload.choices = {{"3 hours", "3 小時"}, {"1 day", "1 天"}, {"3 days", "3 天"}};
    Option& name = parser->addValue({"--name"}, "fileName", "NAME", "Download name");
    name.hints = {{"widget", "Dropdown"}}; // without choices
    parser->addSwitch({"--e2ee"}, "e2ee", "Encrypt");
    group.setInitialSelection("noUpload");
    return parser;
}

TEST(FormModel, FieldsTakeTheirWidgetsLabelsAndStartingValuesFromTheParser) {
    auto parser = formParser();
    FormModel form(*parser);
    ASSERT_EQ(form.fields().size(), 5u);
    const FormField* file = form.field("file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->widget, WidgetKind::FILE_CHOOSER);
    EXPECT_EQ(file->label, "File or Folder");
    EXPECT_EQ(form.field("noUpload")->widget, WidgetKind::RADIO_ONLY);
    EXPECT_EQ(form.field("upload")->widget, WidgetKind::DROPDOWN);
    EXPECT_EQ(form.field("fileName")->widget, WidgetKind::TEXT);
    EXPECT_EQ(form.field("e2ee")->widget, WidgetKind::CHECKBOX);
    // The dropdown starts at its first choice, stored as the choice's value.
    EXPECT_EQ(form.text("upload"), "3 hours");
    ASSERT_EQ(form.groups().size(), 1u);
    EXPECT_TRUE(form.groups()[0].required);
    EXPECT_EQ(form.selected(0), "noUpload");
    EXPECT_FALSE(form.enabled("upload"));
    EXPECT_TRUE(form.enabled("file"));
}

TEST(FormModel, TheRequiredGroupKeepsItsSelectionWhenItsSelectedRadioIsClickedAgain) {
    auto parser = formParser();
    FormModel form(*parser);
    form.clickRadio("noUpload");
    EXPECT_EQ(form.selected(0), "noUpload");
    form.clickRadio("upload");
    EXPECT_EQ(form.selected(0), "upload");
    EXPECT_TRUE(form.enabled("upload"));
    EXPECT_FALSE(form.enabled("noUpload"));
    form.clickRadio("upload");
    EXPECT_EQ(form.selected(0), "upload");

    ArgumentParser loose("p", "", false);
    auto& group = loose.addMutuallyExclusiveGroup(false);
    group.addSwitch({"--a"}, "a", "a");
    group.addSwitch({"--b"}, "b", "b");
    FormModel optional(loose);
    optional.clickRadio("a");
    optional.clickRadio("a");
    EXPECT_EQ(optional.selected(0), std::nullopt);
    EXPECT_EQ(optional.toArgv(), std::vector<std::string>{});
}

TEST(FormModel, ValuesBecomeWordsThatTheFormParserReadsBackUnchanged) {
    const std::vector<std::string> paths = {
        "/tmp/f b.bin",  "/tmp/it's \"quoted\"", "/tmp/$HOME and $(id)",
        "C:\\dir\\file", "/tmp/報告 résumé.pdf", "-report.pdf",
        "--e2ee",        "relative/./x",
    };
    auto parser = formParser();
    for (const auto& path : paths) {
        for (bool upload : {false, true}) {
            FormModel form(*parser);
            form.setText("file", path);
            form.setText("fileName", "-" + path);
            form.setChecked("e2ee", upload);
            if (upload) {
                form.clickRadio("upload");
                form.setText("upload", "3 days");
            }
            std::vector<std::string> argv = form.toArgv();
            Arguments args = parser->parseArgs(argv);
            EXPECT_EQ(args.str("file"), path) << path;
            EXPECT_EQ(args.str("fileName"), "-" + path) << path;
            EXPECT_EQ(args.flag("e2ee"), upload) << path;
            // "--no-upload" stores false: the direct share is the switch given.
            EXPECT_EQ(args.flag("noUpload"), upload) << path;
            if (upload)
                EXPECT_EQ(args.str("upload"), "3 days") << path;
            else
                EXPECT_FALSE(args.has("upload")) << path;
        }
    }
}

TEST(FormModel, AnOperandThatMustBeGivenIsMissingUntilItHasAText) {
    ArgumentParser parser("p", "", false);
    parser.addPositional("file", Nargs::ONE, "file", "a file");
    parser.addPositional("more", Nargs::ZERO_OR_MORE, "more", "more files");
    parser.addValue({"--name"}, "name", "NAME", "name").required = true;
    parser.addSwitch({"--e2ee"}, "e2ee", "Encrypt").required = true;
    FormModel form(parser);
    EXPECT_EQ(form.missingRequired(), (std::vector<std::string>{"file", "name"}));
    form.setText("file", "a");
    form.setText("name", "n");
    EXPECT_EQ(form.missingRequired(), std::vector<std::string>{});
}

TEST(FormModel, TheOperandFollowsADoubleDashAndEmptyFieldsGiveNoWords) {
    auto parser = formParser();
    FormModel form(*parser);
    EXPECT_EQ(form.toArgv(), std::vector<std::string>{"--no-upload"});
    form.setText("file", "-x");
    form.clickRadio("upload");
    EXPECT_EQ(form.toArgv(), (std::vector<std::string>{"-t", "3 hours", "--", "-x"}));
}

} // namespace
} // namespace pwk::gui
