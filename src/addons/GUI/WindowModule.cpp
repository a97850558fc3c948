/*
 * Loads the toolkit module on first need and routes the form's dialogs and window steps through
 * guiSeams(). installWindowLoader() puts thin wrappers there at start; a wrapper calls
 * loadWindowModule(), which looks up the module's entry once, lets it fill ModuleState::steps and
 * copies the window steps over. The dialogs stay behind their wrappers and run from ModuleState.
 * Separately, two test settings are read from the environment once and handed out as copies under
 * a mutex of their own.
 */
#include "addons/GUI/WindowModule.h"

#include <mutex>

#include "addons/GUI/InProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Settings/ToolkitModule.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"

namespace pwk::gui {

namespace {

Logger& logger() { return getLogger("addons.GUI"); }

struct ModuleState {
    std::mutex mutex;
    bool tried = false;
    bool loaded = false;
    std::string error;
    // The module's own steps, behind the loading ones in guiSeams().
    GUISeams steps;
};

// Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
ModuleState& moduleState() {
    static auto* state = new ModuleState();
    return *state;
}

struct AtStart {
    std::mutex mutex;
    std::optional<std::vector<std::string>> testWorker;
    std::optional<std::string> testReport;
    bool loaded = false;
};

AtStart& atStart() {
    static auto* settings = new AtStart();
    return *settings;
}

// Takes the list whole or not at all: ["a","b"] gives two words, while [], ["a",1] and broken JSON
// give nullopt, so a caller never gets an empty or partial command.
std::optional<std::vector<std::string>> parseWords(const std::string& text) {
    try {
        Value list = parseJson(text);
        if (!list.isList() || list.asList().empty()) return std::nullopt;
        std::vector<std::string> words;
        for (const Value& word : list.asList()) {
            if (!word.isString()) return std::nullopt;
            words.push_back(word.asString());
        }
        return words;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The module's error box, or the console line when the module cannot load.
void showErrorDialogLoading(const std::string& message) {
    // The load has to come first because it fills the steps. They are written only during the
    // first load, under the mutex, so reading them here afterwards needs no lock.
    if (!loadWindowModule() || !moduleState().steps.showErrorDialog) {
        flushPrint(message);
        return;
    }
    moduleState().steps.showErrorDialog(message);
}

bool confirmResumeLoading(const std::string& file, const std::string& retention) {
    // The question is never asked without an account: no need for the toolkit to find that out.
    if (!P2PUploadController::accountSignedIn()) return false;
    if (!loadWindowModule() || !moduleState().steps.confirmResume) return false;
    return moduleState().steps.confirmResume(file, retention);
}

} // namespace

bool loadWindowModule(std::string* error) {
    ModuleState& s = moduleState();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.tried) {
        // Set before the attempt, so a failed load is remembered and not repeated. Callers on
        // other threads wait at the mutex for the outcome.
        s.tried = true;
        auto entry =
            reinterpret_cast<WindowModuleEntry>(toolkitModuleEntry(WINDOW_MODULE_ENTRY, &s.error));
        if (entry) {
            entry(s.steps);
            s.loaded = true;
        }
        if (s.loaded) {
            GUISeams& seams = guiSeams();
            // The error box and the resume question are not copied: their seams keep the loading
            // wrappers, which reach the module through the stored steps.
            seams.runWindow = s.steps.runWindow;
            seams.startHookServer = s.steps.startHookServer;
            if (s.steps.usesInProcessController)
                seams.usesInProcessController = s.steps.usesInProcessController;
        } else {
            logger().warning("The window cannot be loaded: {}", s.error);
        }
    }
    // On success the caller's string is left as it was.
    if (!s.loaded && error) *error = s.error;
    return s.loaded;
}

void installWindowLoader() {
    GUISeams& seams = guiSeams();
    seams.showErrorDialog = showErrorDialogLoading;
    seams.confirmResume = confirmResumeLoading;
    // The answer until the module supplies its own. Installing after loadWindowModule() would
    // overwrite the module's version with this one.
    seams.usesInProcessController = InProcessController::installed;
    // Both upload questions, in the window and in its workers, need a signed-in account.
    P2PUploadController::setAccountCheck(featureManagerSignedIn);
}

bool featureManagerSignedIn() {
    try {
        SettingsGetter* settings = SettingsGetter::peek();
        auto manager = settings ? settings->getFeatureManager() : nullptr;
        return manager && manager->signedIn();
    } catch (const std::exception& e) {
        logger().debug("No account answer: {}", e.what());
        return false;
    }
}

void loadWindowSettingsAtStart() {
    auto& s = atStart();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.loaded) return;
    s.loaded = true;
    if (auto text = getEnvRaw("PWK_GUI_TEST_WORKER")) {
        s.testWorker = parseWords(*text);
        if (!s.testWorker) logger().warning("PWK_GUI_TEST_WORKER is no JSON list of words");
    }
    // An empty value counts as unset.
    if (auto path = getEnvRaw("PWK_GUI_TEST_REPORT"); path && !path->empty()) s.testReport = *path;
}

std::optional<std::vector<std::string>> testWorkerCommand() {
    auto& s = atStart();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.testWorker;
}

std::optional<std::string> testReportPath() {
    auto& s = atStart();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.testReport;
}

} // namespace pwk::gui
