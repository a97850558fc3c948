/*
 * Takes a bare process to one that can run a command, through steps that each leave process-wide
 * state for the next. ExecutionProbe collects the facts about the executable and its surroundings,
 * and the detection functions turn them into a folder and a mode without touching anything else.
 * startProcess drives the sequence, and setupSettings is its middle part, where ".env" is loaded.
 * The probe is taken twice: first to fix the program folder, then again after ".env" to settle the
 * mode. wireServices comes near the end because its callbacks need the settings getter and the
 * feature manager.
 */
#include "Core/Startup.h"

#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>
#include <system_error>

#include "Core/HookTarget.h"
#include "Core/KeygenCommand.h"
#include "Core/Shutdown.h"
#include "addons/API/APIAddon.h"
#include "addons/Features/FeaturesAddon.h"
#include "addons/GUI/GUIAddon.h"
#include "addons/GUI/WindowModule.h"
#include "addons/Preview/PreviewAddon.h"
#include "addons/ShellIntegration/ShellCommand.h"
#include "addons/Tunnels/TunnelsAddon.h"
#include "addons/Upload/UploadAddon.h"
#include "bases/Bore/Types.h"
#include "bases/CLI/CLIServices.h"
#include "bases/CLI/Processing.h"
#include "bases/Downloader/TransferSettings.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/StallResilientAdapter.h"
#include "bases/Reporting/ErrorReporter.h"
#include "bases/Server/DownloadProgressStore.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/SecretGetter.h"
#include "bases/Settings/Settings.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Stub/MimeTypes.h"
#include "bases/Tunnel/TunnelToken.h"
#include "bases/Upgrade/Upgrader.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Version.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

// Used for the debug line in setupSettings. A value outside the three enumerators falls out of the
// switch and gives "UNKNOWN".
const char* modeName(ExecutionMode mode) {
    switch (mode) {
    case ExecutionMode::EXECUTABLE:
        return "EXECUTABLE";
    case ExecutionMode::COSMOPOLITAN_LIBC:
        return "COSMOPOLITAN_LIBC";
    case ExecutionMode::DEVELOPMENT:
        return "DEVELOPMENT";
    }
    return "UNKNOWN";
}

// Both folders must be there; one alone does not make a program folder. The question goes through
// the probe, whose two functions must be set, since calling an empty std::function throws.
bool holdsDataFolders(const ExecutionProbe& probe, const fs::path& folder) {
    return probe.isDirectory(folder / "static") && probe.isDirectory(folder / "locales");
}

// A variable set to nothing counts as unset, so an empty EXE_PATH cannot replace the executable
// with an empty path.
std::optional<std::string> nonEmpty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

} // namespace

ExecutionProbe ExecutionProbe::current() {
    ExecutionProbe probe;
    // When the path is unknown this stays empty: baseFolderFor then starts from the working
    // directory, and detectExecutionEnvironment skips the installed-package case.
    probe.runningExecutable = executablePath().value_or(fs::path());
    probe.exePathEnv = nonEmpty(getEnvRaw("EXE_PATH"));
    probe.launcherPathEnv = nonEmpty(getEnvRaw("LAUNCHER_PATH"));
    struct utsname u {};
    // If uname fails, the text stays empty and the portable-build test does not match.
    if (::uname(&u) == 0) probe.osVersion = u.version;
    probe.isDirectory = [](const fs::path& p) {
        // The error_code overloads turn a path that cannot be examined into "no" instead of an
        // exception that would end startup.
        std::error_code ec;
        return fs::is_directory(p, ec);
    };
    probe.isFile = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };
    return probe;
}

// Walks upward from the executable and stops at the first match. For /src/build/pwk with the data
// folders in /src, it tests /src/build, then /src, and returns /src.
fs::path baseFolderFor(const ExecutionProbe& probe) {
    fs::path exeFolder = probe.runningExecutable.parent_path();
    if (exeFolder.empty()) {
        // The working directory may itself be unavailable, for example when it has been deleted;
        // "." then keeps the path usable.
        std::error_code ec;
        exeFolder = fs::current_path(ec);
        if (ec) exeFolder = ".";
    }
    for (fs::path p = exeFolder;; p = p.parent_path()) {
        // The test comes before the end check, so the root is looked at too. The walk ends there
        // because "/" is its own parent, while a relative path shrinks to an empty one.
        if (holdsDataFolders(probe, p)) return p;
        if (p.empty() || p == p.parent_path()) break;
    }
    return exeFolder;
}

ExecutionEnvironment detectExecutionEnvironment(const ExecutionProbe& probe) {
    fs::path exeFolder = probe.runningExecutable.parent_path();
    // The marker rules out only the installed-package case. baseFolderFor ignores it, so a build
    // folder that holds both data folders is still the base folder, but under one of the later
    // modes.
    bool buildTree = !exeFolder.empty() && probe.isFile(exeFolder / BUILD_TREE_MARKER);
    if (!exeFolder.empty() && !buildTree && holdsDataFolders(probe, exeFolder)) {
        // EXE_PATH changes only the reported executable; the folder still comes from the running
        // one.
        fs::path exe = probe.exePathEnv ? fs::path(*probe.exePathEnv) : probe.runningExecutable;
        return {ExecutionMode::EXECUTABLE, exeFolder, exe};
    }
    fs::path base = baseFolderFor(probe);
    // Reached only when the first case failed. For an installed /opt/pwk/pwk, LAUNCHER_PATH
    // therefore has no effect and the executable stays /opt/pwk/pwk.
    if (probe.launcherPathEnv) {
        return {ExecutionMode::EXECUTABLE, base, fs::path(*probe.launcherPathEnv)};
    }
    if (probe.osVersion.find("Cosmopolitan") != std::string::npos) {
        fs::path zip = probe.isDirectory("/zip") ? fs::path("/zip") : base;
        return {ExecutionMode::COSMOPOLITAN_LIBC, zip, probe.runningExecutable};
    }
    return {ExecutionMode::DEVELOPMENT, base, probe.runningExecutable};
}

ExecutionEnvironment detectExecutionEnvironment() {
    return detectExecutionEnvironment(ExecutionProbe::current());
}

std::optional<fs::path> findCertificateBundle(const fs::path& baseDir, const fs::path& exePath) {
    std::vector<fs::path> candidates{baseDir / CERTIFICATE_BUNDLE_PATH};
    // An empty exePath adds no candidate; its empty parent would otherwise make the search
    // relative to the working directory.
    if (!exePath.empty()) candidates.push_back(exePath.parent_path() / CERTIFICATE_BUNDLE_PATH);
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // The result is made absolute because it ends up in SSL_CERT_FILE, which a child process
        // may read from another working directory. A base of /src with /src/build/pwk tries
        // /src/certs/cacert.pem, then /src/build/certs/cacert.pem.
        if (fs::is_regular_file(candidate, ec))
            return fs::absolute(candidate, ec).lexically_normal();
    }
    return std::nullopt;
}

// The calls whose results are dropped are made so that the value is read here and not at some
// first use after ".env". The debug line prints loaded values, so it has to stay last.
void loadAtStartSettings() {
    loadSettingsAtStartup();
    loadTransportSettings();
    loadDownloadTransferSettings();
    bore::reloadControlIdleTimeout();
    (void)builtinTunnel();
    gui::loadWindowSettingsAtStart();
    (void)DownloadProgressStore::STALL_THRESHOLD_SECONDS();
    getLogger("Core.Startup")
        .debug("Settings read at load: STATIC_SERVER={}, TRANSFER_CHUNK_SIZE={}", defaultServer(),
               transferChunkSize());
}

void registerAddons() {
    // The addons manager loads them in its own fixed order; this is only the build's table.
    std::vector<AddonDescriptor> table{apiAddon(), featuresAddon(), uploadAddon(),
                                       tunnelsAddon(), shellIntegrationAddon()};
    // Collected before the GUI and preview addons join the table, so guiAddon receives the names
    // of the first five only.
    std::vector<std::string> built;
    for (const auto& descriptor : table)
        built.push_back(descriptor.name);
    // The window's steps first, so that the GUI addon can load the window when it shows it.
    gui::installWindowLoader();
    table.push_back(guiAddon(built));
    table.push_back(previewAddon());
    registerBuiltinAddons(std::move(table));
}

// The bundle search uses the real executable path where it is known, because env.exePath may come
// from EXE_PATH or LAUNCHER_PATH and point elsewhere. setenv can race with a thread that reads the
// environment, hence the rule that this runs before other threads start.
SettingsGetter& setupSettings(const Logger& logger) {
    loadEnvFile();

    ExecutionEnvironment env = detectExecutionEnvironment();
    logger.debug("Execution mode: {}, base folder: {}, executable: {}", modeName(env.mode),
                 env.baseDir.string(), env.exePath.string());

    // Child processes and TLS clients verify against the bundle that ships with the program,
    // whatever the caller had set. Without a shipped bundle the caller's value stays, rather
    // than pointing every TLS check at a file that does not exist.
    if (auto bundle = findCertificateBundle(env.baseDir, executablePath().value_or(env.exePath))) {
        ::setenv("SSL_CERT_FILE", bundle->c_str(), 1);
        logger.debug("SSL_CERT_FILE set to {}", bundle->string());
    } else {
        logger.warning("Root-certificate bundle not found under {}", env.baseDir.string());
    }

    // The table has to be registered before the getter is created, because the getter's addons are
    // loaded from it.
    registerAddons();
    return SettingsGetter::instance(SettingsGetterOptions{
        .exeMode = env.mode,
        .baseDir = env.baseDir,
        .staticRoot = DEFAULT_STATIC_ROOT,
        .platform = currentPlatformName(),
        .exePath = env.exePath,
    });
}

// The callbacks outlive this call. They hold the feature manager by shared_ptr, which keeps it
// alive, but hold `settings` by reference, so the getter must live as long as the service table is
// used.
void wireServices(SettingsGetter& settings, const std::shared_ptr<FeatureManagerBase>& features) {
    setSupportUrlProvider([] { return SettingsGetter::getInstance().getSupportURL(); });
    setCompatibilityChecker([features] {
        CompatibilityResult r = features->checkCompatibility();
        return CompatibilityAnswer{r.compatible, r.serviceVersion, r.minimumVersion};
    });
    setUpdatePageOpener([features] {
        // Without a user there is no update URL, and nothing is opened.
        auto user = features->user();
        if (user) openInBrowser(user->updateURL());
    });

    auto& services = cliServices();
    services.checkCompatibility = []() -> std::optional<CompatibilityInfo> {
        VersionCompatibility v = checkVersionCompatibility();
        return CompatibilityInfo{v.serviceIsNewer, v.compatible, v.serviceVersion,
                                 v.minimumVersion};
    };
    // Each enabled addon starts as NOT_LOADED; being loaded wins over any recorded failure. With A
    // loaded, B among the failures and C in neither, the result is LOADED, FAILED, NOT_LOADED. The
    // failures are fetched once, before the loop.
    services.enabledAddons = [&settings] {
        AddonsManager& addons = settings.addonsManager();
        auto failures = addons.getFailedAddons();
        std::vector<AddonStatus> result;
        for (const auto& name : addons.getEnabledAddons()) {
            AddonStatus status{name, AddonState::NOT_LOADED, false};
            if (addons.isAddonLoaded(name)) {
                status.state = AddonState::LOADED;
            } else {
                for (const auto& f : failures) {
                    if (f.name != name) continue;
                    status.state = AddonState::FAILED;
                    // A failure without a kind compares unequal and gives false. The loop does not
                    // stop at a match, so with several failures of one name the last decides.
                    status.codeMissing =
                        f.kind == std::optional<std::string>("AddonUnavailableError");
                }
            }
            result.push_back(status);
        }
        return result;
    };
    services.isAddonLoaded = [&settings](const std::string& name) {
        return settings.hasSupport(name);
    };
    services.supportURL = [&settings] { return settings.getSupportURL(); };
    services.openHook = openHookTarget;
    services.runKeygen = handleKeygenCommand;
    services.performUpgrade = [](const std::optional<std::string>& executable,
                                 const std::optional<std::string>& version) {
        // The two parameters change places here. Both have the same type, so the compiler would
        // not notice a mix-up.
        return performUpgrade(version, executable);
    };
}

// Only LC_CTYPE follows the user; the C library's number formatting keeps its decimal point. The
// order of the calls below matters more than it looks: several of them read what an earlier one
// stored.
void startProcess(int argc, char** argv) {
    // Decoding fallbacks and the terminal follow the user's locale.
    std::setlocale(LC_CTYPE, "");
    setProcessArguments(std::vector<std::string>(argv, argv + argc));

    // The storage locations (and with them ".secret" and ".env") hang off the program folder,
    // so it is fixed before the first logger looks its secret up.
    setProgramFolder(baseFolderFor(ExecutionProbe::current()));
    // Only the lookup function is installed here; SecretGetter is first asked for by it when a
    // secret is needed, so the program folder above must already be set.
    setSecretLookup([](const std::string& name) { return SecretGetter::getInstance().get(name); });
    installErrorReporter();

    // The media-type table is built before any module serves a file. The media library that
    // STUB_LOG_FILE would trace is not linked at all, so that variable needs nothing here.
    (void)MimeTypes::instance();

    loadKernel();
    registerCryptoBackends();
    // Must stay ahead of setupSettings, which loads ".env": swapping them would let the file
    // change settings meant to come from the caller's environment.
    loadAtStartSettings();

    Logger& logger = getLogger("Core.Startup");
    SettingsGetter& settings = setupSettings(logger);
    // Translations start only now, so PWK_LANGUAGE from ".env" counts.
    installUtilsTranslator();

    std::shared_ptr<FeatureManagerBase> features = settings.getFeatureManager();
    wireServices(settings, features);

    // Starts the watcher thread, so it follows setupSettings and its change to the environment.
    setupGracefulShutdown();
}

} // namespace pwk
