// What the window shows around a run's end: the console keeps exactly its last lines (however
// wide their characters), an ended run's link goes with it, and a required field loses its
// mark once it is given.

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "bases/CLI/ArgumentParser.h"

namespace pwk::gui {
namespace {

using namespace std::chrono_literals;

FormWindow::Setup pythonRun(const std::string& script, std::size_t consoleLines = 5000) {
    auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
    Option& file = parser->addPositional("file", Nargs::ONE, "file", "Choose a file");
    file.hints = {{"widget", "FileChooser"}};
    FormWindow::Setup setup;
    setup.options = formOptions(std::filesystem::path(PWK_SOURCE_DIR), "static", "en");
    setup.options.consoleLines = consoleLines;
    setup.parser = parser;
    setup.controller = std::make_shared<WorkerProcessController>(std::nullopt);
    setup.commandPrefix = {"python3", "-c", script};
    setup.presets = {{"file", "/tmp/x"}};
    return setup;
}

struct Owned {
    FormWindow* window = nullptr;
    ~Owned() {
        if (window) {
            window->frame()->Destroy();
            guitest::pumpFor(50ms);
        }
    }
};

TEST(RunEnds, TheConsoleKeepsExactlyItsLastLines) {
    // Lines of one, two, three and four UTF-8 bytes per character, and progress lines among
    // them that never count as console lines.
    const char* script = "import sys\n"
                         "marks = ['a', '\\u00e9', '\\u4e2d', '\\U0001F4E4']\n"
                         "for i in range(20000):\n"
                         "    print('%d %s' % (i, marks[i % 4] * (i % 7)))\n"
                         "    if i % 1000 == 0: print('GUI progress: %d' % (i // 200))\n";
    for (std::size_t keep : {std::size_t(100), std::size_t(3000)}) {
        SCOPED_TRACE(keep);
        auto [app, window] = buildApp(pythonRun(script, keep), wxTheApp);
        Owned owner{window};
        window->start();
        ASSERT_TRUE(
            guitest::pumpUntil([&] { return window->state() == RunState::SUCCEEDED; }, 120s));
        std::string console = window->console()->GetValue().utf8_string();
        std::string expected;
        const char* marks[] = {"a", "\u00e9", "\u4e2d", "\U0001F4E4"};
        for (std::size_t i = 20000 - keep; i < 20000; ++i) {
            expected += std::to_string(i) + " ";
            for (std::size_t k = 0; k < i % 7; ++k)
                expected += marks[i % 4];
            expected += "\n";
        }
        EXPECT_TRUE(console == expected)
            << "kept " << std::count(console.begin(), console.end(), '\n')
            << " lines; first: " << console.substr(0, console.find('\n'));
        EXPECT_EQ(window->gauge()->GetValue(), 95);
    }
}

TEST(RunEnds, AnEndedRunsShareLinkGoesWithIt) {
    auto [app, window] = buildApp(pythonRun("import time; time.sleep(0.2)"), wxTheApp);
    Owned owner{window};
    installLinkButtons(*window, [](const std::string&) {});
    window->start();
    showShareLink(*window, "https://example.test/abc");
    wxButton* share = window->footer().button(SHARE_LINK_BUTTON);
    EXPECT_TRUE(share->IsShown());
    ASSERT_TRUE(guitest::pumpUntil([&] { return window->state() == RunState::SUCCEEDED; }));
    EXPECT_FALSE(share->IsShown());
    EXPECT_EQ(sharingLink(*window), std::nullopt);
}

TEST(RunEnds, ARequiredFieldLosesItsMarkWhenGivenAndTheMarkSitsUnderIt) {
    FormWindow::Setup setup = pythonRun("print('ran')");
    setup.presets.clear();
    auto [app, window] = buildApp(std::move(setup), wxTheApp);
    Owned owner{window};
    wxWindow* problem = window->frame()->FindWindow("fileError");
    ASSERT_TRUE(problem);
    window->start();
    EXPECT_EQ(window->state(), RunState::IDLE);
    ASSERT_TRUE(problem->IsShown());
    window->frame()->Layout();
    guitest::pumpFor(50ms);
    wxRect field = window->widget("file")->GetRect();
    wxRect mark = problem->GetRect();
    EXPECT_GE(mark.GetTop(), field.GetBottom()) << "the mark is not under its field";
    EXPECT_LT(mark.GetTop(), field.GetBottom() + 20);
    EXPECT_EQ(mark.GetLeft(), field.GetLeft());
    // Choosing a file takes the mark away at once, before any Start.
    window->setFieldText("file", "/tmp/chosen");
    EXPECT_FALSE(problem->IsShown());
}

} // namespace
} // namespace pwk::gui
