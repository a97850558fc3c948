#include "addons/auth/EndorsementKey.h"

#include "bases/Utils/Env.h"

namespace pwk {

std::string endorsementPublicKey() {
    if (!getEnv("FILESHARE_TEST", "").empty()) {
        std::string override = getEnv(ENDORSEMENT_KEY_VARIABLE, "");
        if (!override.empty()) return override;
    }
    return ENDORSEMENT_PUBLIC_KEY_B64;
}

} // namespace pwk
