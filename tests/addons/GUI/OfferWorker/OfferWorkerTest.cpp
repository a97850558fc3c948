/*
 * Runs a real form window with a small Python worker and checks what follows when the upload offer
 * is accepted or refused. The fixture builds the window, replaces the worker's command with the
 * stub and attaches the window to the hook receiver. A test starts a run, waits for the stub's
 * console lines and for the offer to be armed, then answers the dialog that Stop or closing brings
 * up. The stub prints the PWK_P2P_UPLOAD it received, so the console shows which run was handed
 * the upload. The receiver and the armed offer outlive a single test: the first stops at program
 * end, the second is cleared in TearDown.
 */
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/UploadOffers.h"
#include "addons/GUI/Window/WindowRun.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Utils/Env.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guitest::pumpFor;
using guitest::pumpUntil;

// A stand-in worker: says which pending upload it was handed, announces a peer-to-peer link
// through the window's hook receiver, and serves until it is stopped.
const char* STUB_WORKER = R"(
import base64, json, os, sys, time, urllib.parse, http.client
print('pending=' + os.environ.get('PWK_P2P_UPLOAD', '<none>'), flush=True)
url = urllib.parse.urlsplit(os.environ['PWK_HOOK_URL'])
auth = base64.b64encode(f'{url.username}:{url.password}'.encode()).decode()
body = json.dumps({'event': '/share/link/create', 'timestamp': 0,
                   'data': {'link': 'https://tunnel.example/abc', 'filePath': [sys.argv[-1]],
                            'tunnelType': 'builtin', 'upload': None}})
c = http.client.HTTPConnection(url.hostname, url.port)
c.request('POST', url.path, body, {'Authorization': 'Basic ' + auth,
                                  'Content-Type': 'application/json'})
c.getresponse().read()
print('announced', flush=True)
time.sleep(60)
)";

// The window's receiver serves every test of this program; it cannot start again once stopped.
class ReceiverEnvironment : public ::testing::Environment {
public:
    // Google Test calls this after the tests have run, not after each one, so the fixture's own
    // TearDown must leave the receiver running.
    void TearDown() override { windowEvents().stop(); }
};
// Registered during static initialisation, before any test runs. Google Test takes ownership of
// the object, so nothing here deletes it.
const auto* const receiver = ::testing::AddGlobalTestEnvironment(new ReceiverEnvironment);

class WorkerOffer : public ::testing::Test {
protected:
    void SetUp() override {
        loadKernel();
        P2PUploadController::setUploadsAvailable(true);
        file_ = dir_.write("caf\u00e9.bin", "data");
        url_ = windowEvents().start(); // the receiver windowSetup gives its workers
        WindowStart start;
        start.options = formOptions(fs::path(PWK_SOURCE_DIR), "static", "en");
        auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
        parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
        start.parser = parser;
        start.argv = {file_.string()};
        start.exePath = "/nonexistent/pwk";
        FormWindow::Setup setup = windowSetup(start, configureCLIParser());
        // The window's own worker set-up, with the stub in place of the program.
        setup.commandPrefix = {"python3", "-c", STUB_WORKER};
        // The setup is moved into the app here, so commandPrefix must be replaced before this
        // call.
        auto [app, window] = buildApp(std::move(setup), wxTheApp);
        window_ = window;
        windowEvents().attach(*window_);
    }
    void TearDown() override {
        if (window_) window_->frame()->Destroy();
        // Destroying a frame is deferred to the event loop, so the loop has to run for a moment
        // before the next test builds its own window.
        pumpFor(50ms);
        // The armed state is static, so an offer left over from this test would otherwise satisfy
        // the next test's wait at once.
        P2PUploadController::disarm();
    }

    std::string console() { return window_->console()->GetValue().utf8_string(); }
    // Waits for two separate things: the stub's line after its POST was answered, and the offer
    // being armed in the window. A failed ASSERT only leaves this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void startAndWaitForLink() {
        window_->start();
        ASSERT_TRUE(pumpUntil([&] { return console().find("announced") != std::string::npos; }))
            << console();
        ASSERT_TRUE(pumpUntil([] { return P2PUploadController::armed(); }));
    }
    // The handler runs inside ProcessWindowEvent, so a modal offer opens during this call and
    // wxTEST_DIALOG around it can answer.
    void clickStop() {
        wxButton* stop = window_->footer().button("Stop");
        wxCommandEvent click(wxEVT_BUTTON, stop->GetId());
        click.SetEventObject(stop);
        stop->ProcessWindowEvent(click);
    }

    test::TempDir dir_{"pwk-offer-worker"};
    test::ScopedEnv env_{{{"GUI_WORKER", std::nullopt}, {"PWK_P2P_UPLOAD", std::nullopt}}};
    fs::path file_;
    std::string url_;
    FormWindow* window_ = nullptr;
};

TEST_F(WorkerOffer, UploadNowRestartsAfterTwoSecondsAndOnlyThatWorkerGetsTheUpload) {
    ASSERT_NO_FATAL_FAILURE(startAndWaitForLink());
    EXPECT_NE(console().find("pending=<none>"), std::string::npos) << console();
    int offers = 0;
    {
        wxTEST_DIALOG(clickStop(), guitest::Answer<wxDialog>([&](wxDialog*) {
                          ++offers;
                          return wxID_OK;
                      }));
    }
    EXPECT_EQ(offers, 1);
    auto stopped = std::chrono::steady_clock::now();
    // Seeing STOPPED first matters: the first run is still RUNNING for a while, and the next wait
    // would otherwise be met by it.
    ASSERT_TRUE(pumpUntil([&] { return window_->state() == RunState::STOPPED; }));
    // The upload run: a new worker, about two seconds after the answer.
    ASSERT_TRUE(pumpUntil([&] { return window_->state() == RunState::RUNNING; }, 30s));
    // The clock was read just after the answer, so 1900 ms leaves 100 ms of slack under the
    // two-second delay.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1900ms);
    ASSERT_TRUE(pumpUntil([&] { return console().find("pending={") != std::string::npos; }))
        << console();
    EXPECT_NE(console().find("pending={\"filePath\":\"" + dir_.path().string() +
                             "/caf\\u00e9.bin\",\"retention\":\"3 days\"}"),
              std::string::npos)
        << console();
    EXPECT_FALSE(getEnvRaw("PWK_P2P_UPLOAD")) << "the window's own environment never changes";

    // Its own Stop asks again (its link armed the offer afresh); then a new Start gets nothing.
    ASSERT_TRUE(pumpUntil([] { return P2PUploadController::armed(); }));
    {
        wxTEST_DIALOG(clickStop(), guitest::Answer<wxDialog>([](wxDialog*) { return wxID_CANCEL; }));
    }
    ASSERT_TRUE(pumpUntil([&] { return window_->state() == RunState::STOPPED; }));
    ASSERT_NO_FATAL_FAILURE(startAndWaitForLink());
    EXPECT_NE(console().find("pending=<none>"), std::string::npos) << console();
    wxTEST_DIALOG(clickStop(), guitest::Answer<wxDialog>([](wxDialog*) { return wxID_CANCEL; }));
    ASSERT_TRUE(pumpUntil([&] { return window_->state() == RunState::STOPPED; }));
}

TEST_F(WorkerOffer, UploadNowOnCloseKeepsTheWindowAndStartsOneUploadWorker) {
    ASSERT_NO_FATAL_FAILURE(startAndWaitForLink());
    int offers = 0;
    // Starts as true, so the later check passes only if Close really returned false. Close(false)
    // lets the window veto.
    bool closed = true;
    {
        wxTEST_DIALOG(closed = window_->frame()->Close(false),
                      guitest::Answer<wxDialog>([&](wxDialog*) {
                          ++offers;
                          return wxID_OK;
                      }));
    }
    EXPECT_FALSE(closed) << "the close is vetoed";
    EXPECT_EQ(offers, 1);
    ASSERT_TRUE(pumpUntil([&] { return window_->state() == RunState::STOPPED; }));
    EXPECT_TRUE(window_->frame()->IsShown());
    ASSERT_TRUE(pumpUntil([&] { return window_->state() == RunState::RUNNING; }, 30s));
    ASSERT_TRUE(pumpUntil([&] { return console().find("pending={") != std::string::npos; }))
        << console();
    EXPECT_NE(console().find("\"retention\":\"3 days\""), std::string::npos) << console();
    // Its Stop, answered "Not Now", ends it, and nothing starts after it.
    ASSERT_TRUE(pumpUntil([] { return P2PUploadController::armed(); }));
    {
        wxTEST_DIALOG(clickStop(), guitest::Answer<wxDialog>([](wxDialog*) { return wxID_CANCEL; }));
    }
    ASSERT_TRUE(pumpUntil([&] { return window_->state() == RunState::STOPPED; }));
    // Waits 500 ms beyond the restart delay, long enough for a second scheduled run to leave
    // STOPPED and be noticed.
    pumpFor(std::chrono::milliseconds(UPLOAD_RESTART_DELAY_MS + 500));
    EXPECT_EQ(window_->state(), RunState::STOPPED) << "exactly one upload run";
}

} // namespace
} // namespace pwk::gui
