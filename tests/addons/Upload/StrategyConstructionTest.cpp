/*
 * Checks what the shared constructor and the default virtual methods do for a strategy that
 * overrides as little as possible. Without explicit services the constructor needs a signed-in
 * device and throws; with an empty UploadServices it goes through, and that object is then used to
 * check the defaults. The user is set in the process-wide FeatureManager, so the test resets it
 * before going on.
 */
#include <string>

#include <gtest/gtest.h>

#include "addons/API/APIServer.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Features/FeatureManager.h"
#include "addons/Features/FeaturesAddon.h"
#include "addons/Upload/BaseUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "bases/Kernel/Kernel.h"
#include "bases/crypto/CryptoInterface.h"
#include "support/ClosedServicePort.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

class NoStrategy : public BaseUpload {
public:
    using BaseUpload::BaseUpload;
    std::string strategyName() const override { return "PullUpload"; }
    std::string mode() const override { return "pull"; }
    UploadResult execute(const Dict&) override { return {}; }
};

TEST(UploadStrategyConstruction, NeedsASignedInDeviceAndRefusesResumeByDefault) {
    test::setClosedServiceEnv();
    loadKernel();
    registerCryptoBackends();
    loadFeaturesAddon();
    UploadAddon::load();
    test::ServiceStandin service;
    test::ScopedEnv env("FILESHARE_TEST", service.base());
    settleAPIServer();
    // A user with a serial number but neither of the other two values counts as not signed in.
    FeatureManager::getInstance().resetForTest(
        std::make_shared<User>("S3", std::nullopt, std::nullopt));
    try {
        NoStrategy strategy("S3", false);
        FAIL() << "a strategy without a signed-in device";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "You need to use this feature after login. (Please run pwk login)");
    }
    FeatureManager::getInstance().resetForTest();

    // Passing services, even empty ones, gets past the login check, so the defaults can be tried
    // offline.
    NoStrategy offline("S3", false, UploadServices{});
    try {
        offline.resume({});
        FAIL() << "resume went on";
    } catch (const ResumeNotSupportedError& e) {
        EXPECT_EQ(e.strategyName, "PullUpload");
        EXPECT_STREQ(e.what(), "Resume functionality is not supported for PullUpload");
    }
    EXPECT_EQ(offline.createFallbackStrategy(), nullptr);
    EXPECT_FALSE(offline.requireServer());
}

} // namespace
} // namespace pwk
