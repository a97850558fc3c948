/*
 * Checks how getEnv turns a variable's text into a switch, a number or a text, with the type of
 * the fallback choosing the reading and its value returned when the text doesn't fit. ScopedEnv or
 * plain setenv calls put each sample in place first, and the variables are removed again
 * afterwards.
 */
#include "bases/Utils/Env.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pwk {
namespace {

using test::ScopedEnv;

TEST(EnvTest, SwitchesFollowTheTextTable) {
    struct Case {
        const char* text;
        bool fallback;
        bool expected;
    };
    // Blanks around the word and its case don't matter. "2" is listed with both fallbacks to show
    // that an unknown word gives back the fallback and not a fixed answer.
    const Case cases[] = {{" YES ", false, true}, {"on", false, true}, {"1", false, true},
                          {"Off", true, false},   {"no", true, false}, {"0", true, false},
                          {"2", true, true},      {"2", false, false}, {"", true, true}};
    for (const auto& c : cases) {
        ScopedEnv env("PWK_TEST_SWITCH", c.text);
        EXPECT_EQ(getEnv("PWK_TEST_SWITCH", c.fallback), c.expected) << c.text;
    }
    unsetenv("PWK_TEST_SWITCH");
    EXPECT_TRUE(getEnv("PWK_TEST_SWITCH", true));
}

TEST(EnvTest, NumbersAndTexts) {
    {
        ScopedEnv env("PWK_TEST_NUM", "abc");
        EXPECT_EQ(getEnv("PWK_TEST_NUM", 5), 5);
        EXPECT_EQ(getEnv("PWK_TEST_NUM", 1.5), 1.5);
        EXPECT_EQ(getEnv("PWK_TEST_NUM", "x"), "abc");
    }
    {
        ScopedEnv env("PWK_TEST_NUM", " 42 ");
        EXPECT_EQ(getEnv("PWK_TEST_NUM", 5), 42);
        EXPECT_EQ(getEnv("PWK_TEST_NUM", 0.0), 42.0);
        EXPECT_EQ(*getEnvRaw("PWK_TEST_NUM"), " 42 ");
    }
    {
        ScopedEnv env("PWK_TEST_NUM", "4.5");
        // "4.5" is no whole number, so the integer reading returns 5 instead of cutting it to 4.
        EXPECT_EQ(getEnv("PWK_TEST_NUM", 5), 5);
        EXPECT_EQ(getEnv("PWK_TEST_NUM", 0.0), 4.5);
    }
    EXPECT_FALSE(getEnvRaw("PWK_TEST_NUM").has_value());
}

TEST(EnvTest, TrueTextSwitchIsExact) {
    {
        ScopedEnv env("PWK_TEST_T", "True");
        EXPECT_TRUE(envIsTrueText("PWK_TEST_T"));
    }
    ScopedEnv env("PWK_TEST_T", "true");
    EXPECT_FALSE(envIsTrueText("PWK_TEST_T"));
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

TEST(EnvTest, FractionsIgnoreTheLocaleAndTextDefaultsStayTexts) {
    struct Case {
        const char* text;
        double expected;
    };
    // 9.0 marks a refused text. "1,5" and "1.5x" must give 9.0 and not 1.0 or 1.5, so a number
    // followed by leftovers doesn't count.
    const Case cases[] = {{"+1.5", 1.5}, {" 1e3 ", 1000.0}, {"-0.25", -0.25},
                          {"1,5", 9.0},  {"+-1", 9.0},      {"1.5x", 9.0}};
    for (const auto& c : cases) {
        setenv("PWK_TEST_FRACTION", c.text, 1);
        EXPECT_EQ(getEnv("PWK_TEST_FRACTION", 9.0), c.expected) << c.text;
    }
    unsetenv("PWK_TEST_FRACTION");
    setenv("PWK_TEST_TEXT", "value", 1);
    std::string_view fallback = "dflt";
    EXPECT_EQ(getEnv("PWK_TEST_TEXT", fallback), "value");
    unsetenv("PWK_TEST_TEXT");
    EXPECT_EQ(getEnv("PWK_TEST_TEXT", fallback), "dflt");
    // A string literal converts to bool more readily than to a string class, so this checks that
    // such a fallback still selects the text reading.
    EXPECT_EQ(getEnv("PWK_TEST_TEXT", "abc"), "abc");
}

} // namespace
} // namespace pwk
