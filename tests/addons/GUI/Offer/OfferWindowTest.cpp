#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/thread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addons/GUI/GUIMain.h"
#include "addons/GUI/InProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/ResumeOffer.h"
#include "addons/GUI/Window/ErrorDialog.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/UploadOffers.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "bases/CLI/CLIServices.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Version.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using guitest::Answer;
using guitest::pumpFor;
using guitest::pumpUntil;

// Runs `work` with no dialog expected: any modal dialog it shows fails the test.
template <class Work> void withoutDialogs(Work work) {
    wxTestingModalHook hook(__FILE__, __LINE__, "withoutDialogs");
    work();
    hook.CheckUnmetExpectations();
}

std::string text(wxWindow* parent, const std::string& name) {
    auto* w = wxWindow::FindWindowByName(name, parent);
    if (auto* label = dynamic_cast<wxStaticText*>(w)) return label->GetLabel().utf8_string();
    if (auto* button = dynamic_cast<wxButton*>(w)) return button->GetLabel().utf8_string();
    return "<no " + name + ">";
}

// What a dialog showed, and the answer the test gives.
struct SeenDialog {
    std::string title, heading, message, file, progress, chunks, okLabel, otherLabel, defaultName;
    int gauge = -1;
    wxSize size, minSize;
    bool onTop = false;
    int count = 0;
};

Answer<wxDialog> answerWith(SeenDialog& seen, int answer) {
    return Answer<wxDialog>([&seen, answer](wxDialog* d) {
        ++seen.count;
        seen.title = d->GetTitle().utf8_string();
        seen.heading = text(d, "title");
        seen.message = text(d, "message");
        seen.file = text(d, "file");
        seen.progress = text(d, "progress");
        seen.chunks = text(d, "chunks");
        if (auto* g = dynamic_cast<wxGauge*>(wxWindow::FindWindowByName("gauge", d)))
            seen.gauge = g->GetValue();
        seen.size = d->GetSize();
        seen.minSize = d->GetMinSize();
        seen.onTop = d->HasFlag(wxSTAY_ON_TOP);
        for (const char* name : {"UploadNow", "Resume"})
            if (auto* b = dynamic_cast<wxButton*>(wxWindow::FindWindowByName(name, d)))
                seen.okLabel = b->GetLabel().utf8_string();
        for (const char* name : {"NotNow", "StartOver"})
            if (auto* b = dynamic_cast<wxButton*>(wxWindow::FindWindowByName(name, d)))
                seen.otherLabel = b->GetLabel().utf8_string();
        if (auto* b = dynamic_cast<wxButton*>(d->GetDefaultItem()))
            seen.defaultName = b->GetName().utf8_string();
        return answer;
    });
}

TEST(UploadPrompt, TheOfferAsksOnceWithUploadNowAsTheDefault) {
    for (auto [answer, expected] : {std::pair{wxID_OK, true}, std::pair{wxID_CANCEL, false}}) {
        SeenDialog seen;
        bool result;
        {
            wxTEST_DIALOG(result = showPromptDialog(nullptr), answerWith(seen, answer));
        }
        EXPECT_EQ(result, expected);
        EXPECT_EQ(seen.title, "Upload to Cloud");
        EXPECT_EQ(seen.heading, "Keep Your File Available?");
        EXPECT_NE(seen.message.find("Looks like your recipient hasn't connected yet."),
                  std::string::npos);
        EXPECT_GE(seen.size.x, 460);
        EXPECT_GE(seen.size.y, 260);
        EXPECT_TRUE(seen.onTop);
        EXPECT_EQ(seen.okLabel, "\u2601 Upload Now");
        EXPECT_EQ(seen.otherLabel, "Not Now");
        EXPECT_EQ(seen.defaultName, "UploadNow");
    }
}

struct FakeProbe : ResumeProbe {
    std::optional<ResumeRecord> load(const std::string&, std::uint64_t) override {
        return ResumeRecord{3, 10, "6 hours"};
    }
    bool integrityHolds(const std::string&) override { return true; }
};

TEST(ResumeQuestion, ASixHoursRunIsAskedAndOnlyResumeAnswersYes) {
    test::TempDir dir("pwk-resume-ask");
    fs::path file = dir.write("movie.bin", "0123456789");
    setResumeProbe(std::make_shared<FakeProbe>());
    struct Case {
        int answer;
        bool resume;
    };
    for (const Case c : {Case{wxID_YES, true}, Case{wxID_NO, false}, Case{wxID_CANCEL, false}}) {
        SeenDialog seen;
        bool result;
        {
            wxTEST_DIALOG(result = confirmResume(file.string(), "6 hours"), answerWith(seen, c.answer));
        }
        EXPECT_EQ(result, c.resume) << c.answer;
        EXPECT_EQ(seen.title, "Resume Upload");
        EXPECT_EQ(seen.heading, "Resume Upload Found");
        EXPECT_EQ(seen.file, "File: movie.bin");
        EXPECT_EQ(seen.progress, "Progress: 30.0%\u00a0completed");
        EXPECT_EQ(seen.chunks, "3 of 10 chunks uploaded");
        EXPECT_EQ(seen.gauge, 30);
        EXPECT_EQ(seen.size, wxSize(520, 380));
        EXPECT_EQ(seen.okLabel, "\u25B6\uFE0F Resume Upload");
        EXPECT_EQ(seen.otherLabel, "\U0001F504 Start Over");
        EXPECT_EQ(seen.defaultName, "Resume");
    }
    // Another retention: no question at all (no expectation, so a dialog would fail the test).
    {
        bool result = true;
        withoutDialogs([&] { result = confirmResume(file.string(), "3 days"); });
        EXPECT_FALSE(result);
    }
    // From a run's own thread the question is asked on the toolkit's thread. A run starts with
    // no stop raised; so does this stand-in for one.
    {
        Interrupt::reset();
        SeenDialog seen;
        std::future<bool> asked;
        wxTEST_DIALOG(
            {
                asked = std::async(std::launch::async,
                                   [&] { return confirmResume(file.string(), "6 hours"); });
                EXPECT_TRUE(pumpUntil(
                    [&] { return asked.wait_for(0ms) == std::future_status::ready; }));
            },
            answerWith(seen, wxID_YES));
        EXPECT_TRUE(asked.get());
        EXPECT_EQ(seen.count, 1);
    }
    setResumeProbe(nullptr);
}

TEST(RunThreadDialogs, AnErrorBoxFromARunsThreadShowsOnTheToolkitsThread) {
    guitest::SeenMessage seen;
    bool onMain = false;
    std::future<void> raised;
    wxTEST_DIALOG(
        {
            raised = std::async(std::launch::async, [] { showErrorDialog("the service is too new"); });
            EXPECT_TRUE(
                pumpUntil([&] { return raised.wait_for(0ms) == std::future_status::ready; }));
        },
        Answer<wxMessageDialog>([&](wxMessageDialog* box) {
            onMain = wxThread::IsMain();
            ++seen.count;
            seen.message = box->GetMessage().utf8_string();
            return wxID_OK;
        }));
    raised.get();
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.message, "the service is too new");
    EXPECT_TRUE(onMain);
}

TEST(RunThreadDialogs, AStopWhileARunWaitsForAnAnswerEndsTheWaitWithNo) {
    Interrupt::reset();
    std::atomic<int> asked{0};
    // The toolkit's thread is busy (this test does not pump), as when it waits for the run.
    auto answer = std::async(std::launch::async, [&] {
        return askOnGuiThread([&asked] {
            ++asked;
            return true;
        });
    });
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    Interrupt::request();
    EXPECT_FALSE(answer.get());
    Interrupt::reset();
    pumpFor(50ms); // the question that nobody waits for any more still runs harmlessly
    EXPECT_EQ(asked.load(), 1);
}

// A share driver that announces a peer-to-peer link, records each run, and serves until Stop;
// an upload run ends by itself.
struct RecordingShare {
    std::mutex mutex;
    std::vector<Arguments> runs;
    std::atomic<bool> downloadBeforeStop{false};

    ShareDriverFn driver() {
        return [this](Arguments& args, const std::optional<ProxyConfig>&) {
            {
                std::lock_guard lock(mutex);
                runs.push_back(args.copy());
            }
            if (args.get("upload").isString()) {
                flushPrint("upload run");
                return 0;
            }
            PWKEvent::shareLinkCreate.trigger({{"link", "https://tunnel.example/abc"},
                                               {"filePath", args.get("file")},
                                               {"tunnelType", "builtin"},
                                               {"upload", Value()}});
            if (downloadBeforeStop) PWKEvent::downloadCompleted.trigger({});
            while (!Interrupt::requested())
                std::this_thread::sleep_for(10ms);
            return 0;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
    Arguments run(std::size_t i) {
        std::lock_guard lock(mutex);
        return runs.at(i).copy();
    }
};

RecordingShare& share() {
    static auto* s = new RecordingShare();
    return *s;
}

class InProcessWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        loadKernel();
        guiSeams() = GUISeams{};
        cliServices().isAddonLoaded = [](const std::string& name) { return name == "Upload"; };
        setCompatibilityChecker({});
        P2PUploadController::setUploadsAvailable(true);
        InProcessController::install();
        static fs::path exe = dir_.path() / "pwk";
        InProcessController::setupInProcessExecution([](const Words& arguments) {
            GUIRunContext context{arguments, exe, false, true};
            GUIForm form;
            form.options.description = "test form";
            return _runGUIMainInternal(context, form, share().driver(), std::nullopt);
        });
        file_ = dir_.write("shared.bin", "data");

        FormWindow::Setup setup;
        setup.options = formOptions(fs::path(PWK_SOURCE_DIR), "static", "en");
        auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
        parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
        setup.parser = parser;
        setup.controller = std::make_shared<InProcessController>();
        setup.commandPrefix = {"/abs/pwk", WORKER_FLAG};
        setup.fixedArguments = {"--no-upload"};
        setup.presets = {{"file", file_.string()}};
        auto [app, window] = buildApp(std::move(setup), wxTheApp);
        window_ = window;
        guiSeams().onShareLinkCreated = inProcessLinkObserver(*window_);
        window_->frame()->Show();
    }
    void TearDown() override {
        if (window_) window_->frame()->Destroy();
        pumpFor(50ms);
        guiSeams() = GUISeams{};
        P2PUploadController::consumePendingUpload();
        P2PUploadController::disarm();
    }

    // Start, and wait for the link to arm the offer (or for the run's announcement).
    void startShare(std::size_t runsBefore) {
        window_->start();
        ASSERT_TRUE(pumpUntil([&] { return share().count() > runsBefore; }));
        pumpFor(100ms); // the link reaches the window through its queue
    }
    void clickStop() {
        wxButton* stop = window_->footer().button("Stop");
        wxCommandEvent click(wxEVT_BUTTON, stop->GetId());
        click.SetEventObject(stop);
        stop->ProcessWindowEvent(click);
    }
    bool waitIdle() {
        return pumpUntil([&] {
            auto s = window_->state();
            return s != RunState::RUNNING && s != RunState::STOPPING;
        });
    }
    std::string console() { return window_->console()->GetValue().utf8_string(); }

    test::TempDir dir_{"pwk-offer-window"};
    test::ScopedEnv env_{{{"GUI_WORKER", std::nullopt}, {"PWK_P2P_UPLOAD", std::nullopt}}};
    fs::path file_;
    FormWindow* window_ = nullptr;
};

TEST_F(InProcessWindowTest, StopAfterADownloadAsksNothingAndWithoutOneAsksOnce) {
    share().downloadBeforeStop = true;
    std::size_t before = share().count();
    startShare(before);
    {
        withoutDialogs([&] { clickStop(); });
    }
    ASSERT_TRUE(waitIdle());
    share().downloadBeforeStop = false;

    before = share().count();
    startShare(before);
    SeenDialog seen;
    {
        wxTEST_DIALOG(clickStop(), answerWith(seen, wxID_CANCEL));
    }
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(window_->state(), RunState::STOPPED);
    EXPECT_EQ(share().count(), before + 1) << "Not Now stops as usual";
    EXPECT_FALSE(P2PUploadController::hasPendingUpload());
}

TEST_F(InProcessWindowTest, UploadNowOnStopRerunsAtOnceAndTheNextStartSharesTheFormsFile) {
    std::size_t before = share().count();
    startShare(before);
    SeenDialog seen;
    {
        wxTEST_DIALOG(clickStop(), answerWith(seen, wxID_OK));
    }
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(share().count(), before + 2);
    Arguments upload = share().run(before + 1);
    EXPECT_EQ(upload.strings("file"), Words{file_.string()});
    EXPECT_EQ(upload.str("upload"), "3 days");
    EXPECT_NE(console().find("upload run"), std::string::npos) << console();

    startShare(before + 2);
    {
        wxTEST_DIALOG(clickStop(), answerWith(seen, wxID_CANCEL));
    }
    ASSERT_TRUE(waitIdle());
    Arguments next = share().run(before + 2);
    EXPECT_EQ(next.strings("file"), Words{file_.string()});
    EXPECT_FALSE(next.get("upload").isString());
}

TEST_F(InProcessWindowTest, UploadNowOnCloseKeepsTheWindowAndRunsOneUpload) {
    std::size_t before = share().count();
    startShare(before);
    SeenDialog seen;
    bool closed = true;
    {
        wxTEST_DIALOG(closed = window_->frame()->Close(false), answerWith(seen, wxID_OK));
    }
    EXPECT_FALSE(closed) << "the close is vetoed";
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(window_->frame()->IsShown());
    EXPECT_EQ(seen.count, 1);
    ASSERT_EQ(share().count(), before + 2) << "exactly one upload run";
    EXPECT_EQ(share().run(before + 1).str("upload"), "3 days");
    pumpFor(200ms);
    EXPECT_EQ(share().count(), before + 2);
}

// Signed out, neither question is asked: the upload it leads to would only fail.
TEST_F(InProcessWindowTest, WithoutASignedInAccountStopOffersNoUploadAndNoResumeIsAsked) {
    bool signedIn = false;
    P2PUploadController::setAccountCheck([&signedIn] { return signedIn; });
    std::size_t before = share().count();
    startShare(before);
    EXPECT_FALSE(P2PUploadController::armed());
    {
        withoutDialogs([&] { clickStop(); });
    }
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(window_->state(), RunState::STOPPED);
    EXPECT_EQ(share().count(), before + 1) << "no upload run followed";

    setResumeProbe(std::make_shared<FakeProbe>());
    bool asked = true;
    withoutDialogs([&] { asked = confirmResume(file_.string(), "6 hours"); });
    EXPECT_FALSE(asked);

    // Signed in, the same stop asks once again.
    signedIn = true;
    before = share().count();
    startShare(before);
    EXPECT_TRUE(P2PUploadController::armed());
    SeenDialog seen;
    { wxTEST_DIALOG(clickStop(), answerWith(seen, wxID_CANCEL)); }
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(seen.count, 1);
    setResumeProbe(nullptr);
    P2PUploadController::setAccountCheck(nullptr);
}

TEST_F(InProcessWindowTest, TheResumeQuestionOfARunStandsOverTheWindow) {
    // The stop of an earlier test's run stays raised until a run starts, and a question from
    // another thread takes it for a Stop once the dialog is slower than its first check.
    Interrupt::reset();
    setResumeProbe(std::make_shared<FakeProbe>());
    wxTheApp->SetTopWindow(window_->frame());
    wxWindow* parent = nullptr;
    std::future<bool> asked;
    wxTEST_DIALOG(
        {
            asked = std::async(std::launch::async,
                               [&] { return confirmResume(file_.string(), "6 hours"); });
            EXPECT_TRUE(
                pumpUntil([&] { return asked.wait_for(0ms) == std::future_status::ready; }));
        },
        Answer<wxDialog>([&](wxDialog* d) {
            parent = d->GetParent();
            return int(wxID_YES);
        }));
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(parent, window_->frame());
    setResumeProbe(nullptr);
}

} // namespace
} // namespace pwk::gui
