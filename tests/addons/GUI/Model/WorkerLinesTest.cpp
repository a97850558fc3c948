#include <gtest/gtest.h>

#include <string>

#include "addons/GUI/Model/WorkerLines.h"

namespace pwk::gui {
namespace {

TEST(ClassifyLine, OnlyAWholeProgressLineDrivesTheGauge) {
    struct Case {
        std::string line;
        LineClass expected;
    };
    const Case cases[] = {
        {"GUI progress: 10", {true, 10}},
        {"GUI progress: 0", {true, 0}},
        {"GUI progress: 100", {true, 100}},
        {"GUI progress: 150", {true, 100}},
        {"GUI progress: 007", {true, 7}},
        {"GUI progress: 99999999999999999999999999", {true, 100}},
        {"x GUI progress: 5 y", {}},
        {"GUI progress: 5 y", {}},
        {" GUI progress: 5", {}},
        {"GUI progress: -5", {}},
        {"GUI progress: ", {}},
        {"GUI progress:5", {}},
        {"GUI progress: 5.5", {}},
        {"plain line", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyLine(c.line), c.expected) << c.line;
}

TEST(DecodeWorkerLine, BrokenBytesBecomeReplacementCharactersAndLongLinesAreCut) {
    EXPECT_EQ(decodeWorkerLine("a\xff"
                               "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(decodeWorkerLine("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(decodeWorkerLine("cut \xC3"), "cut \xEF\xBF\xBD");
    std::string huge(WORKER_LINE_LIMIT * 2, 'x');
    EXPECT_EQ(decodeWorkerLine(huge).size(), WORKER_LINE_LIMIT);
}

TEST(RunStates, EndAndButtons) {
    EXPECT_EQ(endState(0, false), RunState::SUCCEEDED);
    EXPECT_EQ(endState(3, false), RunState::FAILED);
    EXPECT_EQ(endState(-9, false), RunState::FAILED);
    // Stop ends a share on purpose, even when the worker reports a signal.
    EXPECT_EQ(endState(0, true), RunState::STOPPED);
    EXPECT_EQ(endState(-9, true), RunState::STOPPED);

    struct Case {
        RunState state;
        ButtonStates buttons;
    };
    const Case cases[] = {
        {RunState::IDLE, {true, false, false}},      {RunState::RUNNING, {false, true, true}},
        {RunState::STOPPING, {false, false, false}}, {RunState::SUCCEEDED, {true, false, true}},
        {RunState::FAILED, {true, false, true}},     {RunState::STOPPED, {true, false, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buttonStates(c.state), c.buttons) << static_cast<int>(c.state);
}

} // namespace
} // namespace pwk::gui
