/*
 * Encodes a value's spaced ASCII JSON text, taken as bytes, in base64.
 */
#include "addons/Upload/SidecarProducer.h"

#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"

namespace pwk {

std::string _encodeSidecarInfo(const Value& info) {
    return base64Encode(std::string_view(toJson(info, JSON_SPACED_ASCII)));
}

} // namespace pwk
