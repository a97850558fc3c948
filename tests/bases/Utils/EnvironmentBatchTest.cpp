/*
 * Checks that EnvironmentBatch gathers new variables and puts them into the process environment
 * together, on commit or at destruction. Names that already exist keep their value, and the first
 * value set for a new name wins.
 */
#include "bases/Utils/EnvironmentBatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using test::ScopedEnv;

// The marker keeps an unset variable apart from one set to an empty text.
std::string valueOf(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

TEST(EnvironmentBatchTest, AddsNewNamesOnlyAndOnlyOnCommit) {
    ScopedEnv kept("PWK_BATCH_KEPT", "before");
    ScopedEnv a("PWK_BATCH_A", std::nullopt), b("PWK_BATCH_B", std::nullopt);
    EnvironmentBatch batch;
    EXPECT_TRUE(batch.isSet("PWK_BATCH_KEPT"));
    EXPECT_FALSE(batch.isSet("PWK_BATCH_A"));
    EXPECT_TRUE(batch.set("PWK_BATCH_A", "1"));
    EXPECT_TRUE(batch.set("PWK_BATCH_A", "second value is ignored"));
    EXPECT_TRUE(batch.set("PWK_BATCH_B", "with = and spaces "));
    // The result tells whether the name is acceptable, not whether the value was taken: this call
    // returns true, yet "before" is still there after the commit.
    EXPECT_TRUE(batch.set("PWK_BATCH_KEPT", "after"));
    EXPECT_TRUE(batch.isSet("PWK_BATCH_A"));
    EXPECT_EQ(valueOf("PWK_BATCH_A"), "<unset>");
    batch.commit();
    EXPECT_EQ(valueOf("PWK_BATCH_A"), "1");
    EXPECT_EQ(valueOf("PWK_BATCH_B"), "with = and spaces ");
    EXPECT_EQ(valueOf("PWK_BATCH_KEPT"), "before");
    // The usual calls go on working on the environment the batch left.
    ::setenv("PWK_BATCH_A", "changed", 1);
    EXPECT_EQ(valueOf("PWK_BATCH_A"), "changed");
    ::unsetenv("PWK_BATCH_B");
    EXPECT_EQ(valueOf("PWK_BATCH_B"), "<unset>");
}

TEST(EnvironmentBatchTest, RefusesNamesSetenvWouldRefuse) {
    EnvironmentBatch batch;
    EXPECT_FALSE(batch.set("", "x"));
    EXPECT_FALSE(batch.set("A=B", "x"));
    // The explicit length 3 keeps the NUL inside the name; a plain literal would end at "A" and be
    // accepted.
    EXPECT_FALSE(batch.set(std::string("A\0B", 3), "x"));
    EXPECT_FALSE(batch.isSet("A"));
}

TEST(EnvironmentBatchTest, TheDestructorCommits) {
    ScopedEnv c("PWK_BATCH_C", std::nullopt);
    {
        EnvironmentBatch batch;
        // All 8 bytes are passed, but an environment value ends at its first NUL, so "cut" is what
        // arrives.
        batch.set("PWK_BATCH_C", std::string("cut\0here", 8));
    }
    EXPECT_EQ(valueOf("PWK_BATCH_C"), "cut");
}

} // namespace
} // namespace pwk
