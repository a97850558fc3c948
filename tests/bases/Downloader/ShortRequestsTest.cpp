// The short requests of a download: every one carries the credentials and the recipient's
// headers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/crypto/Base64.h"

namespace pwk {
namespace {

using namespace downloadertest;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DownloaderRules, EveryRequestCarriesTheCredentialsAndRecipientHeaders) {
    Workspace w(20000);
    const std::string ua = WebRTCDownloader::USER_AGENT;
    // Modes: PWK headers on every reply; only "/download" says what it is; a reverse proxy
    // that hides the HEAD headers.
    for (std::vector<std::string> extra :
         std::vector<std::vector<std::string>>{{}, {"--mode-on-download-only"}, {"--caddy"}}) {
        // Also gives the empty mode a first element, which extra.front() needs; its trace reads
        // "--auth".
        extra.insert(extra.end(), {"--auth", "ann:pa ss:1"});
        SCOPED_TRACE(extra.front());
        StandIn s(w, extra);
        Client client;
        std::string path = client.downloader.downloadFile(s.link(), w.out().string(),
                                                          BasicCredentials("ann", "pa ss:1"), false,
                                                          std::string("424242"), std::nullopt);
        EXPECT_TRUE(readFile(path) == w.content);
        EXPECT_TRUE(client.said("Checksum verified"));
        // Removed so that the next mode starts without a finished file in the output folder.
        fs::remove(path);
        const std::string basic = "Basic " + base64Encode(std::string("ann:pa ss:1"));
        std::size_t seen = 0;
        for (const auto& line : s.process.lines()) {
            // With exceptions off, a line that is not JSON parses to a discarded value, which
            // is_object() rejects.
            json j = json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("headers")) continue;
            ++seen;
            // A missing header reads as "" and so fails as a mismatch, with the logged line as the
            // message.
            EXPECT_EQ(j["headers"].value("Authorization", ""), basic) << line;
        }
        // Without this floor the loop would pass on an empty log.
        EXPECT_GE(seen, 4u);
        auto gets = requests(s.process, "GET", "/download");
        ASSERT_FALSE(gets.empty());
        EXPECT_EQ(gets.back()["headers"].value("X-PWK-Pickup", ""), "424242");
        EXPECT_EQ(gets.back()["headers"].value("User-Agent", ""), ua);
        for (const auto& status : requests(s.process, "GET", "/status"))
            EXPECT_EQ(status["headers"].value("X-PWK-Pickup", ""), "424242");
        auto heads = requests(s.process, "HEAD", "/download");
        ASSERT_FALSE(heads.empty());
        EXPECT_EQ(heads.back()["headers"].value("X-PWK-Pickup", ""), "424242");
    }
}

} // namespace
} // namespace pwk
