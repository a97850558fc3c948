/*
 * Runs the GUI entry point with no addon registered and checks that it returns 1, prints a hint
 * and leaves the process in CLI mode.
 */
#include <gtest/gtest.h>

#include <string>

#include "Core/Application.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Console.h"

namespace pwk {
namespace {

TEST(GUIMain, WithoutTheGUIAddonTheFormCannotRunAndTheCommandLineIsUsed) {
    loadKernel();
    SettingsGetter::instance(SettingsGetterOptions{}); // no addons registered: none load
    std::string printed;
    setPrintSink([&](std::string_view line) { printed += line; });
    int code = runGUIMain();
    // The sink captures a local string by reference, so it is cleared before that string goes out
    // of scope.
    setPrintSink({});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(printed,
              "GUI support not available. Install required dependencies or use CLI mode.\n");
    EXPECT_TRUE(isCLIMode());
}

} // namespace
} // namespace pwk
