#pragma once

// What the peer-to-peer attempt's tests share: the signalling stand-in, a canned offer that
// can never connect, loopback-only peers and the statuses the attempt logged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/WebRTC/WebRTCStack.h"
#include "fixtures/CaptureLog.h"
#include "support/ScopedEnv.h"

namespace pwk::downloadertest {

#define SKIP_WITHOUT_STACK()                                                                       \
    do {                                                                                           \
        if (auto why = webRTCStackUnavailable()) GTEST_SKIP() << *why;                             \
    } while (0)

struct P2PStandIn {
    P2PStandIn(const Workspace& w, std::vector<std::string> extra) : process(argv(w, extra)) {}
    static std::vector<std::string> argv(const Workspace& w, std::vector<std::string> extra) {
        std::vector<std::string> a{"python3",
                                   fixturePath("downloader/p2p_standin.py"),
                                   w.source.string(),
                                   "--uid",
                                   UID,
                                   "--mode",
                                   "P2P",
                                   "--disposition",
                                   "attachment; filename=data.bin"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string link() const {
        return "http://127.0.0.1:" + std::to_string(process.port()) + "/" + UID;
    }
    // The logged requests whose path starts with `path` (under the share).
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) {
        std::vector<nlohmann::json> out;
        for (const auto& line : process.lines()) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("method")) continue;
            if (j["method"] == method && j["path"].get<std::string>().starts_with("/" + UID + path))
                out.push_back(j);
        }
        return out;
    }
    FixtureProcess process;
};

// A data-channel offer from a peer of our stack that is closed at once: an answer to it can
// never connect.
inline std::string cannedOffer(const Workspace& w) {
    WebRTCLoop loop;
    PeerSettings settings;
    settings.localAddress = "127.0.0.1";
    auto offerer = PeerConnection::create(loop, settings, {});
    offerer->createDataChannel("filetransfer");
    std::string sdp = offerer->createOffer();
    offerer->close();
    fs::path file = w.dir / "offer.sdp";
    writeFile(file, sdp);
    return file.string();
}

// Loopback only, no STUN: nothing leaves the machine.
inline test::ScopedEnv loopbackPeers() {
    return test::ScopedEnv({{"WEBRTC_STUN_SERVER", ""}, {"WEBRTC_LOCAL_ADDRESS", "127.0.0.1"}});
}

inline std::vector<std::string> statuses(testing::CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
        if (m.starts_with("WebRTC status: ")) out.push_back(m.substr(15));
    return out;
}

} // namespace pwk::downloadertest
