#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addons/GUI/GUIFields.h"
#include "addons/GUI/Model/FormModel.h"
#include "bases/CLI/ArgumentParser.h"

namespace pwk::gui {
namespace {

// The form's own parser: what the window writes for its fields, the worker reads back.
TEST(GUIParserForm, TheFormsWordsParseBackToItsValuesWithTheFormsParser) {
    ArgumentParser parser("pwk", "", true);
    configureGUIParser(parser, "");
    const std::vector<std::string> paths = {
        "/tmp/f b.bin",         "/tmp/it's \"quoted\"", "/tmp/$HOME `id`", "/tmp/back\\slash",
        "/tmp/報告 résumé.pdf", "-report.pdf",          "--no-upload",     "-t",
    };
    for (const auto& path : paths) {
        for (bool upload : {false, true}) {
            FormModel form(parser);
            ASSERT_EQ(form.field("file")->widget, WidgetKind::FILE_CHOOSER);
            ASSERT_EQ(form.field("upload")->widget, WidgetKind::DROPDOWN);
            EXPECT_EQ(form.text("upload"), "3 hours");
            form.setText("file", path);
            if (upload) {
                form.clickRadio("upload");
                form.setText("upload", "7 days");
            }
            Arguments args = parser.parseArgs(form.toArgv());
            EXPECT_EQ(args.str("file"), path) << path;
            EXPECT_EQ(args.flag("noUpload"), upload) << path;
            EXPECT_EQ(args.str("upload"),
                      upload ? std::optional<std::string>("7 days") : std::nullopt)
                << path;
        }
    }
}

} // namespace
} // namespace pwk::gui
