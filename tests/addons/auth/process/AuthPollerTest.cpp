#include <gtest/gtest.h>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/auth/AuthPoller.h"
#include "addons/auth/process/AuthRig.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

Dict pollReply(Value json) {
    return {{"path", Value("/user/authentication")}, {"method", Value("GET")},
            {"json", std::move(json)}, {"times", Value(1)}};
}

TEST(AuthPoller, EachPhaseWaitsForItsOwnKeysAndPollsThroughErrors) {
    struct Case {
        const char* name;
        AuthPollerParams params;
        std::vector<Dict> scripts; // served first, one each, then the last one for good
        Dict result;
        std::string query; // of the first poll
    };
    Dict failing{{"path", Value("/user/authentication")}, {"method", Value("GET")},
                 {"status", Value(500)}, {"times", Value(1)}};
    // In the first case an address alone does not end the polling, the 500 is passed over, and the
    // token on the third poll ends it. The second case needs both keys in one reply: a token alone
    // and then an address alone are not added together, so it takes four polls.
    const std::vector<Case> cases = {
        {"code phase needs a token",
         {"pub", "9.9", "qt", "a+b@x.test", std::nullopt},
         {pollReply(Value(Dict{{"email", Value("a+b@x.test")}})), failing,
          pollReply(Value(Dict{{"token", Value("session-token")}}))},
         {{"token", Value("session-token")}},
         "deviceId=pub&clientVersion=9.9&token=qt&email=a%2Bb%40x.test"},
        {"e-mail phase needs the address and a token",
         {"pub", "9.9", std::nullopt, std::nullopt, "s1"},
         {pollReply(Value(Dict{{"token", Value("qt")}})),
          pollReply(Value(Dict{{"email", Value("e@x.test")}})), failing,
          pollReply(Value(Dict{{"email", Value("e@x.test")}, {"token", Value("qt")}}))},
         {{"email", Value("e@x.test")}, {"token", Value("qt")}},
         "deviceId=pub&clientVersion=9.9&session=s1"},
    };
    for (const auto& c : cases) {
        test::AuthRig rig;
        for (const auto& s : c.scripts)
            rig.script(s);
        testing::CaptureLog log("addons.auth");
        AuthPoller poller(std::make_shared<DefaultAPIHandler>(rig.base()), c.params, 20ms);
        poller.start();
        std::optional<Dict> result = poller.waitForResult(120s);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(*result, c.result) << c.name;
        auto polls = rig.requests("GET", "/user/authentication");
        // Fewer polls than scripts would mean that an incomplete reply was accepted, more that
        // polling went on after the result.
        EXPECT_EQ(polls.size(), c.scripts.size()) << c.name;
        ASSERT_FALSE(polls.empty());
        EXPECT_EQ(polls[0].at("query"), Value(c.query)) << c.name;
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"[POLL-THREAD] Authentication polling error: HTTP error "
                                           "500 for " +
                                           rig.base() + "/user/authentication"})
            << c.name;
        EXPECT_FALSE(poller.isRunning()) << c.name;
    }
}

TEST(AuthPoller, TheDeadlineStopsIt) {
    test::AuthRig rig;
    // Held by pointer so that the test can destroy the poller while the rig is still there to
    // count requests.
    auto poller = std::make_unique<AuthPoller>(std::make_shared<DefaultAPIHandler>(rig.base()),
                                               AuthPollerParams{"pub", "9.9", "qt", "a@x.test",
                                                                std::nullopt},
                                               20ms);
    poller->start();
    // The stand-in answers {} (no login yet): no result within the deadline.
    EXPECT_FALSE(poller->waitForResult(300ms));
    EXPECT_FALSE(poller->isRunning());
    poller.reset(); // joins: a request in flight has reached the stand-in now
    std::int64_t polls = rig.count("/user/authentication");
    EXPECT_GE(polls, 1);
    // At an interval of 20 ms this pause leaves room for about ten more polls, so an unchanged
    // count means something.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.count("/user/authentication"), polls) << "a stopped poller polls no more";
}

} // namespace
} // namespace pwk
