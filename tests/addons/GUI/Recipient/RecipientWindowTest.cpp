// The window's recipient checks: the checkbox and its summary link under the file field, the
// "Verify Recipient" dialog, the code a share made kept for later runs, and what a worker
// does with the config it is given.

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "LiveChecks.h"
#include "addons/GUI/GUIFields.h"
#include "addons/GUI/RecipientConfig.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/RecipientVerificationController.h"
#include "addons/GUI/Window/WindowRun.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Utils/Port.h"
#include "bases/crypto/Base64.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Controller = RecipientVerificationController;
using DialogAnswer = guitest::Answer<RecipientVerificationDialog>;

std::string utf8(const wxString& s) { return s.utf8_string(); }

// SetValue changes the box without sending an event, so the event is built by hand, with the new
// state in its int for IsChecked(). The handler runs before this returns, so a dialog it opens can
// be answered by wxTEST_DIALOG around the call.
void toggle(wxCheckBox* box, bool on) {
    box->SetValue(on);
    wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
    e.SetEventObject(box);
    e.SetInt(on ? 1 : 0);
    box->ProcessWindowEvent(e);
}

// Finds the radio button by its window name, which equals the mode string, such as
// "pubkey+pickup". The event is sent even if that mode is already chosen, so the dialog's handler
// runs again. A failed ASSERT leaves only this helper, not the test.
void chooseMode(RecipientVerificationDialog* dialog, const std::string& mode) {
    auto* radio = dynamic_cast<wxRadioButton*>(dialog->FindWindow(mode));
    ASSERT_TRUE(radio) << mode;
    radio->SetValue(true);
    wxCommandEvent e(wxEVT_RADIOBUTTON, radio->GetId());
    e.SetEventObject(radio);
    radio->ProcessWindowEvent(e);
}

void tick(wxCheckBox* box, bool on) { toggle(box, on); }

// Sends the event straight to the bound handler. A real click would also open the link's URL in a
// browser if no handler took the event.
void clickLink(wxHyperlinkCtrl* link) {
    wxHyperlinkEvent e(link, link->GetId(), link->GetURL());
    link->ProcessWindowEvent(e);
}

// Writes rows directly into the list, past the dialog's own add methods and their checks, so a
// test can place entries there that only OK will judge.
void setRows(wxListCtrl* list, const std::vector<std::string>& rows) {
    list->DeleteAllItems();
    for (const auto& r : rows)
        list->InsertItem(list->GetItemCount(), wxString::FromUTF8(r));
}

// The dialog's OK pressed; the answer ShowModal gives back.
int pressOK(RecipientVerificationDialog* dialog) {
    // A failed check shows its message box inside this call and leaves accepted() false, so the
    // hook then answers wxID_CANCEL as if the user had given up.
    dialog->submit();
    return dialog->accepted() ? wxID_OK : wxID_CANCEL;
}

// A window with the form's fields, the link buttons and the recipient controls, in a folder
// of its own that holds a local tunnel and the run's arguments file.
class RecipientWindow : public ::testing::Test {
protected:
    void SetUp() override {
        loadKernel();
        loadWindowSettingsAtStart();
        // The stored config is static state shared by the tests, so each one clears it before and
        // after.
        Controller::saveConfig(std::nullopt);
        port_ = getAvailablePort();
        clitest::writeFile(dir_.path() / "tunnels.json", clitest::LOCAL_TUNNELS);
        // A free port is picked per test and passed through the arguments file, so runs do not
        // compete for a fixed one.
        clitest::writeFile(dir_.path() / "pwk_arguments.txt",
                           "--port " + std::to_string(port_) + " --force-relay\n");
        fs::create_directories(dir_.path() / "home");
        previous_ = fs::current_path();
        // The current directory belongs to the whole process. It is remembered first so that
        // TearDown can put it back for later tests.
        fs::current_path(dir_.path());
    }
    void TearDown() override {
        if (window_) {
            window_->frame()->Destroy();
            // Lets the event loop carry out the deferred destruction while this test's folder and
            // config are still in place.
            guitest::pumpFor(50ms);
        }
        Controller::saveConfig(std::nullopt);
        fs::current_path(previous_);
    }

    // Builds the window in the order the checks rely on: link buttons first, then the form
    // components. The recipient controls may appear only once events are processed, so it pumps
    // until the checkbox exists; box() and link() are usable after that. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    FormWindow& open(const std::vector<std::string>& startArguments = {}) {
        WindowStart start;
        start.options = formOptions(fs::path(PWK_BINARY_DIR), "static", "en");
        auto parser = std::make_shared<ArgumentParser>("pwk", start.options.description);
        configureGUIParser(*parser, "");
        start.parser = parser;
        start.argv = startArguments;
        start.exePath = clitest::BINARY;
        auto [app, window] = buildApp(windowSetup(start, configureCLIParser()), wxTheApp);
        window_ = window;
        installLinkButtons(*window, {});
        initializeFormComponents(*window);
        EXPECT_TRUE(guitest::pumpUntil([&] { return box() != nullptr; }));
        return *window;
    }

    // Gives null before open() has built the window, and while the controls are not there yet,
    // which is what open() polls for. link() below has no such guard and needs an open window.
    wxCheckBox* box() { return window_ ? Controller::checkbox(window_->frame()) : nullptr; }
    wxHyperlinkCtrl* link() { return Controller::summary(window_->frame()); }
    std::string linkText() { return utf8(link()->GetLabelText()); }
    std::string linkTip() {
        wxToolTip* tip = link()->GetToolTip();
        return tip ? utf8(tip->GetTip()) : "";
    }
    // Tells three states apart: the text "(no config)" when nothing is stored, a null Value when a
    // config exists but leaves the code to the share, and otherwise the code itself.
    Value storedCode() {
        auto config = Controller::loadConfig();
        return config ? config->get("pickupCode") : Value("(no config)");
    }

    test::TempDir dir_{"pwk-gui-recipient"};
    // Must stay declared after dir_, since members are initialised in declaration order and HOME
    // is built from its path.
    test::ScopedEnv env_{{{"HOME", (dir_.path() / "home").string()},
                          {"PWK_LANGUAGE", "en"},
                          {"GUI_WORKER", std::nullopt},
                          {CONFIG_ENV, std::nullopt}}};
    fs::path previous_;
    int port_ = 0;
    FormWindow* window_ = nullptr;
};

TEST_F(RecipientWindow, TheDialogShowsTheFieldsOfItsModeGrowsForThemAndFocusesTheFirstList) {
    FormWindow& window = open();
    // Without a config the dialog starts in "pickup" mode, as the check below shows.
    RecipientVerificationDialog dialog(window.frame(), std::nullopt);
    dialog.Show();
    guitest::pumpFor(100ms);
    EXPECT_EQ(utf8(dialog.GetTitle()), "Verify Recipient");
    EXPECT_EQ(dialog.GetMinSize(), wxSize(700, 560));
    EXPECT_GE(dialog.GetSize().x, 700);
    EXPECT_GE(dialog.GetSize().y, 560);
    EXPECT_EQ(dialog.mode(), "pickup");

    struct Case {
        std::string mode;
        bool pickup, emails, keys;
    };
    // "pickup" comes last although the dialog starts in it, so its fields are also checked on the
    // way back from modes that hid or replaced them.
    for (const Case& c :
         {Case{"email", false, true, false}, Case{"pubkey", false, false, true},
          Case{"pubkey+pickup", true, false, true}, Case{"pickup", true, false, false}}) {
        SCOPED_TRACE(c.mode);
        chooseMode(&dialog, c.mode);
        EXPECT_EQ(dialog.mode(), c.mode);
        EXPECT_EQ(dialog.pickupField()->IsShown(), c.pickup);
        EXPECT_EQ(dialog.emailList()->IsShown(), c.emails);
        EXPECT_EQ(dialog.FindWindow("emailAdd")->IsShown(), c.emails);
        EXPECT_EQ(dialog.keyList()->IsShown(), c.keys);
        EXPECT_EQ(dialog.FindWindow("keyAdd")->IsShown(), c.keys);
    }
    // The receipt field and the message follow their checkboxes.
    EXPECT_FALSE(dialog.receiptField()->IsShown());
    EXPECT_FALSE(dialog.messageField()->IsShown());
    tick(dialog.receiptBox(), true);
    EXPECT_TRUE(dialog.receiptField()->IsShown());
    tick(dialog.confirmBox(), true);
    EXPECT_TRUE(dialog.messageField()->IsShown());

    // Everything shown at once needs more than the starting height: the dialog grows to its
    // best size plus 24 pixels, and does not shrink back.
    chooseMode(&dialog, "pubkey+pickup");
    wxSize grown = dialog.GetSize();
    wxSize best = dialog.GetBestSize();
    // The growth rule can only be seen when the best height is above 536, because 536 + 24 is the
    // 560 the dialog already has. With a best height of 600, for example, the dialog must become
    // 624 high.
    ASSERT_GT(best.y + 24, 560) << "the fixture no longer needs a taller dialog";
    EXPECT_EQ(grown.y, best.y + 24);
    chooseMode(&dialog, "pickup");
    EXPECT_EQ(dialog.GetSize(), grown);

    // The focus goes to the first shown of: e-mail list, key list, receipt field, message.
    struct Focus {
        std::string mode;
        bool receipt, confirm;
        wxWindow* expected;
    };
    // Each row hides the candidates that come before the expected one: "pickup" hides both lists,
    // so the receipt field is next, and without the receipt the message is.
    for (const Focus& f : {Focus{"email", true, true, dialog.emailList()},
                           Focus{"pubkey", true, true, dialog.keyList()},
                           Focus{"pickup", true, true, dialog.receiptField()},
                           Focus{"pickup", false, true, dialog.messageField()}}) {
        SCOPED_TRACE(f.mode + (f.receipt ? " receipt" : "") + (f.confirm ? " confirm" : ""));
        tick(dialog.receiptBox(), f.receipt);
        tick(dialog.confirmBox(), f.confirm);
        // The mode is set last, because the focus is checked after the mode's handler has run with
        // the checkboxes already in place. The last two rows both use "pickup", and chooseMode
        // sends its event again for the second.
        chooseMode(&dialog, f.mode);
        // Focus changes reach the window through the event loop, so the test polls instead of
        // reading it once.
        EXPECT_TRUE(guitest::pumpUntil([&] { return wxWindow::FindFocus() == f.expected; }, 5s));
    }
    dialog.Hide();
}

TEST_F(RecipientWindow, OkValidatesInOrderAndGivesTheConfigTheFieldsHold) {
    FormWindow& window = open();
    fs::path key = dir_.path() / "alice.pwkpub";
    clitest::writeFile(key, "key");
    const std::string missing = (dir_.path() / "gone.pwkpub").string();

    struct Case {
        const char* name;
        std::function<void(RecipientVerificationDialog*)> fill;
        std::optional<std::string> error;
    };
    const std::string message2k(2048, 'm');
    // Rows with two faults at once fix the order of the checks: the one whose message is expected
    // must come first. Together they give pickup code, then recipient addresses, then receipt
    // addresses, then key files.
    const Case cases[] = {
        {"five digits", [](auto* d) { d->pickupField()->ChangeValue("12345"); },
         "Pickup code must be exactly 6 digits."},
        {"a letter", [](auto* d) { d->pickupField()->ChangeValue("12a456"); },
         "Pickup code must be exactly 6 digits."},
        {"a blank around the code", [](auto* d) { d->pickupField()->ChangeValue("123456 "); },
         "Pickup code must be exactly 6 digits."},
        {"no code", [](auto*) {}, std::nullopt},
        {"code before receipt",
         [](auto* d) {
             d->pickupField()->ChangeValue("1");
             tick(d->receiptBox(), true);
             d->receiptField()->ChangeValue("bad");
         },
         "Pickup code must be exactly 6 digits."},
        {"no recipient address",
         [](auto* d) {
             // The address list is empty and the receipt is bad too; the recipient message must
             // win.
             chooseMode(d, "email");
             tick(d->receiptBox(), true);
             d->receiptField()->ChangeValue("bad");
         },
         "Recipient email cannot be empty."},
        {"a bad recipient address",
         [](auto* d) {
             chooseMode(d, "email");
             // One good and one bad address: a single invalid entry fails the whole list, here
             // because of the double dot.
             setRows(d->emailList(), {"bob@x.io", "a..b@x.io"});
         },
         "Please enter valid email address(es)."},
        {"a bad receipt address",
         [](auto* d) {
             chooseMode(d, "email");
             setRows(d->emailList(), {"bob@x.io"});
             tick(d->receiptBox(), true);
             // The second address has no dot in its domain, and that alone rejects the field
             // although the first is fine.
             d->receiptField()->ChangeValue("me@x.io, me@localhost");
         },
         "Please enter valid receipt email address(es)."},
        {"receipt before keys",
         [](auto* d) {
             // No key file is listed either, so this row shows that the receipt is checked before
             // the keys.
             chooseMode(d, "pubkey");
             tick(d->receiptBox(), true);
             d->receiptField()->ChangeValue("nobody");
         },
         "Please enter valid receipt email address(es)."},
        {"no key file", [](auto* d) { chooseMode(d, "pubkey"); },
         "Recipient key file cannot be empty."},
        {"a missing key file",
         [&](auto* d) {
             chooseMode(d, "pubkey+pickup");
             // The first file exists and the second does not, so finding one of them is not
             // enough.
             setRows(d->keyList(), {key.string(), missing});
         },
         "One or more recipient key files were not found."},
        {"a message of 2 KiB",
         [&](auto* d) {
             // Exactly 2048 characters, the largest message allowed. The next row adds one, making
             // 2049, and is refused.
             tick(d->confirmBox(), true);
             d->messageField()->ChangeValue(message2k);
         },
         std::nullopt},
        {"a longer message",
         [&](auto* d) {
             tick(d->confirmBox(), true);
             d->messageField()->ChangeValue(message2k + "m");
         },
         "Message to receiver cannot be longer than 2 KiB."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh dialog for each row, so no field or mode carries over. validationError() only
        // returns the message; the box is shown by submit().
        RecipientVerificationDialog dialog(window.frame(), std::nullopt);
        c.fill(&dialog);
        EXPECT_EQ(dialog.validationError(), c.error);
    }

    // A failure through OK: the box, and the dialog stays open.
    {
        RecipientVerificationDialog dialog(window.frame(), std::nullopt);
        chooseMode(&dialog, "email");
        guitest::SeenMessage seen;
        // The message box is modal and opens inside submit(), so it needs a hook; recordMessage
        // keeps its title and text for the checks below.
        wxTEST_DIALOG(dialog.submit(), guitest::recordMessage(seen));
        EXPECT_EQ(seen.title, "Validation Error");
        EXPECT_EQ(seen.message, "Recipient email cannot be empty.");
        EXPECT_FALSE(dialog.accepted());
    }

    // What OK gives: both lists whatever the mode, receipts as null, "" or a list.
    struct Result {
        const char* name;
        std::function<void(RecipientVerificationDialog*)> fill;
        Dict expected;
    };
    const Result results[] = {
        {"defaults", [](auto*) {},
         Dict{{"mode", "pickup"},
              {"pickupCode", Value()},
              {"recipientEmail", Value()},
              {"recipientPublicKey", Value()},
              {"receipt", Value()},
              {"receiptConfirm", Value()}}},
        {"everything",
         [&](auto* d) {
             chooseMode(d, "email");
             d->pickupField()->ChangeValue("012345");
             setRows(d->emailList(), {" Bob@X.io ", "", "alice@x.io, bob@x.io"});
             setRows(d->keyList(), {key.string()});
             tick(d->receiptBox(), true);
             // The receipt field follows the same rules: the third address equals the first once
             // lower-cased, which leaves two.
             d->receiptField()->ChangeValue("Me@X.io,  you@x.io,me@x.io");
             tick(d->confirmBox(), true);
             d->messageField()->ChangeValue("  thanks \n");
         },
         Dict{{"mode", "email"},
              {"pickupCode", "012345"},
              {"recipientEmail", "bob@x.io,alice@x.io"},
              {"recipientPublicKey", key.string()},
              {"receipt", "me@x.io,you@x.io"},
              {"receiptConfirm", "thanks"}}},
        {"receipt to the account, default message",
         [](auto* d) {
             // A ticked box with an empty field gives "", which differs from the null of an
             // unticked box: "" asks for a receipt to the account, null asks for none. The message
             // makes the same distinction between its default text and no confirmation.
             tick(d->receiptBox(), true);
             d->receiptField()->ChangeValue("");
             tick(d->confirmBox(), true);
         },
         Dict{{"mode", "pickup"},
              {"pickupCode", Value()},
              {"recipientEmail", Value()},
              {"recipientPublicKey", Value()},
              {"receipt", ""},
              {"receiptConfirm", ""}}},
        // Ticked with only separators: no receipt at all.
        {"receipt field of separators",
         [](auto* d) {
             tick(d->receiptBox(), true);
             // The field is not empty but holds no address, and the result is null, unlike the ""
             // of a truly empty field.
             d->receiptField()->ChangeValue(" , ,");
         },
         Dict{{"mode", "pickup"},
              {"pickupCode", Value()},
              {"recipientEmail", Value()},
              {"recipientPublicKey", Value()},
              {"receipt", Value()},
              {"receiptConfirm", Value()}}},
    };
    for (const Result& r : results) {
        SCOPED_TRACE(r.name);
        RecipientVerificationDialog dialog(window.frame(), std::nullopt);
        r.fill(&dialog);
        EXPECT_EQ(dialog.validationError(), std::nullopt);
        // result() is read without pressing OK, so it reflects the fields as they stand; the check
        // above first makes sure OK would accept them.
        EXPECT_EQ(dialog.result(), r.expected);
    }

    // A config reopens as it was stored.
    Dict stored{{"mode", "pubkey+pickup"},
                {"pickupCode", "654321"},
                {"recipientEmail", "a@x.io,b@x.io"},
                {"recipientPublicKey", key.string()},
                {"receipt", "me@x.io"},
                {"receiptConfirm", "see you"}};
    // A full round trip: the joined addresses are split into two rows on opening and joined again
    // by result(), so opening and accepting an unchanged config must not alter it.
    RecipientVerificationDialog reopened(window.frame(), stored);
    EXPECT_EQ(reopened.mode(), "pubkey+pickup");
    EXPECT_TRUE(reopened.receiptBox()->GetValue());
    EXPECT_TRUE(reopened.confirmBox()->GetValue());
    EXPECT_EQ(reopened.emailList()->GetItemCount(), 2);
    EXPECT_EQ(reopened.result(), stored);

    // The account's address fills a receipt field that names none.
    const std::pair<Value, std::string> prefills[] = {
        {Value(), "owner@x.io"}, {Value(""), "owner@x.io"}, {Value("me@x.io"), "me@x.io"}};
    for (const auto& [receipt, field] : prefills) {
        RecipientVerificationDialog d(window.frame(),
                                      Dict{{"mode", "pickup"}, {"receipt", receipt}},
                                      std::string("owner@x.io"));
        EXPECT_EQ(utf8(d.receiptField()->GetValue()), field) << receipt.toString();
        // The box is ticked for "" as well, since only null means no receipt. With null the
        // address is already filled in while the box stays off.
        EXPECT_EQ(d.receiptBox()->GetValue(), !receipt.isNull());
    }
}

TEST_F(RecipientWindow, AKeyPathWithACommaIsRefusedAtAddFilesAndAtOk) {
    FormWindow& window = open();
    fs::path comma = dir_.path() / "a,b.pwkpub";
    fs::path plain = dir_.path() / "R&D.pwkpub";
    clitest::writeFile(comma, "key");
    clitest::writeFile(plain, "key");

    RecipientVerificationDialog dialog(window.frame(), Dict{{"mode", "pubkey"}});
    guitest::SeenMessage seen;
    // One refused path rejects the whole call: the plain file comes first, yet the list stays
    // empty.
    wxTEST_DIALOG(dialog.addKeyFiles({plain.string(), comma.string()}),
                  guitest::recordMessage(seen));
    EXPECT_EQ(seen.title, "Validation Error");
    EXPECT_EQ(seen.message, "Recipient key file paths cannot contain commas or line breaks.");
    EXPECT_EQ(dialog.keyList()->GetItemCount(), 0);
    // The same path given twice is listed once.
    dialog.addKeyFiles({plain.string(), plain.string()});
    EXPECT_EQ(dialog.keyList()->GetItemCount(), 1);

    // Listed some other way, OK refuses it and nothing is stored.
    guitest::SeenMessage atOk;
    // Two modal windows are expected here, in the order they open: the recipient dialog, then the
    // message box that pressOK raises while the dialog is still up. setRows puts the path in the
    // list without the check that addKeyFiles makes.
    wxTEST_DIALOG(toggle(box(), true), DialogAnswer([&](RecipientVerificationDialog* d) {
                      chooseMode(d, "pubkey");
                      setRows(d->keyList(), {comma.string()});
                      return pressOK(d);
                  }),
                  guitest::recordMessage(atOk));
    EXPECT_EQ(atOk.message, "Recipient key file paths cannot contain commas or line breaks.");
    EXPECT_FALSE(Controller::loadConfig());
    // The dialog ended without being accepted, so the checkbox falls back to off to match the
    // absent config.
    EXPECT_FALSE(box()->GetValue());

    // The stored path shows with its "&" in the link.
    wxTEST_DIALOG(toggle(box(), true), DialogAnswer([&](RecipientVerificationDialog* d) {
                      chooseMode(d, "pubkey");
                      d->addKeyFiles({plain.string()});
                      return pressOK(d);
                  }));
    ASSERT_TRUE(Controller::loadConfig());
    EXPECT_EQ(Controller::loadConfig()->get("recipientPublicKey"), Value(plain.string()));
    // GetLabelText drops single "&" characters as mnemonic marks, so the name reads "R&D" here
    // only if the label was set with the "&" doubled.
    EXPECT_EQ(linkText(), "Edit: Recipient key file: R&D.pwkpub");
}

TEST_F(RecipientWindow, TheCheckboxOpensTheDialogAndTheLinkShowsTheSummary) {
    FormWindow& window = open();
    wxWindow* chooser = window.widget("file");
    ASSERT_TRUE(chooser);
    EXPECT_EQ(box()->GetParent(), chooser->GetParent());
    EXPECT_EQ(utf8(box()->GetLabel()), "Verify recipient for this share");
    EXPECT_GT(box()->GetPosition().y, chooser->GetPosition().y);
    EXPECT_FALSE(box()->GetValue());
    EXPECT_FALSE(link()->IsShown());
    EXPECT_EQ(linkTip(), "Click to change recipient verification settings.");
    // A second set-up changes nothing.
    initializeFormComponents(window);
    // Called directly as well as through the form set-up, so both ways of installing the controls
    // are tried on a window that already has them.
    Controller::installControls(window.frame(), chooser);
    guitest::pumpFor(50ms);
    int boxes = 0;
    // Counts the siblings by window name; each match adds one, so a second installed checkbox
    // would give 2.
    for (wxWindow* w : chooser->GetParent()->GetChildren())
        boxes += w->GetName() == "recipientVerification";
    EXPECT_EQ(boxes, 1);

    // Cancel on switch-on: unchecked, no config.
    wxTEST_DIALOG(toggle(box(), true),
                  DialogAnswer([](RecipientVerificationDialog*) { return wxID_CANCEL; }));
    EXPECT_FALSE(box()->GetValue());
    EXPECT_FALSE(Controller::loadConfig());

    wxTEST_DIALOG(toggle(box(), true), DialogAnswer(pressOK));
    EXPECT_TRUE(box()->GetValue());
    EXPECT_TRUE(link()->IsShown());
    // "(auto)" stands for a null code: the mode is pickup, and the share will make the code
    // itself.
    EXPECT_EQ(linkText(), "Edit: One-time pickup code (auto)");
    EXPECT_EQ(linkTip(), "Edit: One-time pickup code (auto)");

    // The link edits; Cancel keeps what was there.
    wxTEST_DIALOG(clickLink(link()), DialogAnswer([](RecipientVerificationDialog* d) {
                      d->pickupField()->ChangeValue("999999");
                      return wxID_CANCEL;
                  }));
    // The code is still null, so the "999999" typed before Cancel was not stored.
    EXPECT_EQ(storedCode(), Value());

    // A long summary: the tooltip holds it whole, the label at most 48 characters, and less
    // where the row has less room.
    window.frame()->SetSize(wxSize(1600, 630));
    window.frame()->Layout();
    wxTEST_DIALOG(
        clickLink(link()), DialogAnswer([](RecipientVerificationDialog* d) {
            chooseMode(d, "email");
            setRows(d->emailList(), {"alice@example.com", "bob@example.com", "carol@example.com"});
            tick(d->receiptBox(), true);
            d->receiptField()->ChangeValue("");
            return pressOK(d);
        }));
    // Names are masked to their first and last letter, so "alice" becomes "a***e" and "bob"
    // becomes "b***b". Two of the three addresses are shown and the third is counted as "+1 more";
    // the empty receipt reads as the account's address.
    const std::string full = "Edit: Email OTP: a***e@example.com, b***b@example.com (+1 more) | "
                             "Receipt email: account email";
    EXPECT_EQ(linkTip(), full);
    EXPECT_EQ(linkText(), truncateSummary(full));
    // size() counts UTF-8 bytes, so 48 here also means that the shortened label is plain ASCII.
    EXPECT_EQ(linkText().size(), 48u);

    window.frame()->SetSize(wxSize(500, 630));
    window.frame()->Layout();
    // Fits the label to the new width; the checks below rely on the frame having been laid out
    // before this.
    Controller::updateControls();
    // Takes the checkbox's width and 40 pixels off the row. A row of 480 with a checkbox of 220,
    // for example, leaves 220 for the link. The assertion after it makes sure there is enough room
    // for the comparison to mean something.
    int room = box()->GetParent()->GetClientSize().x - box()->GetBestSize().x - 40;
    ASSERT_GT(room, 40);
    wxScreenDC dc;
    // Text width depends on the font, so the link's own must be selected before measuring.
    dc.SetFont(link()->GetFont());
    EXPECT_LE(dc.GetTextExtent(link()->GetLabelText()).x, room);
    // Shorter than the 48-character form, which shows that the width made the cut this time; the
    // tooltip keeps the whole text either way.
    EXPECT_LT(linkText().size(), truncateSummary(full).size());
    EXPECT_EQ(linkTip(), full);

    // Switched off: no config, no link.
    toggle(box(), false);
    EXPECT_FALSE(Controller::loadConfig());
    EXPECT_FALSE(link()->IsShown());
    EXPECT_EQ(linkTip(), "Click to change recipient verification settings.");
}

TEST_F(RecipientWindow, TheSharesCodeIsKeptUnlessTheUserChoseOneAfterStart) {
    FormWindow& window = open();
    // Hands the window a link event directly, without a worker, and pumps briefly so that anything
    // it queues is done before the checks.
    auto announce = [&](const Value& recipientAuth) {
        onShareLinkCreated(
            window, Dict{{"link", "http://127.0.0.1:1/abc"}, {"recipientAuth", recipientAuth}});
        guitest::pumpFor(20ms);
    };
    // The same code in the two forms the window can receive: a plain dictionary, as a worker's
    // event carries it, and a live object from a run in the same process. Both must have the same
    // effect.
    const std::pair<const char*, Value> forms[] = {
        {"worker event", Value(Dict{{"mode", "pickup"}, {"pickupCode", "654321"}})},
        {"in-process checks", livePickupChecks("654321")}};
    for (const auto& [name, event] : forms) {
        SCOPED_TRACE(name);
        // The null code is the starting point: a share's code may fill it. updateControls() then
        // brings the link in line with the config saved behind the window's back.
        Controller::saveConfig(Dict{{"mode", "pickup"}, {"pickupCode", Value()}});
        Controller::updateControls();
        // The user typed a code after Start: the old share's code does not replace it.
        wxTEST_DIALOG(clickLink(link()), DialogAnswer([](RecipientVerificationDialog* d) {
                          d->pickupField()->ChangeValue("123456");
                          return pressOK(d);
                      }));
        announce(event);
        EXPECT_EQ(storedCode(), Value("123456"));
        EXPECT_EQ(linkText(), "Edit: One-time pickup code: 123456");

        // Back to a null code, and this time the user types nothing, so the announced code is
        // stored and shown.
        Controller::saveConfig(Dict{{"mode", "pickup"}, {"pickupCode", Value()}});
        Controller::updateControls();
        announce(event);
        EXPECT_EQ(storedCode(), Value("654321"));
        EXPECT_EQ(linkText(), "Edit: One-time pickup code: 654321");
    }
    // No config: nothing is made up from the share.
    Controller::saveConfig(std::nullopt);
    // With no config the announced code has nowhere to go, and the event must not create one.
    announce(forms[0].second);
    EXPECT_FALSE(Controller::loadConfig());
}

// A pickup share from the window whose code the share makes: the link shows the code, the
// download command needs it, and the next run keeps it.
TEST_F(RecipientWindow, AnEmptyPickupCodeIsMadeByTheShareShownAndKeptForTheNextRun) {
    std::string content(200000, '\0');
    // Covers binary data, zero bytes included. The i / 97 term shifts the values so they do not
    // simply repeat every 256 bytes: byte 0 is 0, and byte 97 is (1261 + 1) % 256 = 238.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char((i * 13 + i / 97) % 256);
    fs::path file = dir_.path() / "gift.bin";
    clitest::writeFile(file, content);
    // The receiver has to be running before the window is set up, since that set-up passes it on
    // to the workers. The window is attached afterwards, once it exists.
    windowEvents().start();
    FormWindow& window = open({file.string()});
    windowEvents().attach(window);

    wxTEST_DIALOG(toggle(box(), true), DialogAnswer(pressOK));
    EXPECT_EQ(linkText(), "Edit: One-time pickup code (auto)");

    wxButton* share = window.footer().button(SHARE_LINK_BUTTON);
    auto runOnce = [&]() -> std::string {
        // Hidden first, so that seeing it again belongs to this run. On the second run the button
        // would otherwise still be visible and the wait would end before the new link arrived.
        share->Hide();
        wxCommandEvent click(wxEVT_BUTTON, window.footer().button("Start")->GetId());
        window.footer().button("Start")->ProcessWindowEvent(click);
        EXPECT_TRUE(guitest::pumpUntil([&] { return share->IsShown(); }, 90s))
            << utf8(window.console()->GetValue());
        // Gives "" when there is no link, which callers check, as a lambda with a result cannot
        // use ASSERT.
        return sharingLink(window).value_or("");
    };
    // Stopping finishes some time after the click, so this waits for STOPPED and the next Start
    // does not meet a run that is still ending.
    auto stop = [&] {
        wxCommandEvent click(wxEVT_BUTTON, window.footer().button("Stop")->GetId());
        window.footer().button("Stop")->ProcessWindowEvent(click);
        EXPECT_TRUE(guitest::pumpUntil([&] { return window.state() == RunState::STOPPED; }, 30s));
    };
    // Acts as the recipient by running the real program from the command line. Each tag has its
    // own output file, so the bytes cannot come from an earlier download; they are empty if no
    // file was written.
    auto download = [&](const std::string& link, const std::string& code, const std::string& tag) {
        fs::path out = dir_.path() / (tag + ".got");
        clitest::ProgramRun run(dir_.path(),
                                {clitest::BINARY.string(), "--cli", "download", link,
                                 "--pickup-code", code, "-o", out.string()},
                                tag);
        clitest::Outcome o = run.wait(120s);
        std::error_code ec;
        return std::make_pair(o, fs::exists(out, ec) ? clitest::readFile(out) : std::string());
    };

    std::string link = runOnce();
    ASSERT_FALSE(link.empty());
    // The button can appear before the share's code has been stored, so the test waits until the
    // null has turned into text.
    ASSERT_TRUE(guitest::pumpUntil([&] { return storedCode().isString(); }, 10s));
    std::string code = storedCode().asString();
    EXPECT_TRUE(isValidPickupCode(code)) << code;
    EXPECT_EQ(linkText(), "Edit: One-time pickup code: " + code);

    std::string wrong = code;
    // Changes the first digit only, with 9 becoming 0: "123456" turns into "223456" and "912345"
    // into "012345". The result is still six digits, so it is refused for being the wrong code,
    // not for its form.
    wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
    auto [refused, refusedBytes] = download(link, wrong, "wrong");
    EXPECT_NE(refused.code, 0) << refused.out << refused.err;
    EXPECT_TRUE(refusedBytes.empty());
    // Uses the same link again, so this also shows that one wrong code does not end the share.
    auto [got, bytes] = download(link, code, "right");
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    EXPECT_TRUE(bytes == content);
    stop();

    // The next run's share asks for the same code.
    std::string again = runOnce();
    ASSERT_FALSE(again.empty());
    auto [second, secondBytes] = download(again, code, "again");
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(secondBytes == content);
    // The second share took the stored code and left it as it was, so a recipient can go on using
    // the one already handed out.
    EXPECT_EQ(storedCode(), Value(code));
    stop();
    // A stopped receiver cannot be started again in the same process, so another test in this
    // program that needs it cannot run after this line.
    windowEvents().stop();
}

// A worker given a config it cannot read ends before any server starts.
TEST(RecipientWorker, AnUnreadableConfigEndsTheRunWithOneAndNoLink) {
    test::TempDir dir("pwk-gui-recipient-worker");
    clitest::writeFile(dir.path() / "tunnels.json", clitest::LOCAL_TUNNELS);
    clitest::writeFile(dir.path() / "f.bin", "content");
    // Fails at two different stages: "%%%" is not Base64 at all, while the second decodes to
    // well-formed JSON whose mode is not one the dialog offers.
    for (const std::string& bad :
         {std::string("%%%"), base64Encode(std::string(R"({"mode":"x"})"))}) {
        SCOPED_TRACE(bad);
        // Runs the program as a separate process, because the exit code and printed output are
        // what is checked. GUI_WORKER=1 makes it act as a worker, and the config arrives through
        // the environment.
        clitest::ProgramRun worker(dir.path(),
                                   {clitest::BINARY.string(), (dir.path() / "f.bin").string(),
                                    "--no-upload", "--ignore-gui"},
                                   "worker", {"GUI_WORKER=1", std::string(CONFIG_ENV) + "=" + bad});
        clitest::Outcome o = worker.wait(90s);
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_NE(o.out.find("Failed to load recipient verification config: "), std::string::npos)
            << o.out;
        // A loopback address in the output would mean that a link had been made in spite of the
        // bad config.
        EXPECT_EQ(o.out.find("http://127.0.0.1:"), std::string::npos) << o.out;
    }
}

} // namespace
} // namespace pwk::gui
