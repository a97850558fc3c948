#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "addons/GUI/GUIPreferences.h"
#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/RecipientConfig.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/PasswordButton.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "bases/CLI/ArgumentParser.h"
#include "bases/Utils/Json.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

using namespace std::chrono_literals;

// A window with the two link buttons and Copy Password bound, its preferences in a scratch
// file of a fixed device.
class LinkPreferences : public ::testing::Test {
protected:
    void SetUp() override {
        PreferenceSeams& seams = preferenceSeams();
        seams.path = [this] { return dir_.path() / GUI_PREFERENCES_FILE; };
        seams.deviceId = [] { return std::string("00112233445566778899aabbccddeeff"); };
        auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
        parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
        FormWindow::Setup setup;
        setup.options = formOptions(std::filesystem::path(PWK_SOURCE_DIR),
                                    std::filesystem::path(PWK_SOURCE_DIR) / "static", "en");
        setup.parser = parser;
        setup.controller = std::make_shared<WorkerProcessController>(std::nullopt);
        setup.commandPrefix = {"true"};
        window_ = buildApp(std::move(setup), wxTheApp).second;
        installLinkButtons(*window_, {});
        bindCopyPassword(*window_);
    }
    void TearDown() override {
        window_->frame()->Destroy();
        guitest::pumpFor(50ms);
        preferenceSeams() = PreferenceSeams();
        recipientConfigHolder().save(std::nullopt);
    }

    void writePreferences(const Dict& prefs) {
        std::ofstream(dir_.path() / GUI_PREFERENCES_FILE) << toJson(prefs, JSON_INDENT2_ASCII);
    }
    wxButton* copyButton() { return window_->footer().button(COPY_PASSWORD_BUTTON); }
    guitest::SeenMessage clickCopy() {
        guitest::SeenMessage seen;
        wxTEST_DIALOG(
            {
                wxCommandEvent event(wxEVT_BUTTON, copyButton()->GetId());
                event.SetEventObject(copyButton());
                copyButton()->ProcessWindowEvent(event);
            },
            guitest::recordMessage(seen));
        return seen;
    }
    static std::string clipboardText() {
        std::string text;
        if (wxTheClipboard->Open()) {
            wxTextDataObject data;
            if (wxTheClipboard->GetData(data)) text = data.GetText().utf8_string();
            wxTheClipboard->Close();
        }
        return text;
    }

    test::TempDir dir_{"pwk-copypw"};
    FormWindow* window_ = nullptr;
};

TEST_F(LinkPreferences, CopyPasswordAppearsOnlyForProtectedLinksAndCopiesTheRunsPassword) {
    writePreferences(Dict{{"authEnabled", false}});
    onShareLinkCreated(*window_, Dict{{"link", "https://example.test/a"}});
    EXPECT_TRUE(window_->footer().button(SHARE_LINK_BUTTON)->IsShown());
    EXPECT_FALSE(copyButton()->IsShown());

    const std::string password = _generateRandomPassword();
    writePreferences(Dict{{"authEnabled", true}, {"authPasswordEnc", _encryptAuthValue(password)}});
    onShareLinkCreated(*window_, Dict{{"link", "https://example.test/b"}});
    EXPECT_TRUE(copyButton()->IsShown());
    guitest::SeenMessage seen = clickCopy();
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.title, "Copied");
    EXPECT_EQ(seen.message, "Password copied to clipboard.");
    EXPECT_EQ(clipboardText(), password);

    _hideCopyPasswordButton(*window_);
    EXPECT_FALSE(copyButton()->IsShown());
}

TEST_F(LinkPreferences, APasswordThatCannotBeReadIsReportedAndNothingIsCopied) {
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject("before"));
        wxTheClipboard->Close();
    }
    Value foreign(Dict{{"nonce", "AAAAAAAAAAAAAAAA"}, {"ciphertext", "AAAAAAAAAAAAAAAAAAAAAAAA"}});
    for (const Value& stored : {Value(), foreign}) {
        writePreferences(Dict{{"authEnabled", true}, {"authPasswordEnc", stored}});
        guitest::SeenMessage seen = clickCopy();
        EXPECT_EQ(seen.title, "Error");
        EXPECT_EQ(seen.message, "Password is unavailable.\n\nPlease share the download link "
                                "without password protection,\nor restart and try again.");
    }
    EXPECT_EQ(clipboardText(), "before");
}

TEST_F(LinkPreferences, ALinksPickupCodeIsKeptUnlessTheUserChoseOneMeanwhile) {
    writePreferences(Dict{});
    Dict event{{"link", "https://example.test/c"},
               {"recipientAuth", Value(Dict{{"mode", "pickup"}, {"pickupCode", "654321"}})}};
    recipientConfigHolder().save(Dict{{"mode", "pickup"}, {"pickupCode", Value()}});
    onShareLinkCreated(*window_, event);
    EXPECT_EQ(recipientConfigHolder().load()->get("pickupCode"), Value("654321"));

    // Start, then the dialog's OK with a code of the user's own, then the old share's link.
    recipientConfigHolder().save(Dict{{"mode", "pickup"}, {"pickupCode", "123456"}});
    onShareLinkCreated(*window_, event);
    EXPECT_EQ(recipientConfigHolder().load()->get("pickupCode"), Value("123456"));
}

} // namespace
} // namespace pwk::gui
