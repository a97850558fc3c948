#pragma once

// The feature manager and account record that stand in when the feature addon is absent.

#include <memory>
#include <optional>
#include <string>

#include "bases/Kernel/Singleton.h"
#include "bases/Settings/FeatureManagerBase.h"

namespace pwk {

class DummyUser : public UserBase {
public:
    // The placeholder account identifier (ten decimal digits).
    static constexpr const char* PLACEHOLDER_SERIAL_NUMBER = "1000000000";

    std::string serialNumber() const override { return PLACEHOLDER_SERIAL_NUMBER; }
    std::optional<std::string> name() const override { return std::nullopt; }
    std::optional<std::string> email() const override { return std::nullopt; }
    // The update page under DEFAULT_SERVER, as read at load.
    std::string updateURL() const override;
};

class DummyFeatureManager : public FeatureManagerBase, public Singleton<DummyFeatureManager> {
public:
    DummyFeatureManager() : user_(std::make_shared<DummyUser>()) {}

    std::shared_ptr<const UserBase> user() const override { return user_; }
    // Always compatible: (true, PUBLIC_VERSION, PUBLIC_VERSION).
    CompatibilityResult checkCompatibility() override;
    // Opens INVITE_URL + "?" + the form-encoded query of `link` then `params`.
    void invite(const std::string& link, const Dict& params = {}) override;
    Value getDownloadHandler(Value handlerClass) override { return handlerClass; }
    Value getWebRTCManager(Value managerClass) override { return managerClass; }

    // The address invite() opens.
    static std::string inviteAddress(const std::string& link, const Dict& params);

private:
    std::shared_ptr<DummyUser> user_;
};

} // namespace pwk
