/*
 * Builds service handlers from a loosely typed dictionary and offers that factory to the addons
 * manager inside a descriptor. Missing or wrongly typed entries become empty defaults here, so the
 * handlers receive plain typed arguments.
 */
#include "addons/API/APIAddon.h"

#include "addons/API/APIServer.h"
#include "addons/API/DefaultAPIHandler.h"
#include "addons/API/DeviceAPIHandler.h"
#include "bases/Kernel/Errors.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

namespace {

// Absent and not a string both give "", so a caller cannot tell them apart.
std::string text(const Dict& extra, std::string_view name) {
    Value v = extra.get(name);
    return v.isString() ? v.asString() : std::string();
}

} // namespace

std::shared_ptr<APIHandlerBase> createAPIHandler(const std::optional<std::string>& handlerType,
                                                 const Dict& extra) {
    std::string baseUrl = text(extra, "baseUrl");
    if (!handlerType || *handlerType == "default")
        return std::make_shared<DefaultAPIHandler>(baseUrl);
    if (*handlerType == "device") {
        // Stays null when "crypto" is absent or holds another type; neither case raises an error
        // here.
        std::shared_ptr<CryptoInterface> crypto;
        if (const Value* c = extra.find("crypto")) {
            if (auto p = c->objectAs<std::shared_ptr<CryptoInterface>>()) crypto = *p;
        }
        // Anything but a number becomes 0.
        Value serverTime = extra.get("serverTime");
        return std::make_shared<DeviceAPIHandler>(
            baseUrl, text(extra, "sessionToken"), text(extra, "deviceId"),
            text(extra, "privateKey"), std::move(crypto),
            serverTime.isNumber() ? serverTime.asInt() : 0);
    }
    // The name is put in single quotes, as Python shows a missing key: type x gives 'x'.
    throw KeyError("'" + *handlerType + "'");
}

AddonDescriptor apiAddon() {
    // Giving the lambda this named type first matters: boxed directly, the object would hold the
    // lambda's own type instead of CreateAPIHandlerFn.
    CreateAPIHandlerFn create = [](const std::optional<std::string>& handlerType,
                                   const Dict& extra) {
        return createAPIHandler(handlerType, extra);
    };
    return AddonDescriptor{
        .name = "API",
        .required = {},
        .init = loadAPIServer,
        .load = {},
        .objects = {{"createAPIHandler", Value::object(create, "CreateAPIHandlerFn")}},
    };
}

} // namespace pwk
