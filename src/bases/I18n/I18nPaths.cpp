#include <optional>
#include <system_error>

#include "bases/I18n/I18nManager.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/StorageLocator.h"

namespace pwk {

namespace build {
// The build tree's compiled catalogues, from a source file the build writes: a folder in the
// compile command would keep the compiler cache from serving other checkouts.
extern const char* const localeDir;
} // namespace build

namespace {

// A folder counts when it holds at least one compiled catalogue; the source tree's "locales"
// holds only the .po sources.
bool holdsCompiledCatalogue(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code probe;
        if (std::filesystem::exists(it->path() / "LC_MESSAGES" / "messages.mo", probe)) {
            return true;
        }
    }
    return false;
}

} // namespace

I18nPaths defaultI18nPaths() {
    auto& locator = StorageLocator::getInstance();
    I18nPaths paths;
    paths.configPath = locator.findConfig("i18n.json");
    std::vector<std::filesystem::path> candidates{
        locator.findStorage("locales", StorageLocator::Location::SOURCE_BASE)};
    if (auto exe = executablePath()) candidates.push_back(exe->parent_path() / "locales");
    candidates.emplace_back(build::localeDir);
    paths.localeDir = candidates.front();
    for (const auto& dir : candidates) {
        if (holdsCompiledCatalogue(dir)) {
            paths.localeDir = dir;
            break;
        }
    }
    paths.ensureStorageDir = [] { StorageLocator::getInstance().ensureStorageDir(); };
    return paths;
}

} // namespace pwk
