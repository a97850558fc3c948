#pragma once

// An account signed in at the service stand-in the way a user does it: `pwk login` with the
// stand-in's e-mail code writes the credential into the stand-in's storage folder, then this
// process restores it through the feature manager, whose device-signed handler the upload
// strategies take.
//
//   ServiceStandin service;
//   SignedInAccount account(service);
//   UploadServices s = UploadServices::fromFeatureManager();   // getDeviceAPIHandler
//   MyUpload strategy(account.serialNumber(), false, s);

#include <chrono>
#include <stdexcept>
#include <string>

#include "addons/API/APIAddon.h"
#include "addons/API/APIServer.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Features/FeatureManager.h"
#include "addons/Features/FeaturesAddon.h"
#include "addons/Upload/UploadAddon.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Process.h"
#include "bases/crypto/CryptoInterface.h"
#include "support/ScopedEnv.h"

namespace pwk::test {

class SignedInAccount {
public:
    explicit SignedInAccount(ServiceStandin& service, const std::string& email = "up@x.test")
        : env_({{"FILESHARE_TEST", service.base()},
                {"ENDORSEMENT_PUBLIC_KEY_B64", endorsementOf(service)},
                {"ONLY_BUILTIN_TUNNEL", "True"},
                {"PWK_LANGUAGE", "en"},
                // Every program run signs in again against the stand-in; on a loaded machine
                // one of a test's many handshakes may outlast the 10 s a client gives the
                // service, while the tests' own guards still catch a stand-in that hangs.
                {"PWK_ACCOUNT_TIMEOUT", "120"}}) {
        const Value first = parseJson(service.process().lines().at(0));
        ProcessOptions o;
        o.argv = {std::string(PWK_BINARY_DIR) + "/pwk",
                  "--cli",
                  "login",
                  "--mode",
                  "cli",
                  "--email",
                  email};
        o.envChanges = {{"PWK_LOGGING_LEVEL", "WARNING"},
                        {"BROWSER", std::nullopt},
                        {"SENTRY_DSN", std::nullopt}};
        o.stdinMode = StdioMode::PIPE;
        o.stdoutMode = StdioMode::PIPE;
        o.stderrMode = StdioMode::STDOUT;
        ChildProcess login(std::move(o));
        login.writeStdin(first.asDict().at("otp").asString() + "\n");
        login.closeStdin();
        loginOutput_ = login.readAll(std::chrono::seconds(240));
        if (login.wait(std::chrono::seconds(30)) != std::optional<int>(0))
            throw std::runtime_error("pwk login failed: " + loginOutput_);

        loadKernel();
        registerCryptoBackends();
        registerBuiltinAddons({apiAddon(), featuresAddon()});
        SettingsGetter::instance(SettingsGetterOptions{});
        loadFeaturesAddon();
        UploadAddon::load();
        settleAPIServer();
        FeatureManager::getInstance().resetForTest();
        serialNumber_ = FeatureManager::getInstance().user()->serialNumber();
        if (serialNumber_.empty())
            throw std::runtime_error("the login left no account: " + loginOutput_);
    }
    ~SignedInAccount() { FeatureManager::getInstance().resetForTest(); }
    SignedInAccount(const SignedInAccount&) = delete;
    SignedInAccount& operator=(const SignedInAccount&) = delete;

    const std::string& serialNumber() const { return serialNumber_; }
    const std::string& loginOutput() const { return loginOutput_; }

private:
    static std::string endorsementOf(ServiceStandin& service) {
        return parseJson(service.process().lines().at(0)).asDict().at("endorsement").asString();
    }

    ScopedEnv env_;
    std::string serialNumber_;
    std::string loginOutput_;
};

} // namespace pwk::test
