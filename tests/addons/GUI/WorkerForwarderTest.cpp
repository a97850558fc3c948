#include "addons/GUI/WorkerForwarder.h"

#include <gtest/gtest.h>

#include "bases/CLI/CLIServices.h"
#include "bases/Hook/Types.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

TEST(WorkerForwarder, DeliveryFailuresAreLoggedAndDroppedOtherErrorsStillReachTheFiringCode) {
    struct Case {
        std::function<void()> fail;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {[] { throw HookError("Request failed: connection refused"); }, true},
        {[] { throw HookAuthError("Authentication failed"); }, true},
        {[] { throw HookRefusedError("Server returned status 500: boom", 500); }, true},
        {[] { throw PlainError("The hook receiver refused the first event: 401"); }, true},
        {[] { throw UserInterrupt(); }, false},
        {[] { throw ValueError("an observer's own mistake"); }, false},
    };
    for (const auto& c : cases) {
        testing::CaptureLog log("addons.GUI");
        int calls = 0;
        ObserverPtr inner = makeObserver([&](const Payload&) {
            ++calls;
            c.fail();
        });
        ObserverPtr outer = tolerantHookForwarder(inner);
        Payload payload{{"eventName", "/download/create"}};
        if (c.dropped) {
            EXPECT_NO_THROW((*outer)(payload));
            EXPECT_TRUE(log.contains("Event /download/create not delivered to the window"));
        } else {
            EXPECT_ANY_THROW((*outer)(payload));
        }
        EXPECT_EQ(calls, 1);
    }
}

TEST(WorkerForwarder, AnUnusableURLIsReportedWithoutItsPassword) {
    loadKernel();
    CLIServices saved = cliServices();
    cliServices().openHook = [](const std::string& hook) -> HookSink {
        throw ValueError("Invalid scheme 'ftp' (expected http or https): " + hook);
    };
    testing::CaptureLog log("addons.GUI");
    EXPECT_NO_THROW(forwardWorkerEvents(std::string("ftp://pwk-gui:s3cret@127.0.0.1:1/events")));
    cliServices() = saved;
    ASSERT_FALSE(log.messages().empty());
    for (const auto& m : log.messages())
        EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    // Without the variable nothing is forwarded and nothing is said.
    testing::CaptureLog quiet("addons.GUI");
    forwardWorkerEvents(std::nullopt);
    forwardWorkerEvents(std::string());
    EXPECT_TRUE(quiet.messages().empty());
}

} // namespace
} // namespace pwk
