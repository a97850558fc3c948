#include "addons/GUI/Window/WindowSide.h"

#include "addons/GUI/GUISeams.h"
#include "addons/GUI/InProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/Window/ErrorDialog.h"
#include "addons/GUI/Window/UploadOffers.h"
#include "addons/GUI/Window/WindowRun.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/WindowModule.h"
#include "bases/Settings/AddonsManager.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/SettingsGetter.h"

namespace pwk::gui {

namespace {

int runWindow(const GUIForm& form) {
    WindowStart start;
    start.options = form.options;
    start.parser = form.parser;
    start.menu = form.menu;
    std::vector<std::string> argv = processArguments();
    if (!argv.empty()) argv.erase(argv.begin());
    start.argv = std::move(argv);
    // The upload offer only where an upload can run: a build that uploads, and an account
    // signed in when the share is announced.
    if (SettingsGetter::getInstance().addonsManager().isAddonLoaded("Upload"))
        P2PUploadController::setUploadsAvailable(true);
    auto exe = SettingsGetter::getInstance().exePath();
    start.exePath = exe ? *exe : executablePath().value_or(std::filesystem::path("pwk"));
    return showWindow(start);
}

} // namespace

void installWindowSide(GUISeams& seams) {
    seams.runWindow = runWindow;
    seams.startHookServer = [] { return windowEvents().start(); };
    seams.showErrorDialog = showErrorDialog;
    seams.usesInProcessController = InProcessController::installed;
    seams.confirmResume = confirmResume;
    // Both upload questions, in the window and in its workers, need a signed-in account.
    P2PUploadController::setAccountCheck(featureManagerSignedIn);
}

void installWindowSide() { installWindowSide(guiSeams()); }

} // namespace pwk::gui

extern "C" void pwkInstallWindowSide(pwk::GUISeams& seams) { pwk::gui::installWindowSide(seams); }
