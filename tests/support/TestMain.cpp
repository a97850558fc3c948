#include <gtest/gtest.h>

// Every test program shares this entry point, so process-wide start-up that tests rely on
// happens in one place.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
