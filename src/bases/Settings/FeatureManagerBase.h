#pragma once

// What the core asks of the feature manager and its account record. The feature addon supplies
// the real ones (through its "createFeatureManager" object); without it the settings getter
// hands out DummyFeatureManager. Login, user-data refresh, the device API handler, the tunnel
// prefetch and the class hooks exist only in the addon's manager and are reached there.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"
#include "bases/Settings/Types.h"

namespace pwk {

class SettingsGetter;

class UserBase {
public:
    virtual ~UserBase() = default;
    // The account identifier.
    virtual std::string serialNumber() const = 0;
    virtual std::optional<std::string> name() const = 0;
    virtual std::optional<std::string> email() const = 0;
    // The page opened when the program must be updated.
    virtual std::string updateURL() const = 0;
};

class FeatureManagerBase {
public:
    virtual ~FeatureManagerBase() = default;
    virtual std::shared_ptr<const UserBase> user() const = 0;
    virtual CompatibilityResult checkCompatibility() = 0;
    // Opens the invite page for `link` in the web browser; `params` follow `link` in its query.
    virtual void invite(const std::string& link, const Dict& params = {}) = 0;
    virtual Value getDownloadHandler(Value handlerClass) = 0;
    virtual Value getWebRTCManager(Value managerClass) = 0;
    // Whether login() can sign this device in to an account; the built-in manager cannot.
    virtual bool canLogIn() const { return false; }
    // Signs the device in ("web": in the browser, "cli": on the console); false when it did
    // not happen.
    virtual bool login(const std::optional<std::string>& email = std::nullopt,
                       const std::string& mode = "web") {
        (void)email;
        (void)mode;
        return false;
    }
    // A login() still waiting for the browser gives up; any thread.
    virtual void cancelLogin() {}
    // Whether this device is signed in to an account, so that work needing one (an upload)
    // can run; the built-in manager never is.
    virtual bool signedIn() const { return false; }
};

// The type of the feature addon's "createFeatureManager" object.
using CreateFeatureManagerFn = std::function<std::shared_ptr<FeatureManagerBase>(SettingsGetter&)>;

} // namespace pwk
