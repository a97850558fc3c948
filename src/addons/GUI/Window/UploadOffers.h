#pragma once

// The window's two questions around uploads: the offer to upload a peer-to-peer share that
// was stopped or closed before anyone downloaded it, and whether to resume an interrupted
// upload. Everything here runs on the toolkit's thread, except askOnGuiThread and
// confirmResume, which any thread may call.
//
//   installUploadOffer(window);                     // once per window
//   armUploadOffer(window, linkData);               // at each announced link
//   bool resume = confirmResume(path, "6 hours");   // from a run

#include <functional>
#include <string>

#include "bases/Kernel/Value.h"

class wxWindow;

namespace pwk {
struct ResumeData;
}

namespace pwk::gui {

class FormWindow;

// How long after "Upload Now" a worker-process window starts the upload run.
inline constexpr int UPLOAD_RESTART_DELAY_MS = 2000;

// "Upload to Cloud": true for "Upload Now".
bool showPromptDialog(wxWindow* parent);
// "Resume Upload": true for "Resume Upload"; false for "Start Over" or a closed dialog.
bool showResumeConfirmationDialog(const std::string& filePath, const ResumeData& data);

// Binds the offer to Stop and to the window's close request; later calls do nothing.
void installStopHandler(FormWindow& window);
// Arms the offer when the link is a peer-to-peer share of this run and this build uploads;
// any thread. The window then needs installStopHandler.
bool armUploadOffer(const Dict& linkData);
// Worker-process mode: starts the next run, which takes the pending upload.
void restartForm(FormWindow& window);

// Runs `ask` on the toolkit's thread and gives its answer; false when the application goes
// before it answers, or when a Stop arrives while it waits (`ask` may then still run later,
// so it holds copies of what it shows). Without an application (a worker process) one is made for the question.
bool askOnGuiThread(std::function<bool()> ask);

// The resume question of a run: whether an interrupted upload of `filePath` with this
// retention is on record, and the user's answer. Never asked without a signed-in account,
// whose upload would fail anyway.
bool confirmResume(const std::string& filePath, const std::string& retention);

} // namespace pwk::gui
