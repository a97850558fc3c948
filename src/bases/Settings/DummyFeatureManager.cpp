#include "bases/Settings/DummyFeatureManager.h"

#include <utility>
#include <vector>

#include "bases/Kernel/Logging.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/Settings.h"

namespace pwk {

std::string DummyUser::updateURL() const {
    std::string base = defaultServer();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + UPDATE_PAGE_PATH;
}

CompatibilityResult DummyFeatureManager::checkCompatibility() {
    return {true, publicVersion(), publicVersion()};
}

std::string DummyFeatureManager::inviteAddress(const std::string& link, const Dict& params) {
    // A parameter also named "link" is added as a second field and does not replace this one.
    std::vector<std::pair<std::string, std::string>> fields{{"link", link}};
    for (const auto& [key, value] : params)
        fields.emplace_back(key, value.toString());
    return replaceableValue(Replaceable::INVITE_URL) + "?" + formEncode(fields);
}

void DummyFeatureManager::invite(const std::string& link, const Dict& params) {
    openInBrowser(inviteAddress(link, params));
}

} // namespace pwk
