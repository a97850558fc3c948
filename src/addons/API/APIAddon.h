#pragma once

// The service client addon: its descriptor for the addons manager and its handler factory.
//
//   registerBuiltinAddons({apiAddon(), ..., tunnelsAddon()});   // the entry point
//   SettingsGetter::getInstance().getAPIHandler("device", Dict{{"sessionToken", ...}, ...});
//
// Bringing the module in settles SERVER (after ".env"): see APIServer.h.

#include <memory>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"
#include "bases/Settings/APIHandlerBase.h"
#include "bases/Settings/Types.h"

namespace pwk {

// handlerType absent or "default": a DefaultAPIHandler on extra "baseUrl" (absent: SERVER);
// "device": a DeviceAPIHandler from extra "baseUrl", "sessionToken", "deviceId", "privateKey",
// "crypto" (a Value::object of std::shared_ptr<CryptoInterface>) and "serverTime"; any other
// type raises KeyError.
std::shared_ptr<APIHandlerBase> createAPIHandler(const std::optional<std::string>& handlerType,
                                                 const Dict& extra);

// Name "API", no requirements, no load step; its module initialisation settles SERVER; object
// "createAPIHandler" (a CreateAPIHandlerFn).
AddonDescriptor apiAddon();

} // namespace pwk
