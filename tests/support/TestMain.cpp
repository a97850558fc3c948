#include <gtest/gtest.h>

#include <cstdlib>

// Every test program shares this entry point, so process-wide start-up that tests rely on
// happens in one place.
int main(int argc, char** argv) {
    // No test asks a public STUN server: WebRTC peers here gather host candidates only. Child
    // programs inherit it.
    ::setenv("WEBRTC_STUN_SERVER", "", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
