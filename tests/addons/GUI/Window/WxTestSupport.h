#pragma once

// The toolkit for window tests: started once per program under the display the test runner
// gives, with an assert handler that fails the running test instead of opening a box that
// nobody would answer.
//
//   ASSERT_TRUE(guitest::pumpUntil([&] { return window.state() == RunState::FAILED; }));

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace pwk::guitest {

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        int argc = 1;
        char name[] = "test";
        char* argv[] = {name, nullptr};
        wxApp::SetInstance(new wxApp());
        ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display for the toolkit";
        ASSERT_TRUE(wxTheApp->CallOnInit());
        wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                              const wxString& cond, const wxString& msg) {
            ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " in " << func.utf8_string()
                          << " (" << file.utf8_string() << ":" << line
                          << "): " << msg.utf8_string();
        });
    }
    void TearDown() override {
        wxTheApp->OnExit();
        wxEntryCleanup();
    }
};

// One toolkit start for every test of a program that includes this header.
inline auto* const wxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment());

// Runs the toolkit's queue until `condition` holds; false when `limit` passes first.
template <class Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wxTheApp->ProcessPendingEvents();
    return condition();
}

// A modal dialog answered by a function of the dialog instead of a user (wxTEST_DIALOG).
template <class Dialog> class Answer : public wxExpectModalBase<Dialog, Answer<Dialog>> {
public:
    explicit Answer(std::function<int(Dialog*)> act) : act_(std::move(act)) {}

protected:
    int OnInvoked(Dialog* dialog) const override { return act_(dialog); }

private:
    std::function<int(Dialog*)> act_;
};

// What a message box showed.
struct SeenMessage {
    std::string title;
    std::string message;
    int count = 0;
};

inline Answer<wxMessageDialog> recordMessage(SeenMessage& seen) {
    return Answer<wxMessageDialog>([&seen](wxMessageDialog* box) {
        seen.title = box->GetTitle().utf8_string();
        seen.message = box->GetMessage().utf8_string();
        ++seen.count;
        return wxID_OK;
    });
}

// Lets the queue settle (layout, shown state) for a moment.
inline void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}

} // namespace pwk::guitest
