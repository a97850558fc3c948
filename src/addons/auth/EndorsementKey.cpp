#include "addons/auth/EndorsementKey.h"

#include "addons/API/APIServer.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/TrustSettings.h"
#include "bases/Utils/Env.h"

namespace pwk {

std::string endorsementPublicKey() {
    std::optional<std::string> override = trustSetting(ENDORSEMENT_KEY_VARIABLE);
    if (!override || override->empty()) return ENDORSEMENT_PUBLIC_KEY_B64;
    // A test service runs on this machine; a replaced key for any other service would let
    // that service vouch for itself.
    std::optional<std::string> service = getEnvRaw("FILESHARE_TEST");
    if (service && !service->empty() && isLoopbackUrl(chooseServiceURL(service))) return *override;
    getLogger("addons.auth.EndorsementKey")
        .warning(formatAddonText("{variable} is ignored: it applies only while FILESHARE_TEST "
                                 "names a service on this machine",
                                 fmt::arg("variable", ENDORSEMENT_KEY_VARIABLE)));
    return ENDORSEMENT_PUBLIC_KEY_B64;
}

} // namespace pwk
