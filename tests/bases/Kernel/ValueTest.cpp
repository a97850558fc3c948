#include "bases/Kernel/Value.h"

#include <gtest/gtest.h>

#include "bases/Kernel/Errors.h"

namespace pwk {
namespace {

TEST(ValueTest, DictKeepsInsertionOrderAndReplacesInPlace) {
    Dict d{{"b", 1}, {"a", 2}};
    d.set("c", 3);
    d.set("b", 10);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(d.at("b").asInt(), 10);
    EXPECT_EQ(d.take("a")->asInt(), 2);
    EXPECT_FALSE(d.contains("a"));
    EXPECT_THROW(d.at("a"), KeyError);
}

TEST(ValueTest, TruthAndKinds) {
    struct Case {
        Value v;
        bool truthy;
    };
    const Case cases[] = {{Value(), false},       {false, false}, {0, false},  {"", false},
                          {Value(List{}), false}, {1, true},      {"x", true}, {0.5, true},
                          {Value(List{1}), true}};
    for (const auto& c : cases)
        EXPECT_EQ(c.v.truthy(), c.truthy) << c.v.toString();
    EXPECT_THROW(Value("x").asInt(), TypeError);
    EXPECT_EQ(Value(3).asDouble(), 3.0);
    EXPECT_EQ(Value(1), Value(1.0));
}

TEST(ValueTest, SharedContainersAreSeenThroughCopies) {
    auto dict = makeDict();
    Value a(dict);
    Value b = a;
    b.asDict().set("k", "v");
    EXPECT_EQ(dict->at("k").asString(), "v");
}

} // namespace
} // namespace pwk
