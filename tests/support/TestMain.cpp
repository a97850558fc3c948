#include <gtest/gtest.h>

#include <cstdlib>

#include "support/ClosedServicePort.h"

// Every test program shares this entry point, so process-wide start-up that tests rely on
// happens in one place.
int main(int argc, char** argv) {
    // No test asks a public STUN server: WebRTC peers here gather host candidates only. Child
    // programs inherit it.
    ::setenv("WEBRTC_STUN_SERVER", "", 1);
    // Nor do they gather on the machine's other addresses: peer-to-peer traffic of a test, in
    // this process and in its children, stays on loopback unless the test names an address.
    ::setenv("WEBRTC_LOCAL_ADDRESS", "127.0.0.1", 0);
    // Service requests (and the tunnel-token request that follows them) go to a loopback port
    // that refuses every connection, unless the test names its own service. Child programs
    // inherit it; the port stays held while this process runs.
    pwk::test::setClosedServiceEnv();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
