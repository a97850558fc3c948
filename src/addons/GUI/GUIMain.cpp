#include "addons/GUI/GUIMain.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "addons/GUI/ArgumentsFile.h"
#include "addons/GUI/GUIFields.h"
#include "addons/GUI/GUIProgressManager.h"
#include "addons/GUI/InProcessController.h"
#include "addons/GUI/Model/FormOptions.h"
#include "addons/GUI/Model/LaunchArguments.h"
#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/WorkerForwarder.h"
#include "bases/CLI/ArgumentParser.h"
#include "bases/CLI/Processing.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Net/ProxyConfig.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"
#include "bases/Utils/Version.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.GUIMain");
    return logger;
}

// The program's own files, never offered as the file to share.
const std::set<std::string>& programFileNames() {
    static const auto* names = new std::set<std::string>{
        ARGUMENTS_FILE_NAME,    ".env",        ".secret",      ".credential",
        "gui_preferences.json", "addons.json", "tunnels.json", "i18n.json"};
    return *names;
}

bool isWorkerRun(const GUIRunContext& context) {
    for (const auto& word : context.argv)
        if (word == WORKER_FLAG) return true;
    return false;
}

// A worker's standard output is a pipe the window reads line by line.
void lineBufferStandardOutput() {
    static std::once_flag once;
    std::call_once(once, [] { std::setvbuf(stdout, nullptr, _IOLBF, 0); });
}

GUIForm makeForm(List menu) {
    SettingsGetter* settings = SettingsGetter::peek();
    gui::FormOptions options =
        gui::formOptions(settings ? settings->baseDir() : std::nullopt,
                         settings ? settings->staticRoot() : fs::path("static"),
                         I18nManager::getInstance().getLanguage());
    GUIForm form;
    form.options = std::move(options);
    form.menu = std::move(menu);
    return form;
}

// Early options, each on its own: a hook that cannot be opened costs the hook alone, never
// the proxy behind it.
struct EarlyOutcome {
    std::optional<int> exitCode;
    std::optional<ProxyConfig> proxyConfig;
};

EarlyOutcome applyEarlyArguments(const Arguments& early) {
    EarlyOutcome outcome;
    GlobalResult result;
    auto attempt = [](auto&& step) {
        try {
            step();
        } catch (const UserInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            log().warning(addonText("Failed to process early global arguments: ") + e.what());
        }
    };
    attempt([&] {
        auto hook = early.str("hook");
        try {
            handleHookArgument(hook, result);
        } catch (const UserInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            // A hook target that cannot be used is quoted in its error: never with a password.
            throw RuntimeError(replaceAll(e.what(), *hook, maskProxyCredentials(*hook)));
        }
    });
    attempt([&] { handleProxyArgument(early.str("proxy"), result); });
    // The log level, the addons' global options and --version, through the phase itself, with
    // the two applied above taken out.
    attempt([&] {
        Arguments rest = early.copy();
        rest.set("hook", Value());
        rest.set("proxy", Value());
        GlobalResult remaining = processGlobalArguments(rest);
        if (remaining.exitCode) result.exitCode = remaining.exitCode;
    });
    outcome.exitCode = result.exitCode;
    outcome.proxyConfig = result.proxyConfig;
    return outcome;
}

// Subscriptions of one run, dropped when its body returns.
class RunSubscriptions {
public:
    explicit RunSubscriptions(std::shared_ptr<GUIProgressManager> progress)
        : progress_(std::move(progress)) {}
    ~RunSubscriptions() { progress_->unsubscribe(); }
    RunSubscriptions(const RunSubscriptions&) = delete;
    RunSubscriptions& operator=(const RunSubscriptions&) = delete;

private:
    std::shared_ptr<GUIProgressManager> progress_;
};

} // namespace

GUISeams& guiSeams() {
    static auto* seams = new GUISeams();
    return *seams;
}

GUIRunContext GUIRunContext::current() {
    GUIRunContext context;
    auto args = processArguments();
    if (!args.empty()) context.argv.assign(args.begin() + 1, args.end());
    if (SettingsGetter* settings = SettingsGetter::peek()) {
        context.exePath = settings->exePath();
        context.packaged = settings->isRunOnExecutable();
    }
    return context;
}

bool shouldRunInProcess(bool guiFork, bool guiNoFork, bool appleStore, bool windowsStore,
                        const std::string& osRelease) {
    if (guiFork) return false;
    if (guiNoFork) return true;
    if (appleStore) return true;
    return windowsStore && osRelease == "10";
}

bool shouldRunInProcess() {
    const GUISeams& seams = guiSeams();
    // Store detection belongs to the shared store helper; until a build has one, no store.
    bool apple = seams.isAppleStore && seams.isAppleStore();
    bool windows = seams.isWindowsStore && seams.isWindowsStore();
    std::string release = seams.osRelease ? seams.osRelease() : std::string();
    return shouldRunInProcess(getEnv("GUI_FORK", false), getEnv("GUI_NO_FORK", false), apple,
                              windows, release);
}

std::string getDefaultSharingFile(const std::optional<fs::path>& exePath, bool packaged) {
    if (!packaged || !exePath || exePath->empty()) return "";
    fs::path folder = exePath->parent_path();
    std::string own = exePath->filename().string();
    std::error_code ec;
    std::optional<fs::directory_entry> only;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name == own || programFileNames().count(name)) continue;
        if (++count > 1) return "";
        only = entry;
    }
    if (ec || count != 1 || only->is_directory(ec)) return "";
    return (folder / only->path().filename()).string();
}

std::string withDesktopSearchFolders(const std::string& path, char separator) {
    std::vector<std::string> elements;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(separator, start);
        if (end == std::string::npos) end = path.size();
        elements.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::string result = path;
    for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
        if (std::find(elements.begin(), elements.end(), folder) != elements.end()) continue;
        result += result.empty() ? std::string(folder) : std::string(1, separator) + folder;
        elements.push_back(folder);
    }
    return result;
}

std::string getFormLanguage() {
    return gui::getFormLanguage(I18nManager::getInstance().getLanguage());
}

void removeSplash() {
    // Only the packaged Windows and macOS launchers show a splash screen.
}

void forceUtf8Stdout() {
    // Standard output and error carry bytes here; the program writes UTF-8 already.
}

int runGUIMain(ShareDriverFn processFileSharing) {
    return runGUIMain(std::move(processFileSharing), GUIRunContext::current());
}

int runGUIMain(ShareDriverFn processFileSharing, const GUIRunContext& context) {
    GUISeams& seams = guiSeams();
    if (isWorkerRun(context)) {
        lineBufferStandardOutput();
        gui::endWithWindow();
    }
    // The window side's start steps.
    if (seams.enableErrorReportingByDefault) seams.enableErrorReportingByDefault();
    if (seams.reconcileShellIntegrationPreference) seams.reconcileShellIntegrationPreference();
    // Where the executable lies.
    std::optional<fs::path> exePath = context.exePath;
    // The arguments file's global options, before anything else acts.
    std::optional<ProxyConfig> proxyConfig;
    if (auto early = parseEarlyArguments(exePath)) {
        EarlyOutcome outcome = applyEarlyArguments(*early);
        if (outcome.exitCode) return *outcome.exitCode;
        proxyConfig = outcome.proxyConfig;
        log().info("Applied early global settings from pwk_arguments.txt");
    }
    // In-process runs replace the form builder's process controller first.
    if (shouldRunInProcess()) {
        InProcessController::install();
        if (seams.installInProcessController) seams.installInProcessController();
    }
    // The menus, built once per start.
    List menu = seams.createMenu ? seams.createMenu() : List{};
    // A program started from the macOS desktop lacks the usual search folders.
#ifdef __APPLE__
    ::setenv("PATH", withDesktopSearchFolders(getEnv("PATH", "")).c_str(), 1);
#endif
    // The form, and its entry body.
    GUIForm form = makeForm(std::move(menu));
    if (InProcessController::installed() && !context.inProcessRun && !isWorkerRun(context)) {
        // Each in-process run calls the same body on its own thread with its own words.
        InProcessController::setupInProcessExecution(
            [context, form, processFileSharing,
             proxyConfig](const std::vector<std::string>& arguments) {
                GUIRunContext run = context;
                run.argv = arguments;
                run.inProcessRun = true;
                return _runGUIMainInternal(run, form, processFileSharing, proxyConfig);
            });
    }
    return _runGUIMainInternal(context, form, std::move(processFileSharing), proxyConfig);
}

int _runGUIMainInternal(const GUIRunContext& context, const GUIForm& givenForm,
                        ShareDriverFn processFileSharing,
                        const std::optional<ProxyConfig>& proxyConfig) {
    GUISeams& seams = guiSeams();
    GUIForm form = givenForm;
    // The form's parser.
    form.parser = std::make_shared<ArgumentParser>("pwk", form.options.description);
    bool inProcess =
        context.inProcessRun || (seams.usesInProcessController && seams.usesInProcessController());
    // The window process of worker-process mode starts the receiver its workers post to.
    if (!inProcess && !getEnvRaw("GUI_WORKER") && seams.startHookServer) {
        std::string url = seams.startHookServer();
        ::setenv("PWK_HOOK_URL", url.c_str(), 1);
    }
    // The form's fields.
    configureGUIParser(*form.parser, getDefaultSharingFile(context.exePath, context.packaged));
    // A packaged program's splash screen goes once the form is ready.
    if (context.packaged) removeSplash();
    // The window takes over here; a worker or an in-process run parses its own arguments.
    bool direct = context.inProcessRun || isWorkerRun(context);
    if (!direct) {
        if (!seams.runWindow) {
            flushPrint(addonText("The window cannot be shown in this build. Use --cli for the "
                                 "command line."));
            return 1;
        }
        return seams.runWindow(form);
    }
    std::vector<std::string> words;
    for (const auto& word : context.argv)
        if (word != WORKER_FLAG) words.push_back(word);
    // The share options the window keeps from its own start come after the form's words.
    gui::KeptOptions kept;
    Arguments args = form.parser->parseArgs(gui::takeKeptOptions(words, kept));
    if (kept.e2ee) args.set("e2ee", true);
    if (kept.maxDownloads) args.set("maxDownloads", *kept.maxDownloads);
    // The console's encoding.
    forceUtf8Stdout();
    // This run's progress lines, dropped when the body returns.
    auto progress = GUIProgressManager::create();
    RunSubscriptions runOwned(progress);
    progress->subscribe();
    // The window learns of the link directly, or through the worker's forwarded events.
    if (inProcess) {
        if (seams.onShareLinkCreated) PWKEvent::shareLinkCreate.subscribe(seams.onShareLinkCreated);
    } else {
        forwardWorkerEvents(getEnvRaw("PWK_HOOK_URL"));
    }
    // The run itself.
    return _processGUIArguments(args, context.exePath, processFileSharing, proxyConfig);
}

int _processGUIArguments(const Arguments& args, const std::optional<fs::path>& exePath,
                         const ShareDriverFn& processFileSharing,
                         std::optional<ProxyConfig> proxyConfig) {
    GUISeams& seams = guiSeams();
    // Compatibility with the service.
    auto notice = seams.showErrorDialog ? seams.showErrorDialog
                                        : std::function<void(const std::string&)>(
                                              [](const std::string& line) { flushPrint(line); });
    if (!validateCompatibleWithServer(notice)) return 1;
    // Defaults, then the form, then the arguments file.
    Arguments finalArgs;
    try {
        finalArgs = parseAdvancedArguments(args, exePath);
    } catch (const ArgumentsFileError& e) {
        flushPrint(e.what());
        return 1;
    }
    // The recipient checks chosen in the window.
    if (seams.applyRecipientConfig && !seams.applyRecipientConfig(finalArgs)) return 1;
    // A pending move of a peer-to-peer share to the server.
    {
        auto pending = seams.consumePendingUpload ? seams.consumePendingUpload()
                                                  : P2PUploadController::consumePendingUpload();
        if (pending) {
            std::error_code ec;
            if (fs::exists(pending->filePath, ec)) {
                log().info("P2P\u2192upload: applying pending upload for {} ({})",
                           pending->filePath, pending->retention);
                finalArgs.set("file", Value(List{Value(pending->filePath)}));
                finalArgs.set("upload", Value(pending->retention));
            }
        }
    }
    // The service takes the English retention text, whatever label the form showed.
    if (auto upload = finalArgs.get("upload"); upload.isString()) {
        auto mapping = getRetentionTimeMapping();
        if (auto it = mapping.find(upload.asString()); it != mapping.end())
            finalArgs.set("upload", Value(it->second));
    }
    // The preferences.
    if (seams.applyPreferences && !seams.applyPreferences(finalArgs, proxyConfig)) return 1;
    // The command phase's checks; a failure other than an exit code does not stop the run.
    try {
        if (auto code = processArgumentsAndCommands(finalArgs, nullptr)) return *code;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const ParserExit&) {
        throw;
    } catch (const std::exception& e) {
        log().warning(addonText("Error during argument validation: ") + e.what());
    }
    // An interrupted upload of the same file may be resumed.
    auto upload = finalArgs.get("upload");
    auto files = finalArgs.strings("file");
    if (upload.isString() && !files.empty() && seams.confirmResume &&
        seams.confirmResume(files.front(), upload.asString())) {
        log().info("Resuming the interrupted upload of {} ({})", files.front(), upload.asString());
        finalArgs.set("resume", Value(true));
    }
    // The share.
    return processFileSharing(finalArgs, proxyConfig);
}

} // namespace pwk
