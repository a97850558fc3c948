/*
 * Asks the two modal upload questions and carries out their answers. An announced link arms the
 * offer in P2PUploadController; Stop or a close request then puts the question, and "Upload Now"
 * leaves a pending upload for the next run. With worker processes, a one-shot timer per window
 * leads to restartForm, which waits until the stopped run has ended; an in-process run gets no
 * timer from here. The resume question comes from a run, so it passes through askOnGuiThread,
 * which moves it to the toolkit's thread or starts a toolkit for it.
 */
#include "addons/GUI/Window/UploadOffers.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <future>
#include <memory>

#include "addons/GUI/InProcessController.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/ResumeOffer.h"
#include "addons/GUI/Window/FormWindow.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FeatureManagerBase.h"
#include "bases/Settings/SettingsGetter.h"

namespace pwk::gui {

namespace {

Logger& logger() { return getLogger("addons.GUI.UploadOffers"); }

// Decodes as UTF-8 whatever the locale is; the labels hold characters such as the cloud sign,
// which a locale conversion could lose.
wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// The widgets belong to `parent`, but the returned sizer belongs to nobody until the caller adds
// it to another sizer.
wxBoxSizer* titleRow(wxWindow* parent, const std::string& title, int points) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    wxBitmap icon = wxArtProvider::GetBitmap(wxART_GO_UP, wxART_OTHER, wxSize(32, 32));
    row->Add(new wxStaticBitmap(parent, wxID_ANY, icon), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    auto* text = new wxStaticText(parent, wxID_ANY, wx(title));
    text->SetName("title");
    text->SetFont(wxFont(wxFontInfo(points).Bold()));
    row->Add(text, 0, wxALIGN_CENTER_VERTICAL);
    return row;
}

// The id decides how a click ends the dialog: wxDialog handles wxID_OK and wxID_CANCEL itself,
// while wxID_YES needs a handler of the dialog's own.
wxButton* addButton(wxWindow* parent, wxSizer* row, wxWindowID id, const std::string& label,
                    const std::string& name, wxSize min) {
    auto* button = new wxButton(parent, id, wx(label));
    button->SetName(name);
    button->SetMinSize(min);
    row->Add(button, 0, wxLEFT, 10);
    return button;
}

// Per window: bound once, with the timer of the restart.
struct OfferHandler {
    // Goes with the handler when the frame is destroyed, which also cancels a restart still
    // waiting, so the timer cannot fire into a window that is gone.
    std::unique_ptr<wxTimer> restart;
};

// The handlers of the windows that have one; used on the toolkit's thread only.
std::map<wxFrame*, OfferHandler*>& handlers() {
    // Never freed, so a frame destroyed late in the process's end still finds a valid map to
    // remove itself from.
    static auto* known = new std::map<wxFrame*, OfferHandler*>();
    return *known;
}

OfferHandler* handlerOf(wxFrame* frame) {
    auto it = handlers().find(frame);
    return it == handlers().end() ? nullptr : it->second;
}

bool workerMode() { return !InProcessController::installed(); }

// The prompt and what follows "Upload Now"; false when the offer was not armed.
bool offerUpload(FormWindow& window) {
    auto file = P2PUploadController::takeOffer();
    if (!file) return false;
    // True after "Not Now" as well: the result says only that an offer was taken and asked about.
    // Callers check hasPendingUpload() to learn the answer.
    if (!showPromptDialog(window.frame())) return true;
    P2PUploadController::schedulePendingUpload(*file);
    logger().info("P2P\u2192upload: user chose upload for {}", *file);
    return true;
}

// Starting a running timer stops it first, so repeated calls leave one restart waiting, counted
// from the last call.
void scheduleRestart(OfferHandler& handler, int delayMs) { handler.restart->StartOnce(delayMs); }

} // namespace

bool showPromptDialog(wxWindow* parent) {
    wxDialog dialog(parent, wxID_ANY, wx(addonText("Upload to Cloud")), wxDefaultPosition,
                    wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP);
    dialog.SetName("UploadOffer");
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(titleRow(&dialog, addonText("Keep Your File Available?"), 13), 0, wxALL, 15);
    column->Add(new wxStaticLine(&dialog), 0, wxEXPAND | wxLEFT | wxRIGHT, 15);
    auto* text = new wxStaticText(
        &dialog, wxID_ANY,
        wx(addonText("Looks like your recipient hasn't connected yet.\nUpload to our cloud so "
                     "they can download it whenever they're ready.")));
    text->SetName("message");
    // Wrapped before Fit below, which would otherwise size the dialog to the unbroken lines.
    text->Wrap(400);
    column->Add(text, 1, wxALL | wxEXPAND, 15);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer(1);
    addButton(&dialog, buttons, wxID_CANCEL, addonText("Not Now"), "NotNow", wxSize(80, 30));
    wxButton* upload = addButton(&dialog, buttons, wxID_OK, addonText("\u2601 Upload Now"),
                                 "UploadNow", wxSize(110, 30));
    upload->SetDefault();
    upload->SetFocus(); // Return answers with the default, not with the first button
    column->Add(buttons, 0, wxEXPAND | wxALL, 15);
    dialog.SetSizer(column);
    dialog.SetMinSize(wxSize(460, 260));
    dialog.Fit();
    dialog.CentreOnParent();
    return dialog.ShowModal() == wxID_OK;
}

// False also stands for a question that was never shown, for instance without a display, so a
// caller cannot tell that from "Start Over".
bool showResumeConfirmationDialog(const std::string& filePath, const ResumeData& data) {
    return askOnGuiThread([filePath, data] {
        // Over the program's window where it runs in this process (an in-process run).
        wxWindow* parent = nullptr;
        if (wxWindow* top = wxTheApp ? wxTheApp->GetTopWindow() : nullptr; FormWindow::of(top))
            parent = top;
        wxDialog dialog(parent, wxID_ANY, wx(addonText("Resume Upload")), wxDefaultPosition,
                        wxSize(520, 380), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        dialog.SetName("ResumeUpload");
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(titleRow(&dialog, addonText("Resume Upload Found"), 14), 0, wxALL, 15);
        column->Add(new wxStaticLine(&dialog), 0, wxEXPAND | wxLEFT | wxRIGHT, 15);
        // Adds to the column in call order, which is why the gauge is created between two calls.
        // The label is returned so that the chunks line can be recoloured.
        auto line = [&](const std::string& text, const std::string& name, wxFont font) {
            auto* label = new wxStaticText(&dialog, wxID_ANY, wx(text));
            label->SetName(name);
            label->SetFont(font);
            column->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 15);
            return label;
        };
        // Shows the last path component alone: "/home/me/report.pdf" gives "File: report.pdf".
        std::string base = std::filesystem::path(filePath).filename().string();
        line(formatAddonText("File: {file}", fmt::arg("file", base)), "file",
             wxFont(wxFontInfo(10).Bold()));
        line(resumeProgressText(data), "progress", wxFont(wxFontInfo(11).Bold()));
        // The range is 100, so resumeGaugeValue has to stay within 0 to 100.
        auto* gauge = new wxGauge(&dialog, wxID_ANY, 100);
        gauge->SetName("gauge");
        gauge->SetMinSize(wxSize(450, 28));
        gauge->SetValue(resumeGaugeValue(data));
        column->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
        line(resumeChunksText(data), "chunks", dialog.GetFont())
            ->SetForegroundColour(wxColour(100, 100, 100));
        line(addonText("Would you like to continue from where you left off?"), "question",
             wxFont(wxFontInfo(10)));
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->AddStretchSpacer(1);
        addButton(&dialog, buttons, wxID_NO, addonText("\U0001F504 Start Over"), "StartOver",
                  wxSize(140, 35));
        wxButton* resume = addButton(&dialog, buttons, wxID_YES,
                                     addonText("\u25B6\uFE0F Resume Upload"), "Resume",
                                     wxSize(140, 35));
        resume->SetDefault();
        resume->SetFocus();
        // Escape or the window's close box: the dialog goes as with "Start Over".
        dialog.SetEscapeId(wxID_NO);
        // wxDialog's default affirmative id is wxID_OK, so without this handler "Resume Upload",
        // and Return on it, would not close the dialog. Other buttons keep the default handling
        // through Skip.
        dialog.Bind(wxEVT_BUTTON, [&dialog](wxCommandEvent& e) {
            if (e.GetId() == wxID_YES || e.GetId() == wxID_NO)
                dialog.EndModal(e.GetId());
            else
                e.Skip();
        });
        column->AddStretchSpacer(1);
        column->Add(buttons, 0, wxEXPAND | wxALL, 15);
        dialog.SetSizer(column);
        if (parent)
            dialog.CentreOnParent();
        else
            dialog.CentreOnScreen();
        // In front and with the keyboard once shown, so that Return answers it.
        dialog.CallAfter([&dialog, resume] {
            // Queued on the dialog itself, so it runs inside the modal loop and is dropped if the
            // dialog goes first; the captured references cannot dangle.
            dialog.Raise();
            resume->SetFocus();
        });
        return dialog.ShowModal() == wxID_YES;
    });
}

void installStopHandler(FormWindow& window) {
    wxFrame* frame = window.frame();
    // This is called for each link that arms the offer. A second set of bindings would run the
    // offer's handlers twice for one click.
    if (handlerOf(frame)) return;
    auto* handler = new OfferHandler();
    handler->restart = std::make_unique<wxTimer>();
    handler->restart->Bind(wxEVT_TIMER, [&window](wxTimerEvent&) { restartForm(window); });
    handlers()[frame] = handler;
    frame->Bind(wxEVT_DESTROY, [frame, handler](wxWindowDestroyEvent& e) {
        // Destroy events of child windows propagate up to the frame too; without this test the
        // first destroyed child would delete the handler while the bindings still use it.
        if (e.GetEventObject() == frame) {
            handlers().erase(frame);
            delete handler;
        }
        e.Skip();
    });
    // Bound after the form's own handlers, so these run first and hand on with Skip.
    if (wxButton* stop = window.footer().button("Stop")) {
        stop->Bind(wxEVT_BUTTON, [&window, handler](wxCommandEvent& e) {
            // The question is modal, so the handlers that Skip hands on to run only after the
            // answer. The order of the conditions matters: the pending upload exists only once
            // offerUpload has returned.
            if (offerUpload(window) && P2PUploadController::hasPendingUpload() && workerMode())
                scheduleRestart(*handler, UPLOAD_RESTART_DELAY_MS);
            e.Skip();
        });
    }
    frame->Bind(wxEVT_CLOSE_WINDOW, [&window, handler](wxCloseEvent& e) {
        // A close that cannot be refused is never held up by a question.
        if (!e.CanVeto() || !P2PUploadController::armed()) {
            e.Skip();
            return;
        }
        // "Not Now", or an offer that is no longer there, lets the close go on as usual.
        if (!offerUpload(window) || !P2PUploadController::hasPendingUpload()) {
            e.Skip();
            return;
        }
        // The user chose the upload: the window stays, the share stops and the upload follows.
        e.Veto();
        // Called after the question, with the upload already pending, so the run that follows can
        // find it.
        window.stop();
        if (workerMode()) scheduleRestart(*handler, UPLOAD_RESTART_DELAY_MS);
    });
}

// Touches no widget, which lets the in-process observer call it from the run's thread. A missing
// "filePath" counts as an empty path and arms nothing.
bool armUploadOffer(const Dict& linkData) {
    if (!P2PUploadController::uploadsAvailable() || !P2PUploadController::armsOffer(linkData))
        return false;
    const Value* file = linkData.find("filePath");
    std::string path = file ? P2PUploadController::sharedPath(*file) : std::string();
    if (path.empty()) return false;
    P2PUploadController::activate(path);
    return true;
}

void restartForm(FormWindow& window) {
    // The pending upload may have gone to another run during the delay; then there is nothing left
    // to start.
    if (!P2PUploadController::hasPendingUpload()) return;
    // Looks again every 100 ms after the first delay: a worker that needs 2350 ms to stop is
    // checked at about 2000, 2100, 2200, 2300 and 2400 ms, and the last check restarts.
    if (window.state() == RunState::STOPPING) {
        // The stopped worker is still cleaning up; the upload run follows it.
        if (OfferHandler* handler = handlerOf(window.frame())) scheduleRestart(*handler, 100);
        return;
    }
    window.restart();
}

bool askOnGuiThread(std::function<bool()> ask) {
    if (wxTheApp) {
        // On the toolkit's own thread the question must run directly: waiting here for a queued
        // call would block the loop that has to run it.
        if (wxThread::IsMain()) return ask();
        // Shared with the queued call, which may still run after a Stop has made this function
        // return and then needs a promise to set.
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> future = answer->get_future();
        wxTheApp->CallAfter([answer, ask] {
            // An exception from the question becomes "no"; it would otherwise escape into the
            // event loop and leave the waiting thread without an answer.
            try {
                answer->set_value(ask());
            } catch (...) {
                answer->set_value(false);
            }
        });
        // A Stop (or the window closing, which stops the run and waits for it) answers "no"
        // rather than leaving both threads waiting for each other.
        while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (Interrupt::requested()) return false;
        try {
            return future.get();
        } catch (const std::future_error&) {
            return false; // the application went before the question was asked
        }
    }
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // One non-empty variable is enough. DISPLAY set to "" counts as unset, so with no
    // WAYLAND_DISPLAY the answer is false and no toolkit is started.
    if (!((x && *x) || (wayland && *wayland))) return false;
    // A worker process has no application object: one is made for this question alone.
    int argc = 1;
    char name[] = "pwk";
    char* argv[] = {name, nullptr};
    // Set before the start: without it the toolkit makes a console application and never
    // opens the display.
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv)) return false;
    // No main loop is started: a modal dialog in `ask` runs its own. A failed CallOnInit answers
    // false without asking.
    bool result = wxTheApp && wxTheApp->CallOnInit() && ask();
    if (wxTheApp) wxTheApp->OnExit();
    // Deletes the application object, so wxTheApp is null again and a later question in this
    // process makes a new one.
    wxEntryCleanup();
    return result;
}

bool confirmResume(const std::string& filePath, const std::string& retention) {
    if (!P2PUploadController::accountSignedIn()) return false;
    auto [possible, data] = checkResumeAvailability(filePath, retention);
    // Both are tested because `data` is dereferenced next.
    if (!possible || !data) return false;
    return showResumeConfirmationDialog(filePath, *data);
}

} // namespace pwk::gui
