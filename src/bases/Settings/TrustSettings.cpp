/*
 * Recognises reserved setting names, reads them straight from the environment, and tells whether a
 * URL's host is loopback by parsing the address.
 */
#include "bases/Settings/TrustSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <regex>

#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"

namespace pwk {

bool isTrustSetting(std::string_view name) {
    return name == "ENDORSEMENT_PUBLIC_KEY_B64" || name == "PWK_UPDATER_PATH" ||
           name.starts_with("PWK_UPGRADE_");
}

std::optional<std::string> trustSetting(const std::string& name) { return getEnvRaw(name); }

bool isLoopbackUrl(const std::string& url) {
    static const std::regex form(
        R"(^[A-Za-z][A-Za-z0-9+.-]*://(\[([^\]/]+)\]|([^:/?#@]+))(:[0-9]+)?([/?#].*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, form)) return false;
    if (m[2].matched) {
        in6_addr a6{};
        return ::inet_pton(AF_INET6, m.str(2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    std::string host = asciiLower(m.str(3));
    if (host == "localhost") return true;
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

} // namespace pwk
