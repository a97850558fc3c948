// What a download shows while it runs.

#include <gtest/gtest.h>

#include "bases/Downloader/DownloaderTestSupport.h"

namespace pwk {
namespace {

using namespace downloadertest;
using namespace std::chrono_literals;

// One matching line anywhere is enough, since the loop ORs over all of them; the test needs the
// full percentage to be shown, not where it appears.
TEST(DownloaderRules, TextModeShowsTheFinalProgressLine) {
    Workspace w(70000);
    StandIn s(w, {});
    Client client;
    client.downloader.downloadFile(s.link(), w.out().string());
    bool final = false;
    for (const auto& l : client.lines)
        final = final || l.find("(100.00%)") != std::string::npos;
    EXPECT_TRUE(final);
}

} // namespace
} // namespace pwk
