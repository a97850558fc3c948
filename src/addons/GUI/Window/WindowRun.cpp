#include "addons/GUI/Window/WindowRun.h"

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include "addons/GUI/GUISeams.h"
#include "addons/GUI/InProcessController.h"
#include "addons/GUI/Model/LaunchArguments.h"
#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/RecipientConfig.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/MenuBar.h"
#include "addons/GUI/Window/PasswordButton.h"
#include "addons/GUI/Window/RecipientVerificationController.h"
#include "addons/GUI/Window/UploadOffers.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/WindowModule.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Json.h"

namespace pwk::gui {

namespace {

Logger& logger() { return getLogger("addons.GUI"); }

// What a test of the whole program reads once a run has ended: the console and the gauge.
void writeTestReport(FormWindow& window, const std::string& path) {
    Dict report{{"console", window.console()->GetValue().utf8_string()},
                {"gauge", static_cast<std::int64_t>(window.gauge()->GetValue())}};
    try {
        writeFileAtomic(path, toJson(Value(std::move(report)), JSON_COMPACT_ASCII), 0600);
    } catch (const std::exception& e) {
        logger().warning("The test report cannot be written: {}", e.what());
    }
}

} // namespace

std::vector<std::string> workerCommand(const std::filesystem::path& exePath) {
    if (auto words = testWorkerCommand()) return *words;
    return {exePath.string(), "--ignore-gui"};
}

FormWindow::Setup windowSetup(const WindowStart& start, const CLIParsers& parsers) {
    FormWindow::Setup setup;
    setup.options = start.options;
    setup.parser = start.parser;
    setup.commandPrefix = workerCommand(start.exePath);
    LaunchArguments launch = readLaunchArguments(parsers, start.argv);
    setup.fixedArguments = launch.fixedArguments;
    if (!launch.file.empty()) setup.presets.emplace_back("file", launch.file);
    if (InProcessController::installed()) {
        setup.controller = std::make_shared<InProcessController>();
        return setup;
    }
    auto workers = std::make_shared<WorkerProcessController>(windowEvents().url());
    // A pending upload goes to the next worker alone, and the recipient checks reach each
    // worker as they are when it starts; this process's environment never holds either.
    workers->addPerRunChanges([] {
        EnvChanges once;
        if (auto pending = P2PUploadController::takeWorkerEnvironment())
            once.emplace_back(P2PUploadController::ENV_KEY, *pending);
        return once;
    });
    workers->addPerRunChanges([] {
        return EnvChanges{{CONFIG_ENV, recipientConfigHolder().encoded()}};
    });
    setup.controller = workers;
    return setup;
}

WorkerEvents& windowEvents() {
    static auto* events = new WorkerEvents();
    return *events;
}

int showWindow(const WindowStart& start) {
    CLIParsers parsers = configureCLIParser();
    FormWindow::Setup setup = windowSetup(start, parsers);
    auto invite = [](const std::string& link) {
        SettingsGetter::getInstance().getFeatureManager()->invite(link);
    };
    // Ctrl+C or SIGTERM closes the window, which stops its run, instead of leaving a worker
    // serving behind an ended window.
    std::shared_ptr<void> interruptWatch;
    return runForm(
        std::move(setup),
        [invite, &interruptWatch, &start](FormWindow& window) {
            installMenuBar(window, start.menu);
            installLinkButtons(window, invite);
            if (auto report = testReportPath()) {
                FormWindow* reported = &window;
                window.onRunEnded(
                    [reported, path = *report](RunState) { writeTestReport(*reported, path); });
            }
            bindCopyPassword(window);
            initializeFormComponents(window);
            windowEvents().attach(window);
            FormWindow::Poster post = window.poster();
            FormWindow* shown = &window;
            interruptWatch = Interrupt::onInterrupt([post, shown] {
                // Stop of an in-process run takes the same road; it ends the share alone.
                if (InProcessController::stopInProgress()) return;
                post([shown] { shown->frame()->Close(true); });
            });
            if (InProcessController::installed()) {
                // The run's link reaches this window directly; one observer per window.
                guiSeams().onShareLinkCreated = inProcessLinkObserver(window);
            }
        },
        [] { windowEvents().stop(); });
}

} // namespace pwk::gui
