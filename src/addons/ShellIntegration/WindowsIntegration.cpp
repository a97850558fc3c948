/*
 * Writes, removes and checks a per-user Explorer submenu through a RegistryBackend. entries() and
 * commandLine() define what belongs in the registry: enable() writes it, and status() builds the
 * first entry's command again and compares it with the stored one. Since both use the same
 * helpers, a moved program or changed options show up as not enabled. create() is the way in that
 * also covers runtimes without a usable registry, handing back an integration that only carries
 * the reason.
 */
#include "addons/ShellIntegration/WindowsIntegration.h"

#include <fmt/format.h>

#include "bases/I18n/I18nManager.h"
#include "bases/I18n/Language.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

const std::string SUBMENU = std::string(WINDOWS_MENU_KEY) + "\\shell";

} // namespace

WindowsIntegration::WindowsIntegration(std::string execPath, std::vector<std::string> commandArgs,
                                       std::shared_ptr<RegistryBackend> registry)
    : BaseIntegration(MODE_WINDOWS, std::move(execPath), std::move(commandArgs), "Windows"),
      registry_(std::move(registry)) {}

std::unique_ptr<ShellIntegration>
WindowsIntegration::create(const IntegrationContext& context,
                           std::shared_ptr<RegistryBackend> registry) {
    // A registry passed in wins over the system's, which can be absent as well, hence the second
    // test.
    if (!registry) registry = createSystemRegistry();
    if (!registry)
        return std::make_unique<UnsupportedIntegration>(
            addonText("Windows registry support is unavailable in this runtime."));
    if (context.windowsStore)
        return std::make_unique<UnsupportedIntegration>(
            addonText("OS context menu integration is unavailable in Windows Store builds."));
    auto words = resolveCommandArgs(context);
    if (!words)
        return std::make_unique<UnsupportedIntegration>(
            addonText("Unable to locate the Parcelwick executable."));
    return std::make_unique<WindowsIntegration>(words->target, words->words, std::move(registry));
}

std::vector<WindowsEntry> WindowsIntegration::entries() {
    // Needs at least four option sets. status() compares the first entry with the first set, so
    // that pair must stay together. The number prefixes keep the subkeys in this order when sorted
    // by name.
    const auto& o = shellEntryOptions();
    return {
        {"01_Share", addonText("Share"), "%SystemRoot%\\System32\\shell32.dll,264", o[0]},
        {"02_OneTime", addonText("Share  \u2014  One Download Only"),
         "%SystemRoot%\\System32\\shell32.dll,262", o[1]},
        {"03_E2EE", addonText("Share Encrypted"), "%SystemRoot%\\System32\\imageres.dll,54", o[2]},
        {"04_E2EEOneTime", addonText("Share Encrypted  \u2014  One Download Only"),
         "%SystemRoot%\\System32\\imageres.dll,73", o[3]},
    };
}

// With the single command word c:\apps\pwk.exe and one option --x, the result is "c:\apps\pwk.exe"
// "--x" "%1". Explorer puts the selected path in place of %1, and the quotes keep a path with
// blanks one argument.
std::string WindowsIntegration::commandLine(const std::vector<std::string>& options) const {
    std::vector<std::string> words = commandArgs();
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("%1");
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += "\"" + w + "\"";
    }
    return out;
}

void WindowsIntegration::deleteTree(RegistryBackend& registry, const std::string& path) {
    std::size_t count = 0;
    try {
        registry.openKey(path);
        count = registry.subkeyCount(path);
    } catch (const RegistryNotFound&) {
        return;
    }
    // The count is taken once; each round deletes whatever is first now.
    for (std::size_t i = 0; i < count; ++i) {
        std::string first;
        try {
            first = registry.subkeyName(path, 0);
        } catch (const RegistryNotFound&) {
            // Fewer children are left than were counted, for example because another process
            // removed some; the key itself is still deleted below.
            break;
        }
        deleteTree(registry, path + "\\" + first);
    }
    // Children go before their parent, because plain key deletion in the Windows registry refuses
    // a key that still has subkeys.
    try {
        registry.deleteKey(path);
    } catch (const RegistryNotFound&) {
    }
}

void WindowsIntegration::enable() {
    RegistryBackend& reg = *registry_;
    // Starting from an empty tree keeps subkeys and values of an earlier registration from staying
    // beside the new ones.
    deleteTree(reg, WINDOWS_MENU_KEY);
    reg.createKey(WINDOWS_MENU_KEY);
    const std::string icon = commandArgs().empty() ? std::string() : commandArgs().front();
    reg.setValue(WINDOWS_MENU_KEY, "", {RegistryType::SZ, ""});
    reg.setValue(WINDOWS_MENU_KEY, "MUIVerb",
                 {RegistryType::SZ, addonText("Share with Parcelwick")});
    reg.setValue(WINDOWS_MENU_KEY, "Icon", {RegistryType::SZ, icon});
    // status() asks for this value too, and a menu key without it counts as not enabled.
    reg.setValue(WINDOWS_MENU_KEY, "SubCommands", {RegistryType::SZ, ""});
    reg.setValue(WINDOWS_MENU_KEY, "MultiSelectModel", {RegistryType::SZ, "Single"});
    for (const auto& e : entries()) {
        std::string key = SUBMENU + "\\" + e.subkey;
        reg.createKey(key);
        reg.setValue(key, "", {RegistryType::SZ, e.label});
        // The icon paths contain %SystemRoot%, which is expanded only for this value type; the
        // top-level icon is a plain path and uses SZ.
        reg.setValue(key, "Icon", {RegistryType::EXPAND_SZ, e.icon});
        reg.createKey(key + "\\command");
        reg.setValue(key + "\\command", "", {RegistryType::SZ, commandLine(e.options)});
    }
}

void WindowsIntegration::disable() { deleteTree(*registry_, WINDOWS_MENU_KEY); }

IntegrationStatus WindowsIntegration::status() const {
    IntegrationStatus s = baseStatus();
    try {
        registry_->openKey(WINDOWS_MENU_KEY);
        registry_->queryValue(WINDOWS_MENU_KEY, "SubCommands");
        // The first entry speaks for all four: changes to the others go unnoticed here.
        std::string installed =
            registry_->queryValue(SUBMENU + "\\" + entries().front().subkey + "\\command", "").data;
        // Reported even when it differs from the expected command, so a caller can show what is
        // registered instead.
        s.installedCommand = installed;
        s.enabled = installed == commandLine(shellEntryOptions().front());
    } catch (const RegistryNotFound&) {
        s.enabled = false;
    } catch (const RegistryError& e) {
        getLogger("addons.ShellIntegration")
            .warning(fmt::format("Could not read the context menu registration: {}", e.what()));
        s.enabled = false;
        s.installedCommand.reset();
        s.reason = addonText("Parcelwick could not read the Windows context menu registration.");
    }
    return s;
}

} // namespace pwk
